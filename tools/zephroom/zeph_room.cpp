// A room server for streaming engines on 127.0.0.1. Prints "port N" first,
// then one line per event ("joined ROOM UID", "left ROOM UID", "command FROM TO
// SIZE", "dropped ..."), and serves until its standard input closes.
//
// Lines on standard input make the room raise events at a member:
//   error UID CODE TEXT...         warning UID CODE TEXT...
//   keyframe UID TYPE              localbitrate UID TYPE TARGET
//   remotebitrate UID FROM TYPE TARGET
//   stats UID LOSS DELAY
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "RoomWire.h"

using namespace zephroom;

namespace {

// A member whose queue toward it grows past this is too slow and is dropped.
constexpr size_t kMaxQueued = 256u << 20;

// One connection and its state. It starts out not joined, a JOIN fills room and uid, and once
// leaving is set the main loop closes it as soon as out has drained.
struct Member {
  int fd = -1;
  bool joined = false;
  bool leaving = false;
  std::string room, uid;
  // Bytes received but not yet decoded, and encoded bytes meant for the socket. outPos counts how
  // much of out is already sent, so out.size() - outPos is still pending.
  std::string in, out;
  size_t outPos = 0;
};

std::map<int, std::unique_ptr<Member>> g_members;

void Say(const std::string& line) {
  fprintf(stdout, "%s\n", line.c_str());
  fflush(stdout);
}

// Only appends to the member's buffer; the main loop does the sending. Callers may therefore queue
// to others while walking g_members, because no member is closed or erased here.
void Queue(Member& m, const Msg& msg) {
  if (m.fd < 0) return;
  if (!Encode(msg, true, &m.out)) Say("dropped unencodable message kind " + std::to_string(msg.kind));
  if (m.out.size() - m.outPos > kMaxQueued) {
    Say("dropped slow member " + m.uid);
    m.leaving = true;
  }
}

Member* Find(const std::string& room, const std::string& uid) {
  for (auto& kv : g_members) {
    Member& m = *kv.second;
    // Room and uid must both match, since the same uid may be joined in several rooms. Connections
    // that have not joined are passed over.
    if (m.joined && m.room == room && m.uid == uid) return &m;
  }
  return nullptr;
}

// Control lines name no room, so with a uid joined in several rooms the one on the lowest
// descriptor is taken.
Member* FindAnyRoom(const std::string& uid) {
  for (auto& kv : g_members)
    if (kv.second->joined && kv.second->uid == uid) return kv.second.get();
  return nullptr;
}

void Depart(Member& m, int reason) {
  if (!m.joined) return;
  // Cleared before the others are told, so a LEAVE followed by Close announces the departure once:
  // the second call returns at the check above.
  m.joined = false;
  Say("left " + m.room + " " + m.uid);
  for (auto& kv : g_members) {
    Member& o = *kv.second;
    if (&o != &m && o.joined && o.room == m.room) Queue(o, Make(KIND_OFFLINE, {m.uid}, {reason}));
  }
}

void Handle(Member& m, const Msg& msg) {
  switch (msg.kind) {
    case KIND_JOIN: {
      const std::string& room = msg.texts[0];
      const std::string& uid = msg.texts[1];
      // Refuses a second join on one connection, an empty name, or a uid already present in that
      // room. The member is closed only after out drains, so the error reaches the socket first.
      if (m.joined || room.empty() || uid.empty() || Find(room, uid)) {
        Queue(m, Make(KIND_ERROR, {"join refused"}, {-1}));
        Say("refused join " + room + " " + uid);
        m.leaving = true;
        break;
      }
      m.room = room;
      m.uid = uid;
      m.joined = true;
      // JOINED goes ahead of the ONLINE messages in the newcomer's queue. If ann and bob are
      // present and cid joins, ann and bob each get ONLINE cid, and cid gets one ONLINE for each
      // of them.
      Queue(m, Make(KIND_JOINED, {room, uid}));
      for (auto& kv : g_members) {
        Member& o = *kv.second;
        if (&o == &m || !o.joined || o.room != room) continue;
        Queue(o, Make(KIND_ONLINE, {uid}));
        Queue(m, Make(KIND_ONLINE, {o.uid}));
      }
      Say("joined " + room + " " + uid);
      break;
    }
    case KIND_LEAVE:
      if (!m.joined) break;
      Depart(m, 0);
      Queue(m, Make(KIND_LEFT, {}, {0}));
      m.leaving = true;
      break;
    case KIND_COMMAND:
    case KIND_VIDEO:
    case KIND_AUDIO: {
      if (!m.joined) break;
      std::string target = msg.kind == KIND_COMMAND ? msg.texts[0] : std::string();
      if (msg.kind == KIND_COMMAND) {
        // The lookup stays within the sender's room but does not exclude the sender, so a command
        // to one's own uid comes back. The receiver gets the sender's uid in place of the target.
        Member* t = Find(m.room, target);
        if (!t) {
          Say("dropped command from " + m.uid + " to absent " + target);
          break;
        }
        Queue(*t, Make(KIND_COMMAND, {m.uid}, {}, msg.payload));
        Say("command " + m.uid + " " + target + " " + std::to_string(msg.payload.size()));
        break;
      }
      // Media goes to every other member of the room.
      for (auto& kv : g_members) {
        Member& o = *kv.second;
        if (&o == &m || !o.joined || o.room != m.room) continue;
        if (msg.kind == KIND_VIDEO)
          Queue(o, Make(KIND_VIDEO, {m.uid}, {msg.numbers[0]}, msg.payload));
        else
          Queue(o, Make(KIND_AUDIO, {m.uid}, {}, msg.payload));
      }
      break;
    }
    default:
      break;
  }
}

// One control line; false when it is not understood.
bool Control(const std::string& line) {
  std::istringstream in(line);
  std::string verb, uid;
  in >> verb >> uid;
  if (verb.empty()) return true;
  Member* m = FindAnyRoom(uid);
  if (!m) {
    Say("no member " + uid);
    return false;
  }
  long long a = 0, b = 0;
  std::string from;
  if (verb == "error" || verb == "warning") {
    if (!(in >> a)) return false;
    std::string text;
    // The text is the rest of the line without its one separating space: "error bob 5 no signal"
    // gives a = 5 and the text "no signal".
    std::getline(in, text);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    Queue(*m, Make(verb == "error" ? KIND_ERROR : KIND_WARNING, {text}, {a}));
  } else if (verb == "keyframe") {
    if (!(in >> a)) return false;
    Queue(*m, Make(KIND_KEY_FRAME, {uid}, {a}));
  } else if (verb == "localbitrate") {
    if (!(in >> a >> b)) return false;
    Queue(*m, Make(KIND_LOCAL_BITRATE, {}, {a, b}));
  } else if (verb == "remotebitrate") {
    if (!(in >> from >> a >> b)) return false;
    Queue(*m, Make(KIND_REMOTE_BITRATE, {from}, {a, b}));
  } else if (verb == "stats") {
    if (!(in >> a >> b)) return false;
    Queue(*m, Make(KIND_VIDEO_STATS, {}, {a, b}));
  } else {
    return false;
  }
  return true;
}

void Close(int fd) {
  auto it = g_members.find(fd);
  if (it == g_members.end()) return;
  // Must come before the erase, which frees the Member whose room and uid Depart still reads. It
  // does nothing after a LEAVE.
  Depart(*it->second, 3);
  close(fd);
  g_members.erase(it);
}

}  // namespace

const char kUsage[] =
    "usage: zeph_room\n"
    "Serves a room on 127.0.0.1 until standard input closes; prints \"port N\" first, then one line per event.\n"
    "Control lines on standard input:\n"
    "  error UID CODE TEXT...         warning UID CODE TEXT...\n"
    "  keyframe UID TYPE              localbitrate UID TYPE TARGET\n"
    "  remotebitrate UID FROM TYPE TARGET\n"
    "  stats UID LOSS DELAY\n";

int main(int argc, char** argv) {
  if (argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 1) {
    fprintf(stderr, "zeph_room: unknown argument %s\n%s", argv[1], kUsage);
    return 2;
  }
  // Without this, writing an event to a closed standard output would end the process. The send
  // below suppresses the signal separately with MSG_NOSIGNAL.
  signal(SIGPIPE, SIG_IGN);
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (lfd < 0) {
    perror("socket");
    return 1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t alen = sizeof addr;
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 16) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
    perror("listen");
    return 1;
  }
  Say("port " + std::to_string(ntohs(addr.sin_port)));

  std::string control;
  bool stdinOpen = true;
  while (stdinOpen) {
    std::vector<pollfd> fds;
    fds.push_back({0, POLLIN, 0});
    fds.push_back({lfd, POLLIN, 0});
    for (auto& kv : g_members) {
      short ev = POLLIN;
      // Asked for only while bytes are pending; an idle writable socket would otherwise make poll
      // return at once, again and again.
      if (kv.second->out.size() > kv.second->outPos) ev |= POLLOUT;
      fds.push_back({kv.first, ev, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      perror("poll");
      return 1;
    }
    if (fds[0].revents) {
      char buf[4096];
      ssize_t k = read(0, buf, sizeof buf);
      if (k <= 0) {
        stdinOpen = false;
      } else {
        control.append(buf, size_t(k));
        size_t nl;
        // One read may bring several lines or part of one. An unfinished tail stays in control
        // until its newline arrives.
        while ((nl = control.find('\n')) != std::string::npos) {
          std::string line = control.substr(0, nl);
          control.erase(0, nl + 1);
          if (!Control(line)) Say("bad control line: " + line);
        }
      }
    }
    if (fds[1].revents & POLLIN) {
      // The listener does not block, so this accepts until accept4 fails. The new members are not
      // in fds yet and are first polled on the next pass.
      for (;;) {
        int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (cfd < 0) break;
        int one = 1;
        setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto m = std::make_unique<Member>();
        m->fd = cfd;
        g_members[cfd] = std::move(m);
      }
    }
    // Descriptors are collected here and closed after the loop, because Close erases the Member
    // that the loop body still refers to.
    std::vector<int> dead;
    for (size_t i = 2; i < fds.size(); i++) {
      auto it = g_members.find(fds[i].fd);
      if (it == g_members.end()) continue;
      Member& m = *it->second;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[65536];
        ssize_t k = recv(m.fd, buf, sizeof buf, 0);
        if (k > 0) {
          m.in.append(buf, size_t(k));
          size_t pos = 0;
          for (;;) {
            Msg msg;
            size_t used = 0;
            int r = Decode(reinterpret_cast<const uint8_t*>(m.in.data()) + pos, m.in.size() - pos, false, &msg,
                           &used);
            // The remaining bytes do not form a whole message yet; they stay in m.in until more
            // arrive.
            if (r == 0) break;
            if (r < 0) {
              Say("dropped member sending garbage " + m.uid);
              m.leaving = true;
              // Discarding the pending output lets the leaving check below close this member in
              // the same pass.
              m.out.clear();
              m.outPos = 0;
              break;
            }
            pos += used;
            Handle(m, msg);
          }
          m.in.erase(0, pos);
        } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
          dead.push_back(m.fd);
          continue;
        }
      }
      // Sends without checking POLLOUT, so replies queued in this pass can go out at once. When
      // the socket is full, EAGAIN leaves the rest for a later poll.
      if (m.out.size() > m.outPos) {
        ssize_t k = send(m.fd, m.out.data() + m.outPos, m.out.size() - m.outPos, MSG_NOSIGNAL);
        if (k > 0) m.outPos += size_t(k);
        else if (k < 0 && errno != EAGAIN && errno != EINTR) {
          dead.push_back(m.fd);
          continue;
        }
        if (m.outPos == m.out.size()) {
          m.out.clear();
          m.outPos = 0;
        } else if (m.outPos > (1u << 20)) {
          // The sent prefix is cut off only once it exceeds 1 MiB (1,048,576 bytes), which avoids
          // shifting a long remainder after each partial send.
          m.out.erase(0, m.outPos);
          m.outPos = 0;
        }
      }
      if (m.leaving && m.out.empty()) dead.push_back(m.fd);
    }
    // Members that left without leaving are gone too; others hear of it.
    for (int fd : dead) Close(fd);
  }
  for (auto& kv : g_members) close(kv.first);
  close(lfd);
  return 0;
}

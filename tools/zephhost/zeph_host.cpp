// A host of the streaming adapter for tests: loads the library with dlopen,
// keeps the host's call order, reads commands on a thread of its own and
// checks what arrives against the peer's generator.
//
//   zeph_host --lib PATH --side server|client [--policy F --controller F --auth-out F | --auth-in F]
//             [--send-seed N] [--recv-seed N] [--count N] [--log DIR] [--bringup-only]
//
// Prints one line per step: "bringup HASH", "online", "sent N", "received N",
// "probes N", "done", "closed"; "error ..." on a failure (exit status 1).
// After "online" it waits for "go" on standard input, after "done" for "close".
// Each command is a 4-byte big-endian length and a body, sent as one packet or
// as two.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HJournal.h"
#include "HZEPHEngine.h"
#include "zephControlSim.h"

namespace {

// Entry points found by name with dlsym, which returns a bare address. Nothing checks these
// signatures against the library, so a change on either side has to be repeated here by hand.
// SaveSessionInfo takes a std::string by reference, so host and library must also agree on that
// type's layout.
struct Api {
  int (*Init)();
  int (*ConstructParams)(const char*, int);
  int (*ConstructFromVNL)(const char*, int);
  int (*Register)(HTransmissionEventHandler*);
  int (*GetAuthInfo)(char*, int, int*);
  int (*SetAuthInfo)(const char*, int);
  int (*SaveSessionInfo)(int, const std::string&);
  int (*SaveHSide)(HSide);
  int (*Connect)();
  int (*StartLocalVideo)(int);
  int (*StopLocalVideo)(int);
  int (*SendVideo)(int, const unsigned char*, unsigned);
  int (*SendAudio)(const unsigned char*, unsigned);
  int (*SendCommand)(const unsigned char*, unsigned, int);
  int (*Receive)(char*, unsigned);
  int (*Close)();
};

// Held by Say and Fail for a whole line, so output from the main thread, the reader and the event
// callbacks doesn't mix.
std::mutex g_out;
void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* fmt, ...) {
  std::lock_guard<std::mutex> l(g_out);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stdout, fmt, ap);
  va_end(ap);
  fputc('\n', stdout);
  // Standard output is normally fully buffered when it is a pipe. Without the flush, a driver
  // waiting for "online" before it writes "go" would wait for ever.
  fflush(stdout);
}

// The commands one side sends: sizes, bodies and how each is split.
struct Generator {
  uint64_t state;
  // The added 1 gives seed 0 the state 1. The xorshift in Next can't leave a state of zero and
  // would return zeros for ever.
  explicit Generator(uint64_t seed) : state(seed * 2654435761u + 1) {}
  uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  struct Command {
    std::string bytes;  // header and body
    bool split;
    int priority;
  };
  // Sender and checker get equal commands only if both start from the same seed and call this once
  // per command with index 0, 1, 2 and so on. The order and number of Next calls are part of that
  // agreement: one extra draw shifts all later commands.
  Command Make(int index) {
    uint64_t r = Next();
    // About one command in 16 is large, up to 199999 bytes; the others stay below 2000. Either
    // branch draws once more, and a size of 0 is possible.
    size_t size = (r % 16 == 0) ? size_t(Next() % 200000) : size_t(Next() % 2000);
    Command c;
    c.bytes.resize(4 + size);
    // The length counts the body alone, highest byte first: a size of 1000 gives 00 00 03 E8.
    c.bytes[0] = char(size >> 24);
    c.bytes[1] = char(size >> 16);
    c.bytes[2] = char(size >> 8);
    c.bytes[3] = char(size);
    // Reads the state left by the size draw without advancing it. With index 2 and a low state
    // byte of 5, body byte 1 is 14 + 13 + 5 = 32.
    for (size_t j = 0; j < size; j++) c.bytes[4 + j] = char((size_t(index) * 7 + j * 13 + (state & 0xff)) & 0xff);
    // The checker has no use for split and priority, but its own Make draws them too, which keeps
    // both sequences in step.
    c.split = (Next() & 1) != 0;
    c.priority = int(Next() % 3);
    return c;
  }
};

class Host : public HTransmissionEventHandler {
public:
  void OnJoinRoomSuccess() override { Set(joined); }
  void OnRemoteUserOnline() override { Set(online); }
  // The parameter m is the message text and hides the mutex of the same name.
  void OnError(int code, const std::string& m) override { Say("event error %d %s", code, m.c_str()); }
  void OnWarning(int code, const std::string& m) override { Say("event warning %d %s", code, m.c_str()); }
  void OnRequestKeyFrame(unsigned i) override { Say("event keyframe %u", i); }
  void OnLocalVideoBitrate(unsigned i, unsigned b) override { Say("event localbitrate %u %u", i, b); }
  void OnRemoteVideoBitrate(unsigned i, unsigned b) override { Say("event remotebitrate %u %u", i, b); }
  void OnRemoteVideoStats(HZEPHRecvVideoStats* s) override {
    Say("event stats %llu %d", static_cast<unsigned long long>(s->avgDelay), s->lossRate);
  }
  void OnProbeReceived() override { probes++; }

  // The flags stay set, so events that came before this call count, in either order. Returns false
  // if one is still missing after ms milliseconds.
  bool WaitBoth(int ms) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return joined && online; });
  }
  std::atomic<int> probes{0};

private:
  // The flag changes under the mutex, so a waiter can't test it, miss the change and then sleep
  // through the notification.
  void Set(bool& flag) {
    std::lock_guard<std::mutex> l(m);
    flag = true;
    cv.notify_all();
  }
  // Guards joined and online; probes is atomic and needs no lock.
  std::mutex m;
  std::condition_variable cv;
  bool joined = false, online = false;
};

[[noreturn]] void Fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char* fmt, ...) {
  {
    std::lock_guard<std::mutex> l(g_out);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fputc('\n', stdout);
    fflush(stdout);
  }
  // Leaves without running destructors. A normal exit path out of main would destroy the reader
  // thread while still joinable, which calls std::terminate. _exit doesn't flush stdio either,
  // hence the fflush above.
  _exit(1);
}

// Returns false if the file can't be opened, which includes an empty path; an empty file gives an
// empty string and true.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// A digest of the SDK calls so far: names, numbers, texts and records.
uint64_t CallDigest() {
  uint64_t h = 1469598103934665603ULL;
  // XOR, then multiply, byte by byte in the FNV-1a manner, so the order of calls and of their
  // parts matters. Numbers go in as they lie in memory, so their width and byte order affect the
  // hash.
  auto mix = [&](const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 1099511628211ULL;
  };
  for (auto& c : zephsim::Calls()) {
    mix(c.op.data(), c.op.size());
    for (auto n : c.numbers) mix(&n, sizeof n);
    for (auto& t : c.texts) mix(t.data(), t.size());
    mix(c.record.data(), c.record.size());
  }
  return h;
}

// Skips other lines until the wanted one arrives; false means the input ended first.
bool WaitLine(const char* want) {
  char line[256];
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\r\n")] = 0;
    if (strcmp(line, want) == 0) return true;
  }
  return false;
}

const char kUsage[] =
    "usage: zeph_host --lib PATH --side server|client [--policy F --controller F --auth-out F | --auth-in F]\n"
    "                 [--send-seed N] [--recv-seed N] [--count N] [--log DIR] [--bringup-only]\n";

// A bad command line: one error line, the usage on standard error, status 2.
int BadUsage(const std::string& what) {
  Say("error %s", what.c_str());
  fputs(kUsage, stderr);
  return 2;
}

// Accepts digits only, so strtoull never meets a sign or a space. The limit of 19 characters rules
// out overflow, since 9999999999999999999 still fits in 64 bits; longer text is refused even with
// leading zeros.
bool ParseNumber(const std::string& s, uint64_t max, uint64_t& out) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 19) return false;
  out = strtoull(s.c_str(), nullptr, 10);
  return out <= max;
}

}  // namespace

int main(int argc, char** argv) {
  std::string lib, side = "server", policy, controller, authOut, authIn, logDir;
  // One host's send seed must be its peer's receive seed. With 1 and 2 as defaults here, the peer
  // has to be started with the two swapped.
  uint64_t sendSeed = 1, recvSeed = 2;
  int count = 100;
  bool bringupOnly = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--bringup-only") {
      bringupOnly = true;
      continue;
    }
    const bool takesValue = a == "--lib" || a == "--side" || a == "--policy" || a == "--controller" ||
                            a == "--auth-out" || a == "--auth-in" || a == "--log" || a == "--send-seed" ||
                            a == "--recv-seed" || a == "--count";
    if (!takesValue) return BadUsage("unknown argument " + a);
    if (i + 1 >= argc) return BadUsage("missing value for " + a);
    const std::string v = argv[++i];
    uint64_t n = 0;
    // Text options are taken first, so whatever reaches ParseNumber is numeric. On success the
    // chain goes on with n filled in. The limit on --count keeps the cast to int in range.
    if (a == "--lib") lib = v;
    else if (a == "--side") side = v;
    else if (a == "--policy") policy = v;
    else if (a == "--controller") controller = v;
    else if (a == "--auth-out") authOut = v;
    else if (a == "--auth-in") authIn = v;
    else if (a == "--log") logDir = v;
    else if (!ParseNumber(v, a == "--count" ? 1000000000 : UINT64_MAX, n)) return BadUsage("bad value for " + a + ": " + v);
    else if (a == "--send-seed") sendSeed = n;
    else if (a == "--recv-seed") recvSeed = n;
    else count = int(n);
  }
  if (lib.empty()) return BadUsage("--lib is required");
  if (side != "server" && side != "client") return BadUsage("bad value for --side: " + side);
  if (!logDir.empty() && !HJournal::GetInstance()->StartSystem(("zeph_host_" + side + ".log").c_str(),
                                                              logDir.c_str(), 3, 1, HLOG_DEBUG, 8192, false)) {
    Say("error log");
    return 1;
  }
  // RTLD_NOW makes an unresolved function symbol fail here, with a message, and not at some later
  // call.
  void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    Say("error dlopen %s", dlerror());
    return 1;
  }
  Api api;
  bool bound = true;
  // Takes the pointer type from the field it fills. A missing name only clears bound, so one check
  // after the list covers all of them.
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
    if (!fn) bound = false;
  };
  bind(api.Init, "HZEPHInit");
  bind(api.ConstructParams, "HZEPHConstructParams");
  bind(api.ConstructFromVNL, "HZEPHConstructFromVNL");
  bind(api.Register, "HZEPHRegisterEventHandlerCallback");
  bind(api.GetAuthInfo, "HZEPHGetAuthInfo");
  bind(api.SetAuthInfo, "HZEPHSetAuthInfo");
  bind(api.SaveSessionInfo, "HZEPHSaveSessionInfo");
  bind(api.SaveHSide, "HZEPHSaveHSide");
  bind(api.Connect, "HZEPHConnect");
  bind(api.StartLocalVideo, "HZEPHStartLocalVideoStream");
  bind(api.StopLocalVideo, "HZEPHStopLocalVideoStream");
  bind(api.SendVideo, "HZEPHSendVideoFrameData");
  bind(api.SendAudio, "HZEPHSendAudioFrameData");
  bind(api.SendCommand, "HZEPHSendCommandData");
  bind(api.Receive, "HZEPHReceiveCommandData");
  bind(api.Close, "HZEPHClose");
  if (!bound) {
    Say("error missing export");
    return 1;
  }

  bool server = side == "server";
  if (api.Init() != 0) Fail("error init");
  // A saved record takes the place of both texts: with --auth-in, --policy and --controller are
  // not read.
  if (!authIn.empty()) {
    std::string rec;
    if (!ReadFile(authIn, &rec) || api.SetAuthInfo(rec.data(), int(rec.size())) != 0) Fail("error auth-in");
    std::fill(rec.begin(), rec.end(), '\0');
  } else {
    std::string p, c;
    if (!ReadFile(policy, &p) || !ReadFile(controller, &c)) Fail("error reading texts");
    if (api.ConstructParams(p.data(), int(p.size())) != 0) Fail("error policy");
    if (api.ConstructFromVNL(c.data(), int(c.size())) != 0) Fail("error controller");
  }
  if (!authOut.empty()) {
    // The library is told the capacity, 8192, and reports the used length in len; only that many
    // bytes go to the file.
    std::vector<char> rec(8192);
    int len = 0;
    if (api.GetAuthInfo(rec.data(), int(rec.size()), &len) != 0) Fail("error auth-out");
    FILE* f = fopen(authOut.c_str(), "wb");
    if (!f) Fail("error auth-out file");
    fchmod(fileno(f), 0600);
    fwrite(rec.data(), 1, size_t(len), f);
    fclose(f);
    std::fill(rec.begin(), rec.end(), '\0');
  }
  api.SaveHSide(server ? HSIDE_SERVER : HSIDE_CLIENT);
  api.SaveSessionInfo(1, "e2e");
  Host host;
  // Registered before Connect, so events raised while connecting already have a receiver. The
  // library holds a pointer to this local, which stays in scope until after Close.
  api.Register(&host);
  int rc = api.Connect();
  if (rc != 0) Fail("error connect %d", rc);
  // Taken before any command is sent, so the hash covers bring-up alone.
  Say("bringup %016llx", static_cast<unsigned long long>(CallDigest()));
  if (bringupOnly) {
    api.Close();
    Say("closed");
    return 0;
  }

  // The reader: header, then the body it announces, until the relay closes.
  std::atomic<int> received{0};
  std::atomic<bool> readerOk{true};
  // Captures locals of main by reference, so main has to join it before returning.
  std::thread reader([&] {
    Generator gen(recvSeed);
    for (int i = 0;; i++) {
      unsigned char head[4];
      if (api.Receive(reinterpret_cast<char*>(head), 4) != 4) break;
      // Each byte is widened before the shift; as an int, a first byte of 0x80 or more would
      // overflow when shifted by 24.
      size_t size = size_t(head[0]) << 24 | size_t(head[1]) << 16 | size_t(head[2]) << 8 | head[3];
      std::string body(size, '\0');
      if (size > 0 && api.Receive(&body[0], unsigned(size)) != int(size)) {
        Say("error body %d cut", i);
        readerOk = false;
        break;
      }
      Generator::Command want = gen.Make(i);
      // The header is compared first. Once it matches, both sizes are equal and the second compare
      // covers the whole body.
      if (want.bytes.compare(0, 4, reinterpret_cast<char*>(head), 4) != 0 || want.bytes.compare(4, size, body) != 0) {
        Say("error command %d differs (size %zu)", i, size);
        readerOk = false;
        break;
      }
      // The line goes out before the count does: the main thread says "done"
      // once it sees the full count, and the reader's line must come first.
      const int n = received.load() + 1;
      if (n == count) Say("received %d", count);
      received.store(n);
    }
  });

  if (!host.WaitBoth(10000)) Fail("error no peer");
  Say("online");
  if (!WaitLine("go")) Fail("error no go");
  const char markers[3] = {1, 2, 3};
  const unsigned sizes[3] = {10, 50, 100};
  // Probes of 10, 50 and 100 bytes, ending in 1, 2 and 3. They come from no generator, so the peer
  // must count them apart from commands: read as a header, "qqqq" would announce 1903260017 bytes.
  for (int n = 0; n < 3; n++) {
    std::vector<unsigned char> probe(sizes[n], 'q');
    probe.back() = (unsigned char)markers[n];
    if (api.SendCommand(probe.data(), sizes[n], 0) != 0) Fail("error probe %d", n);
  }
  Generator gen(sendSeed);
  for (int i = 0; i < count; i++) {
    Generator::Command c = gen.Make(i);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
    // An empty body leaves nothing for a second packet, so such a command goes out whole even when
    // split is set.
    if (c.split && c.bytes.size() > 4) {
      if (api.SendCommand(p, 4, c.priority) != 0 ||
          api.SendCommand(p + 4, unsigned(c.bytes.size() - 4), c.priority) != 0)
        Fail("error send %d", i);
    } else if (api.SendCommand(p, unsigned(c.bytes.size()), c.priority) != 0) {
      Fail("error send %d", i);
    }
  }
  Say("sent %d", count);
  // Waits about 20 seconds at most, counted in sleeps of 5 ms, and stops early when the reader
  // reports a mismatch.
  for (int waited = 0; received < count && readerOk && waited < 20000; waited += 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Missing probes don't fail here: the run still reaches "closed", and the exit status then
  // tells.
  for (int waited = 0; host.probes < 3 && waited < 5000; waited += 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Say("probes %d", host.probes.load());
  if (received != count || !readerOk) Fail("error received %d of %d", received.load(), count);
  Say("done");
  if (!WaitLine("close")) Fail("error no close");
  // Close comes before join: the reader leaves its loop only when Receive stops returning full
  // headers, so joining first would hang.
  api.Close();
  reader.join();
  Say("closed");
  HJournal::GetInstance()->StopSystem();
  return host.probes == 3 ? 0 : 1;
}

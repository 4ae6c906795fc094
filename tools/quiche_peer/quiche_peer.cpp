// quiche_peer --cert FILE --key FILE [--alpn A] [--early-data accept|reject]
//             [--port N] [--retry] [--keylog FILE] [--keep-alive-ms N]
//             [--copt TAG,TAG...] [--no-echo] [--echo-datagrams]
//             [--max-streams-bidi N] [--max-streams-uni N]
//             [--stream-window N] [--session-window N] [--max-datagram N]
//             [--htdocs DIR] [--cc TYPE] [--caller-keys FILE]
//             [--message-streams [--send-messages N] [--message-bytes N]]
//             [--record FILE] [--no-udp-segment] [--confidentiality-limit N]
//             [--connection-ids N]
// Our QUIC test server on the kit, on 127.0.0.1.  Prints "port N" when
// ready, then for each connection "suite 0x…", "early_data_reason N" and
// "handshake confirmed", each line flushed at once.  Runs until stopped.
// Streams are echoed (unless --no-echo; a first line "KXCMD reset CODE",
// "KXCMD open N BYTES", "KXCMD openuni N BYTES" or "KXCMD close CODE" is
// served instead), datagrams with --echo-datagrams;
// --copt lists the connection options sent back to every client.  With
// --htdocs the peer speaks HTTP/3 instead: GET serves the files of DIR,
// a request body is kept; each request prints "request METHOD PATH STATUS
// N bytes" and a body "body N bytes sha256 HEX".  --caller-keys runs the
// mode without a handshake: FILE holds the lines "suite HEX", "client HEX",
// "server HEX" (the two secrets) and "cid HEX" (the client's connection id);
// a file, so that the secrets never show in a process list.
// --message-streams takes every datagram as a message fragment for a message
// stream instead of echoing it; with --send-messages the peer also sends N
// messages (--message-bytes each, default 100, the first 16 bytes an index
// and a time) on a message stream of its own once the handshake is
// confirmed.  --record FILE writes a line for each whole message (or, without
// --message-streams, each datagram) received: "m|d STREAM LENGTH MICROS A B",
// the time on CLOCK_MONOTONIC, A and B the first 16 payload bytes as two
// little-endian 64-bit numbers; the file is complete once the peer has
// exited.  A timed stream (first bytes "BXT1", not echoed) gives a line
// "s STREAM LENGTH NOW_US ID SEND_US" for each whole record, flushed at once.
// The datagrams of one round go out together, as one segmented send where
// the kernel allows; --no-udp-segment sends them one by one in a single
// sendmmsg instead, so that a capture on lo shows each datagram (it shows a
// segmented send as one frame).  --confidentiality-limit lowers the AEAD
// limit of each connection's 1-RTT keys (a key update starts at three
// quarters of it; "key update N" lines tell); --connection-ids keeps at
// most N of our ids active, 1 leaving a client no spare id for a new path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "quic/core/congestion_control/cc_percept_sender.h"
#include "quic_event_loop.h"
#include "peer_message_mode.h"
#include "quic_peer_lib.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

bool FromHex(const std::string& hex, std::string* out) {
  if (hex.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    const std::string byte = hex.substr(i, 2);
    const long v = std::strtol(byte.c_str(), &end, 16);
    if (!end || *end) return false;
    out->push_back(static_cast<char>(v));
  }
  return true;
}

bool ReadCallerKeys(const char* path, quic::QuicPeerServer::Options::CallerKeys* keys) {
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char name[16], value[512];
  bool ok = true;
  while (ok && std::fscanf(f, "%15s %511s", name, value) == 2) {
    const std::string n = name;
    std::string bytes;
    ok = FromHex(value, &bytes);
    if (n == "suite" && ok)
      keys->suite = static_cast<uint32_t>(std::strtoul(value, nullptr, 16));
    else if (n == "client")
      keys->client_secret = bytes;
    else if (n == "server")
      keys->server_secret = bytes;
    else if (n == "cid")
      keys->client_id = quic::QuicConnectionId(bytes.data(), static_cast<uint8_t>(bytes.size()));
    else
      ok = false;
  }
  std::fclose(f);
  keys->enabled = ok;
  return ok;
}

int Usage() {
  std::fprintf(stderr,
               "usage: quiche_peer --cert FILE --key FILE [--alpn A] [--early-data accept|reject] [--port N]"
               " [--retry] [--keylog FILE] [--keep-alive-ms N] [--copt TAG,...] [--no-echo] [--echo-datagrams]"
               " [--max-streams-bidi N] [--max-streams-uni N] [--stream-window N] [--session-window N]"
               " [--max-datagram N] [--htdocs DIR] [--cc TYPE] [--caller-keys FILE]"
               " [--message-streams [--send-messages N] [--message-bytes N]] [--record FILE] [--no-udp-segment]"
               " [--confidentiality-limit N] [--connection-ids N]\n");
  return 2;
}

// A decimal count up to `max`; false for anything else.
bool ParseCount(const char* v, uint64_t max, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (!end || *end || errno || v[0] == '-' || n > max) return false;
  *out = n;
  return true;
}

// "QBIC,TBBR": four-character tags, comma separated.
bool ParseTags(const std::string& list, quic::QuicTagVector* tags) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    const std::string tag = list.substr(pos, comma - pos);
    if (tag.size() != 4) return false;
    tags->push_back(quic::MakeQuicTag(tag[0], tag[1], tag[2], tag[3]));
    pos = comma + 1;
  }
  return !tags->empty();
}

}  // namespace

int main(int argc, char** argv) {
  quic::InstallPerceptControllers();
  quic::QuicPeerServer::Options options;
  options.alpns.clear();
  int port = 0;
  bool message_streams = false;
  auto send_mode = quic::QuicBatchPacketWriter::SendMode::kSegmented;
  peer::MessageModeOptions message_mode;
  message_mode.message_bytes = 100;
  std::string record_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    uint64_t n = 0;
    if (a == "--cc" && (v = value())) {
      // The kit's controller type for every connection; 7 runs FEEDBACK too.
      if (!ParseCount(v, 7, &n)) return Usage();
      options.congestion_control = static_cast<int>(n);
    } else if (a == "--copt" && (v = value())) {
      if (!ParseTags(v, &options.connection_options)) return Usage();
    } else if (a == "--no-echo") {
      options.echo_streams = false;
    } else if (a == "--echo-datagrams") {
      options.echo_datagrams = true;
      if (options.max_datagram_frame_size == 0) options.max_datagram_frame_size = 1500;
    } else if ((a == "--max-streams-bidi" || a == "--max-streams-uni") && (v = value())) {
      if (!ParseCount(v, uint64_t{1} << 60, &n) || n == 0) return Usage();
      (a == "--max-streams-bidi" ? options.max_bidi_streams : options.max_uni_streams) = n;
    } else if ((a == "--stream-window" || a == "--session-window") && (v = value())) {
      if (!ParseCount(v, uint64_t{1} << 40, &n)) return Usage();
      (a == "--stream-window" ? options.stream_window : options.session_window) = n;
    } else if (a == "--max-datagram" && (v = value())) {
      if (!ParseCount(v, 65535, &n)) return Usage();
      options.max_datagram_frame_size = n;
    } else if (a == "--htdocs" && (v = value())) {
      options.htdocs = v;
    } else if (a == "--cert" && (v = value())) {
      options.cert_file = v;
    } else if (a == "--key" && (v = value())) {
      options.key_file = v;
    } else if (a == "--alpn" && (v = value())) {
      options.alpns.push_back(v);
    } else if (a == "--early-data" && (v = value())) {
      std::string mode = v;
      if (mode == "accept")
        options.early_data = quic::QuicPeerServer::Options::EarlyData::kAccept;
      else if (mode == "reject")
        options.early_data = quic::QuicPeerServer::Options::EarlyData::kReject;
      else
        return Usage();
    } else if (a == "--port" && (v = value())) {
      char* end = nullptr;
      long n = std::strtol(v, &end, 10);
      if (!end || *end || n < 0 || n > 65535) return Usage();
      port = static_cast<int>(n);
    } else if (a == "--keep-alive-ms" && (v = value())) {
      char* end = nullptr;
      long n = std::strtol(v, &end, 10);
      if (!end || *end || n < 0 || n > 600000) return Usage();
      options.keep_alive = quic::QuicTime::Delta::FromMilliseconds(n);
    } else if (a == "--retry") {
      options.retry = true;
    } else if (a == "--caller-keys" && (v = value())) {
      if (!ReadCallerKeys(v, &options.caller_keys)) return Usage();
    } else if (a == "--no-udp-segment") {
      send_mode = quic::QuicBatchPacketWriter::SendMode::kMultiple;
    } else if (a == "--message-streams") {
      message_streams = true;
    } else if (a == "--send-messages" && (v = value())) {
      if (!ParseCount(v, 1u << 24, &message_mode.send_messages)) return Usage();
    } else if (a == "--message-bytes" && (v = value())) {
      if (!ParseCount(v, 65535, &n) || n < 16) return Usage();
      message_mode.message_bytes = n;
    } else if (a == "--record" && (v = value())) {
      record_path = v;
    } else if (a == "--keylog" && (v = value())) {
      options.key_log_file = v;
    } else if (a == "--confidentiality-limit" && (v = value())) {
      if (!ParseCount(v, uint64_t{1} << 62, &n) || n == 0) return Usage();
      options.confidentiality_limit = n;
    } else if (a == "--connection-ids" && (v = value())) {
      if (!ParseCount(v, 8, &n) || n == 0) return Usage();
      options.connection_ids = n;
    } else {
      return Usage();
    }
  }
  if (options.cert_file.empty() || options.key_file.empty()) return Usage();
  // A connection carries either echoed datagrams or message fragments.
  if (message_streams && options.echo_datagrams) return Usage();
  if (!message_streams && message_mode.send_messages) return Usage();
  if (message_streams && options.max_datagram_frame_size == 0) options.max_datagram_frame_size = 1500;
  peer::Record record;
  if (!record_path.empty() && !record.Open(record_path)) {
    std::fprintf(stderr, "failed: cannot write %s: %s\n", record_path.c_str(), std::strerror(errno));
    return 1;
  }
  if (options.alpns.empty()) options.alpns.push_back("h3");
  if (!options.htdocs.empty()) {
    // Files move at full speed: windows far above the kit's 16 KiB default.
    if (!options.stream_window) options.stream_window = 16u << 20;
    if (!options.session_window) options.session_window = 32u << 20;
  }

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "failed: cannot bind 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const quic::QuicSocketAddress self(reinterpret_cast<sockaddr*>(&addr), len);

  quic::QuicEventLoop loop;
  quic::QuicBatchPacketWriter writer(fd, send_mode);
  quic::QuicPeerServer server(loop.helper(), loop.alarm_factory(), &writer);
  std::string error;
  if (!server.Init(options, &error)) {
    std::fprintf(stderr, "failed: %s\n", error.c_str());
    return 1;
  }
  if (message_streams) {
    message_mode.record = record_path.empty() ? nullptr : &record;
    server.on_session = [&](size_t, quic::QuicPeerSession* session) {
      peer::InstallMessageMode(session, message_mode);
    };
  } else if (!record_path.empty()) {
    server.on_message = [&](size_t, std::string_view m) { record.Add('d', 0, m); };
  }
  server.on_line = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  if (!record_path.empty()) {
    server.on_timed_record = [&](size_t, quic::QuicStreamId id, const quic::TimedRecord& r) {
      record.AddLine(quic::TimedRecordLine(id, r, peer::MonotonicMicros()));
    };
  }
  quic::QuicDatagramBatchReader reader;
  loop.AddSocket(fd, [&](int s) {
    // The answers to this round go out together (CleanUp sends them).
    server.BeginReadBatch();
    reader.Read(s, 64, [&](const quic::QuicSocketAddress& from, const char* data, size_t length) {
      server.ProcessPacket(self, from, quic::QuicReceivedPacket(data, length, loop.clock()->Now()));
    });
    server.CleanUp();
  });
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  std::printf("port %u\n", self.port());
  std::fflush(stdout);
  while (!g_stop) {
    loop.RunOnce(200);
    if (writer.IsWriteBlocked()) writer.SetWritable();
  }
  close(fd);
  record.Close();
  return 0;
}

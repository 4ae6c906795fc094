// quiche_client [--ca FILE] [--alpn A] [--session FILE] [--keylog FILE] [--trace]
//               [--confidentiality-limit N] [--integrity-limit N]
//               [--no-udp-segment] [--get PATH [--out FILE] [--data FILE]] HOST PORT
// One QUIC handshake with the kit's client.  Checks the server's chain
// against the certificates in FILE (the system's without --ca) and the host
// name, prints what was negotiated, closes with CONNECTION_CLOSE and exits
// 0; on failure prints "failed: <reason>" and exits 1 (a closed connection
// adds the code that went on the wire: "(error 0x…)").  --session keeps the
// ticket and the server's transport parameters in FILE and resumes from it
// (with 0-RTT where the ticket allows) next time.  --get fetches PATH over
// HTTP/3 (POST with the contents of --data as the body, read from the file
// in pieces as the stream takes them), stores the body in
// --out and prints "status N" and "body N bytes"; a status other than 200
// is a failure.  --out is written only for a 2xx status: the body goes to a
// new file beside it, renamed over FILE once complete; anything else leaves
// FILE as it was.  The two limits lower the AEAD limits of the 1-RTT keys
// (a key update starts at three quarters of the first); "key updates N"
// reports how many the connection went through.  The datagrams of one round
// go out together, as one segmented send where the kernel allows;
// --no-udp-segment sends them one by one in a single sendmmsg instead, so
// that a capture on lo shows each datagram.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>


#include "h3_peer.h"
#include "quic_event_loop.h"
#include "quic_peer_lib.h"

namespace {

// --trace: one stderr line per datagram and packet, with the time since start.
class Trace : public quic::QuicConnectionDebugVisitor {
 public:
  explicit Trace(const quic::QuicClock* clock) : clock_(clock), start_(clock->Now()) {}
  void OnPacketSent(quic::QuicPacketNumber pn, quic::EncryptionLevel level, quic::QuicPacketLength len,
                    quic::TransmissionType type) override {
    Line("sent packet " + pn.ToString() + " level " + std::to_string(level) + " len " + std::to_string(len) +
         (type == quic::NOT_RETRANSMISSION ? "" : " retransmission"));
  }
  void OnPacketReceived(const quic::QuicSocketAddress&, const quic::QuicSocketAddress&,
                        const quic::QuicEncryptedPacket& p) override {
    Line("received datagram len " + std::to_string(p.length()));
  }
  void OnPacketHeader(const quic::QuicPacketHeader& h) override {
    Line("opened packet " + h.packet_number.ToString() + " level " + std::to_string(h.encryption_level));
  }

 private:
  void Line(const std::string& what) {
    std::fprintf(stderr, "trace %.3fms %s\n", (clock_->Now() - start_).ToMicroseconds() / 1000.0, what.c_str());
  }
  const quic::QuicClock* clock_;
  quic::QuicTime start_;
};

int Usage() {
  std::fprintf(stderr,
               "usage: quiche_client [--ca FILE] [--alpn A] [--session FILE] [--keylog FILE] [--trace]"
               " [--confidentiality-limit N] [--integrity-limit N] [--no-udp-segment]"
               " [--get PATH [--out FILE] [--data FILE]] HOST PORT\n");
  return 2;
}

int Fail(const std::string& reason) {
  std::printf("failed: %s\n", reason.c_str());
  std::fflush(stdout);
  return 1;
}

// Why the connection ended, with the code that went on the wire.
std::string ClosedWhy(const quic::QuicPeerRecord& r) {
  std::string why = r.details.empty() ? "connection closed" : r.details;
  char code[32];
  std::snprintf(code, sizeof code, " (error 0x%llx)", static_cast<unsigned long long>(r.wire_error));
  return why + code;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ca, alpn = "h3", session_file, keylog, host, get_path, out_file, data_file;
  bool trace = false;
  auto send_mode = quic::QuicBatchPacketWriter::SendMode::kSegmented;
  long port = -1;
  unsigned long long confidentiality_limit = 0, integrity_limit = 0;
  auto count = [](const char* v, unsigned long long* n) {
    char* end = nullptr;
    errno = 0;
    *n = std::strtoull(v, &end, 10);
    return end && *end == 0 && errno == 0 && *n > 0 && v[0] != '-';
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--ca" && (v = value())) {
      ca = v;
    } else if (a == "--alpn" && (v = value())) {
      alpn = v;
    } else if (a == "--session" && (v = value())) {
      session_file = v;
    } else if (a == "--keylog" && (v = value())) {
      keylog = v;
    } else if (a == "--get" && (v = value())) {
      get_path = v;
    } else if (a == "--out" && (v = value())) {
      out_file = v;
    } else if (a == "--data" && (v = value())) {
      data_file = v;
    } else if (a == "--no-udp-segment") {
      send_mode = quic::QuicBatchPacketWriter::SendMode::kMultiple;
    } else if (a == "--trace") {
      trace = true;
    } else if (a == "--confidentiality-limit" && (v = value())) {
      if (!count(v, &confidentiality_limit)) return Usage();
    } else if (a == "--integrity-limit" && (v = value())) {
      if (!count(v, &integrity_limit)) return Usage();
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else if (host.empty()) {
      host = a;
    } else if (port < 0) {
      char* end = nullptr;
      port = std::strtol(a.c_str(), &end, 10);
      if (!end || *end || port <= 0 || port > 65535) return Usage();
    } else {
      return Usage();
    }
  }
  if (host.empty() || port < 0) return Usage();
  if (get_path.empty() && (!out_file.empty() || !data_file.empty())) return Usage();
  if (!data_file.empty() && access(data_file.c_str(), R_OK) != 0) return Fail("cannot read " + data_file);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (gai != 0 || !res) return Fail("cannot resolve " + host + ": " + gai_strerror(gai));
  const quic::QuicSocketAddress server(res->ai_addr, res->ai_addrlen);
  int fd = socket(res->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  freeaddrinfo(res);
  if (fd < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_storage local{};
  local.ss_family = static_cast<sa_family_t>(server.host().AddressFamilyToInt());
  socklen_t local_len = server.host().IsIPv4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), local_len) != 0)
    return Fail(std::string("bind: ") + std::strerror(errno));
  local_len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  const quic::QuicSocketAddress self(reinterpret_cast<sockaddr*>(&local), local_len);

  std::string error;
  auto verifier = std::make_unique<quic::QuicCaVerifier>();
  if (!verifier->Load(ca, &error)) return Fail(error);
  quic::QuicServerId server_id(host, static_cast<uint16_t>(port));
  std::unique_ptr<quic::SessionCache> cache;
  quic::QuicFileSessionCache* file_cache = nullptr;
  if (!session_file.empty()) {
    auto fc = std::make_unique<quic::QuicFileSessionCache>(session_file);
    file_cache = fc.get();
    cache = std::move(fc);
  }
  quic::QuicCryptoClientConfig config(std::move(verifier), std::move(cache));
  config.set_alpn(alpn);
  config.set_early_data_enabled(true);
  if (!keylog.empty() && !quic::test::EnableKeyLog(config.ssl_ctx(), keylog))
    return Fail("cannot write the key log " + keylog);
  if (file_cache && !file_cache->Load(server_id, config.ssl_ctx(), &error))
    std::fprintf(stderr, "%s; starting without it\n", error.c_str());

  quic::QuicEventLoop loop;
  quic::QuicBatchPacketWriter writer(fd, send_mode);
  quic::QuicPeerClient::Options options;
  options.host = host;
  options.port = static_cast<uint16_t>(port);
  if (!get_path.empty()) {
    // A file moves at full speed: windows far above the kit's 16 KiB default.
    options.stream_window = 16u << 20;
    options.session_window = 32u << 20;
    options.keep_stream_data = false;
  }
  quic::QuicPeerClient client(loop.helper(), loop.alarm_factory(), &writer, self, server, &config, options);
  if (confidentiality_limit || integrity_limit)
    client.connection()->set_aead_limits_for_testing(confidentiality_limit, integrity_limit);
  Trace tracer(loop.clock());
  if (trace) client.connection()->set_debug_visitor(&tracer);
  bool done = false;
  client.on_closed = [&] { done = true; };
  quic::QuicDatagramBatchReader reader;
  loop.AddSocket(fd, [&](int s) {
    // The answers to this round go out together.
    quic::QuicConnection::ScopedPacketFlusher flusher(client.connection());
    reader.Read(s, 64, [&](const quic::QuicSocketAddress& from, const char* data, size_t length) {
      client.ProcessPacket(self, from, quic::QuicReceivedPacket(data, length, loop.clock()->Now()));
    });
  });
  client.Connect();
  while (!done && !client.record().handshake_confirmed) loop.RunOnce(100);
  const quic::QuicPeerRecord& r = client.record();
  if (!r.handshake_confirmed) return Fail(ClosedWhy(r));
  // A ticket usually follows the handshake at once; wait a little for it.
  if (file_cache) {
    quic::QuicTime until = loop.clock()->Now() + quic::QuicTime::Delta::FromMilliseconds(300);
    while (!done && r.tickets_cached == 0 && loop.clock()->Now() < until) loop.RunOnce(20);
  }
  std::printf("version 0x%08x\n", quic::CreateQuicVersionLabel(client.connection()->version()));
  std::printf("suite 0x%04x\n", r.suite);
  std::printf("alpn %s\n", r.alpn.c_str());
  std::printf("resumed %d\n", r.resumed ? 1 : 0);
  std::printf("early_data_reason %d\n", r.early_data_reason);
  if (r.peer_params)
    for (const auto& [name, value] : r.peer_params->Describe()) std::printf("tp %s %s\n", name.c_str(), value.c_str());
  std::printf("handshake confirmed\n");
  std::fflush(stdout);
  if (!get_path.empty()) {
    // The body goes to a new file beside --out; only a complete 2xx body
    // replaces it.
    // A body arrives in packet-sized pieces: written in large ones (glibc
    // takes a size only with a buffer).  Outlives the stream.
    std::vector<char> out_buffer(1u << 20);
    FILE* out = nullptr;
    std::string part;
    if (!out_file.empty()) {
      part = out_file + ".partXXXXXX";
      const int pfd = mkstemp(part.data());
      if (pfd < 0 || !(out = fdopen(pfd, "wb"))) {
        if (pfd >= 0) {
          close(pfd);
          unlink(part.c_str());
        }
        return Fail("cannot write " + out_file);
      }
      std::setvbuf(out, out_buffer.data(), _IOFBF, out_buffer.size());
    }
    auto drop_part = [&] {
      if (out) std::fclose(out);
      out = nullptr;
      if (!part.empty()) unlink(part.c_str());
    };
    quic::QuicH3Client h3(client.session(), host, out);
    // A body goes from the file in pieces as the stream takes them.
    std::string request_error = "no stream for the request";
    if (data_file.empty() ? !h3.SendRequest(get_path, nullptr)
                          : !h3.SendFileRequest(get_path, data_file, &request_error)) {
      drop_part();
      return Fail(request_error);
    }
    // Done when the response ends; an idle connection times out on its own.
    while (!done && !h3.done()) loop.RunOnce(100);
    if (!h3.done()) {
      drop_part();
      return Fail(!h3.error().empty() ? h3.error() : ClosedWhy(r));
    }
    std::printf("status %d\n", h3.status());
    std::printf("body %llu bytes\n", static_cast<unsigned long long>(h3.body_bytes()));
    std::fflush(stdout);
    if (out) {
      const bool success = h3.status() >= 200 && h3.status() < 300;
      const bool written = std::fflush(out) == 0 && fsync(fileno(out)) == 0;
      const bool closed = std::fclose(out) == 0;
      out = nullptr;
      if (!success || !written || !closed || std::rename(part.c_str(), out_file.c_str()) != 0) {
        unlink(part.c_str());
        if (success) {
          client.connection()->CloseConnection(quic::QUIC_NO_ERROR, "done", quic::SEND_CONNECTION_CLOSE_PACKET);
          return Fail("cannot write " + out_file);
        }
      }
    }
    if (h3.status() != 200) {
      client.connection()->CloseConnection(quic::QUIC_NO_ERROR, "done", quic::SEND_CONNECTION_CLOSE_PACKET);
      return Fail("status " + std::to_string(h3.status()));
    }
  }
  std::printf("key updates %llu\n", static_cast<unsigned long long>(client.connection()->GetStats().key_update_count));
  if (file_cache && file_cache->write_failed()) std::fprintf(stderr, "could not write %s\n", session_file.c_str());
  client.connection()->CloseConnection(quic::QUIC_NO_ERROR, "done", quic::SEND_CONNECTION_CLOSE_PACKET);
  close(fd);
  return 0;
}

// quiche_peer --cert FILE --key FILE [--alpn A] [--early-data accept|reject]
//             [--port N] [--retry] [--keylog FILE] [--keep-alive-ms N]
// Our QUIC test server on the kit, on 127.0.0.1.  Prints "port N" when
// ready, then for each connection "suite 0x…", "early_data_reason N" and
// "handshake confirmed", each line flushed at once.  Runs until stopped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quic_event_loop.h"
#include "quic_peer_lib.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::fprintf(stderr,
               "usage: quiche_peer --cert FILE --key FILE [--alpn A] [--early-data accept|reject] [--port N]"
               " [--retry] [--keylog FILE] [--keep-alive-ms N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quic::QuicPeerServer::Options options;
  options.alpns.clear();
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--cert" && (v = value())) {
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
    } else if (a == "--keylog" && (v = value())) {
      options.key_log_file = v;
    } else {
      return Usage();
    }
  }
  if (options.cert_file.empty() || options.key_file.empty()) return Usage();
  if (options.alpns.empty()) options.alpns.push_back("h3");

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
  quic::QuicDefaultPacketWriter writer(fd);
  quic::QuicPeerServer server(loop.helper(), loop.alarm_factory(), &writer);
  std::string error;
  if (!server.Init(options, &error)) {
    std::fprintf(stderr, "failed: %s\n", error.c_str());
    return 1;
  }
  server.on_line = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  loop.AddSocket(fd, [&](int s) {
    char buf[quic::kMaxIncomingPacketSize];
    for (int n = 0; n < 64; ++n) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      ssize_t got = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (got < 0) break;
      quic::QuicReceivedPacket packet(buf, static_cast<size_t>(got), loop.clock()->Now());
      server.ProcessPacket(self, quic::QuicSocketAddress(reinterpret_cast<sockaddr*>(&from), from_len), packet);
    }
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
  return 0;
}

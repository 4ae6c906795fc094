// A server program started for one test on 127.0.0.1 with a free port, and
// reaped with the object: our peer program, or Debian's second QUIC server.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_process.h"

namespace bexil::test {

// The other TLS stack's server (ngtcp2-server, scripts/install-deps).
constexpr const char* kGtlsServer = "/usr/sbin/gtlsserver";

struct ExternalPeer {
  // port_last: the port goes before the last two arguments (key and
  // certificate), as the second server takes it; otherwise "--port N" ends.
  explicit ExternalPeer(std::vector<std::string> args, bool port_last = false) {
    pid = quic::test::SpawnOnFreeUdpPort(
        [&](int p) {
          std::vector<std::string> with_port = args;
          if (port_last) {
            with_port.insert(with_port.end() - 2, std::to_string(p));
          } else {
            with_port.insert(with_port.end(), {"--port", std::to_string(p)});
          }
          return with_port;
        },
        &port);
  }
  ~ExternalPeer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
  int port = 0;
};

// What a shell command prints on its standard output.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

}  // namespace bexil::test

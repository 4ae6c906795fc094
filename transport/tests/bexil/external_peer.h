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
    port = quic::test::FreeUdpPort();
    if (port_last) {
      args.insert(args.end() - 2, std::to_string(port));
    } else {
      args.insert(args.end(), {"--port", std::to_string(port)});
    }
    pid = quic::test::Spawn(args);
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

// Helpers for tests and benchmarks that start peer programs on 127.0.0.1:
// a free UDP port, whether a port is bound yet, and a quiet child process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quic::test {

// A port the kernel just handed out on 127.0.0.1 (free at the time of asking).
int FreeUdpPort();
// Bound on 127.0.0.1, as /proc/net/udp shows it.
bool UdpBound(int port);
// Waits up to `timeout_ms` for the port to be bound.
bool WaitUdpBound(int port, int timeout_ms = 5000);
// Starts args[0] with stdout and stderr on /dev/null; -1 when it cannot start.
pid_t Spawn(std::vector<std::string> args);

}  // namespace quic::test

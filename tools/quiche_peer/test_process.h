// Helpers for tests and benchmarks that start peer programs on 127.0.0.1:
// a free UDP port, whether a port is bound yet, and a quiet child process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace quic::test {

// A port the kernel just handed out on 127.0.0.1 (free at the time of asking).
int FreeUdpPort();
// Bound locally on 127.0.0.1, as /proc/net/udp shows it; with `owner`, only
// by a socket that process holds.
bool UdpBound(int port, pid_t owner = 0);
// Waits up to `timeout_ms` for the port to be bound (by `owner` when given;
// false at once when that child has exited).
bool WaitUdpBound(int port, int timeout_ms = 5000, pid_t owner = 0);
// Starts args[0] with stdout and stderr on /dev/null; -1 when it cannot start.
pid_t Spawn(std::vector<std::string> args);
// Starts make_args(port) on a free port and waits until the child itself has
// bound it. Another process can take the port between asking and binding, so
// it tries a new port a few times. Returns the child (its port in *port), or
// -1 with nothing left running.
pid_t SpawnOnFreeUdpPort(const std::function<std::vector<std::string>(int port)>& make_args, int* port,
                         int timeout_ms = 5000);

}  // namespace quic::test

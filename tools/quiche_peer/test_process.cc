/*
 * Finds a free UDP port on loopback, starts a child program on it and confirms that the child
 * holds the port. FreeUdpPort closes its probe socket before returning, so the number is a
 * candidate and not a reservation. SpawnOnFreeUdpPort therefore runs the loop: ask for a port,
 * Spawn the program, then poll through WaitUdpBound. The poll reads the kernel's UDP table in
 * UdpBound and ties the socket's inode to the child through its open descriptors. A child that
 * does not get the port is stopped and reaped before the next try.
 */
#include "test_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quic::test {

int FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // The address was bound with port 0, so the kernel picks the port and getsockname reads it back.
  // If either call fails, port stays 0, which callers take as no port.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

namespace {

// Whether `pid` holds the socket with this inode among its descriptors.
bool HoldsSocket(pid_t pid, const std::string& inode) {
  const std::string want = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec).string() == want) return true;
  }
  return false;
}

}  // namespace

bool UdpBound(int port, pid_t owner) {
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::ifstream f("/proc/net/udp");
  std::string line;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    // sl local rem st queues tr retrnsmt uid timeout inode: only the local
    // address counts (a client talking to the port shows it as remote).
    std::istringstream fields(line);
    std::string sl, local, skip, inode;
    fields >> sl >> local;
    if (local != want) continue;
    for (int i = 0; i < 7; ++i) fields >> skip;
    fields >> inode;
    if (owner <= 0 || HoldsSocket(owner, inode)) return true;
  }
  return false;
}

bool WaitUdpBound(int port, int timeout_ms, pid_t owner) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (UdpBound(port, owner)) return true;
    if (owner > 0) {
      // Exited? Looked at without reaping: the caller still owns the child.
      siginfo_t info{};
      // With WNOHANG the call also succeeds when nothing has exited; info then keeps pid 0, so the
      // si_pid test tells the two cases apart.
      if (waitid(P_PID, static_cast<id_t>(owner), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == owner)
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return UdpBound(port, owner);
}

pid_t Spawn(std::vector<std::string> args) {
  if (args.empty()) return -1;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

pid_t SpawnOnFreeUdpPort(const std::function<std::vector<std::string>(int port)>& make_args, int* port,
                         int timeout_ms) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int candidate = FreeUdpPort();
    // A failed port request uses up one of the four attempts.
    if (candidate == 0) continue;
    const pid_t pid = Spawn(make_args(candidate));
    if (pid <= 0) return -1;
    if (WaitUdpBound(candidate, timeout_ms, pid)) {
      *port = candidate;
      return pid;
    }
    // Exited (the port was taken) or never bound: stop it and try anew.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  return -1;
}

}  // namespace quic::test

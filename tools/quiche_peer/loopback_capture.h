// A capture of one UDP port on lo for tests that let tshark judge what
// went on the wire.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace quic {
namespace test {

// dumpcap on lo for one UDP port, into `pcap`; stopped (and the file
// complete) with the object.  ok is false where capturing is not possible.
class LoopbackCapture {
 public:
  LoopbackCapture(int port, const std::string& pcap, const std::string& log) : log_(log) {
    std::remove(log.c_str());
    std::remove(pcap.c_str());
    // Nothing but system calls between fork and exec: a test may run threads.
    const std::string filter = "udp port " + std::to_string(port);
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      execl("/usr/bin/dumpcap", "dumpcap", "-i", "lo", "-f", filter.c_str(), "-w", pcap.c_str(), "-a",
            "duration:120", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once it counts a marker datagram (too short for any peer to
    // take) sent to the port.
    const int marker = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; pid_ > 0 && i < 600; ++i) {
      if (Log().find("Packets: ") != std::string::npos) {
        ok = true;
        break;
      }
      sendto(marker, "m", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    close(marker);
  }
  ~LoopbackCapture() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    // What is still on its way through lo, then the file is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid_, SIGINT);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string Log() const {
    std::ifstream in(log_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool ok = false;

 private:
  std::string log_;
  pid_t pid_ = -1;
};

}  // namespace test
}  // namespace quic

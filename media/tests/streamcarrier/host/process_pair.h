// What two processes of one run need to talk: lines over a pipe and a free
// UDP port on 127.0.0.1. Plain POSIX and the C++ standard library only, so
// that a host built from the public headers alone can use it.
#ifndef CARRIER_PROCESS_PAIR_H
#define CARRIER_PROCESS_PAIR_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace processpair {

inline bool WriteLine(int fd, const std::string& s)
{
    const std::string line = s + "\n";
    return write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// One line from a non-blocking descriptor; false at its end or after the time.
inline bool ReadLine(int fd, std::string& out, int timeoutMs)
{
    out.clear();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char c;
    while (std::chrono::steady_clock::now() < until) {
        const ssize_t n = read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n') {
                return true;
            }
            out.push_back(c);
        } else if (n == 0) {
            return false;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return false;
}

// A port the system gave out a moment ago; 0 when none.
inline uint16_t FreeUdpPort()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

}  // namespace processpair

#endif

// Loopback helpers of the media socket tests.
#ifndef SC_SOCKET_SUPPORT_H
#define SC_SOCKET_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace sctest {

inline sockaddr_storage MakeAddr(const char* host, uint16_t port)
{
    sockaddr_storage ss{};
    if (std::strchr(host, ':') != nullptr) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        inet_pton(AF_INET6, host, &a6->sin6_addr);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        inet_pton(AF_INET, host, &a4->sin_addr);
    }
    return ss;
}

// Reads back the port the system chose, in host byte order, for sockets of either family; this is
// how a test learns where UdpBound or TcpListener ended up.
inline uint16_t PortOf(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A UDP socket bound to host on an ephemeral port.
inline int UdpBound(const char* host)
{
    sockaddr_storage a = MakeAddr(host, 0);
    int fd = socket(a.ss_family, SOCK_DGRAM, 0);
    // The length follows the family, because sockaddr_storage is larger than either address type.
    bind(fd, reinterpret_cast<sockaddr*>(&a),
         a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    return fd;
}

// A TCP listener on 127.0.0.1 with an ephemeral port.
inline int TcpListener(int backlog = 8)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_storage a = MakeAddr("127.0.0.1", 0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in));
    listen(fd, backlog);
    return fd;
}

// Returns -1 on a timeout as well as on a failed accept; otherwise the caller owns the new
// descriptor.
inline int AcceptWithin(int listener, int ms)
{
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) {
        return -1;
    }
    return accept(listener, nullptr, nullptr);
}

inline bool WaitReadable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    // Also true when the peer has closed or an error is pending, since poll reports those too; it
    // does not promise that there are bytes to read.
    return poll(&p, 1, ms) > 0;
}

// Waits until at least n bytes are queued for reading on fd.
inline bool WaitQueued(int fd, int n, int ms = 2000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        // Reset in each round, so a failed ioctl counts as nothing queued. The query consumes no
        // data. On Linux it gives all unread bytes for TCP but only the size of the next datagram
        // for UDP.
        int q = 0;
        ioctl(fd, FIONREAD, &q);
        if (q >= n) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

inline bool SendAll(int fd, const uint8_t* data, size_t len)
{
    while (len > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test process. send may take only part of the data, hence the
        // loop.
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

inline std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload)
{
    // Puts a two-byte big-endian length in front: 300 bytes of payload give 0x01 0x2C. The payload
    // must not exceed 65535 bytes to fit.
    std::vector<uint8_t> f{static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size() & 0xFF)};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

inline std::vector<uint8_t> Payload(size_t len, uint8_t seed)
{
    std::vector<uint8_t> p(len);
    for (size_t i = 0; i < len; ++i) {
        // Steps by 7 and wraps at 256: seed 3 gives 3, 10, 17. The pattern repeats only after 256
        // bytes, so shifted or missing data shows up in a comparison.
        p[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return p;
}

}  // namespace sctest

#endif

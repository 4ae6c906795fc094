// A relay on the loopback address with a fixed one-way delay in each
// direction, for the tests that need a measured path with a transit time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "linksim.h"

namespace qlntest {

inline sockaddr_storage loopback4(uint16_t port) {
    sockaddr_storage ss{};
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    return ss;
}

// A relay between the near end and the peer with a fixed one-way delay, so
// that the path has a transit time the reports can show (loopback alone is
// below their 100 us unit). Datagrams pass unchanged.
class DelayRelay {
public:
    DelayRelay(uint16_t peerPort, uint64_t delayUs)
        : link_(Params(delayUs), Params(delayUs), 1, linksim::Clock::RealTime), peer_(loopback4(peerPort)) {
        for (int& fd : fd_) {
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            sockaddr_storage any = loopback4(0);
            bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in));
        }
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd_[0], reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        link_.SetReceiver(1, [this](int, const uint8_t* d, size_t n, uint64_t) {
            sendto(fd_[1], d, n, 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof(sockaddr_in));
        });
        link_.SetReceiver(0, [this](int, const uint8_t* d, size_t n, uint64_t) {
            std::lock_guard<std::mutex> lk(mu_);
            sendto(fd_[0], d, n, 0, reinterpret_cast<const sockaddr*>(&near_), sizeof(sockaddr_in));
        });
        link_.Start();
        thread_ = std::thread([this] { Loop(); });
    }
    ~DelayRelay() {
        stop_ = true;
        thread_.join();
        link_.Stop();
        for (int fd : fd_) close(fd);
    }
    uint16_t Port() const { return port_; }

private:
    static linksim::DirectionParams Params(uint64_t delayUs) {
        linksim::DirectionParams p;
        p.delay_us = delayUs;
        return p;
    }
    void Loop() {
        uint8_t buf[2048];
        while (!stop_) {
            pollfd fds[2] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}};
            if (poll(fds, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                sockaddr_storage src{};
                socklen_t sl = sizeof src;
                ssize_t n;
                while ((n = recvfrom(fd_[i], buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &sl)) > 0) {
                    if (i == 0) {
                        std::lock_guard<std::mutex> lk(mu_);
                        near_ = src;
                    }
                    link_.Send(i, buf, static_cast<size_t>(n));
                    sl = sizeof src;
                }
            }
        }
    }

    linksim::Link link_;
    int fd_[2] = {-1, -1};  // facing the near end, facing the peer
    uint16_t port_ = 0;
    sockaddr_storage peer_;
    std::mutex mu_;
    sockaddr_storage near_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qlntest

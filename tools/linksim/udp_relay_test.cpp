// The UDP relay against its parameters: one-way delay each way, the shared
// rate limit and the loss share, measured with real sockets on 127.0.0.1.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "udp_relay.h"

namespace {

uint64_t NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int BoundSocket(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Datagrams carry their send time; every socket's arrivals are kept.
struct Arrival {
    int socket;
    uint64_t sent_us, arrived_us;
    size_t len;
};

class Sockets {
public:
    explicit Sockets(std::vector<int> fds) : fds_(std::move(fds)), thread_([this] { Run(); }) {}
    ~Sockets()
    {
        stop_ = true;
        thread_.join();
    }
    std::vector<Arrival> Take()
    {
        std::lock_guard<std::mutex> g(mu_);
        return std::move(arrivals_);
    }

private:
    void Run()
    {
        std::vector<pollfd> p;
        for (int fd : fds_) p.push_back({fd, POLLIN, 0});
        char buf[2048];
        while (!stop_) {
            if (poll(p.data(), p.size(), 5) <= 0) continue;
            for (size_t i = 0; i < fds_.size(); ++i) {
                for (;;) {
                    sockaddr_in from{};
                    socklen_t fl = sizeof(from);
                    const ssize_t n = recvfrom(fds_[i], buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fl);
                    if (n < 8) break;
                    uint64_t sent;
                    memcpy(&sent, buf, 8);
                    std::lock_guard<std::mutex> g(mu_);
                    arrivals_.push_back({static_cast<int>(i), sent, NowUs(), static_cast<size_t>(n)});
                    if (buf[8] == 'E') {
                        // Echo back the way it came, with a fresh send time.
                        const uint64_t now = NowUs();
                        memcpy(buf, &now, 8);
                        buf[8] = 'e';
                        (void)sendto(fds_[i], buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), fl);
                    }
                }
            }
        }
    }
    std::vector<int> fds_;
    std::mutex mu_;
    std::vector<Arrival> arrivals_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void SendTo(int fd, uint16_t port, size_t len, char kind)
{
    std::vector<char> b(len, 'x');
    const uint64_t now = NowUs();
    memcpy(b.data(), &now, 8);
    b[8] = kind;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    (void)sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
}

uint64_t Median(std::vector<uint64_t> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

TEST(UdpRelay, DelaysRateAndLossMatchTheParameters)
{
    linksim::DirectionParams to_peer, to_client;
    to_peer.delay_us = 20000;
    to_peer.rate_bps = 8000000;
    to_peer.queue_limit_bytes = 400000;
    to_peer.loss = 0.1;
    to_client.delay_us = 10000;
    linksim::UdpRelay relay(to_peer, to_client, 7);
    uint16_t p1, p2, c1, c2;
    const int peer1 = BoundSocket(&p1), peer2 = BoundSocket(&p2), client1 = BoundSocket(&c1),
              client2 = BoundSocket(&c2);
    ASSERT_TRUE(peer1 >= 0 && peer2 >= 0 && client1 >= 0 && client2 >= 0);
    ASSERT_EQ(relay.AddFlow(p1), 0);
    ASSERT_EQ(relay.AddFlow(p2), 1);
    ASSERT_TRUE(relay.Start());
    Sockets peers({peer1, peer2}), clients({client1, client2});

    // Delay: small datagrams, spaced, echoed by the peers.
    for (int i = 0; i < 40; ++i) {
        SendTo(i % 2 ? client2 : client1, relay.port(i % 2), 100, 'E');
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::vector<uint64_t> up, down;
    for (const Arrival &a : peers.Take()) up.push_back(a.arrived_us - a.sent_us);
    for (const Arrival &a : clients.Take()) down.push_back(a.arrived_us - a.sent_us);
    ASSERT_GT(up.size(), 25u);
    ASSERT_EQ(down.size(), up.size());  // nothing is lost toward the clients
    EXPECT_GE(Median(up), 20000u);
    EXPECT_LT(Median(up), 24000u);
    EXPECT_GE(Median(down), 10000u);
    EXPECT_LT(Median(down), 14000u);

    // Rate and loss: both flows offer 8 Mbit/s each into one 8 Mbit/s link.
    const linksim::DirectionStats before = relay.Stats(0);
    const uint64_t start = NowUs();
    for (uint64_t next = start; NowUs() < start + 1500000;) {
        SendTo(client1, relay.port(0), 1000, 'b');
        SendTo(client2, relay.port(1), 1000, 'b');
        next += 1000;  // 2 x 1000 bytes per ms
        while (NowUs() < next) std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the queue drains
    const std::vector<Arrival> got = peers.Take();
    uint64_t bytes[2] = {0, 0}, first = UINT64_MAX, last = 0;
    for (const Arrival &a : got) {
        bytes[a.socket] += a.len;
        first = std::min(first, a.arrived_us);
        last = std::max(last, a.arrived_us);
    }
    const double mbps = (bytes[0] + bytes[1]) * 8.0 / static_cast<double>(last - first);
    const linksim::DirectionStats after = relay.Stats(0);
    const double sent = static_cast<double>(after.sent - before.sent);
    // Random loss applies to what the queue took in.
    const double lost_share = static_cast<double>(after.lost - before.lost) /
                              (sent - static_cast<double>(after.queue_drops - before.queue_drops));
    printf("shared rate %.2f Mbit/s (flows %.2f / %.2f MB), loss %.3f, queue drops %.3f\n", mbps, bytes[0] / 1e6,
           bytes[1] / 1e6, lost_share, static_cast<double>(after.queue_drops - before.queue_drops) / sent);
    // The link's rate counts what the relay carries, so the peers see a
    // little less than 8 Mbit/s, and a tenth of it is lost.
    EXPECT_GT(mbps, 6.6);
    EXPECT_LT(mbps, 7.5);
    EXPECT_NEAR(lost_share, 0.1, 0.03);
    // Both flows went through the one queue (drop-tail: the flow whose
    // datagram comes first after a departure wins the free place).
    EXPECT_GT(bytes[0], 200000u);
    EXPECT_GT(bytes[1], 200000u);
    relay.Stop();
    for (int fd : {peer1, peer2, client1, client2}) close(fd);
}

}  // namespace

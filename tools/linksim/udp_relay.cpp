/*
 * Moves the datagrams of several flows through one shared link and out of the matching socket on
 * the other side. Pump, on the relay's own thread, reads both sockets of each flow, puts the
 * flow's index in front and hands the datagram to link_. The link calls Deliver, which strips the
 * index and sends the payload on. Flows must be added before Start; afterwards only the client
 * addresses change, and mu_ guards them.
 */
#include "udp_relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace linksim {
namespace {

// Each payload crosses the link behind the index of its flow, so that one
// link can carry all flows and the far side knows where it goes.
constexpr size_t kFlowTag = 2;

}  // namespace

UdpRelay::UdpRelay(const DirectionParams &to_peer, const DirectionParams &to_client, uint64_t seed)
    : link_(to_peer, to_client, seed, Clock::RealTime)
{
    link_.SetReceiver(0, [this](int to, const uint8_t *d, size_t n, uint64_t) { Deliver(to, d, n); });
    link_.SetReceiver(1, [this](int to, const uint8_t *d, size_t n, uint64_t) { Deliver(to, d, n); });
}

UdpRelay::~UdpRelay()
{
    // Pump has to be joined before its sockets are closed, or it could read from a descriptor
    // number that has since been reused.
    Stop();
    for (Flow &f : flows_) {
        for (int fd : {f.client_fd, f.peer_fd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
}

int UdpRelay::AddFlow(uint16_t peer_port)
{
    // Pump builds its poll list once and holds references into flows_, which a push_back could
    // invalidate by moving the elements.
    if (running_) {
        return -1;
    }
    Flow f;
    sockaddr_in local{}, peer{};
    local.sin_family = peer.sin_family = AF_INET;
    local.sin_addr.s_addr = peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(peer_port);
    f.client_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    f.peer_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // local still has port 0, so bind picks a free port and getsockname reads it back.
    socklen_t len = sizeof(local);
    if (f.client_fd < 0 || f.peer_fd < 0 ||
        bind(f.client_fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0 ||
        getsockname(f.client_fd, reinterpret_cast<sockaddr *>(&local), &len) != 0 ||
        connect(f.peer_fd, reinterpret_cast<sockaddr *>(&peer), sizeof(peer)) != 0 ||
        getsockname(f.peer_fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0) {
        for (int fd : {f.client_fd, f.peer_fd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return -1;
    }
    // Room for bursts while the relay thread waits for the CPU: a datagram
    // the kernel drops here would look like the link's loss. The kernel
    // caps the size at its own limit.
    for (int fd : {f.client_fd, f.peer_fd}) {
        const int size = 4 << 20;
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    f.port = ntohs(local.sin_port);
    // By now getsockname has overwritten peer with the address connect gave peer_fd, so this is
    // the relay's own port and not peer_port.
    f.peer_side_port = ntohs(peer.sin_port);
    flows_.push_back(f);
    return static_cast<int>(flows_.size() - 1);
}

bool UdpRelay::Start()
{
    if (running_ || flows_.empty()) {
        return false;
    }
    // The link runs before the thread exists, so Pump cannot send into a link that has not
    // started.
    link_.Start();
    running_ = true;
    thread_ = std::thread([this] { Pump(); });
    return true;
}

void UdpRelay::Stop()
{
    // The exchange lets one caller do the shutdown; further calls, including the destructor's,
    // return here. An idle Pump notices the flag when its 10 ms poll runs out.
    if (!running_.exchange(false)) {
        return;
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    // Stopped after the join, when Pump can no longer send into it.
    link_.Stop();
}

void UdpRelay::Deliver(int to, const uint8_t *d, size_t n)
{
    if (n < kFlowTag) {
        return;
    }
    // High byte first, as Pump writes it: flow 258 travels as 1, 2 and comes back as 1 * 256 + 2.
    const size_t index = (static_cast<size_t>(d[0]) << 8) | d[1];
    if (index >= flows_.size()) {
        return;
    }
    const uint8_t *payload = d + kFlowTag;
    const size_t len = n - kFlowTag;
    // The observer sees what the link delivered, even a datagram dropped below because the flow
    // has no client yet.
    if (on_delivered) {
        on_delivered(static_cast<int>(index), to, payload, len);
    }
    Flow &f = flows_[index];
    if (to == 1) {
        (void)send(f.peer_fd, payload, len, 0);
        return;
    }
    sockaddr_in client;
    {
        // The address is copied under the lock and used after it, so a send does not hold up Pump.
        // Before a client's first datagram there is nowhere to send to.
        std::lock_guard<std::mutex> g(mu_);
        if (!f.has_client) {
            return;
        }
        client = f.client;
    }
    (void)sendto(f.client_fd, payload, len, 0, reinterpret_cast<sockaddr *>(&client), sizeof(client));
}

void UdpRelay::Pump()
{
    std::vector<pollfd> fds;
    for (const Flow &f : flows_) {
        fds.push_back({f.client_fd, POLLIN, 0});
        fds.push_back({f.peer_fd, POLLIN, 0});
    }
    // A UDP payload is shorter than 65536 bytes, so none is cut. It is received behind the space
    // for the tag and needs no second copy.
    std::vector<uint8_t> buf(65536 + kFlowTag);
    while (running_) {
        if (poll(fds.data(), fds.size(), 10) <= 0) {
            continue;
        }
        // One datagram per socket in turn, so that flows arriving together
        // meet the queue interleaved, as they would at a router.
        for (bool any = true; any && running_;) {
            // Rounds repeat until one finds every socket empty; the sockets are non-blocking, so
            // an empty one returns -1 at once.
            any = false;
            for (size_t i = 0; i < flows_.size(); ++i) {
                buf[0] = static_cast<uint8_t>(i >> 8);
                buf[1] = static_cast<uint8_t>(i);
                Flow &f = flows_[i];
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                ssize_t n = recvfrom(f.client_fd, buf.data() + kFlowTag, buf.size() - kFlowTag, 0,
                                     reinterpret_cast<sockaddr *>(&from), &len);
                // An empty datagram gives 0 and is relayed too, as a bare tag.
                if (n >= 0) {
                    any = true;
                    {
                        std::lock_guard<std::mutex> g(mu_);
                        f.client = from;
                        f.has_client = true;
                    }
                    if (on_offered) {
                        on_offered(static_cast<int>(i), 1, buf.data() + kFlowTag, static_cast<size_t>(n));
                    }
                    link_.Send(0, buf.data(), static_cast<size_t>(n) + kFlowTag);
                }
                n = recv(f.peer_fd, buf.data() + kFlowTag, buf.size() - kFlowTag, 0);
                if (n >= 0) {
                    any = true;
                    if (on_offered) {
                        on_offered(static_cast<int>(i), 0, buf.data() + kFlowTag, static_cast<size_t>(n));
                    }
                    link_.Send(1, buf.data(), static_cast<size_t>(n) + kFlowTag);
                }
            }
        }
    }
}

}  // namespace linksim

// A UDP relay through one real-time link: several flows, each a socket on
// 127.0.0.1 (ephemeral port) that clients send to, paired with one peer
// address.  All flows share the link's queue, rate limit and loss process,
// as connections share one bottleneck.  Endpoint 0 of the link is the
// clients' side, endpoint 1 the peers'.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "linksim.h"

namespace linksim {

class UdpRelay
{
public:
    // toward: 1 toward the peer, 0 toward the client.
    using Observer = std::function<void(int flow, int toward, const uint8_t *data, size_t len)>;

    UdpRelay(const DirectionParams &to_peer, const DirectionParams &to_client, uint64_t seed);
    ~UdpRelay();
    UdpRelay(const UdpRelay &) = delete;
    UdpRelay &operator=(const UdpRelay &) = delete;

    // Before Start.  Returns the flow's index, or -1 when its sockets could
    // not be made.
    int AddFlow(uint16_t peer_port);
    uint16_t port(int flow) const { return flows_[static_cast<size_t>(flow)].port; }
    // The relay's own port on the peers' side: where the peer's datagrams
    // come from, and where its answers must go.
    uint16_t peer_side_port(int flow) const { return flows_[static_cast<size_t>(flow)].peer_side_port; }
    size_t flows() const { return flows_.size(); }

    // Payloads the relay took in and payloads the link delivered; set
    // before Start.  Called on the relay's threads.
    Observer on_offered;
    Observer on_delivered;

    bool Start();
    void Stop();

    // from: 0 the clients' direction (toward the peers), 1 the peers'.
    DirectionStats Stats(int from) const { return link_.Stats(from); }
    uint64_t QueueDelayUs(int from) const { return link_.QueueDelayUs(from); }
    void SetParams(int from, const DirectionParams &p) { link_.SetParams(from, p); }

private:
    struct Flow
    {
        int client_fd = -1;   // clients send here
        int peer_fd = -1;     // connected to the peer
        uint16_t port = 0;
        uint16_t peer_side_port = 0;
        sockaddr_in client{};  // where the last client datagram came from
        bool has_client = false;
    };
    void Pump();
    void Deliver(int to, const uint8_t *d, size_t n);

    Link link_;
    std::vector<Flow> flows_;
    std::mutex mu_;  // the flows' client addresses
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace linksim

// In-process link simulator: two endpoints joined by one queue per
// direction, with propagation delay, jitter, random and burst (Gilbert-
// Elliott) loss, reordering, a rate limit with a queue limit, and capacity
// steps.  Payloads are opaque UDP payloads.
//
// Virtual mode: time moves only through AdvanceTo(); runs are deterministic
// for a given seed.  Real-time mode: a delivery thread hands each packet to
// its receiver when the monotonic clock reaches its arrival time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

namespace linksim {

struct CapacityStep
{
    uint64_t at_us;         // from the link's start
    uint64_t rate_bps;      // 0: unlimited
};

// Distribution of the extra delay: uniform in [0, jitter_us], or gamma or
// Pareto with mean jitter_us.
enum class JitterDist { Uniform, Gamma, Pareto };

struct DirectionParams
{
    uint64_t delay_us = 10000;
    uint64_t jitter_us = 0;             // uniform extra delay in [0, jitter]
    JitterDist jitter_dist = JitterDist::Uniform;
    double jitter_shape = 2.0;          // gamma shape k, or Pareto alpha (> 1)
    uint64_t jitter_cap_us = 0;         // 0: no cap on the gamma or Pareto delay
    // When not empty: the extra delay of each packet in send order, replayed
    // cyclically in place of the jitter (packets reorder as the delays say).
    std::vector<uint64_t> delay_trace_us;
    bool jitter_keeps_order = false;    // a packet never arrives before the one sent before it
    double loss = 0.0;                  // independent loss probability
    // Gilbert-Elliott burst loss, used when ge_p_good_to_bad > 0.
    double ge_p_good_to_bad = 0.0;
    double ge_p_bad_to_good = 1.0;
    double ge_loss_good = 0.0;
    double ge_loss_bad = 1.0;
    double reorder = 0.0;               // probability that a packet is held back
    uint64_t reorder_extra_us = 0;      // how long it is held back
    uint64_t rate_bps = 0;              // 0: unlimited
    size_t queue_limit_bytes = 0;       // 0: unlimited
    std::vector<CapacityStep> steps;    // in time order
};

struct DirectionStats
{
    uint64_t sent = 0;
    uint64_t delivered = 0;
    uint64_t lost = 0;              // random or burst loss
    uint64_t queue_drops = 0;       // over the queue limit
    uint64_t bytes_delivered = 0;
};

enum class Clock { Virtual, RealTime };

class Link
{
public:
    // to: the receiving endpoint (0 = A, 1 = B); now_us: delivery time.
    using Receiver = std::function<void(int to, const uint8_t *data, size_t len, uint64_t now_us)>;

    Link(DirectionParams a_to_b, DirectionParams b_to_a, uint64_t seed,
         Clock clock = Clock::Virtual, uint64_t start_us = 1000000);
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    void SetReceiver(int endpoint, Receiver r);
    // Sends from endpoint 0 (A) or 1 (B).  Thread-safe.
    void Send(int from, const void *data, size_t len);

    // Current time: the virtual clock, or the monotonic clock in real time.
    uint64_t Now() const;
    static uint64_t MonotonicNow();

    // Virtual mode: delivers everything due up to t, in arrival order, and
    // sets the clock to t.  Deliveries may send further packets.
    void AdvanceTo(uint64_t t);
    // Arrival time of the next queued packet.
    bool NextDelivery(uint64_t *t) const;

    // Real-time mode: starts and stops the delivery thread.
    void Start();
    void Stop();

    DirectionStats Stats(int from) const;
    // How long a packet sent now would wait behind the queue (rate-limited
    // directions only).
    uint64_t QueueDelayUs(int from) const;
    void SetParams(int from, const DirectionParams &p);

private:
    struct Pending
    {
        uint64_t arrival;
        uint64_t seq;
        int to;
        std::vector<uint8_t> data;
        bool operator>(const Pending &o) const
        { return arrival != o.arrival ? arrival > o.arrival : seq > o.seq; }
    };
    struct Direction
    {
        DirectionParams p;
        DirectionStats stats;
        uint64_t busy_until = 0;
        uint64_t last_arrival = 0;
        bool ge_bad = false;
        size_t trace_pos = 0;
    };

    uint64_t RateAt(const Direction &d, uint64_t now) const;
    bool Lost(Direction &d);
    uint64_t ExtraDelay(Direction &d);
    void DeliverDueLocked(uint64_t t, std::unique_lock<std::recursive_mutex> &lock);
    void ThreadMain();

    mutable std::recursive_mutex mu_;
    std::condition_variable_any cv_;
    Clock clock_;
    uint64_t start_us_;
    uint64_t now_us_;
    uint64_t seq_ = 0;
    std::mt19937_64 rng_;
    Direction dirs_[2];
    Receiver receivers_[2];
    std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> queue_;
    std::thread thread_;
    bool running_ = false;
};

}  // namespace linksim

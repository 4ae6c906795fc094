/*
 * Settles each packet's fate when it is sent: Send takes it through the rate limit, the loss draws
 * and the delays, and what survives enters one arrival-ordered queue shared by both directions. In
 * virtual time AdvanceTo empties that queue up to a given moment; in real time ThreadMain does so
 * between Start and Stop as the monotonic clock moves on. Both deliver through DeliverDueLocked,
 * which calls the receivers. A recursive mutex guards the queue, the virtual clock, the random
 * generator and the per-direction state, so a receiver may send from inside its callback.
 */
#include "linksim.h"

#include <cmath>

#include <time.h>

namespace linksim {

Link::Link(DirectionParams a_to_b, DirectionParams b_to_a, uint64_t seed, Clock clock,
           uint64_t start_us)
    : clock_(clock), rng_(seed)
{
    dirs_[0].p = std::move(a_to_b);
    dirs_[1].p = std::move(b_to_a);
    // In real time the start_us argument is ignored. Capacity steps count from this moment.
    start_us_ = clock == Clock::Virtual ? start_us : MonotonicNow();
    now_us_ = start_us_;
}

Link::~Link()
{
    Stop();
}

uint64_t
Link::MonotonicNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t) ts.tv_sec * 1000000 + (uint64_t) ts.tv_nsec / 1000;
}

uint64_t
Link::Now() const
{
    if (clock_ == Clock::RealTime)
        return MonotonicNow();
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return now_us_;
}

void
Link::SetReceiver(int endpoint, Receiver r)
{
    std::lock_guard<std::recursive_mutex> lock(mu_);
    receivers_[endpoint & 1] = std::move(r);
}

void
Link::SetParams(int from, const DirectionParams &p)
{
    std::lock_guard<std::recursive_mutex> lock(mu_);
    dirs_[from & 1].p = p;
    // A position still inside the new trace is kept, so replay goes on from there; otherwise it
    // restarts, which keeps the index in ExtraDelay valid.
    if (dirs_[from & 1].trace_pos >= p.delay_trace_us.size())
        dirs_[from & 1].trace_pos = 0;
}

DirectionStats
Link::Stats(int from) const
{
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return dirs_[from & 1].stats;
}

uint64_t
Link::QueueDelayUs(int from) const
{
    std::lock_guard<std::recursive_mutex> lock(mu_);
    const uint64_t now = Now();
    const uint64_t busy = dirs_[from & 1].busy_until;
    return busy > now ? busy - now : 0;
}

// The last step already reached wins, hence the need for time order: with steps at 0 and 5000000,
// a time 6000000 after the start takes the second rate.
uint64_t
Link::RateAt(const Direction &d, uint64_t now) const
{
    uint64_t rate = d.p.rate_bps;
    const uint64_t since = now > start_us_ ? now - start_us_ : 0;
    for (const CapacityStep &s : d.p.steps)
        if (s.at_us <= since)
            rate = s.rate_bps;
    return rate;
}

bool
Link::Lost(Direction &d)
{
    std::uniform_real_distribution<double> u(0.0, 1.0);
    if (d.p.ge_p_good_to_bad > 0)
    {
        // State change first, then the state's loss.
        if (d.ge_bad)
            d.ge_bad = !(u(rng_) < d.p.ge_p_bad_to_good);
        else
            d.ge_bad = u(rng_) < d.p.ge_p_good_to_bad;
        if (u(rng_) < (d.ge_bad ? d.p.ge_loss_bad : d.p.ge_loss_good))
            return true;
    }
    return d.p.loss > 0 && u(rng_) < d.p.loss;
}

void
Link::Send(int from, const void *data, size_t len)
{
    std::lock_guard<std::recursive_mutex> lock(mu_);
    Direction &d = dirs_[from & 1];
    const uint64_t now = clock_ == Clock::RealTime ? MonotonicNow() : now_us_;
    ++d.stats.sent;
    uint64_t depart = now;
    const uint64_t rate = RateAt(d, now);
    if (rate)
    {
        const uint64_t start = d.busy_until > now ? d.busy_until : now;
        // At 1000000 bit/s, a wait of 8000 us means 1000 bytes queued; with a limit of 1500, a
        // packet of 600 more is dropped.
        const uint64_t backlog = (start - now) * rate / 8000000;    // bytes still queued
        if (d.p.queue_limit_bytes && backlog + len > d.p.queue_limit_bytes)
        {
            ++d.stats.queue_drops;
            return;
        }
        d.busy_until = start + (uint64_t) len * 8000000 / rate;
        depart = d.busy_until;
    }
    // Drawn after busy_until has moved, so a lost packet still uses link time and delays those
    // behind it.
    if (Lost(d))
    {
        ++d.stats.lost;
        return;
    }
    uint64_t arrival = depart + d.p.delay_us;
    arrival += ExtraDelay(d);
    if (d.p.jitter_keeps_order && arrival < d.last_arrival)
        arrival = d.last_arrival;
    if (d.p.reorder > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < d.p.reorder)
        arrival += d.p.reorder_extra_us;
    // A held-back packet raises this too, so with jitter_keeps_order later packets queue up behind
    // it.
    d.last_arrival = arrival > d.last_arrival ? arrival : d.last_arrival;
    Pending p{ arrival, seq_++, (from & 1) ^ 1,
               std::vector<uint8_t>((const uint8_t *) data, (const uint8_t *) data + len) };
    queue_.push(std::move(p));
    // The new packet may be due before the one the delivery thread is waiting for.
    cv_.notify_all();
}

uint64_t
Link::ExtraDelay(Direction &d)
{
    if (!d.p.delay_trace_us.empty())
    {
        const uint64_t v = d.p.delay_trace_us[d.trace_pos];
        d.trace_pos = (d.trace_pos + 1) % d.p.delay_trace_us.size();
        return v;
    }
    if (!d.p.jitter_us)
        return 0;
    const double mean = (double) d.p.jitter_us;
    double v;
    switch (d.p.jitter_dist)
    {
    case JitterDist::Gamma:
    {
        const double k = d.p.jitter_shape > 0 ? d.p.jitter_shape : 1.0;
        v = std::gamma_distribution<double>(k, mean / k)(rng_);
        break;
    }
    case JitterDist::Pareto:
    {
        const double a = d.p.jitter_shape > 1.0 ? d.p.jitter_shape : 1.5;
        // Scale that gives the wanted mean: for mean 1000 and a = 2 it is 500, and u = 0.75 then
        // yields 500 / 0.5 = 1000. A shape of 1 or less has no finite mean, hence the fallback to
        // 1.5.
        const double xm = mean * (a - 1.0) / a;
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
        v = xm / std::pow(1.0 - u, 1.0 / a);
        break;
    }
    default:
        return std::uniform_int_distribution<uint64_t>(0, d.p.jitter_us)(rng_);
    }
    if (d.p.jitter_cap_us && v > (double) d.p.jitter_cap_us)
        v = (double) d.p.jitter_cap_us;
    return (uint64_t) v;
}

bool
Link::NextDelivery(uint64_t *t) const
{
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (queue_.empty())
        return false;
    *t = queue_.top().arrival;
    return true;
}

void
Link::DeliverDueLocked(uint64_t t, std::unique_lock<std::recursive_mutex> &lock)
{
    while (!queue_.empty() && queue_.top().arrival <= t)
    {
        // Copied and popped before the callback, because the queue may change while the receiver
        // runs.
        Pending p = queue_.top();
        queue_.pop();
        Direction &d = dirs_[p.to ^ 1];
        ++d.stats.delivered;
        d.stats.bytes_delivered += p.data.size();
        // The clock moves to each arrival first, so a reply sent by the receiver is timed from
        // that moment. If it falls due by t, this same loop delivers it.
        if (clock_ == Clock::Virtual && p.arrival > now_us_)
            now_us_ = p.arrival;
        Receiver r = receivers_[p.to];
        if (r)
        {
            // The receiver may send; in real time it must not hold our lock.
            if (clock_ == Clock::RealTime)
                lock.unlock();
            r(p.to, p.data.data(), p.data.size(), p.arrival);
            if (clock_ == Clock::RealTime)
                lock.lock();
        }
    }
}

void
Link::AdvanceTo(uint64_t t)
{
    std::unique_lock<std::recursive_mutex> lock(mu_);
    DeliverDueLocked(t, lock);
    if (t > now_us_)
        now_us_ = t;
}

void
Link::Start()
{
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (clock_ != Clock::RealTime || running_)
        return;
    running_ = true;
    thread_ = std::thread(&Link::ThreadMain, this);
}

void
Link::Stop()
{
    {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        if (!running_)
            return;
        running_ = false;
        cv_.notify_all();
    }
    // Joined with the mutex released, since the thread must take it again to see running_ cleared.
    thread_.join();
}

void
Link::ThreadMain()
{
    std::unique_lock<std::recursive_mutex> lock(mu_);
    while (running_)
    {
        if (queue_.empty())
        {
            cv_.wait(lock);
            continue;
        }
        const uint64_t now = MonotonicNow();
        const uint64_t next = queue_.top().arrival;
        if (next > now)
        {
            // A notification can end this wait early, so the loop looks at running_ and the
            // queue's head afresh.
            cv_.wait_for(lock, std::chrono::microseconds(next - now));
            continue;
        }
        DeliverDueLocked(now, lock);
    }
}

}  // namespace linksim

// A bottleneck scenario of the congestion controller's direct model
// (sim/bottleneck_sim.h) run through two kit engines on the link
// simulator's virtual clock: A sends media datagrams with the percept
// controller, its encoder producing at the rate the kit reports; B returns
// FEEDBACK.  The result has the direct model's shape, so both are measured
// the same way.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

#include "kit_harness.h"
#include "lsquic_full_conn_ietf.h"
#include "sim/bottleneck_sim.h"

namespace kit_loop {

struct Options
{
    bool timestamp_4dg = true;
    // Largest datagram payload: the direct model's packet size less what
    // the kit's header and frame take, so both offer the link the same bytes.
    uint32_t max_payload = 1150;
};

struct Outcome
{
    ccsim::Result res;
    uint64_t reports = 0;           // on_report_bw calls at A
    uint64_t qos_reports = 0;       // on_report_qos calls at A
    uint64_t feedback_out = 0;      // FEEDBACK packets B sent
    uint64_t dg_sent = 0, dg_received = 0;
};

namespace detail {

struct State
{
    uint64_t report_kbps = 0;
    uint64_t reports = 0, qos = 0;
};

inline State *&
current ()
{
    static State *s = nullptr;
    return s;
}

inline void
on_report_bw (lsquic_conn_t *, uint64_t report_kbps, uint64_t)
{
    if (State *s = current())
    {
        s->report_kbps = report_kbps;
        ++s->reports;
    }
}

inline void
on_report_qos (lsquic_conn_t *, uint32_t, uint32_t, float)
{
    if (State *s = current())
        ++s->qos;
}

inline const lsquic_stream_if *
loop_stream_if ()
{
    static const lsquic_stream_if sif = [] {
        lsquic_stream_if s = *kit_test::stream_if();
        s.on_report_bw = on_report_bw;
        s.on_report_qos = on_report_qos;
        return s;
    }();
    return &sif;
}

// Packet number of a plaintext short-header packet with a 4-byte id.
inline bool
packno_of (const uint8_t *d, size_t n, uint64_t *pn)
{
    if (n < 6 || (d[0] & 0xC0) != 0x40)
        return false;
    const unsigned len = (d[0] & 3) + 1;
    if (n < 5 + len)
        return false;
    uint64_t v = 0;
    for (unsigned i = 0; i < len; ++i)
        v = (v << 8) | d[5 + i];
    *pn = v;
    return true;
}

inline uint64_t
queue_limit_bytes (double rate_bps, int64_t limit_us)
{
    return (uint64_t) (rate_bps * (double) limit_us / 8e6);
}

}  // namespace detail

inline Outcome
Run (const ccsim::Scenario &s, const Options &o = {})
{
    using kit_test::Pair;
    Outcome out;
    detail::State st;
    detail::current() = &st;

    linksim::DirectionParams ab, ba;
    ab.delay_us = ba.delay_us = (uint64_t) s.rttUs / 2;
    ab.jitter_us = (uint64_t) s.jitterUs;
    ab.jitter_keeps_order = true;       // as the direct model's link
    ab.loss = s.randomLoss;
    if (s.burstLength > 0 && s.burstStart > 0)
    {
        ab.ge_p_good_to_bad = s.burstStart;
        ab.ge_p_bad_to_good = 1.0 / s.burstLength;
    }
    for (const auto &[at, bps] : s.capacityBps)
        ab.steps.push_back({ (uint64_t) at, (uint64_t) bps });
    ab.rate_bps = (uint64_t) ccsim::Result::CapacityAt(s, 0);
    ab.queue_limit_bytes = detail::queue_limit_bytes((double) ab.rate_bps, s.queueLimitUs);

    lsquic_engine_settings sa = kit_test::default_settings();
    sa.es_cc_algo = LSQUIC_CC_PERCEPT;
    Pair p(Pair::CLIENT_SERVER, sa, ab, ba, s.seed);
    p.a.keep_trace = p.b.keep_trace = false;
    const uint64_t t0 = 1000000;    // the link's start: scenario time 0

    // B's arrivals: flow bytes, queueing delay and the competing flow's
    // share.  The queueing delay (with the packet's own transfer time, as
    // the direct model counts it) comes from a copy of the link's queue
    // rule, so the jitter added behind the queue stays out of it.
    std::unordered_map<uint64_t, std::pair<int64_t, int64_t>> queue_delay;     // delay, enqueued
    uint64_t busy_until = 0;
    auto enqueue = [&](size_t len) -> int64_t {
        const uint64_t now = p.link.Now();
        const uint64_t rate = (uint64_t) ccsim::Result::CapacityAt(s, (int64_t) (now - t0));
        if (!rate)
            return 0;
        const uint64_t start = busy_until > now ? busy_until : now;
        const uint64_t limit = detail::queue_limit_bytes((double) rate, s.queueLimitUs);
        if ((start - now) * rate / 8000000 + len > limit)
            return -1;      // dropped
        busy_until = start + (uint64_t) len * 8000000 / rate;
        return (int64_t) (busy_until - now);
    };
    p.a.send = [&](const struct lsquic_out_spec *specs, unsigned n) {
        for (unsigned i = 0; i < n; ++i)
        {
            const auto *d = (const uint8_t *) specs[i].iov[0].iov_base;
            const size_t len = specs[i].iov[0].iov_len;
            const int64_t q = enqueue(len);
            uint64_t pn;
            if (q >= 0 && detail::packno_of(d, len, &pn))
                queue_delay[pn] = { q, (int64_t) (p.link.Now() - t0) };
            ++out.res.sentPackets;
            p.link.Send(0, d, len);
        }
        return (int) n;
    };
    p.b.send = [&](const struct lsquic_out_spec *specs, unsigned n) {
        for (unsigned i = 0; i < n; ++i)
        {
            const auto *d = (const uint8_t *) specs[i].iov[0].iov_base;
            const size_t len = specs[i].iov[0].iov_len;
            const size_t at = 5 + (size_t) ((d[0] & 3) + 1);
            out.feedback_out += len > at && d[at] == 0x36;
            p.link.Send(1, d, len);
        }
        return (int) n;
    };
    p.link.SetReceiver(1, [&](int, const uint8_t *d, size_t n, uint64_t now) {
        const int64_t t = (int64_t) (now - t0);
        if (d[0] == 0)      // the competing flow
        {
            out.res.competingDelivered.push_back({ t, (uint32_t) n });
            return;
        }
        uint64_t pn;
        if (detail::packno_of(d, n, &pn))
        {
            auto it = queue_delay.find(pn);
            if (it != queue_delay.end())
            {
                out.res.queueDelayUs.push_back(it->second.first);
                out.res.queueDelayAtUs.push_back(it->second.second);
                queue_delay.erase(it);
            }
        }
        out.res.delivered.push_back({ t, (uint32_t) n });
        lsquic_engine_packet_in(p.b.engine, d, n, nullptr, nullptr, nullptr, 0);
    });

    // B's connection comes with A's first packet.
    if (!p.a.conn)
    {
        detail::current() = nullptr;
        return out;
    }
    auto *a_conn = reinterpret_cast<ietf_full_conn *>(p.a.conn);
    a_conn->ifc_enpub->enp_stream_if = detail::loop_stream_if();
    lsquic_conn_set_bw_params(p.a.conn, s.startKbps, s.maxKbps, s.minKbps);
    lsquic_conn_set_enable_timestamp_4dg_frame(p.a.conn, o.timestamp_4dg);

    const double fps = 30;
    const uint64_t frame_us = (uint64_t) (1e6 / fps);
    const uint32_t payload = std::min<uint32_t>(s.packetBytes, o.max_payload);
    uint64_t next_frame = p.link.Now(), next_sample = next_frame, next_competing = next_frame;
    double carry = 0;
    size_t queued = 0;              // bytes waiting in A's datagram queue
    auto steps = s.capacityBps.begin();
    const uint64_t end = t0 + (uint64_t) s.durationUs;
    std::string dg;
    uint64_t junk_sent = 0;
    while (p.link.Now() < end)
    {
        const uint64_t now = p.link.Now();
        // The queue limit is a time at the current rate.
        while (steps != s.capacityBps.end() && t0 + (uint64_t) steps->first <= now)
        {
            linksim::DirectionParams q = ab;
            q.queue_limit_bytes = detail::queue_limit_bytes((double) steps->second, s.queueLimitUs);
            p.link.SetParams(0, q);
            ++steps;
        }
        // What A's queue held was sent in the meantime.
        queued = 0;
        for (const std::string &x : p.a.dg_out)
            queued += x.size();
        out.dg_received += p.b.dg_in.size();
        p.b.dg_in.clear();
        p.b.dg_in_info.clear();
        const uint64_t target = st.report_kbps ? st.report_kbps : s.startKbps;
        if (now >= next_frame)
        {
            // The encoder skips a frame rather than queue more than half
            // a second of media behind the kit.
            const double frame_bytes = (double) target * 1000.0 / 8.0 / fps;
            if ((double) queued + frame_bytes > (double) target * 1000.0 / 8.0 * 0.5)
                ++out.res.skippedFrames;
            else
            {
                double left = frame_bytes + carry;
                while (left >= 100)
                {
                    const uint32_t size = (uint32_t) std::min<double>(left, payload);
                    dg.assign(size, 'm');
                    p.a.QueueDatagram(dg);
                    ++out.dg_sent;
                    left -= size;
                }
                carry = left;
            }
            next_frame += frame_us;
        }
        while (s.competingBps > 0 && next_competing <= now)
        {
            const std::string junk(s.packetBytes, '\0');
            enqueue(junk.size());
            p.link.Send(0, junk.data(), junk.size());
            ++junk_sent;
            next_competing += (uint64_t) (s.packetBytes * 8e6 / (double) s.competingBps);
        }
        if (now >= next_sample)
        {
            ccsim::Sample x{ (int64_t) (now - t0), target, 0 };
            out.res.samples.push_back(x);
            ccsim::TraceRow row;
            row.timeUs = x.timeUs;
            row.capacityKbps = ccsim::Result::CapacityAt(s, x.timeUs) / 1000;
            row.targetKbps = (double) target;
            out.res.trace.push_back(row);
            next_sample += 100000;
        }
        uint64_t next = std::min(next_frame, next_sample);
        if (s.competingBps > 0)
            next = std::min(next, next_competing);
        p.RunUntil([&] { return p.link.Now() >= next; }, next - now);
        if (p.link.Now() < next)
            p.link.AdvanceTo(next);
    }
    const linksim::DirectionStats ls = p.link.Stats(0);
    // Only the flow's losses count; the competing flow's are not its.
    const uint64_t junk_lost = junk_sent - std::min<uint64_t>(junk_sent, out.res.competingDelivered.size());
    out.res.lostPackets = ls.lost + ls.queue_drops - std::min(ls.lost + ls.queue_drops, junk_lost);
    out.res.feedbackFrames = out.feedback_out;
    out.reports = st.reports;
    out.qos_reports = st.qos;
    detail::current() = nullptr;
    return out;
}

}  // namespace kit_loop

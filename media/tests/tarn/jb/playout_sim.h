// Playout of a 30-fps stream through the jitter buffer on a simulated
// network, on the buffer's injected clock: the jittered-run test and the
// playout benchmark share it.
#ifndef TARN_JB_PLAYOUT_SIM_H
#define TARN_JB_PLAYOUT_SIM_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "jb_fixture.h"

namespace tarntest {

enum class TraceKind { kGamma, kPareto, kCalmThenRough, kDelayStep, kStartupQueue };

inline const char* TraceName(TraceKind k)
{
    switch (k) {
        case TraceKind::kGamma:
            return "gamma mean 20";
        case TraceKind::kPareto:
            return "pareto";
        case TraceKind::kCalmThenRough:
            return "calm then rough";
        case TraceKind::kDelayStep:
            return "100 ms delay step";
        case TraceKind::kStartupQueue:
            return "start-up queue, then settled";
    }
    return "?";
}

// Network delay in ms of each packet, by frame.
struct Trace {
    TraceKind kind = TraceKind::kGamma;
    uint32_t frames = 0;
    uint32_t packetsPerFrame = 3;
    double stepAtMs = 0;  // delay step and rough phase start
    std::vector<std::vector<double>> delay;
};

inline Trace MakeTrace(TraceKind kind, double seconds, uint32_t packetsPerFrame, uint32_t seed)
{
    Trace t;
    t.kind = kind;
    t.frames = static_cast<uint32_t>(seconds * 30);
    t.packetsPerFrame = packetsPerFrame;
    t.stepAtMs = seconds * 1000 / 2;
    std::mt19937 rng(seed);
    std::gamma_distribution<double> g20(2.0, 10.0);
    std::gamma_distribution<double> g5(2.0, 2.5);
    std::gamma_distribution<double> g40(2.0, 20.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (uint32_t i = 0; i < t.frames; ++i) {
        double send = i * 1000.0 / 30;
        std::vector<double> d;
        // kStartupQueue: a bottleneck queue that fills to 300 ms in the first
        // half second and drains by 1.2 s while the sender finds the rate; a
        // lost packet comes back a round trip (40 ms) and a queue later: 15 %
        // of the frames then, 2 % once the link has settled.
        const double queue = send < 500 ? 300.0 * send / 500 : std::max(0.0, 300.0 * (1200 - send) / 700);
        const bool resent = u(rng) < (send < 1200 ? 0.15 : 0.02);
        for (uint32_t p = 0; p < packetsPerFrame; ++p) {
            double v = 0;
            switch (kind) {
                case TraceKind::kGamma:
                    v = g20(rng);
                    break;
                case TraceKind::kPareto:
                    // xm 5 ms, shape 2: mean 10 ms with a heavy tail, cut at 1 s.
                    v = std::min(1000.0, 5.0 / std::sqrt(1.0 - u(rng)));
                    break;
                case TraceKind::kCalmThenRough:
                    v = send < t.stepAtMs ? g5(rng) : g40(rng);
                    break;
                case TraceKind::kDelayStep:
                    v = g5(rng) + (send < t.stepAtMs ? 0.0 : 100.0);
                    break;
                case TraceKind::kStartupQueue:
                    v = g5(rng) + queue + (resent && p + 1 == packetsPerFrame ? 40.0 + 2 * queue : 0.0);
                    break;
            }
            d.push_back(10.0 + v);  // 10 ms of path
        }
        t.delay.push_back(d);
    }
    return t;
}

struct FrameResult {
    double sendMs = 0;
    double completeMs = 0;
    double outMs = -1;
    double allowance = 0;  // the controller's allowance when the frame left
    bool late = false;     // completed after the release time it was given
};

struct PlayoutResult {
    std::vector<FrameResult> frames;
    std::vector<uint32_t> outOrder;
    uint32_t duplicates = 0;
};

// Runs a trace through a buffer with the render-time controller.
inline PlayoutResult RunPlayout(const Trace& trace, tarn::DelayMode mode, size_t frameSize = 2500)
{
    JbHarness h;
    h.dropAfterFeed = true;
    h.jb->SetDelayMode(mode);
    h.SetPolicy(tarn::kJbPolicyPush, 0, 2000);
    auto* rc = dynamic_cast<tarn::RenderTimeOutputController*>(h.jb->GetOutputController().get());
    const uint64_t base = h.clock.Ms();
    struct Arrival {
        double at;
        uint32_t frame;
        tarn::BufferWrapper<tarn::RtpPacket>* pkt;
        bool operator>(const Arrival& o) const { return at > o.at || (at == o.at && frame > o.frame); }
    };
    std::priority_queue<Arrival, std::vector<Arrival>, std::greater<Arrival>> heap;
    PlayoutResult res;
    res.frames.resize(trace.frames);
    std::vector<uint32_t> tsOf(trace.frames);
    uint32_t ref = 0;
    uint32_t made = 0;
    size_t seen = 0;
    uint32_t outCount = 0;
    const uint32_t divLen = static_cast<uint32_t>((frameSize + trace.packetsPerFrame - 1) / trace.packetsPerFrame);
    for (uint64_t t = 0;; ++t) {
        h.clock.us = (base + t) * 1000;
        while (made < trace.frames && made * 1000.0 / 30 <= static_cast<double>(t)) {
            uint32_t i = made++;
            FrameSpec s;
            s.ts = 1000 + static_cast<uint32_t>(std::lround(i * 1000.0 / 30));
            s.frameId = (i % 60000) + 1;
            s.key = i == 0;  // a complete key frame would force out any older frame still waiting
            s.ref = ref;
            s.size = frameSize;
            ref = s.frameId;
            tsOf[i] = s.ts;
            Cut c = h.MakeFrame(s, divLen);
            double send = i * 1000.0 / 30;
            res.frames[i].sendMs = send;
            double done = 0;
            for (size_t p = 0; p < c.pkts.size(); ++p) {
                double at = send + trace.delay[i][std::min<size_t>(p, trace.delay[i].size() - 1)];
                heap.push({at, i, c.pkts[p]});
                done = std::max(done, at);
            }
            res.frames[i].completeMs = std::ceil(done);
        }
        bool completed = false;
        while (!heap.empty() && heap.top().at <= static_cast<double>(t)) {
            Arrival a = heap.top();
            heap.pop();
            FrameResult& fr = res.frames[a.frame];
            // The release time the policy gives the frame, from what it knew
            // before the frame completed.
            uint64_t expected = rc->GetExpectedTime(tsOf[a.frame], base + static_cast<uint64_t>(fr.completeMs));
            double release = static_cast<double>(expected + rc->GetAllowance()) - static_cast<double>(base);
            if (h.Feed(a.pkt) == tarn::kStreamFrameComplete) {
                completed = true;
                fr.late = fr.completeMs > release + 0.5;
            }
        }
        if (completed || t % 5 == 0) {
            h.Step();
        }
        for (; seen < h.rec.frames.size(); ++seen) {
            const auto& o = h.rec.frames[seen];
            auto it = std::lower_bound(tsOf.begin(), tsOf.begin() + made, o.ts,
                                       [](uint32_t a, uint32_t b) { return tarn::SystemU32Dif(a, b) < 0; });
            if (it == tsOf.begin() + made || *it != o.ts) {
                continue;
            }
            uint32_t idx = static_cast<uint32_t>(it - tsOf.begin());
            if (res.frames[idx].outMs >= 0) {
                ++res.duplicates;
            } else {
                ++outCount;
            }
            res.frames[idx].outMs = static_cast<double>(o.timeMs - base);
            res.frames[idx].allowance = static_cast<double>(rc->GetAllowance());
            res.outOrder.push_back(idx);
        }
        h.rec.frames.clear();
        seen = 0;
        if ((made == trace.frames && heap.empty() && outCount == trace.frames) || t > trace.frames * 34 + 5000) {
            break;
        }
    }
    return res;
}

inline double Percentile(std::vector<double> v, double q)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * (v.size() - 1))];
}

inline double StdDev(const std::vector<double>& v)
{
    if (v.size() < 2) {
        return 0;
    }
    double m = 0;
    for (double x : v) {
        m += x;
    }
    m /= v.size();
    double s = 0;
    for (double x : v) {
        s += (x - m) * (x - m);
    }
    return std::sqrt(s / (v.size() - 1));
}

}  // namespace tarntest

#endif

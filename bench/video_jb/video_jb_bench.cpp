// Cost of the frame jitter buffer per packet against the packet store alone,
// and playout quality of the render-time controller on jitter traces against
// a fixed-delay buffer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "jb_fixture.h"
#include "playout_sim.h"

using namespace tarn;
using namespace tarntest;

namespace {

// Measures processing cost first and playout quality second. The store and the buffer benchmark
// both draw from a StreamSource with the same fixed seed, so they meet the same sequence of loss
// decisions and their costs per packet can be subtracted. CostReporter picks these costs out of
// the results as they are reported, and its Finalize prints the comparison by looking rows up
// under their registered names. PlayoutTable then works outside the benchmark library: it runs the
// simulated traces whatever filter was given, prints a line per trace and mode, and draws two
// pictures through WriteSvg.
constexpr uint32_t kPacketsPerFrame = 10;
// At 30 fps a batch is 10 s of stream, about 3000 packets before loss, and holds one key frame
// because the key interval is also 300.
constexpr uint32_t kBatchFrames = 300;

// A 30-fps stream of 10-packet frames with 1 % of the packets lost.
class StreamSource {
public:
    // Keeps a reference to the harness and changes its flag, so the harness must be declared
    // before the source and outlive it.
    explicit StreamSource(JbHarness& h) : m_h(h) { m_h.dropAfterFeed = true; }
    // The next frames' packets in sending order, lost ones already dropped.
    std::vector<std::vector<BufferWrapper<RtpPacket>*>> NextBatch()
    {
        std::vector<std::vector<BufferWrapper<RtpPacket>*>> out;
        for (uint32_t i = 0; i < kBatchFrames; ++i, ++m_frame) {
            FrameSpec s;
            // Timestamps advance by 33 per frame, the same step by which BM_BufferInputAndStep
            // advances its clock: frame 0 gets 1000, frame 30 gets 1990.
            s.ts = 1000 + static_cast<uint32_t>(m_frame * 33);
            // Ids run from 1 to 60000 and start again at 1, so 0 is left for the first frame's
            // ref, which has no predecessor.
            s.frameId = (m_frame % 60000) + 1;
            s.key = m_frame % 300 == 0;
            s.ref = m_ref;
            s.size = kPacketsPerFrame * 1000;
            m_ref = s.frameId;
            Cut c = m_h.MakeFrame(s, 1000);
            std::vector<BufferWrapper<RtpPacket>*> kept;
            for (auto* w : c.pkts) {
                // One draw per packet in sending order keeps the loss pattern repeatable. A lost
                // packet reaches no consumer, so its reference is released here; the kept ones go
                // to the caller with theirs.
                if (m_loss(m_rng)) {
                    w->DecReference();
                } else {
                    kept.push_back(w);
                }
            }
            // A frame that lost all its packets still goes in, as an empty list, so that the
            // callers keep their step per frame.
            out.push_back(kept);
        }
        return out;
    }

private:
    JbHarness& m_h;
    uint32_t m_frame = 0;
    uint32_t m_ref = 0;
    std::mt19937 m_rng{17};
    std::bernoulli_distribution m_loss{0.01};
};

void BM_StoreInputPacket(benchmark::State& state)
{
    JbHarness h;
    StreamSource src(h);
    PacketBuffer store;
    store.EnableBigSeqNum(false);
    uint64_t packets = 0;
    for (auto _ : state) {
        // Building packets is left out of the time, which should cover the store alone.
        state.PauseTiming();
        auto batch = src.NextBatch();
        state.ResumeTiming();
        for (auto& frame : batch) {
            SeqType last;
            for (auto* w : frame) {
                store.InputPacket(w->element->seqNum, w);
                // Read before DecReference, since w may no longer be usable after it.
                last = w->element->seqNum;
                w->DecReference();
                ++packets;
            }
            // Keep the store as short as the buffer's clean-up keeps it.
            if (last.IsValid()) {
                // Three frames of ten packets are 30 numbers: with last at 1000 the clear point is
                // 970. A frame with no packets left has no valid last and moves nothing.
                store.SetClear2SeqNum(last - static_cast<int64_t>(3 * kPacketsPerFrame));
                store.ProcessEvent();
            }
        }
    }
    // Counts packets, not iterations, because an iteration is a whole batch. The reporter turns
    // this rate into nanoseconds per packet.
    state.SetItemsProcessed(static_cast<int64_t>(packets));
}

void BM_BufferInputAndStep(benchmark::State& state)
{
    JbHarness h;
    StreamSource src(h);
    h.SetPolicy(kJbPolicyPush, 0, 2000);
    uint64_t packets = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto batch = src.NextBatch();
        state.ResumeTiming();
        for (auto& frame : batch) {
            for (auto* w : frame) {
                h.Feed(w);
                ++packets;
            }
            // The clock moves and the buffer steps once per frame, inside the timed part, so a
            // packet carries about a tenth of a step in its cost.
            h.clock.Advance(33);
            h.Step();
        }
        state.PauseTiming();
        // Cleared while the timer is paused, so that the recorded output does not pile up from
        // batch to batch.
        h.rec.frames.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(packets));
}

// One periodic step while frames wait for a packet that never comes.
void BM_StepWithFramesHeld(benchmark::State& state)
{
    JbHarness h;
    // No StreamSource is used here to set this flag.
    h.dropAfterFeed = true;
    h.SetPolicy(kJbPolicyPush, 0, 2000);
    uint32_t held = static_cast<uint32_t>(state.range(0));
    FrameSpec k;
    k.ts = 1000;
    k.frameId = 1;
    k.key = true;
    k.size = 3000;
    Cut key = h.MakeFrame(k);
    h.FeedAll(key);
    h.Step();
    // The key frame counts as the first, so an argument of 179 adds 178 incomplete frames and an
    // argument of 1 adds none.
    for (uint32_t i = 1; i < held; ++i) {
        FrameSpec s;
        s.ts = 1000 + i * 33;
        s.frameId = i + 1;
        // The previous frame's id, since ids here are i + 1; the chain leads back to the key
        // frame.
        s.ref = i;
        s.size = 3000;
        Cut c = h.MakeFrame(s);
        for (size_t p = 1; p < c.pkts.size(); ++p) {
            h.Feed(c.pkts[p]);  // the first packet is lost: nothing completes
        }
        // This packet is not fed, so its reference has to be given up by hand.
        c.pkts[0]->DecReference();
    }
    // The first step after the input is taken untimed; the loop then measures repeated steps on a
    // standing backlog.
    h.Step();
    for (auto _ : state) {
        h.Step();
    }
    // Reports what the buffer really holds, to be compared with the argument.
    state.counters["frames_held"] = static_cast<double>(h.jb->GetFrameCount());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_StoreInputPacket)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BufferInputAndStep)->Unit(benchmark::kMillisecond);
// 179: at 180 frames the buffer re-initialises.
BENCHMARK(BM_StepWithFramesHeld)->Arg(1)->Arg(179);

// Prints the usual console output and, on the side, keeps the cost per item of each row that
// reports a rate. ReportRuns gathers while benchmarks finish; Finalize uses the values after the
// last one.
class CostReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // With repetitions the median stands for the benchmark, else its one run.
        for (const auto& r : runs) {
            std::string name = r.run_name.str();
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            // Aggregates other than the median are passed over. A plain run is taken until a
            // median is stored for the name, after which it can no longer overwrite it.
            if (!median && (r.run_type != Run::RT_Iteration || m_median[name])) {
                continue;
            }
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end() && it->second.value > 0) {
                // A rate of 2000000 items per second becomes 500 ns.
                m_ns[name] = 1e9 / it->second.value;
                m_median[name] = m_median[name] || median;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // Looking up a row that did not run yields 0, and the tests below then leave out its
        // lines.
        double store = m_ns["BM_StoreInputPacket"];
        double buf = m_ns["BM_BufferInputAndStep"];
        double one = m_ns["BM_StepWithFramesHeld/1"];
        double many = m_ns["BM_StepWithFramesHeld/179"];
        std::printf("\nCost (30 fps, 10-packet frames, 1 %% loss)\n");
        std::printf("%-44s %12s %12s %10s\n", "row", "ns", "anchor ns", "ratio");
        if (store > 0 && buf > 0) {
            std::printf("%-44s %12.0f %12.0f %10.2f\n", "buffer input + step share, per packet", buf, store,
                        buf / store);
            // The goal applies to the difference: 900 ns against 300 ns in the store gives 600 ns
            // added.
            std::printf("%-44s %12.0f %12s %10s   goal < 2000 ns\n", "  added over the store", buf - store, "", "");
        }
        if (one > 0 && many > 0) {
            std::printf("%-44s %12.0f %12.0f %10.2f   goal < 50000 ns\n", "one step, 179 frames held", many, one,
                        many / one);
        }
    }

private:
    std::map<std::string, double> m_ns;
    std::map<std::string, bool> m_median;
};

double Mean(const std::vector<double>& v)
{
    double s = 0;
    for (double x : v) {
        s += x;
    }
    return v.empty() ? 0 : s / v.size();
}

// Time after the step until the total delay settles: the median of each
// 500-ms window stays within 15 ms of the median of the last quarter of the
// trace (window medians, so that mode 0's frame-to-frame swings do not count).
double SettleAfterStep(const Trace& tr, const PlayoutResult& r)
{
    // With a step at 300000 ms the tail collects frames sent from 450000 ms on, and a frame sent
    // 1200 ms after the step falls into window 2. Frames that were not output count in neither.
    std::vector<double> tail;
    std::map<int, std::vector<double>> windows;
    for (const auto& f : r.frames) {
        if (f.outMs < 0 || f.sendMs < tr.stepAtMs) {
            continue;
        }
        if (f.sendMs >= tr.stepAtMs * 1.5) {
            tail.push_back(f.outMs - f.sendMs);
        }
        windows[static_cast<int>((f.sendMs - tr.stepAtMs) / 500)].push_back(f.outMs - f.sendMs);
    }
    double settled = Percentile(tail, 0.5);
    int lastOff = -1;
    for (const auto& w : windows) {
        if (std::fabs(Percentile(w.second, 0.5) - settled) > 15.0) {
            lastOff = w.first;
        }
    }
    // The map is walked in ascending order, so lastOff is the latest window that was off. If that
    // is window 3, covering 1500 to 2000 ms, the result is 2000; if none was off, the -1 gives 0.
    return (lastOff + 1) * 500.0;
}

void WriteSvg(const std::string& path, const Trace& tr, const PlayoutResult& r)
{
    std::ofstream o(path);
    if (!o) {
        return;
    }
    const double w = 1200, hgt = 400, maxMs = 400;
    // Trace length in ms at 30 fps: 18000 frames are 600000 ms, so one of the 1200 pixels covers
    // 500 ms.
    double span = tr.frames * 1000.0 / 30;
    o << "<svg xmlns='http://www.w3.org/2000/svg' width='" << w << "' height='" << hgt + 40 << "'>\n";
    o << "<rect width='100%' height='100%' fill='white'/>\n";
    auto line = [&](const char* color, auto value) {
        o << "<polyline fill='none' stroke='" << color << "' stroke-width='1' points='";
        for (const auto& f : r.frames) {
            if (f.outMs < 0) {
                continue;
            }
            // Values above 400 ms are drawn at the top edge. SVG's y axis points down, so 0 ms
            // lies at y 400 and 100 ms at y 300.
            double v = std::min(maxMs, value(f));
            o << (f.sendMs / span * w) << "," << (hgt - v / maxMs * hgt) << " ";
        }
        o << "'/>\n";
    };
    line("#bbbbbb", [](const FrameResult& f) { return f.completeMs - f.sendMs; });
    line("#1f77b4", [](const FrameResult& f) { return f.outMs - f.sendMs; });
    line("#d62728", [](const FrameResult& f) { return f.allowance; });
    o << "<text x='10' y='" << hgt + 25 << "' font-size='14'>" << TraceName(tr.kind)
      << ": grey network delay, blue output delay, red allowance (ms, 0-400) over "
      << static_cast<int>(span / 1000) << " s</text>\n</svg>\n";
}

void PlayoutTable()
{
    const char* env = std::getenv("VIDEO_JB_TRACE_SECONDS");
    double seconds = env != nullptr ? std::atof(env) : 600;
    std::printf("\nPlayout (30 fps, %.0f s traces; added = output - completion, ms)\n", seconds);
    std::printf("%-18s %4s %9s %9s %9s %9s | %9s %9s %9s %9s\n", "trace", "mode", "mean add", "p95 add",
                "late %", "mean tot", "fixed D", "fix add", "fix p95", "fix late%");
    const TraceKind kinds[] = {TraceKind::kGamma, TraceKind::kPareto, TraceKind::kCalmThenRough,
                               TraceKind::kDelayStep};
    for (TraceKind k : kinds) {
        // One trace serves both modes, so their rows differ by the controller's mode and not by
        // the network.
        Trace tr = MakeTrace(k, seconds, 3, 23);
        for (DelayMode mode : {kDelayLow, kDelaySmooth}) {
            PlayoutResult r = RunPlayout(tr, mode);
            std::vector<double> added, total, fixedAdded;
            uint32_t late = 0, n = 0;
            for (const auto& f : r.frames) {
                if (f.outMs < 0) {
                    continue;
                }
                ++n;
                added.push_back(f.outMs - f.completeMs);
                total.push_back(f.outMs - f.sendMs);
                late += f.late ? 1 : 0;
            }
            // The fixed buffer gets the controller's own mean total delay, so the two are compared
            // at equal mean delay. With d at 80, a network delay of 50 adds 30 ms of waiting,
            // while one of 95 is late and adds 0.
            double d = Mean(total);
            uint32_t fixedLate = 0;
            for (const auto& f : r.frames) {
                double net = f.completeMs - f.sendMs;
                if (net > d) {
                    ++fixedLate;
                    fixedAdded.push_back(0);
                } else {
                    fixedAdded.push_back(d - net);
                }
            }
            std::printf("%-18s %4d %9.1f %9.1f %9.2f %9.1f | %9.1f %9.1f %9.1f %9.2f", TraceName(k),
                        static_cast<int>(mode), Mean(added), Percentile(added, 0.95), n ? 100.0 * late / n : 0.0, d,
                        d, Mean(fixedAdded), Percentile(fixedAdded, 0.95), 100.0 * fixedLate / r.frames.size());
            // Frames without output are missing from the controller's columns but not from the
            // fixed buffer's, so the row says how many came out.
            if (n != r.frames.size()) {
                std::printf("  (%u of %u frames out)", n, static_cast<unsigned>(r.frames.size()));
            }
            if (k == TraceKind::kDelayStep) {
                std::printf("  settles within %.0f ms of the step", SettleAfterStep(tr, r));
                if (mode == kDelaySmooth) {
                    WriteSvg("video_jb_delay_step.svg", tr, r);
                }
            }
            if (k == TraceKind::kCalmThenRough && mode == kDelaySmooth) {
                WriteSvg("video_jb_calm_rough.svg", tr, r);
            }
            std::printf("\n");
        }
    }
    std::printf("pictures: video_jb_delay_step.svg, video_jb_calm_rough.svg\n");
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    CostReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PlayoutTable();
    benchmark::Shutdown();
    return 0;
}

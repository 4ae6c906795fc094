// The kit's congestion additions.
//
// First a table: the bottleneck scenarios of bench/cc_sim run through two
// kit engines on the link simulator (the percept controller at the sender,
// FEEDBACK from the receiver, the encoder following the kit's reports),
// each beside the controller's direct model of the same scenario.  Goals:
// utilisation at least 0.9 of the direct model's, 95th-percentile queueing
// delay at most 1.25 of it.
//
// Then Google Benchmark:
// - SendPass: time inside the sending engine per 1200-byte DATAGRAM
//   packet (its ticks, handing packets out, taking ACKs and FEEDBACK in),
//   with the additions on (percept controller, TIMESTAMP_4DG, payload
//   ratio, pacing fix, reports) beside the same kit build with CUBIC and
//   the flag off (the anchor), and CUBIC with the kit's additions alone;
//   thread CPU time, the three taking turns.  Goal: under 1.15.
// - Feedback: a tick of a connection with 201 packets pending (it writes
//   the FEEDBACK packets, and the ACK of those packets), beside the glue's
//   bare create_feedback_frame_wrap on the same record (the anchor).
//   --trace out.csv   per 100 ms trace (capacity, kit report, direct target)
//   --no-table        only the timings
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kit_loop.h"
#include "lsquic_ccpercept.h"
#include "lsquic_ext.h"
#include "lsquic_full_conn_ietf.h"
#include "lsquic_packet_in.h"
#include "lsquic_send_ctl.h"

namespace {

// ------------------------------------------------------------------ table

struct Named
{
    std::string name;
    ccsim::Scenario s;
    int64_t raised_at_us;   // -1: no raise
};

// The scenarios of bench/cc_sim.
std::vector<Named>
Scenarios ()
{
    std::vector<Named> v;
    for (int64_t queue : { 300000, 100000 })
    {
        ccsim::Scenario step;
        step.capacityBps = { { 0, 4000000 }, { 20000000, 1000000 }, { 40000000, 6000000 } };
        step.durationUs = 70000000;
        step.rttUs = 40000;
        step.queueLimitUs = queue;
        v.push_back({ "step 4-1-6 Mbit/s, queue " + std::to_string(queue / 1000) + " ms", step,
                      40000000 });
    }
    ccsim::Scenario loss;
    loss.capacityBps = { { 0, 5000000 } };
    loss.durationUs = 40000000;
    loss.randomLoss = 0.02;
    v.push_back({ "2 % random loss, 5 Mbit/s", loss, -1 });
    ccsim::Scenario long_rtt;
    long_rtt.capacityBps = { { 0, 4000000 }, { 30000000, 8000000 } };
    long_rtt.durationUs = 60000000;
    long_rtt.rttUs = 200000;
    long_rtt.queueLimitUs = 400000;
    v.push_back({ "200 ms RTT, 4 then 8 Mbit/s", long_rtt, 30000000 });
    ccsim::Scenario competing;
    competing.capacityBps = { { 0, 6000000 } };
    competing.durationUs = 40000000;
    competing.competingBps = 2000000;
    v.push_back({ "6 Mbit/s shared with 2 Mbit/s constant", competing, -1 });
    ccsim::Scenario jitter;
    jitter.capacityBps = { { 0, 4000000 } };
    jitter.durationUs = 40000000;
    jitter.jitterUs = 50000;
    v.push_back({ "4 Mbit/s, 50 ms random jitter", jitter, -1 });
    return v;
}

struct Figures
{
    double util, p95_ms, loss_pct;
    std::string reach;
};

Figures
Measure (const Named &n, const ccsim::Result &r)
{
    const int64_t from = 5000000;   // leave out the start-up
    Figures f;
    f.util = r.Utilisation(n.s, from, n.s.durationUs);
    f.p95_ms = r.QueueDelayPercentile(0.95, from, n.s.durationUs) / 1000.0;
    f.loss_pct = r.LossPercent();
    f.reach = "-";
    if (n.raised_at_us >= 0)
    {
        const int64_t t = r.TimeToReach(n.s, n.raised_at_us, 0.9);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f", t / 1e6);
        f.reach = t < 0 ? "never" : buf;
    }
    return f;
}

void
PrintTable (const char *trace_path)
{
    FILE *trace = nullptr;
    if (trace_path)
    {
        trace = std::fopen(trace_path, "w");
        if (!trace)
        {
            std::fprintf(stderr, "cannot write %s\n", trace_path);
            std::exit(1);
        }
        std::fprintf(trace, "scenario,time_s,capacity_kbps,kit_report_kbps,direct_target_kbps\n");
    }
    std::printf("%-40s | %-29s | %-29s | %-13s\n", "", "through the kit", "direct model",
                "kit / direct");
    std::printf("%-40s | %6s %7s %7s %6s | %6s %7s %7s %6s | %6s %6s\n", "scenario", "util", "p95 ms",
                "to 90%", "loss%", "util", "p95 ms", "to 90%", "loss%", "util", "p95");
    bool all_met = true;
    for (const Named &n : Scenarios())
    {
        const kit_loop::Outcome k = kit_loop::Run(n.s);
        const ccsim::Result d = ccsim::Run(n.s);
        const Figures fk = Measure(n, k.res), fd = Measure(n, d);
        const double ru = fd.util > 0 ? fk.util / fd.util : 0;
        const double rq = fd.p95_ms > 0 ? fk.p95_ms / fd.p95_ms : 0;
        const bool met = ru >= 0.9 && rq <= 1.25;
        all_met = all_met && met;
        std::printf("%-40s | %6.3f %7.1f %7s %6.2f | %6.3f %7.1f %7s %6.2f | %6.2f %6.2f %s\n",
                    n.name.c_str(), fk.util, fk.p95_ms, fk.reach.c_str(), fk.loss_pct, fd.util,
                    fd.p95_ms, fd.reach.c_str(), fd.loss_pct, ru, rq, met ? "met" : "MISSED");
        if (trace)
            for (size_t i = 0; i < k.res.samples.size() && i < d.samples.size(); ++i)
                std::fprintf(trace, "\"%s\",%.1f,%.0f,%llu,%llu\n", n.name.c_str(),
                             k.res.samples[i].timeUs / 1e6,
                             ccsim::Result::CapacityAt(n.s, k.res.samples[i].timeUs) / 1000,
                             (unsigned long long) k.res.samples[i].targetKbps,
                             (unsigned long long) d.samples[i].targetKbps);
    }
    std::printf("goals (util >= 0.90, p95 <= 1.25 of the direct model): %s\n\n",
                all_met ? "all met" : "not all met");
    std::fflush(stdout);
    if (trace)
        std::fclose(trace);
}

// -------------------------------------------------------------- send pass

constexpr unsigned kBatch = 32;
constexpr size_t kPayload = 1150;   // fills a 1200-byte packet with the frames around it

// CPU time of this thread: the machine is shared, and wall time inside
// the engine would count other programs' turns.
struct Clock
{
    using duration = std::chrono::nanoseconds;
    static std::chrono::nanoseconds now()
    {
        struct timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::nanoseconds((int64_t) ts.tv_sec * 1000000000 + ts.tv_nsec);
    }
};

// Two engines over a link without delay or rate limit; only the time
// spent inside A's engine counts.
struct SendBench
{
    // 0: CUBIC, flag off; 1: the percept controller with everything on;
    // 2: CUBIC with the kit's additions on (TIMESTAMP_4DG; the payload
    // ratio, pacing fix and reports run for every controller).
    explicit SendBench(int mode)
    {
        const bool additions = mode != 0;
        lsquic_engine_settings s = kit_test::default_settings();
        s.es_cc_algo = mode == 1 ? LSQUIC_CC_PERCEPT : LSQUIC_CC_CUBIC;
        linksim::DirectionParams d;
        d.delay_us = 0;
        p.reset(new kit_test::Pair(kit_test::Pair::CLIENT_SERVER, s, d, d));
        p->a.keep_trace = p->b.keep_trace = false;
        p->link.SetReceiver(0, [this](int, const uint8_t *b, size_t n, uint64_t) {
            const auto t0 = Clock::now();
            lsquic_engine_packet_in(p->a.engine, b, n, nullptr, nullptr, nullptr, 0);
            inside += Clock::now() - t0;
        });
        lsquic_conn_set_enable_timestamp_4dg_frame(p->a.conn, additions);
        if (mode == 1)      // a rate the batches never wait for
            lsquic_conn_set_bw_params(p->a.conn, 100000, 100000, 50000);
        Round();            // brings B's connection up
    }
    // One batch, until B has all of it.
    void Round()
    {
        const size_t want = p->b.dg_in.size() + kBatch;
        for (unsigned i = 0; i < kBatch; ++i)
            p->a.QueueDatagram(payload);
        for (int guard = 0; p->b.dg_in.size() < want && guard < 100000; ++guard)
        {
            const auto t0 = Clock::now();
            lsquic_engine_process_conns(p->a.engine);
            inside += Clock::now() - t0;
            ++passes;
            if (p->b.engine)
                lsquic_engine_process_conns(p->b.engine);
            // time enough for a whole batch at either controller's rate:
            // both send it in one pass
            p->link.AdvanceTo(p->link.Now() + 5000);
        }
        if (p->b.dg_in.size() > 100000)
            p->b.dg_in.clear();
    }
    std::unique_ptr<kit_test::Pair> p;
    std::string payload = std::string(kPayload, 'd');
    Clock::duration inside{};
    uint64_t passes = 0;
};

// The three set-ups take turns, round by round, so that a shared and
// loaded machine slows them alike; the counters are µs per packet and the
// ratios to the anchor.
void
BM_SendPass (benchmark::State &state)
{
    SendBench anchor(0), percept(1), cubic_ext(2);
    SendBench *const all[] = { &anchor, &percept, &cubic_ext };
    for (SendBench *b : all)
        b->inside = {};
    for (auto _ : state)
    {
        const auto before = anchor.inside;
        for (SendBench *b : all)
            b->Round();
        state.SetIterationTime(std::chrono::duration<double>(anchor.inside - before).count()
                               / kBatch);
    }
    const double n = (double) state.iterations() * kBatch;
    auto us = [n](const SendBench &b) { return std::chrono::duration<double>(b.inside).count() * 1e6 / n; };
    state.counters["anchor_us"] = us(anchor);
    state.counters["percept_us"] = us(percept);
    state.counters["cubic_ext_us"] = us(cubic_ext);
    state.counters["percept_ratio"] = us(percept) / us(anchor);
    state.counters["cubic_ext_ratio"] = us(cubic_ext) / us(anchor);
    state.counters["percept_ticks"] = (double) percept.passes / (double) state.iterations();
    state.counters["anchor_ticks"] = (double) anchor.passes / (double) state.iterations();
    state.SetLabel("time: CUBIC, flag off (anchor)");
}
BENCHMARK(BM_SendPass)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

// --------------------------------------------------------------- feedback

constexpr unsigned kPending = 201;

lsquic_time_t g_now = 5000000;

lsquic_time_t
fixed_clock (void *)
{
    return g_now;
}

// One client engine without a peer; what it sends goes nowhere.
struct FeedbackBench
{
    FeedbackBench()
    {
        lsquic_time_set_clock(fixed_clock, nullptr);
        lsquic_global_init(LSQUIC_GLOBAL_CLIENT);
        settings = kit_test::default_settings();
        ep.send = [](const struct lsquic_out_spec *, unsigned n) { return (int) n; };
        lsquic_engine_api api{};
        api.ea_settings = &settings;
        api.ea_stream_if = kit_test::stream_if();
        api.ea_stream_if_ctx = &ep;
        api.ea_packets_out = kit_test::packets_out;
        api.ea_packets_out_ctx = &ep;
        api.ea_alpn = "echo";
        api.ea_scid = 0x11;
        api.ea_dcid = 0x22;
        api.ea_cid_len = 4;
        ep.engine = lsquic_engine_new(0, &api);
        kit_test::Pair::Connect(ep, {});
        lsquic_engine_process_conns(ep.engine);
    }
    ~FeedbackBench()
    {
        lsquic_engine_destroy(ep.engine);
        lsquic_global_cleanup();
        lsquic_time_set_clock(nullptr, nullptr);
    }
    // kPending DATAGRAM packets from the peer, 1 ms apart.
    void Feed()
    {
        const lsquic_cid_t *cid = lsquic_conn_id(ep.conn);
        for (unsigned i = 0; i < kPending; ++i)
        {
            std::string pkt(1, (char) 0x43);
            pkt.append((const char *) cid->idbuf, cid->len);
            for (int shift = 24; shift >= 0; shift -= 8)
                pkt += (char) ((next_pn >> shift) & 0xFF);
            pkt += std::string("\x31\x04", 2) + "data";
            ++next_pn;
            g_now += 1000;
            lsquic_engine_packet_in(ep.engine, (const unsigned char *) pkt.data(), pkt.size(),
                                    nullptr, nullptr, nullptr, 0);
        }
        g_now += 300000;
    }
    lsquic_engine_settings settings;
    kit_test::Endpoint ep;
    uint64_t next_pn = 0;
};

void
BM_FeedbackInTick (benchmark::State &state)
{
    FeedbackBench b;
    auto *conn = reinterpret_cast<ietf_full_conn *>(b.ep.conn);
    unsigned frames = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        b.Feed();
        state.ResumeTiming();
        b.ep.conn->cn_if->ci_tick(b.ep.conn, g_now);
        state.PauseTiming();
        for (lsquic_packet_out_t *po = conn->ifc_send_ctl.sc_scheduled_packets.head; po;
             po = po->po_next)
            frames += !!(po->po_frame_types & QUIC_FTBIT_FEEDBACK);
        lsquic_send_ctl_drop_scheduled(&conn->ifc_send_ctl);
        state.ResumeTiming();
    }
    state.counters["feedback_packets"] = benchmark::Counter(frames, benchmark::Counter::kAvgIterations);
    state.SetLabel("kit tick, 201 pending");
}
BENCHMARK(BM_FeedbackInTick)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void
BM_FeedbackBareWriter (benchmark::State &state)
{
    void *pair = nullptr;
    uint64_t pn = 0;
    lsquic_time_t t = 5000000;
    uint8_t buf[1500];
    unsigned frames = 0;
    lsquic_packet_in_t in{};
    for (auto _ : state)
    {
        state.PauseTiming();
        for (unsigned i = 0; i < kPending; ++i)
        {
            in.pi_packno = pn++;
            in.pi_received = t += 1000;
            on_received_packet(&pair, &in);
        }
        state.ResumeTiming();
        uint8_t all = 0, seq = 0;
        for (int guard = 0; !all && guard < 100; ++guard)
        {
            const uint64_t n = create_feedback_frame_wrap(pair, buf, sizeof buf - 200, &all, &seq);
            benchmark::DoNotOptimize(buf);
            if (n == 0)
                break;
            ++frames;
        }
    }
    pending_feedback_list list{};
    feedback_clean_up(&list, &pair);
    state.counters["feedback_frames"] = benchmark::Counter(frames, benchmark::Counter::kAvgIterations);
    state.SetLabel("bare writer (anchor)");
}
BENCHMARK(BM_FeedbackBareWriter)->Iterations(20000)->Unit(benchmark::kMicrosecond);

const char *
TakeOption (int &argc, char **argv, const char *name)
{
    const size_t len = std::strlen(name);
    for (int k = 1; k < argc; ++k)
    {
        const char *value = nullptr;
        int used = 0;
        if (std::strcmp(argv[k], name) == 0 && k + 1 < argc)
        {
            value = argv[k + 1];
            used = 2;
        }
        else if (std::strncmp(argv[k], name, len) == 0 && argv[k][len] == '=')
        {
            value = argv[k] + len + 1;
            used = 1;
        }
        if (value)
        {
            for (int j = k; j + used < argc; ++j)
                argv[j] = argv[j + used];
            argc -= used;
            return value;
        }
    }
    return nullptr;
}

}  // namespace

int
main (int argc, char **argv)
{
    const char *trace = TakeOption(argc, argv, "--trace");
    bool table = true;
    for (int k = 1; k < argc; ++k)
        if (std::strcmp(argv[k], "--no-table") == 0)
        {
            table = false;
            for (int j = k; j + 1 < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            break;
        }
    if (table)
        PrintTable(trace);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}

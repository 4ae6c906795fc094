// The audio playout chain pulled like a receive stream pulls it: cost per
// 10-ms pull beside libopus decoding alone, then a playout-quality table on
// delay traces (virtual clock) beside a fixed-delay buffer of equal mean delay.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <random>
#include <string>
#include <vector>

#include "audio_fixture.h"
#include "playout_fixture.h"
#include "sptk_mcd.h"

using namespace tarn;
using namespace audiotest;

namespace {

// Speech at 48 kHz, or 8 s of a synthetic voiced signal if there are no prompt files. For stereo
// the second channel is the first at half level.
std::vector<int16_t> SpeechSource(uint32_t ch)
{
    std::vector<int16_t> v;
    for (const auto& n : PromptFiles()) {
        Append(v, Prompt(n).samples);
    }
    if (v.empty()) {
        v = Voiced(48000 * 8, 160, 48000);
    }
    // Cut down to whole 20 ms frames of 960 samples, so that packets made from it need no partial
    // frame at the end.
    v.resize(v.size() / 960 * 960);
    if (ch == 1) {
        return v;
    }
    std::vector<int16_t> st(2 * v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        st[2 * i] = v[i];
        st[2 * i + 1] = static_cast<int16_t>(v[i] / 2);
    }
    return st;
}

// One packet on its way: the time it reaches the receiver and its position in the sending order,
// from which its timestamp and payload are derived.
struct Packet {
    uint64_t arrival;  // ms
    uint32_t index;
};

// Per-packet network delays; lost packets are left out.
struct Trace {
    std::string name;
    std::vector<double> delay;  // ms per packet, < 0 lost
};

std::vector<Trace> Traces(size_t n)
{
    std::vector<Trace> t;
    // A fixed seed makes the traces repeat from run to run. They all draw from this one generator
    // in turn, so adding or reordering a trace also changes those after it.
    std::mt19937 rng(21);
    auto make = [&](const char* name, auto fn) {
        Trace tr{name, std::vector<double>(n)};
        // fn is called in packet order, which the burst trace relies on because it carries its
        // state from one packet to the next.
        for (size_t i = 0; i < n; ++i) {
            tr.delay[i] = fn(i);
        }
        t.push_back(tr);
    };
    // The mean of a gamma distribution is shape times scale: 30 ms for g30, 5 ms for calm, 45 ms
    // for rough and 15 ms for g15.
    std::gamma_distribution<double> g30(3.0, 10.0), calm(2.0, 2.5), rough(3.0, 15.0), g15(3.0, 5.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    make("gamma 30 ms", [&](size_t) { return u(rng) < 0.01 ? -1.0 : g30(rng); });
    make("pareto a=1.5", [&](size_t) {
        if (u(rng) < 0.01) return -1.0;
        // Turns a uniform draw into a Pareto one by inverting its distribution. A draw of 0.875
        // gives 1 / 0.125^(2/3) = 4, so 10 + 5 x 4 = 30 ms. The least delay is 15 ms, and the
        // heavy tail is capped at one second.
        return std::min(1000.0, 10.0 + 5.0 / std::pow(1.0 - u(rng), 1.0 / 1.5));
    });
    bool bad = false;
    make("loss bursts", [&](size_t) {
        // Two states: a good one left with probability 0.01 and a bad one kept with 0.7, so a bad
        // stretch lasts about 3.3 packets on average. Four fifths of its packets are lost, while
        // the good state loses none.
        bad = bad ? u(rng) > 0.3 : u(rng) < 0.01;
        return bad && u(rng) < 0.8 ? -1.0 : g30(rng);
    });
    make("calm then rough", [&](size_t i) { return i < n / 2 ? calm(rng) : rough(rng); });
    // From the middle packet on, each delay is 150 ms longer and stays so, which tests how the
    // buffer follows a lasting change.
    make("150-ms step", [&](size_t i) { return g15(rng) + (i >= n / 2 ? 150.0 : 0.0); });
    return t;
}

struct Source {
    uint32_t ch;
    std::vector<std::vector<uint8_t>> packets;
    explicit Source(uint32_t c) : ch(c), packets(OpusPackets(SpeechSource(c), static_cast<int>(c))) {}
};

const Source& Src(uint32_t ch)
{
    // Both sources are encoded on the first call, whichever is asked for, and reused afterwards.
    // The benchmarks fetch theirs before the loop, so encoding is not timed.
    static Source mono(1), stereo(2);
    return ch == 1 ? mono : stereo;
}

// One 10-ms pull of the whole chain (decoding, concealment, WSOLA, voice
// activity) on a gamma trace with 3 % loss; a packet arrives every other pull.
void BM_playout_pull(benchmark::State& state)
{
    const uint32_t ch = static_cast<uint32_t>(state.range(0));
    const Source& s = Src(ch);
    // Declared before the controller and thus destroyed after it.
    ScopedOpusDecoder dec(static_cast<int>(ch));
    AudioPcmOutputController c;
    FakeJitterBuffer jb(c);
    TarnPacketId id;
    id.streamId = 0;
    c.SetUserId(id);
    c.SetParams(PlayoutParams(ch));
    std::mt19937 rng(3);
    std::gamma_distribution<double> delay(3.0, 10.0);
    std::bernoulli_distribution lost(0.03);
    std::vector<Packet> pending;
    uint64_t t = 0;
    uint32_t sent = 0;
    std::vector<uint8_t> buf(11520);
    for (auto _ : state) {
        // The clock is virtual and moves 10 ms per iteration, so a packet is sent on each second
        // pull however fast the loop runs.
        if (t % 20 == 0) {
            if (!lost(rng)) {
                pending.push_back({t + static_cast<uint64_t>(delay(rng)), sent});
            }
            // Lost packets are counted too, so a loss leaves a gap in the timestamps and is not
            // closed up by the next packet.
            ++sent;
        }
        for (size_t k = 0; k < pending.size();) {
            if (pending[k].arrival <= t) {
                const uint32_t i = pending[k].index;
                // Timestamps start at 48000 and rise by 960 per 20 ms packet. The modulo repeats
                // the speech when the run outlasts it, while the timestamps keep rising.
                jb.Arrive(48000u + 960u * i, s.packets[i % s.packets.size()], 1000 + pending[k].arrival);
                // Removes the entry by moving the last one into its place. k is not advanced then,
                // because the moved entry still has to be checked.
                pending[k] = pending.back();
                pending.pop_back();
            } else {
                ++k;
            }
        }
        TarnFrameInfo info;
        info.data = buf.data();
        info.capacity = static_cast<uint32_t>(buf.size());
        info.durationMs = 10;
        benchmark::DoNotOptimize(c.GetOutputFrame(info));
        t += 10;
    }
    JitterModuleStatic st;
    c.GetStatistics(st);
    // One iteration is one pull, so the inverted rate is microseconds per pull directly. Half the
    // pulls come without a newly sent packet, and the opus_decode row halves its cost per packet
    // to match.
    state.counters["us_per_pull"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["plc_pieces"] = st.plcCnt;
}

// libopus decoding of the same packets alone: one packet per two pulls.
void BM_opus_decode(benchmark::State& state)
{
    const uint32_t ch = static_cast<uint32_t>(state.range(0));
    const Source& s = Src(ch);
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, static_cast<int>(ch), &err);
    std::vector<int16_t> pcm(960 * 2);
    size_t i = 0;
    for (auto _ : state) {
        const auto& p = s.packets[i++ % s.packets.size()];
        benchmark::DoNotOptimize(opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 960, 0));
    }
    opus_decoder_destroy(dec);
    // Two pulls per packet.
    state.counters["us_per_pull"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 2 / 1e6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}


// Every packet decoded in order.
std::vector<int16_t> DirectDecode(const Source& s, size_t n)
{
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
    std::vector<int16_t> out, pcm(960);
    for (size_t i = 0; i < n; ++i) {
        const auto& p = s.packets[i % s.packets.size()];
        int k = opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 960, 0);
        // A negative result is an error code; clamping it to 0 appends nothing and keeps the
        // iterator range valid.
        out.insert(out.end(), pcm.begin(), pcm.begin() + std::max(k, 0));
    }
    opus_decoder_destroy(dec);
    return out;
}

// A fixed buffer playing packet i at 20 i + D; late and lost packets are
// concealed by libopus.
std::vector<int16_t> FixedDecode(const Source& s, const Trace& tr, double D)
{
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
    std::vector<int16_t> out, pcm(960);
    for (size_t i = 0; i < tr.delay.size(); ++i) {
        const auto& p = s.packets[i % s.packets.size()];
        // A lost packet has a negative delay and one slower than D comes too late; both are passed
        // to the decoder as missing. Each slot asks for 960 samples in either case, so the output
        // stays in step with the direct decode.
        const bool ok = tr.delay[i] >= 0 && tr.delay[i] <= D;
        int k = opus_decode(dec, ok ? p.data() : nullptr, ok ? static_cast<opus_int32>(p.size()) : 0, pcm.data(), 960, 0);
        out.insert(out.end(), pcm.begin(), pcm.begin() + std::max(k, 0));
    }
    opus_decoder_destroy(dec);
    return out;
}

// One line of the table. Delays are in milliseconds; late, plc, stretch, compress and fixedLate
// are percentages. The distortion fields stay at -1 when no reference is given.
struct QualityRow {
    std::string name;
    double meanDelay = 0, p95Delay = 0;
    double late = 0, plc = 0, stretch = 0, compress = 0;
    double fixedLate = 0;
    double mcd = -1, fixedMcd = -1;
};

// Runs one trace through the playout chain on a virtual clock, then derives the delays and rates
// and compares with a fixed buffer set to the measured mean delay. The fixed buffer therefore has
// to come last.
QualityRow Play(const Trace& tr, const Source& s, const std::vector<int16_t>* ref)
{
    QualityRow row;
    row.name = tr.name;
    ScopedOpusDecoder dec(1);
    AudioPcmOutputController c;
    FakeJitterBuffer jb(c);
    TarnPacketId id;
    id.streamId = 0;
    c.SetUserId(id);
    c.SetParams(PlayoutParams(1));
    std::vector<Packet> arrivals;
    for (uint32_t i = 0; i < tr.delay.size(); ++i) {
        if (tr.delay[i] >= 0) {
            arrivals.push_back({20ull * i + static_cast<uint64_t>(tr.delay[i]), i});
        }
    }
    // Packets are sent 20 ms apart, but uneven delays let later ones overtake, so they are put in
    // order of arrival. The stable sort keeps sending order among packets arriving in the same
    // millisecond.
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const Packet& a, const Packet& b) {
        return a.arrival < b.arrival;
    });
    const uint32_t ts0 = 48000;
    std::vector<double> added;
    std::vector<int> lateIdx;
    std::vector<int16_t> played;
    size_t a = 0;
    const uint64_t end = 20ull * tr.delay.size();
    int droppedBefore = 0;
    for (uint64_t t = 0; t < end; t += 10) {
        // Packets due by t are handed over before the pull at t, so a packet arriving at that very
        // moment can still be played.
        while (a < arrivals.size() && arrivals[a].arrival <= t) {
            const uint32_t i = arrivals[a].index;
            droppedBefore = jb.dropped;
            jb.Arrive(ts0 + 960u * i, s.packets[i % s.packets.size()], 1000 + arrivals[a].arrival);
            ++a;
        }
        const int before = jb.dropped;
        Pull(c, 10, &played);
        (void)droppedBefore;
        if (jb.dropped > before) {
            for (int k = before; k < jb.dropped; ++k) {
                lateIdx.push_back(static_cast<int>(t / 20));
            }
        }
        const uint32_t used = c.GetNewlyUsedTs();
        // The first 2 s are left out so that the buffer's start does not weigh on the figures, and
        // a timestamp of 0 is not counted as a played position.
        if (t >= 2000 && used != 0) {
            // Delay is the pull time minus the media time being played, at 48 timestamp units per
            // millisecond. At t = 3000 a position of ts0 + 141600 is 2950 ms of media, so the
            // delay is 50 ms.
            added.push_back(static_cast<double>(t) - static_cast<double>(used - ts0) / 48.0);
        }
    }
    std::sort(added.begin(), added.end());
    double sum = 0;
    for (double d : added) sum += d;
    row.meanDelay = added.empty() ? 0 : sum / added.size();
    // Relies on the sort above. With 11800 values the index is 11210, and integer division keeps
    // it inside the vector whenever the vector is not empty.
    row.p95Delay = added.empty() ? 0 : added[added.size() * 95 / 100];
    const double received = static_cast<double>(arrivals.size());
    // Measured against packets that arrived; those lost on the network are not in the divisor.
    row.late = 100.0 * jb.dropped / received;
    JitterModuleStatic st;
    c.GetStatistics(st);
    // The run divided into 5 ms pieces: 120000 ms make 24000.
    const double pieces = static_cast<double>(end) / 5.0;
    row.plc = 100.0 * st.plcCnt / pieces;
    // Each stretch is weighted as four pieces, 20 ms, to give a share of the playing time;
    // compression is treated alike.
    row.stretch = 100.0 * st.stretchCnt * 4 / pieces;
    row.compress = 100.0 * st.compressCnt * 4 / pieces;
    // A fixed buffer playing packet i at 20 i + D: late when its delay exceeds D.
    int fixedLate = 0;
    for (double d : tr.delay) {
        // Lost packets have a negative delay and are skipped, so this rate has the same divisor as
        // row.late and the two can be compared.
        if (d >= 0 && d > row.meanDelay) {
            ++fixedLate;
        }
    }
    row.fixedLate = 100.0 * fixedLate / received;
    if (ref != nullptr) {
        const std::string dir = TempDir();
        // The played signal lags the reference by about the mean delay, at 48 samples per
        // millisecond: 50 ms gives 2400 samples.
        const size_t shift = static_cast<size_t>(row.meanDelay * 48.0);
        row.mcd = WindowedMcd(*ref, played, shift, dir);
        // The fixed decode puts packet i in slot i without the waiting time, so it lines up with
        // the reference and needs no shift.
        row.fixedMcd = WindowedMcd(*ref, FixedDecode(s, tr, row.meanDelay), 0, dir);
        // rmdir removes only an empty directory, so this depends on the distortion runs leaving no
        // files in it.
        rmdir(dir.c_str());
    }
    return row;
}

}  // namespace

BENCHMARK(BM_playout_pull)->Name("playout_pull")->Arg(1)->Arg(2);
BENCHMARK(BM_opus_decode)->Name("opus_decode")->Arg(1)->Arg(2);

int main(int argc, char** argv)
{
    // The two flags of this program are taken out before the benchmark library reads the rest.
    // --no_quality drops the whole table, --no_mcd only its distortion columns.
    bool quality = true;
    bool mcd = true;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no_quality") == 0) {
            quality = false;
        } else if (std::strcmp(argv[i], "--no_mcd") == 0) {
            mcd = false;
        } else {
            args.push_back(argv[i]);
        }
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!quality) {
        return 0;
    }
    std::printf("\nPlayout on delay traces (2 min each, 48 kHz mono Opus, virtual clock)\n");
    std::printf("%-16s %8s %7s %6s %6s %8s %9s %7s | fixed buffer, same mean: %s %s\n", "trace", "mean ms",
                "p95 ms", "late%", "plc%", "stretch%", "compress%", "MCD dB", "late%", "MCD dB");
    // 6000 packets of 20 ms are the two minutes named in the heading; a change here has to be made
    // there too.
    const size_t packets = 6000;
    const std::vector<int16_t> ref = DirectDecode(Src(1), packets);
    if (mcd) {
        // What framing alone costs: the direct decode against itself 5 ms off
        // the analysis grid (a played signal is never on the reference's grid).
        const std::string dir = TempDir();
        std::printf("%-16s %58.2f   (direct decode shifted by 5 ms)\n", "framing floor",
                    WindowedMcd(ref, ref, 240, dir));
        rmdir(dir.c_str());
    }
    for (const Trace& tr : Traces(packets)) {
        // A null reference makes Play skip both distortion runs, and the -1 defaults are printed
        // in those columns.
        QualityRow q = Play(tr, Src(1), mcd ? &ref : nullptr);
        std::printf("%-16s %8.1f %7.1f %6.2f %6.2f %8.2f %9.2f %7.2f | %6.2f %6.2f\n", q.name.c_str(), q.meanDelay,
                    q.p95Delay, q.late, q.plc, q.stretch, q.compress, q.mcd, q.fixedLate, q.fixedMcd);
        // Shows each row as soon as its trace is done, even when the output goes to a pipe or a
        // file.
        std::fflush(stdout);
    }
    return 0;
}

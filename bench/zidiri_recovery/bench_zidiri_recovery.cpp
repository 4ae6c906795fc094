// Recovery of protected audio over a lossy link: speech coded once with
// libopus (16 kHz, 30000 bit/s, 20 ms), the sending object at a fixed
// redundancy depth, a 40 ms link with 0-10 ms jitter and random or burst
// loss, the receiving object, a fixed playout delay and the Opus decoder's
// concealment. Each depth runs beside the anchor on the same loss trace:
// depth 0 in plain mode (the same link without redundancy). Opus in-band FEC
// at the bytes of depth 1 and one adaptive run with a loss step are shown
// too, then the heap one started object of each side holds. The simulation
// is also timed by Google Benchmark, the anchor path beside the protected one.
//   --packets N   frames per condition (default 100000)
//   --plot out.png  residual loss by depth and the adaptive runs over time (trace in out.png.csv)
// The last line is the headline row.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "packet/ZNA_Packet.h"
#include "rtp/ZNA_RTP.h"
#include "zidiri/ZNA_ZidIRI_Base.h"
#include "zidiri_audio_path.h"

using namespace zidiripath;

namespace {

// Turns runs of a simulated audio path into table rows, goal checks and a plot trace. main takes
// its own options off the command line, encodes one stretch of speech, lends a short piece of it
// to the timed benchmark and then sends the frames through Measure for each loss condition.
// Measure reduces a run to one Row. Later sections run a sender that adapts its depth to the loss
// and weigh the heap of started objects. Missed goals collect in one flag and one string, printed
// just before the closing summary.
struct Row {
    std::string model;
    double rate = 0;
    int depth = 0;          // -1: Opus in-band FEC
    double linkLoss = 0;
    // Concealed frames over packets sent, as a fraction; the printing code multiplies by 100.
    double residual = 0;
    size_t concealed = 0;
    size_t late = 0;
    double sdr = 0;
    double seg = 0;
    double heldP95 = 0;
    double heldMax = 0;
    double bytesPerPacket = 0;
};

// Runs one condition on a fresh path. ref must be the loss-free decode of the same frames: the
// distortion figures then show what the loss did and leave out the codec's own coding error. At
// least one packet must be sent, since the ratios divide by that count.
Row Measure(const PathConfig& cfg, const std::vector<Bytes>& frames, const std::vector<int16_t>& ref)
{
    AudioPath path(cfg);
    PathResult r = path.Run(frames);
    Row row;
    row.depth = cfg.depth;
    row.rate = cfg.lossRate;
    row.linkLoss = double(r.linkDropped) / r.sent;
    row.concealed = r.concealed;
    row.late = r.late;
    row.residual = double(r.concealed) / r.sent;
    row.sdr = SignalToDistortion(ref, r.out);
    row.seg = SegmentalSnr(ref, r.out);
    row.heldP95 = Percentile(r.heldMs, 0.95);
    // The percentile at 1.0 is the longest hold, which the 200 ms goal is checked against.
    row.heldMax = Percentile(r.heldMs, 1.0);
    row.bytesPerPacket = double(r.rtpBytes) / r.sent;
    return row;
}

double MeanBytes(const std::vector<Bytes>& frames)
{
    double s = 0;
    for (const Bytes& b : frames) {
        s += b.size();
    }
    return frames.empty() ? 0 : s / frames.size();
}

// Heap held by one object from creation to started.
size_t HeapOf(bool sending)
{
    // Stands in for the application's encoder: it keeps whatever codec settings it is given and
    // hands them back on request.
    struct Codec : ZidIRICodecEventCallback {
        _ZNA_ZIDIRI_CODEC_PARAMS_STRU c;
        Codec()
        {
            memset(&c, 0, sizeof(c));
            strcpy(c.name, "opus");
            c.payloadType = 112;
            c.sampleRate = kRate;
            c.channels = 1;
            c.bitRate = 30000;
            c.packetSize = kFrame;
        }
        // The comma operator does the copy and then yields 0 as the return value.
        int32_t SetSendCodec(_ZNA_ZIDIRI_CODEC_PARAMS_STRU* x) override { return c = *x, 0; }
        int32_t GetCurrentCodec(_ZNA_ZIDIRI_CODEC_PARAMS_STRU* x) override { return *x = c, 0; }
    } codec;
    // Accepts each callback and does nothing, so the objects can be started without a network or a
    // player behind them.
    struct Sink : SendDataCallback, DownStreamRecvDataCallback {
        int OnDownStreamProcessedData(PacketData) override { return 0; }
        int OnUpStreamProcessedData(PacketData) override { return 0; }
        int NotifySendFrame() override { return 0; }
        int NetworkPacketRecvSignal() override { return 0; }
        int OnDownStreamRecvData(const _ZNA_PACKET*) override { return 0; }
    } sink;
    malloc_trim(0);
    // The baseline is taken after codec and sink exist, so what is added later belongs to the
    // object under test.
    const size_t before = mallinfo2().uordblks;
    size_t held = 0;
    if (sending) {
        std::unique_ptr<ZnaaZidIRIUp> up(ZnaaZidIRIUp::Create());
        up->Init(0x1234, &codec);
        up->RegisterSendDataCallback(&sink);
        up->EnableRTCP(true);
        up->EnableRtpExtension(true);
        up->Start();
        // Read while the object is still started; after UnInit part of the memory might already be
        // released.
        held = mallinfo2().uordblks - before;
        // The sink is unhooked before the object shuts down. Both stubs are declared ahead of the
        // object, so they also outlive it.
        up->RegisterSendDataCallback(nullptr);
        up->UnInit();
    } else {
        std::unique_ptr<ZnaaZidIRIDown> down(ZnaaZidIRIDown::Create());
        down->Init(0x1235);
        down->RegisterSendDataCallback(&sink);
        down->EnableRTCP(true);
        down->Start();
        down->RegisterRecvDataCallback(&sink);
        held = mallinfo2().uordblks - before;
        down->RegisterSendDataCallback(nullptr);
        down->UnInit();
    }
    return held;
}

// Finds an option written as "--packets 500" or "--packets=500", removes it from argv and returns
// its value, or null if it is absent. The result points into the argument strings, so nothing has
// to be freed. A name at the very end without a value does not match and stays in argv.
const char* TakeOption(int& argc, char** argv, const char* name)
{
    const size_t len = strlen(name);
    for (int k = 1; k < argc; ++k) {
        const char* value = nullptr;
        int used = 0;
        if (strcmp(argv[k], name) == 0 && k + 1 < argc) {
            value = argv[k + 1];
            used = 2;
        } else if (strncmp(argv[k], name, len) == 0 && argv[k][len] == '=') {
            value = argv[k] + len + 1;
            used = 1;
        }
        if (value != nullptr) {
            // Closes the gap by moving the later arguments down. With {prog, --packets, 500,
            // --plot, x}, used is 2, so --plot and x move to places 1 and 2 and argc drops from 5
            // to 3.
            for (int j = k; j + used < argc; ++j) {
                argv[j] = argv[j + used];
            }
            argc -= used;
            return value;
        }
    }
    return nullptr;
}

// Hands main's frames to the benchmark, which is registered before main starts and can't take them
// as an argument. main must fill this before it runs the benchmarks.
std::vector<Bytes>& TimedFrames()
{
    static std::vector<Bytes> frames;
    return frames;
}

// One second of speech through the path at 10 % random loss; the anchor is depth 0 in plain mode.
void BM_PathPerFrame(benchmark::State& state)
{
    const std::vector<Bytes>& frames = TimedFrames();
    PathConfig cfg;
    cfg.loss = Loss::Bernoulli;
    cfg.lossRate = 0.1;
    cfg.depth = static_cast<int>(state.range(0));
    cfg.redMode = cfg.depth == 0 ? 0 : 1;
    for (auto _ : state) {
        // A new path for each iteration, so that no history or adapted state carries over and each
        // iteration does the same work. Its construction is part of the measured time.
        AudioPath path(cfg);
        PathResult r = path.Run(frames);
        benchmark::DoNotOptimize(r.concealed);
    }
    // Counts frames, not runs: with 50 frames loaded, each iteration adds 50 items.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames.size()));
    state.SetLabel(cfg.depth == 0 ? "anchor: plain RTP" : "depth " + std::to_string(cfg.depth));
}
BENCHMARK(BM_PathPerFrame)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    // Both options must be taken out before benchmark::Initialize reads the command line, as they
    // are not the library's own.
    const char* packetsArg = TakeOption(argc, argv, "--packets");
    // The default of 100000 frames is 2000 s of audio for each condition.
    const size_t packets = packetsArg != nullptr ? std::strtoul(packetsArg, nullptr, 10) : 100000;
    const char* plot = TakeOption(argc, argv, "--plot");
    FILE* trace = nullptr;
    if (plot != nullptr) {
        // Opened before any long work, so an unwritable path ends the run at once.
        trace = fopen((std::string(plot) + ".csv").c_str(), "w");
        if (trace == nullptr) {
            fprintf(stderr, "cannot write %s.csv\n", plot);
            return 1;
        }
        // Two kinds of line share these columns: "row" lines leave the time and bit rate empty,
        // and "adaptive" lines leave the residual and analytic values empty.
        fprintf(trace, "kind,name,depth,residual,analytic,time_s,bitrate\n");
    }
    benchmark::Initialize(&argc, argv);

    const std::vector<int16_t> speech = MakeSpeech(packets * kFrame);
    if (speech.empty()) {
        fprintf(stderr, "espeak-ng or ffmpeg failed\n");
        return 1;
    }
    // Cuts the speech to whole frames. MakeSpeech must have returned at least this many samples.
    std::vector<int16_t> pcm(speech.begin(), speech.begin() + static_cast<long>(packets * kFrame));
    const std::vector<Bytes> frames = EncodeOpus(pcm, 30000);
    // Decoded without loss, this is the reference for each condition that plays these frames.
    const std::vector<int16_t> ref = DecodeAll(frames);
    // 50 frames of 20 ms are one second; a shorter run lends what it has.
    TimedFrames().assign(frames.begin(), frames.begin() + static_cast<long>(std::min<size_t>(50, frames.size())));
    benchmark::RunSpecifiedBenchmarks();

    printf("\nrecovery: %zu frames of 20 ms per condition, Opus 16 kHz 30000 bit/s (%.1f B/frame), link 40 ms + 0-10 ms jitter,"
           " playout delay %u ms\n",
           frames.size(), MeanBytes(frames), 40u + 10u + 60u);
    printf("%-9s %5s %-7s %8s %9s %9s %11s %12s %13s %13s %10s %6s\n", "loss", "mean", "depth", "link", "residual",
           "p^(d+1)", "concealed", "late", "SDR dB", "segSNR dB", "held ms", "B/pkt");
    printf("%-9s %5s %-7s %8s %9s %9s %11s %12s %13s %13s %10s %6s\n", "", "", "", "", "", "", "", "",
           "(anchor)", "(anchor)", "p95/max", "");
    bool goalsMet = true;
    std::string summary;
    std::string missed;
    const Loss models[] = {Loss::Bernoulli, Loss::GilbertElliott};
    const double rates[] = {0.05, 0.10, 0.20};
    // One entry for each loss rate, filled during the first loss model and reused by the second,
    // which saves encoding and decoding the speech again.
    std::vector<std::vector<Bytes>> fecFrames(3);
    std::vector<std::vector<int16_t>> fecRef(3);
    for (Loss model : models) {
        const char* name = model == Loss::Bernoulli ? "bernoulli" : "gilbert";
        for (size_t ri = 0; ri < 3; ++ri) {
            const double rate = rates[ri];
            PathConfig cfg;
            cfg.loss = model;
            cfg.lossRate = rate;
            // The seed depends on the model and the rate but not on the depth, so each depth meets
            // the same loss trace. Random loss uses 100 to 102 and burst loss 110 to 112.
            cfg.seed = 100 + ri + (model == Loss::Bernoulli ? 0 : 10);
            cfg.depth = 0;
            cfg.redMode = 0;
            // Measured first, because the FEC byte budget, the bracketed table values and the
            // headline goal all refer to it.
            const Row anchor = Measure(cfg, frames, ref);
            std::vector<Row> rows;
            for (int depth = 1; depth <= 3; ++depth) {
                cfg.depth = depth;
                cfg.redMode = 1;
                rows.push_back(Measure(cfg, frames, ref));
            }
            // Opus in-band FEC on the same trace, at the Opus bytes that depth 1 sends.
            if (fecFrames[ri].empty()) {
                // What a packet carries beyond its Opus bytes, found from the plain run. Taking it
                // off the depth 1 packet leaves the Opus bytes that FEC may spend.
                const double overhead = anchor.bytesPerPacket - MeanBytes(frames);
                const double target = rows[0].bytesPerPacket - overhead;
                // Bytes per packet to bits per second, at 50 packets a second: 150 bytes give 150
                // * 8 * 50 = 60000 bit/s.
                int rateBits = static_cast<int>(target * 8 * 50);
                // The encoder doesn't hit a requested size exactly, so the first pass measures the
                // error and the second encodes at the corrected rate. If 60000 bit/s gave 160
                // bytes for a target of 150, the second pass uses 56250.
                for (int pass = 0; pass < 2; ++pass) {
                    // Adding 0.5 rounds the loss percentage, so a product that lands just under a
                    // whole number isn't cut to the one below.
                    fecFrames[ri] = EncodeOpus(pcm, rateBits, true, static_cast<int>(rate * 100 + 0.5));
                    rateBits = static_cast<int>(rateBits * target / MeanBytes(fecFrames[ri]));
                }
                // The FEC stream has its own bit rate and so its own loss-free decode; comparing
                // it with ref would mix coding differences into the loss figures.
                fecRef[ri] = DecodeAll(fecFrames[ri]);
            }
            cfg.depth = 0;
            cfg.redMode = 0;
            cfg.opusFec = true;
            Row fec = Measure(cfg, fecFrames[ri], fecRef[ri]);
            // Marks the row as FEC after the run, which itself used depth 0. The negative value
            // also keeps the analytic column at "-".
            fec.depth = -1;
            cfg.opusFec = false;

            auto print = [&](const Row& r, const char* depthName, bool isAnchor) {
                const int d = r.depth;
                char analytic[16] = "-";
                // A frame stays lost if its own packet and the d packets that repeat it are all
                // lost. With independent losses that is p^(d+1), so 10 % at depth 2 gives 0.1 %.
                // Burst losses are not independent, so those rows show no prediction.
                if (model == Loss::Bernoulli && d >= 0) {
                    snprintf(analytic, sizeof(analytic), "%.4f%%", 100.0 * std::pow(rate, d + 1));
                }
                char sdr[32];
                char seg[32];
                if (isAnchor) {
                    snprintf(sdr, sizeof(sdr), "%.1f", r.sdr);
                    snprintf(seg, sizeof(seg), "%.1f", r.seg);
                } else {
                    snprintf(sdr, sizeof(sdr), "%.1f (%.1f)", r.sdr, anchor.sdr);
                    snprintf(seg, sizeof(seg), "%.1f (%.1f)", r.seg, anchor.seg);
                }
                char held[24];
                snprintf(held, sizeof(held), "%.0f/%.0f", r.heldP95, r.heldMax);
                printf("%-9s %4.0f%% %-7s %7.2f%% %8.3f%% %9s %11zu %12zu %13s %13s %10s %6.1f\n", name, rate * 100,
                       depthName, 100 * r.linkLoss, 100 * r.residual, analytic, r.concealed, r.late, sdr, seg, held,
                       r.bytesPerPacket);
            };
            if (trace != nullptr) {
                for (const Row* r : std::initializer_list<const Row*>{&anchor, &rows[0], &rows[1], &rows[2]}) {
                    fprintf(trace, "row,%s %.0f%%,%d,%.5f,%.5f,,\n", name, rate * 100, r->depth, 100 * r->residual,
                            100 * std::pow(rate, r->depth + 1));
                }
            }
            print(anchor, "0 plain", true);
            for (const Row& r : rows) {
                print(r, std::to_string(r.depth).c_str(), false);
            }
            print(fec, "fec", false);

            // Goals.
            for (const Row& r : rows) {
                const double expected = std::pow(rate, r.depth + 1);
                // The residual is compared only where at least 100 lost frames are expected, since
                // smaller counts scatter too much. With 100000 frames, 5 % at depth 1 expects 250
                // and is checked; at depth 3 it expects less than one and is skipped.
                if (model == Loss::Bernoulli && expected * frames.size() >= 100) {
                    // Allows 20 % either way: for an expected 0.25 % the residual may lie between
                    // 0.20 % and 0.30 %.
                    if (std::fabs(r.residual - expected) > 0.2 * expected) {
                        goalsMet = false;
                        missed += std::string(" residual ") + name + " " + std::to_string(int(rate * 100)) +
                                  "% depth " + std::to_string(r.depth) + ";";
                    }
                }
                if (r.heldMax > 200.0) {
                    goalsMet = false;
                    missed += " held above 200 ms;";
                }
            }
            // Index 1 is the 10 % rate, and rows[1] is depth 2 because rows starts at depth 1. The
            // residual must be under a fifth of the anchor's and the distortion ratio at least 10
            // dB better.
            if (model == Loss::Bernoulli && ri == 1) {
                const Row& d2 = rows[1];
                if (!(d2.residual < anchor.residual / 5 && d2.sdr >= anchor.sdr + 10)) {
                    goalsMet = false;
                    missed += " headline;";
                }
                char line[200];
                snprintf(line, sizeof(line), "summary bernoulli 10%% depth 2: residual %.2f%% anchor %.2f%% sdr %.1f dB anchor %.1f dB",
                         100 * d2.residual, 100 * anchor.residual, d2.sdr, anchor.sdr);
                summary = line;
            }
        }
    }

    // Beside the table: jitter above the packet spacing reorders packets, which is when the delay-adapt pool
    // holds one back; the playout delay grows with the jitter.
    {
        PathConfig cfg;
        cfg.loss = Loss::Bernoulli;
        cfg.lossRate = 0.10;
        cfg.seed = 150;
        cfg.jitterMs = 60;
        // Link delay, largest jitter and a 60 ms margin, 160 ms in all; the table's conditions
        // have 10 in the jitter's place and come to 110.
        cfg.playoutMs = 40 + 60 + 60;
        cfg.depth = 0;
        cfg.redMode = 0;
        const Row anchor = Measure(cfg, frames, ref);
        cfg.depth = 2;
        cfg.redMode = 1;
        const Row d2 = Measure(cfg, frames, ref);
        printf("\nreordering (0-60 ms jitter, playout delay 160 ms), bernoulli 10%%:\n");
        for (const Row* r : {&anchor, &d2}) {
            printf("  depth %d: link %.2f%%, residual %.3f%% (late %zu), SDR %.1f dB, segSNR %.1f dB, held p95 %.0f ms max %.0f ms\n",
                   r->depth, 100 * r->linkLoss, 100 * r->residual, r->late, r->sdr, r->seg, r->heldP95, r->heldMax);
            if (r->heldMax > 200.0) {
                goalsMet = false;
                missed += " held above 200 ms;";
            }
        }
    }

    // Adaptive: loss 0 for 60 s, then random loss for 60 s (10 %, and 20 % beside it); encoded live at what the
    // codec hook is given.
    for (const double stepLoss : {0.10, 0.20}) {
        // Uses at most 120 s of the speech. A shorter recording is taken whole, and the step still
        // falls in its middle.
        const size_t adaptiveSamples = std::min(speech.size(), static_cast<size_t>(120 * kRate));
        std::vector<int16_t> live(speech.begin(), speech.begin() + static_cast<long>(adaptiveSamples));
        PathConfig cfg;
        cfg.autoEnable = 1;
        cfg.depth = 2;
        cfg.loss = Loss::Bernoulli;
        cfg.seed = 200;
        // Half of the samples, in milliseconds: 1920000 samples at 16 kHz put the step at 60000.
        const uint32_t stepMs = static_cast<uint32_t>(adaptiveSamples / 2 * 1000 / kRate);
        cfg.lossSteps = {{stepMs, stepLoss}};
        cfg.statsEveryMs = 100;
        AudioPath path(cfg);
        const PathResult r = path.RunLive(live);
        // Ends as the depth in the last sample up to the step, or stays -1 if there is none.
        int before = -1;
        for (const auto& d : r.redDepth) {
            if (d.first <= stepMs) {
                before = d.second;
            }
        }
        // Settled: the depth's last change after the step; the trace after the step is printed once a second.
        int last = before;
        // Starts at the step itself, so a depth that never changes counts as settled after 0.0 s.
        // With changes at 61200 and 63500 ms and the step at 60000, the result is 3.5 s.
        uint32_t lastChange = stepMs;
        std::string depthTrace;
        for (const auto& d : r.redDepth) {
            if (d.first <= stepMs) {
                continue;
            }
            if (d.second != last) {
                last = d.second;
                lastChange = d.first;
            }
            // Keeps the samples that fall on whole seconds, within the first 30 s after the step.
            if (d.first % 1000 == 0 && d.first <= stepMs + 30000) {
                depthTrace += " " + std::to_string(d.second);
            }
        }
        const uint32_t endMs = r.redDepth.empty() ? 0 : r.redDepth.back().first;
        if (trace != nullptr) {
            size_t ci = 0;
            uint32_t bitRate = 30000;
            for (const auto& d : r.redDepth) {
                // Walks both lists together, so each depth sample gets the bit rate last set at or
                // before its time. This relies on codecSets being in time order; until the first
                // change the starting 30000 holds.
                while (ci < r.codecSets.size() && r.codecSets[ci].atMs <= d.first) {
                    bitRate = r.codecSets[ci++].bitRate;
                }
                fprintf(trace, "adaptive,adaptive: loss 0 -> %.0f%% at %.0f s,%d,,,%.1f,%u\n", stepLoss * 100,
                        stepMs / 1000.0, d.second, d.first / 1000.0, bitRate);
            }
        }
        size_t concealedAfter = 0;
        size_t framesAfter = 0;
        // Start of the current frame in samples. The codec's packet size can change during the
        // run, so positions are summed from the real lengths, not taken as i times a fixed frame.
        uint64_t at = 0;
        for (size_t i = 0; i < r.frameSamples.size(); ++i) {
            // A frame that starts exactly at the step counts as after it. played must have an
            // entry for each entry of frameSamples.
            if (at * 1000 / kRate >= stepMs) {
                framesAfter++;
                concealedAfter += r.played[i] ? 0 : 1;
            }
            at += r.frameSamples[i];
        }
        // Without codec changes the starting values are printed, and the residual is 0 if no frame
        // follows the step.
        printf("\nadaptive: %.0f s, loss 0 -> %.0f%% at %.0f s; RedDph %d before the step, %d after, settled %.1f s after the step%s;"
               " %zu codec changes, last %u bit/s %u samples; residual after the step %.2f%%\n",
               adaptiveSamples / double(kRate), stepLoss * 100, stepMs / 1000.0, before, last, (lastChange - stepMs) / 1000.0,
               endMs - lastChange < 10000 ? " (changed in the last 10 s)" : "", r.codecSets.size(),
               r.codecSets.empty() ? 30000u : r.codecSets.back().bitRate,
               r.codecSets.empty() ? kFrame : r.codecSets.back().packetSize,
               framesAfter ? 100.0 * concealedAfter / framesAfter : 0.0);
        printf("adaptive: RedDph once a second for 30 s after the step:%s\n", depthTrace.c_str());
        std::string sets;
        for (const CodecSet& c : r.codecSets) {
            char one[64];
            snprintf(one, sizeof(one), " %.1fs:%u/%u", c.atMs / 1000.0, c.bitRate, c.packetSize);
            sets += one;
        }
        printf("adaptive: codec changes (time: bit/s / samples):%s\n", sets.c_str());
    }

    // Memory of one started object of each side against what it is made of.
    {
        const size_t up = HeapOf(true);
        const size_t down = HeapOf(false);
        const size_t session = sizeof(ZNA_RTP_SESSION_STRU) + 2 * sizeof(ZNA_RTP_SOURCE_STRU);
        // The expected size is built from the library's context, the packet buffers (15 for
        // sending, 120 for receiving) and an RTP session with two sources.
        const size_t upParts = ZNA_ZidIRI_GetMemorySize() + 15 * sizeof(_ZNA_RTPPACKET_STRU) + session;
        const size_t downParts = ZNA_ZidIRI_GetMemorySize() + 120 * sizeof(_ZNA_RTPPACKET_STRU) + session;
        printf("\nheap (mallinfo2): sending object %zu B, parts %zu B (context %u + 15 x %zu + session %zu), ratio %.3f\n", up,
               upParts, ZNA_ZidIRI_GetMemorySize(), sizeof(_ZNA_RTPPACKET_STRU), session, double(up) / upParts);
        printf("heap (mallinfo2): receiving object %zu B, parts %zu B (context %u + 120 x %zu + session %zu), ratio %.3f\n",
               down, downParts, ZNA_ZidIRI_GetMemorySize(), sizeof(_ZNA_RTPPACKET_STRU), session,
               double(down) / downParts);
        // The measured heap may differ from the sum of the parts by a tenth either way; a larger
        // gap on either side misses the goal.
        if (std::fabs(double(up) / upParts - 1) > 0.1 || std::fabs(double(down) / downParts - 1) > 0.1) {
            goalsMet = false;
            missed += " memory;";
        }
    }
    if (trace != nullptr) {
        // Closing flushes the buffered lines, so the script started below reads a complete file.
        fclose(trace);
        // Debian's interpreter carries python3-matplotlib; another python3 earlier on the PATH may not.
        const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        const std::string cmd = std::string(python) + " '" + ZIDIRI_RECOVERY_PLOT_SCRIPT + "' '" + plot + ".csv' '" + plot + "'";
        // A failed plot is reported on stderr, but the goals and the summary are still printed.
        if (std::system(cmd.c_str()) != 0) {
            fprintf(stderr, "plotting failed: %s\n", cmd.c_str());
        }
    }
    // Goals are reported in the text alone: the exit status is 0 whether they are met or missed.
    printf("\ngoals %s%s\n", goalsMet ? "met" : "missed:", missed.c_str());
    printf("%s\n", summary.c_str());
    return 0;
}

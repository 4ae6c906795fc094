// The media session end to end: two connections of libqel_quelto over the
// link simulator in real time, synthetic 30-fps frames of known sizes (a key
// frame every 2 s at five times the mean), one row per scenario and configuration. Beside each
// row runs its anchor: the same frames cut into packets of the same payload
// room and sent straight over an identical link (same parameters and seed),
// with no kit and no media engine; a frame counts there when all its packets
// arrived. Both connections run the percept controller: the default one is
// loss-based and takes random loss for congestion. The frame sizes follow the
// stream's encoder-bitrate notices up to the offered rate and a key frame
// answers each key-frame request, as an encoder does;
// in (d) the capacity falls from 8 to 3 Mbit/s half-way. (e) runs that fall at
// 2 % loss with a live H.264 encoder re-configured on each notice, every
// delivered picture decoded and compared with the encoder's reconstruction.
// (d') squeezes an 8-Mbit/s link with 2 % loss to 1 Mbit/s for 1.5 s at 15 s,
// met by a host on three encoder rungs (2500, 1200, 500 kbit/s) that takes
// at each key frame the highest rung the stream's available encoder rate
// allows, beside SRT carrying the top rung through the same squeeze: the
// frames exact, the p95 of the frames sent from 5 s after the link returns
// against SRT's and against the p95 before the squeeze, and how long after
// the link returns the host is back on its rung of before.
// Each anchor sends the sizes its session chose. After (b), row (f) sends
// (b)'s frames through SRT in live mode (srt-live-transmit, two child
// processes) over an identical link behind a UDP relay.
// --budget splits each delivered frame's latency into stages, read from the
// datagrams' RTP headers (the media library's kit sends in the clear) as they
// leave the sender and reach the receiver, and prints their p50 and p95,
// and what the sender put on the wire: media, copies, FEC, RTCP, zero filler
// and the kit's own packets.
// Each row runs twice: as the stream carrier configures the library (start
// 4096 kbit/s, its default session's scene 2) and with the library's defaults
// (10000 kbit/s, scene 0); both print the whole row's p95 and that of the
// frames sent after the first 2 s, whose start-up is left out.
//   media_loop_bench [--quick | --only X] [--config carrier|library|both] [--start KBPS] [--seconds N] [--budget]
#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "conn_driver.h"
#include "linksim.h"
#include "live_codec.h"
#include "quelto_api.h"
#include "udp_relay.h"

namespace {

constexpr uint32_t kFps = 30;
constexpr uint32_t kKeyEvery = 60;
constexpr uint32_t kPayloadRoom = 1200;  // the anchor's packets: what a media packet carries
constexpr uint64_t kDrainUs = 2000000;

struct Scenario {
    const char* name;
    uint64_t capacityBps;
    uint32_t rttMs;
    double loss;
    uint32_t offeredKbps;
    uint32_t seconds;
    uint64_t laterCapacityBps = 0;  // from half-way on, when not 0
    // Frame sizes from the encoder-bitrate notices, as a real encoder set to
    // the offered rate takes them: never above that rate.
    bool followBitrate = true;
    // Frames from the live encoder (720p30 test picture), each delivered
    // picture decoded and compared with the encoder's reconstruction.
    bool live = false;
    // A squeeze: the capacity is squeezeBps from squeezeAtS for squeezeForS.
    double squeezeAtS = 0;
    double squeezeForS = 0;
    uint64_t squeezeBps = 0;
    // The host on rungs (kbit/s, highest first) in place of an encoder that
    // makes any rate; it changes rung at key frames only.
    std::vector<uint32_t> rungsKbps;
};

struct Row {
    double deliveredKbps = 0;
    uint32_t sent = 0;
    uint32_t exact = 0;
    double p50 = 0;
    double p95 = 0;
    double p99 = 0;
    double p95After = 0;  // frames sent after the first 2 s: the start-up left out
    double retransShare = 0;
    // (d): delivered kbit/s in the last 5 s of each half, and how long after
    // the fall the encoder rate first came down to the new capacity (-1: never).
    double firstHalfKbps = 0;
    double secondHalfKbps = 0;
    double followS = -1;
    // (e): pictures decoded and compared, the lowest PSNR, how many below 45 dB.
    uint32_t pictures = 0;
    double lowestPsnr = 99.0;
    uint32_t picturesLow = 0;
    std::string budget;  // --budget: the stages' lines
    // A squeeze: the p95 of the frames sent in the 5 s before the squeeze
    // and from 5 s after the link returns; the rung before it and how long after the
    // link returns a key frame was on it again (-1: never); the rungs taken
    // and the p95 of each second.
    double p95Before = 0;
    double p95Squeezed = 0;
    uint32_t rungBefore = 0;
    double backS = -1;
    std::string rungLine;
    std::string secondsLine;
};

constexpr uint32_t kCcPercept = 4;
// How a row configures the library: as the stream carrier does (its start
// rate when the host gives none, and its default session's engine scene 2,
// the smooth playout), or left at the library's defaults (10000 kbit/s,
// scene 0, also the smooth playout).
struct Config {
    const char* name;
    uint32_t startKbps;  // 0: the library's
    int32_t scene;       // -1: the library's
};
Config g_carrier{"carrier", 4096, 2};
const Config kLibrary{"library", 0, -1};
const Config* g_config = &g_carrier;
bool g_budget = false;
constexpr uint32_t kSendSsrc = 0x1000;
constexpr uint32_t kRecvSsrc = 0x2000;
constexpr uint8_t kVideoPt = 96;

// ---- the latency budget ----

// What the datagrams of one frame did on their way: by RTP sequence number,
// when each copy left the sender and when the first one arrived.
struct PacketTrace {
    uint64_t firstOutUs = 0;
    uint32_t copies = 0;
    uint64_t arrivalUs = 0;
};

struct FrameTrace {
    uint64_t inputUs = 0;
    uint64_t deliveredUs = 0;
    std::map<uint16_t, PacketTrace> media;
    uint64_t lastProtectionArrivalUs = 0;  // packets of another payload type with the frame's timestamp (FEC)
};

struct Budget {
    std::mutex mu;
    std::unordered_map<uint32_t, uint32_t> frameByTs;
    std::vector<FrameTrace> frames;
    uint64_t copiesSent = 0;
    uint64_t protectionSent = 0;
    // The sending connection's bandwidth notices after the first 3 s: the
    // controller's total, the estimate the streams share, the encoder share
    // and the rate that went out, kbit/s.
    std::vector<double> ccTotal, estimate, usedEnc, sendRate;
    uint64_t startUs = 0;
    uint64_t endUs = 0;  // the last frame's input
    // What the sending connection put on the wire from 3 s to endUs, bytes:
    // RTP media (first copies, retransmitted copies) and FEC with the kit's
    // framing around them, RTCP, zero filler (minimum-size and probe padding)
    // and the rest of the kit's own packets (ACK, FEEDBACK, PING).
    enum { kOutMedia, kOutCopies, kOutFec, kOutRtcp, kOutPadding, kOutKit, kOutKinds };
    uint64_t outBytes[kOutKinds] = {};

    explicit Budget(size_t count) : frames(count)
    {
        for (uint32_t f = 0; f < count; ++f) {
            frameByTs[static_cast<uint32_t>((f + 1) * 1000ull / kFps)] = f;
        }
    }

    // Every RTP header of the send stream in a datagram (kit frames around it).
    template <class Fn>
    void ForEachRtp(const uint8_t* d, size_t n, Fn fn)
    {
        for (size_t i = 8; i + 4 <= n; ++i) {
            const uint32_t ssrc = (static_cast<uint32_t>(d[i]) << 24) | (static_cast<uint32_t>(d[i + 1]) << 16) |
                                  (static_cast<uint32_t>(d[i + 2]) << 8) | d[i + 3];
            if (ssrc != kSendSsrc || (d[i - 8] & 0xC0) != 0x80) {
                continue;
            }
            const uint32_t ts = (static_cast<uint32_t>(d[i - 4]) << 24) | (static_cast<uint32_t>(d[i - 3]) << 16) |
                                (static_cast<uint32_t>(d[i - 2]) << 8) | d[i - 1];
            auto it = frameByTs.find(ts);
            if (it != frameByTs.end()) {
                fn(static_cast<uint8_t>(d[i - 7] & 0x7F),
                   static_cast<uint16_t>((static_cast<uint16_t>(d[i - 6]) << 8) | d[i - 5]), frames[it->second]);
            }
        }
    }

    // RTCP packets of the connection's streams in a datagram, by their
    // headers (version 2, types 200-206, the length inside the datagram).
    static size_t RtcpBytes(const uint8_t* d, size_t n)
    {
        size_t bytes = 0;
        for (size_t i = 0; i + 8 <= n;) {
            const uint32_t ssrc = (static_cast<uint32_t>(d[i + 4]) << 24) | (static_cast<uint32_t>(d[i + 5]) << 16) |
                                  (static_cast<uint32_t>(d[i + 6]) << 8) | d[i + 7];
            const size_t len = (((static_cast<size_t>(d[i + 2]) << 8) | d[i + 3]) + 1) * 4;
            if ((d[i] & 0xC0) == 0x80 && d[i + 1] >= 200 && d[i + 1] <= 206 && i + len <= n &&
                (ssrc == kSendSsrc || ssrc == kRecvSsrc)) {
                bytes += len;
                i += len;
            } else {
                ++i;
            }
        }
        return bytes;
    }

    void Out(const uint8_t* d, size_t n, uint64_t now)
    {
        std::lock_guard<std::mutex> g(mu);
        int kind = kOutKit;
        ForEachRtp(d, n, [&](uint8_t pt, uint16_t seq, FrameTrace& f) {
            if (pt != kVideoPt) {
                ++protectionSent;
                kind = kOutFec;
                return;
            }
            PacketTrace& p = f.media[seq];
            if (p.copies++ == 0) {
                p.firstOutUs = now;
                kind = kOutMedia;
            } else {
                ++copiesSent;
                kind = kOutCopies;
            }
        });
        if (now < startUs + 3000000 || now > endUs) {
            return;
        }
        // Filler is the run of zero bytes the datagram ends with; a few zeros
        // may end a real payload and are not counted.
        size_t zeros = 0;
        while (zeros < n && d[n - 1 - zeros] == 0) {
            ++zeros;
        }
        const size_t pad = zeros >= 8 ? zeros : 0;
        const size_t rtcp = std::min(n - pad, RtcpBytes(d, n - pad));
        outBytes[kOutPadding] += pad;
        outBytes[kOutRtcp] += rtcp;
        outBytes[kind] += n - pad - rtcp;
    }

    void Arrived(const uint8_t* d, size_t n, uint64_t now)
    {
        std::lock_guard<std::mutex> g(mu);
        ForEachRtp(d, n, [&](uint8_t pt, uint16_t seq, FrameTrace& f) {
            if (pt != kVideoPt) {
                f.lastProtectionArrivalUs = std::max(f.lastProtectionArrivalUs, now);
                return;
            }
            auto it = f.media.find(seq);
            if (it != f.media.end() && it->second.arrivalUs == 0) {
                it->second.arrivalUs = now;
            }
        });
    }
};
Budget* g_budgetTrace = nullptr;

uint64_t NowUs();
double Percentile(std::vector<double> v, double p);

void OnConnBitrate(uint32_t connectionId, QueltoBitrateInfo* info)
{
    Budget* b = g_budgetTrace;
    if (b == nullptr || connectionId != 1 || info == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> g(b->mu);
    if (NowUs() < b->startUs + 3000000) {
        return;
    }
    b->ccTotal.push_back(info->ccTotalBW);
    b->estimate.push_back(info->estimateBW);
    b->usedEnc.push_back(info->usedEncBW);
    b->sendRate.push_back(info->sendBR);
}

// Stages of each delivered frame, in ms:
//   queue    input -> its first packet leaves the sender (send queue, pacer, kit)
//   spread   first -> last first copy out (the pacer spreading the frame)
//   link     the slowest first copy that arrived, out -> in (delay and queue)
//   repair   last original packet in -> the frame complete, when a packet
//            was lost (a retransmission, or the frame's last FEC packet)
//   behind   complete, waiting for an earlier frame to be delivered
//   playout  the rest until delivery (kit, jitter buffer, playout point)
std::string BudgetLines(Budget& b)
{
    std::lock_guard<std::mutex> g(b.mu);
    enum { kQueue, kSpread, kLink, kRepair, kBehind, kPlayout, kTotal, kStages };
    static const char* const names[kStages] = {"queue", "spread", "link", "repair", "behind", "playout", "total"};
    std::vector<std::vector<double>> v(kStages);
    uint32_t byCopy = 0;
    uint32_t byFec = 0;
    uint64_t prevDelivered = 0;
    auto ms = [](uint64_t a, uint64_t b) { return a > b ? static_cast<double>(a - b) / 1000.0 : 0.0; };
    for (const FrameTrace& t : b.frames) {
        if (t.deliveredUs == 0 || t.media.empty()) {
            continue;
        }
        uint64_t firstOut = UINT64_MAX, lastOut = 0, lastOrig = 0, complete = 0;
        double link = 0;
        bool copied = false, missing = false;
        for (const auto& e : t.media) {
            const PacketTrace& p = e.second;
            firstOut = std::min(firstOut, p.firstOutUs);
            lastOut = std::max(lastOut, p.firstOutUs);
            if (p.arrivalUs == 0) {
                missing = true;
                continue;
            }
            if (p.copies == 1) {
                lastOrig = std::max(lastOrig, p.arrivalUs);
                link = std::max(link, ms(p.arrivalUs, p.firstOutUs));
            } else {
                copied = true;
            }
            complete = std::max(complete, p.arrivalUs);
        }
        if (missing) {
            complete = std::max(complete, t.lastProtectionArrivalUs);
            ++byFec;
        } else if (copied) {
            ++byCopy;
        }
        complete = std::min(complete, t.deliveredUs);
        const uint64_t behindUntil = std::min(std::max(prevDelivered, complete), t.deliveredUs);
        v[kQueue].push_back(ms(firstOut, t.inputUs));
        v[kSpread].push_back(ms(lastOut, firstOut));
        v[kLink].push_back(link);
        v[kRepair].push_back((copied || missing) && lastOrig != 0 ? ms(complete, lastOrig) : 0.0);
        v[kBehind].push_back(ms(behindUntil, complete));
        v[kPlayout].push_back(ms(t.deliveredUs, behindUntil));
        v[kTotal].push_back(ms(t.deliveredUs, t.inputUs));
        prevDelivered = t.deliveredUs;
    }
    // The slowest 5 % by total: where their time went, on average.
    std::vector<size_t> order(v[kTotal].size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return v[kTotal][x] > v[kTotal][y]; });
    const size_t slow = std::max<size_t>(1, order.size() / 20);
    std::string out = "  budget p50/p95 ms:";
    std::string tail = "  budget, slowest 5 % mean ms:";
    char buf[256];
    for (int st = 0; st < kStages; ++st) {
        std::snprintf(buf, sizeof(buf), " %s %.1f/%.1f", names[st], Percentile(v[st], 0.50), Percentile(v[st], 0.95));
        out += buf;
        double sum = 0;
        for (size_t i = 0; i < slow && i < order.size(); ++i) {
            sum += v[st][order[i]];
        }
        std::snprintf(buf, sizeof(buf), " %s %.1f", names[st], order.empty() ? 0.0 : sum / static_cast<double>(slow));
        tail += buf;
    }
    std::snprintf(buf, sizeof(buf), "\n  budget: %zu frames traced, repaired by retransmission %u, with FEC %u; ",
                  v[kTotal].size(), byCopy, byFec);
    out += tail + buf;
    std::snprintf(buf, sizeof(buf), "datagrams out: copies %llu, FEC %llu\n",
                  static_cast<unsigned long long>(b.copiesSent), static_cast<unsigned long long>(b.protectionSent));
    out += buf;
    std::snprintf(buf, sizeof(buf), "  budget: sender's notices after 3 s, median kbit/s: controller %.0f, estimate %.0f, ",
                  Percentile(b.ccTotal, 0.5), Percentile(b.estimate, 0.5));
    out += buf;
    std::snprintf(buf, sizeof(buf), "encoder share %.0f, sent %.0f\n", Percentile(b.usedEnc, 0.5),
                  Percentile(b.sendRate, 0.5));
    out += buf;
    const double seconds = b.endUs > b.startUs + 3000000 ? static_cast<double>(b.endUs - b.startUs - 3000000) / 1e6 : 0;
    auto kbps = [&](int k) { return seconds > 0 ? static_cast<double>(b.outBytes[k]) * 8.0 / seconds / 1000.0 : 0.0; };
    double total = 0;
    for (int k = 0; k < Budget::kOutKinds; ++k) {
        total += kbps(k);
    }
    std::snprintf(buf, sizeof(buf),
                  "  budget: on the wire after 3 s, kbit/s: total %.0f = media %.0f + copies %.0f + FEC %.0f + RTCP %.0f"
                  " + padding %.0f + kit frames %.0f\n",
                  total, kbps(Budget::kOutMedia), kbps(Budget::kOutCopies), kbps(Budget::kOutFec),
                  kbps(Budget::kOutRtcp), kbps(Budget::kOutPadding), kbps(Budget::kOutKit));
    out += buf;
    return out;
}

uint64_t NowUs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Key frames at five times the mean, the others at 55/59 of it: the mean stays the rate.
uint32_t FrameSize(bool key, uint32_t kbps)
{
    const uint32_t mean = kbps * 1000 / 8 / kFps;
    return key ? 5 * mean : mean * 55 / 59;
}

std::vector<uint32_t> FrameSizes(const Scenario& s)
{
    std::vector<uint32_t> sizes(s.seconds * kFps);
    for (uint32_t f = 0; f < sizes.size(); ++f) {
        sizes[f] = FrameSize(f % kKeyEvery == 0, s.offeredKbps);
    }
    return sizes;
}

std::vector<uint8_t> FrameBytes(uint32_t f, uint32_t size)
{
    std::vector<uint8_t> b(size);
    uint32_t x = 2654435761u * (f + 1);
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

linksim::DirectionParams Direction(const Scenario& s, bool later = false)
{
    const uint64_t capacity = later && s.laterCapacityBps != 0 ? s.laterCapacityBps : s.capacityBps;
    linksim::DirectionParams d;
    d.delay_us = static_cast<uint64_t>(s.rttMs) * 500;
    d.loss = s.loss;
    d.rate_bps = capacity;
    d.queue_limit_bytes = static_cast<size_t>(capacity / 8 * 3 / 10);  // 300 ms of the capacity
    return d;
}

// The link's parameters with another capacity, its queue 300 ms of it.
linksim::DirectionParams WithCapacity(const Scenario& s, uint64_t bps)
{
    linksim::DirectionParams d = Direction(s);
    d.rate_bps = bps;
    d.queue_limit_bytes = static_cast<size_t>(bps / 8 * 3 / 10);
    return d;
}

// Moves the link to the later capacity once, half-way through, and through
// the squeeze and back.
template <class L>
struct CapacityFall {
    const Scenario& s;
    L& link;
    uint64_t start;
    bool done = false;
    int squeeze = 0;  // 0 before it, 1 in it, 2 after it
    void Set(const linksim::DirectionParams& d)
    {
        link.SetParams(0, d);
        link.SetParams(1, d);
    }
    void Check(uint64_t now)
    {
        if (!done && s.laterCapacityBps != 0 && now >= start + s.seconds * 500000ull) {
            Set(Direction(s, true));
            done = true;
        }
        const uint64_t at = start + static_cast<uint64_t>(s.squeezeAtS * 1e6);
        // The squeeze narrows the way toward the receiver only.
        if (s.squeezeBps != 0 && squeeze == 0 && now >= at) {
            link.SetParams(0, WithCapacity(s, s.squeezeBps));
            squeeze = 1;
        }
        if (squeeze == 1 && now >= at + static_cast<uint64_t>(s.squeezeForS * 1e6)) {
            link.SetParams(0, Direction(s));
            squeeze = 2;
        }
    }
};

// Delivered kbit/s of the frames that arrived in [fromUs, toUs) after the start.
double WindowKbps(const std::vector<std::pair<uint64_t, uint32_t>>& arrivals, uint64_t fromUs, uint64_t toUs)
{
    uint64_t bytes = 0;
    for (const auto& a : arrivals) {
        if (a.first >= fromUs && a.first < toUs) {
            bytes += a.second;
        }
    }
    return static_cast<double>(bytes) * 8.0 / (static_cast<double>(toUs - fromUs) / 1000.0);
}

// latencies: (s after the row's start the frame was sent, ms).
Row Summarise(const Scenario& s, const std::vector<uint32_t>& sizes,
              const std::vector<std::pair<double, double>>& latencies, uint64_t exactBytes, uint32_t exact)
{
    Row r;
    r.sent = static_cast<uint32_t>(sizes.size());
    r.exact = exact;
    r.deliveredKbps = static_cast<double>(exactBytes) * 8.0 / (s.seconds * 1000.0);
    std::vector<double> all, after;
    for (const auto& l : latencies) {
        all.push_back(l.second);
        if (l.first >= 2.0) {
            after.push_back(l.second);
        }
    }
    r.p50 = Percentile(all, 0.50);
    r.p95 = Percentile(all, 0.95);
    r.p99 = Percentile(all, 0.99);
    r.p95After = Percentile(after, 0.95);
    if (s.squeezeBps != 0) {
        std::vector<double> before, squeezed;
        std::map<uint32_t, std::vector<double>> perSecond;
        for (const auto& l : latencies) {
            if (l.first >= std::max(2.0, s.squeezeAtS - 5.0) && l.first < s.squeezeAtS) {
                before.push_back(l.second);
            }
            if (l.first >= s.squeezeAtS + s.squeezeForS + 5.0) {
                squeezed.push_back(l.second);
            }
            perSecond[static_cast<uint32_t>(std::max(0.0, l.first))].push_back(l.second);
        }
        r.p95Before = Percentile(before, 0.95);
        r.p95Squeezed = Percentile(squeezed, 0.95);
        char cell[32];
        for (uint32_t t = static_cast<uint32_t>(std::max(0.0, s.squeezeAtS - 2)); t < s.seconds; ++t) {
            auto it = perSecond.find(t);
            std::snprintf(cell, sizeof(cell), " %u:%.0f", t, it == perSecond.end() ? -1.0 : Percentile(it->second, 0.95));
            r.secondsLine += cell;
        }
    }
    return r;
}

// ---- the anchor ----

Row RunAnchor(const Scenario& s, uint64_t seed, const std::vector<uint32_t>& sizes)
{
    std::mutex mu;
    std::vector<uint32_t> arrived(sizes.size(), 0);
    std::vector<uint64_t> inputUs(sizes.size(), 0);
    std::vector<std::pair<double, double>> latencies;
    uint64_t exactBytes = 0;
    uint32_t exact = 0;
    uint64_t start = 0;
    linksim::Link link(Direction(s), Direction(s), seed, linksim::Clock::RealTime, linksim::Link::MonotonicNow());
    link.SetReceiver(1, [&](int, const uint8_t* d, size_t n, uint64_t) {
        if (n < 8) {
            return;
        }
        uint32_t f = 0;
        uint32_t count = 0;
        std::memcpy(&f, d, 4);
        std::memcpy(&count, d + 4, 4);
        std::lock_guard<std::mutex> g(mu);
        if (f < arrived.size() && ++arrived[f] == count) {
            latencies.emplace_back(static_cast<double>(inputUs[f] - start) / 1e6,
                                   static_cast<double>(NowUs() - inputUs[f]) / 1000.0);
            exactBytes += sizes[f];
            ++exact;
        }
    });
    link.SetReceiver(0, [](int, const uint8_t*, size_t, uint64_t) {});
    link.Start();
    start = NowUs();
    CapacityFall<linksim::Link> fall{s, link, start};
    std::vector<uint8_t> packet(12 + kPayloadRoom);
    for (uint32_t f = 0; f < sizes.size(); ++f) {
        const uint64_t due = start + static_cast<uint64_t>(f) * 1000000 / kFps;
        fall.Check(due);
        const uint64_t now = NowUs();
        if (due > now) {
            std::this_thread::sleep_for(std::chrono::microseconds(due - now));
        }
        const uint32_t count = (sizes[f] + kPayloadRoom - 1) / kPayloadRoom;
        {
            std::lock_guard<std::mutex> g(mu);
            inputUs[f] = NowUs();
        }
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t len = std::min(kPayloadRoom, sizes[f] - i * kPayloadRoom);
            std::memcpy(packet.data(), &f, 4);
            std::memcpy(packet.data() + 4, &count, 4);
            link.Send(0, packet.data(), 12 + len);
        }
    }
    while (NowUs() < start + s.seconds * 1000000ull + kDrainUs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    link.Stop();
    std::lock_guard<std::mutex> g(mu);
    return Summarise(s, sizes, latencies, exactBytes, exact);
}

// ---- the session through the library ----

struct Session {
    linksim::Link* link = nullptr;
    std::mutex mu;
    std::map<uint32_t, std::pair<std::vector<uint8_t>, uint64_t>> sent;  // by timestamp: bytes, input time
    std::vector<std::pair<double, double>> latencies;  // s after the start of the input, ms
    uint64_t exactBytes = 0;
    uint32_t exact = 0;
    uint64_t startUs = 0;
    std::vector<std::pair<uint64_t, uint32_t>> arrivals;  // µs after the start, bytes
    std::vector<std::pair<uint64_t, uint32_t>> notices;   // µs after the start, encoder kbit/s
    // The live row: reconstructions by timestamp, the far side's decoder.
    std::map<uint32_t, quelto_loop::Picture> recon;
    quelto_loop::LiveDecoder* decoder = nullptr;
    uint32_t pictures = 0;
    uint32_t picturesLow = 0;
    double lowestPsnr = 99.0;
    std::atomic<bool> forceKey{false};
};
Session* g_session = nullptr;

void OnKeyFrameRequest(uint32_t)
{
    g_session->forceKey.store(true);
}

void OnBitrate(uint32_t, uint32_t encBitrate, uint32_t)
{
    std::lock_guard<std::mutex> g(g_session->mu);
    g_session->notices.emplace_back(NowUs() - g_session->startUs, encBitrate);
}

int32_t PacketOut(uint32_t connectionId, QueltoPacketInfo* packet)
{
    if (g_budgetTrace != nullptr && connectionId == 1) {
        g_budgetTrace->Out(packet->data, packet->length, NowUs());
    }
    g_session->link->Send(connectionId == 1 ? 0 : 1, packet->data, packet->length);
    return 0;
}

int32_t OnVideo(uint32_t, const uint8_t* data, uint32_t length, const QueltoVideoDataInfo* info)
{
    const uint64_t now = NowUs();
    std::lock_guard<std::mutex> g(g_session->mu);
    auto it = g_session->sent.find(info->timestamp);
    if (it == g_session->sent.end()) {
        return 0;
    }
    if (it->second.first.size() == length && std::memcmp(it->second.first.data(), data, length) == 0) {
        g_session->latencies.emplace_back(static_cast<double>(it->second.second - g_session->startUs) / 1e6,
                                          static_cast<double>(now - it->second.second) / 1000.0);
        g_session->exactBytes += length;
        ++g_session->exact;
        g_session->arrivals.emplace_back(now - g_session->startUs, length);
        if (g_budgetTrace != nullptr) {
            std::lock_guard<std::mutex> b(g_budgetTrace->mu);
            auto f = g_budgetTrace->frameByTs.find(info->timestamp);
            if (f != g_budgetTrace->frameByTs.end()) {
                FrameTrace& t = g_budgetTrace->frames[f->second];
                t.inputUs = it->second.second;
                t.deliveredUs = now;
            }
        }
        if (g_session->decoder != nullptr) {
            quelto_loop::Picture picture;
            auto r = g_session->recon.find(info->timestamp);
            if (g_session->decoder->Decode(data, length, picture) && r != g_session->recon.end()) {
                const double psnr = quelto_loop::Psnr(picture, r->second);
                ++g_session->pictures;
                g_session->lowestPsnr = std::min(g_session->lowestPsnr, psnr);
                g_session->picturesLow += psnr < 45.0 ? 1 : 0;
            }
        }
    }
    g_session->recon.erase(g_session->recon.begin(), g_session->recon.upper_bound(info->timestamp));
    g_session->sent.erase(it);  // a frame counts once
    return 0;
}

void Silent(const char*, uint32_t) {}

bool RunSession(const Scenario& s, uint64_t seed, Row& row, std::vector<uint32_t>& sizes)
{
    sizes = FrameSizes(s);
    Session session;
    g_session = &session;
    Budget budget(sizes.size());
    if (g_budget) {
        g_budgetTrace = &budget;
    }
    struct ClearTrace {
        ~ClearTrace() { g_budgetTrace = nullptr; }
    } clearTrace;
    linksim::Link link(Direction(s), Direction(s), seed, linksim::Clock::RealTime, linksim::Link::MonotonicNow());
    session.link = &link;
    QueltoConnHandle* conn[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
        QueltoInitParams p;
        std::memset(&p, 0, sizeof(p));
        p.srcConnId = i == 0 ? 0x1111 : 0x2222;
        p.dstConnId = i == 0 ? 0x2222 : 0x1111;
        p.logCallback = &Silent;
        conn[i] = QueltoConnCreate(static_cast<uint32_t>(i + 1), &p);
        if (conn[i] == nullptr) {
            return false;
        }
        QueltoCcParams cc;
        (void)QueltoConnGetParams(conn[i], 1, &cc);
        cc.ccType = kCcPercept;
        if (g_config->startKbps != 0) {
            cc.curBandwidth = g_config->startKbps;
        }
        if (QueltoConnSetParams(conn[i], 1, &cc) != 0) {
            return false;
        }
        QueltoScenes scene = static_cast<QueltoScenes>(g_config->scene);
        if (g_config->scene >= 0 && QueltoConnSetParams(conn[i], 8, &scene) != 0) {
            return false;
        }
        QueltoConnPktOutCallback out{&PacketOut};
        (void)QueltoConnRegPktOutCallback(conn[i], &out);
        if (g_budget) {
            QueltoConnEventCallback ev{&OnConnBitrate};
            (void)QueltoConnRegEventCallback(conn[i], &ev);
        }
    }
    link.SetReceiver(0, [conn](int, const uint8_t* d, size_t n, uint64_t) {
        QueltoPacketInfo p;
        std::memset(&p, 0, sizeof(p));
        p.data = const_cast<uint8_t*>(d);
        p.length = static_cast<uint32_t>(n);
        (void)QueltoConnRecvPacket(conn[0], &p);
    });
    link.SetReceiver(1, [conn](int, const uint8_t* d, size_t n, uint64_t) {
        if (g_budgetTrace != nullptr) {
            g_budgetTrace->Arrived(d, n, NowUs());
        }
        QueltoPacketInfo p;
        std::memset(&p, 0, sizeof(p));
        p.data = const_cast<uint8_t*>(d);
        p.length = static_cast<uint32_t>(n);
        (void)QueltoConnRecvPacket(conn[1], &p);
    });
    QueltoStreamAttrParams sendV{0, 10, 0x1000, 0x2000, 1};
    QueltoStreamAttrParams recvV{0, 10, 0x2000, 0x1000, 2};
    QueltoStreamHandle* sv = QueltoStreamCreate(conn[0], 1, &sendV);
    QueltoStreamHandle* rv = QueltoStreamCreate(conn[1], 1, &recvV);
    if (sv == nullptr || rv == nullptr) {
        return false;
    }
    QueltoStreamDataOutCallback dataOut;
    std::memset(&dataOut, 0, sizeof(dataOut));
    dataOut.onVideoData = &OnVideo;
    (void)QueltoStreamRegDataOutCallback(rv, &dataOut);
    QueltoStreamEvents events;
    std::memset(&events, 0, sizeof(events));
    events.onBitrate = &OnBitrate;
    events.onKeyFrameRequest = &OnKeyFrameRequest;
    (void)QueltoStreamRegEventsCallback(sv, &events);

    quelto_loop::LiveEncoder encoder;
    quelto_loop::LiveDecoder decoder;
    if (s.live) {
        if (!encoder.Open(2500) || !decoder.Open()) {
            return false;
        }
        session.decoder = &decoder;
    }
    std::atomic<bool> stop{false};
    const uint64_t start = NowUs();
    session.startUs = start;
    {
        std::lock_guard<std::mutex> g(budget.mu);
        budget.startUs = start;
        budget.endUs = start + static_cast<uint64_t>(sizes.size()) * 1000000 / kFps;
    }
    link.Start();
    std::thread ta(quelto_loop::DriveConnection, conn[0], std::cref(stop));
    std::thread tb(quelto_loop::DriveConnection, conn[1], std::cref(stop));
    CapacityFall<linksim::Link> fall{s, link, start};
    // The host on rungs: the rung of the current group of pictures, and
    // each one taken (s, kbit/s).
    uint32_t rung = s.rungsKbps.empty() ? 0 : s.rungsKbps.front();
    std::vector<std::pair<double, uint32_t>> rungsTaken;
    for (uint32_t f = 0; f < sizes.size(); ++f) {
        const uint64_t due = start + static_cast<uint64_t>(f) * 1000000 / kFps;
        fall.Check(due);
        const uint64_t now = NowUs();
        if (due > now) {
            std::this_thread::sleep_for(std::chrono::microseconds(due - now));
        }
        // A key frame every 2 s and whenever the stream asks for one, as an
        // encoder answers a key-frame request.
        bool key = f % kKeyEvery == 0;
        if (!s.live && session.forceKey.exchange(false)) {
            key = true;
        }
        uint32_t kbps = s.offeredKbps;
        if (!s.rungsKbps.empty()) {
            // Key frames every 2 s only: a host on made rungs cannot make one
            // when asked.
            key = f % kKeyEvery == 0;
            (void)session.forceKey.exchange(false);
            if (key) {
                QueltoStreamSendStats ss;
                std::memset(&ss, 0, sizeof(ss));
                uint32_t avail = QueltoStreamGetSendStats(sv, &ss) == 0 ? ss.availableEncBitrate : 0;
                if (avail == 0) {
                    std::lock_guard<std::mutex> g(session.mu);
                    avail = session.notices.empty() ? 0 : session.notices.back().second;
                }
                rung = avail == 0 ? s.rungsKbps.front() : s.rungsKbps.back();
                for (uint32_t r : s.rungsKbps) {
                    if (avail != 0 && r <= avail && r > rung) {
                        rung = r;
                    }
                }
                rungsTaken.emplace_back(f / static_cast<double>(kFps), rung);
            }
            sizes[f] = FrameSize(key, rung);
        } else if (s.followBitrate) {
            std::lock_guard<std::mutex> g(session.mu);
            if (!session.notices.empty()) {
                kbps = std::min(s.offeredKbps, session.notices.back().second);
            }
        }
        if (s.rungsKbps.empty() && (s.followBitrate || key)) {
            sizes[f] = FrameSize(key, kbps);
        }
        std::vector<uint8_t> bytes;
        if (s.live) {
            {
                std::lock_guard<std::mutex> g(session.mu);
                if (!session.notices.empty()) {
                    (void)encoder.SetBitrate(std::min(s.offeredKbps, session.notices.back().second));
                }
            }
            quelto_loop::Picture recon;
            if (!encoder.Encode(f, session.forceKey.exchange(false), bytes, key, recon)) {
                return false;
            }
            sizes[f] = static_cast<uint32_t>(bytes.size());
            std::lock_guard<std::mutex> g(session.mu);
            session.recon[static_cast<uint32_t>((f + 1) * 1000ull / kFps)] = std::move(recon);
        } else {
            bytes = FrameBytes(f, sizes[f]);
        }
        QueltoVideoDataInfo v;
        std::memset(&v, 0, sizeof(v));
        v.payloadType = 96;
        v.timestamp = static_cast<uint32_t>((f + 1) * 1000ull / kFps);  // ms, as the receive side's timing reads it
        v.frameId = f + 1;
        v.frameType = key ? 0 : 1;
        if (v.frameType != 0) {
            v.refCount = 1;
            v.refs[0].frameId = f;
        }
        {
            std::lock_guard<std::mutex> g(session.mu);
            session.sent[v.timestamp] = {bytes, NowUs()};
        }
        (void)QueltoStreamInputVideoData(sv, bytes.data(), static_cast<uint32_t>(bytes.size()), &v);
    }
    while (NowUs() < start + s.seconds * 1000000ull + kDrainUs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    QueltoStreamSendStats ss;
    std::memset(&ss, 0, sizeof(ss));
    (void)QueltoStreamGetSendStats(sv, &ss);
    stop.store(true);
    ta.join();
    tb.join();
    link.Stop();
    const linksim::DirectionStats ab = link.Stats(0);
    (void)QueltoStreamDelete(conn[0], sv);
    (void)QueltoStreamDelete(conn[1], rv);
    (void)QueltoConnDelete(conn[0]);
    (void)QueltoConnDelete(conn[1]);
    {
        std::lock_guard<std::mutex> g(session.mu);
        row = Summarise(s, sizes, session.latencies, session.exactBytes, session.exact);
        row.pictures = session.pictures;
        row.lowestPsnr = session.lowestPsnr;
        row.picturesLow = session.picturesLow;
        session.decoder = nullptr;
        const double back = s.squeezeAtS + s.squeezeForS;
        for (const auto& [t, kbps] : rungsTaken) {
            if (t < s.squeezeAtS) {
                row.rungBefore = kbps;
            } else if (t >= back && row.backS < 0 && kbps == row.rungBefore) {
                row.backS = t - back;
            }
            row.rungLine += " " + std::to_string(static_cast<int>(t)) + ":" + std::to_string(kbps);
        }
        if (s.laterCapacityBps != 0) {
            const uint64_t half = s.seconds * 500000ull;
            row.firstHalfKbps = WindowKbps(session.arrivals, half - 5000000, half);
            row.secondHalfKbps = WindowKbps(session.arrivals, 2 * half - 5000000, 2 * half);
            for (const auto& n : session.notices) {
                if (n.first >= half && static_cast<uint64_t>(n.second) * 1000 <= s.laterCapacityBps) {
                    row.followS = static_cast<double>(n.first - half) / 1e6;
                    break;
                }
            }
        }
    }
    row.retransShare = ab.sent != 0 ? static_cast<double>(ss.nackResponsePktCnt) / static_cast<double>(ab.sent) : 0;
    if (g_budgetTrace != nullptr) {
        row.budget = BudgetLines(budget);
        if (s.laterCapacityBps != 0) {
            // The encoder rate the stream asked for, each second from the fall on.
            std::lock_guard<std::mutex> g(session.mu);
            std::string line = "  budget: encoder notices after the fall, kbit/s per second:";
            const uint64_t half = s.seconds * 500000ull;
            uint32_t last = 0;
            size_t i = 0;
            for (uint64_t t = half; t <= 2 * half; t += 1000000) {
                for (; i < session.notices.size() && session.notices[i].first <= t; ++i) {
                    last = session.notices[i].second;
                }
                line += " " + std::to_string(last);
            }
            row.budget += line + "\n";
        }
        g_budgetTrace = nullptr;
    }
    g_session = nullptr;
    return true;
}

// ---- the peer: the frames of a row through SRT in live mode ----

int BoundUdp(uint16_t& port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// A free port for a child to bind: taken from the system, then let go.
uint16_t FreePort()
{
    uint16_t port = 0;
    const int fd = BoundUdp(port);
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

pid_t Spawn(const std::vector<std::string>& args)
{
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr) {
            _exit(127);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

constexpr uint32_t kSrtMessage = 1316;  // SRT's live payload
constexpr uint32_t kSrtHeader = 20;     // frame, index, count, send time (µs)

// Frames of the row cut into SRT messages, fed over local UDP to a sending
// srt-live-transmit, across the same link through a UDP relay to a
// receiving one, read back over local UDP. Latency 4 round trips, as SRT
// advises for a lossy link. false when SRT is not there.
bool RunSrt(const Scenario& s, uint64_t seed, const std::vector<uint32_t>& sizes, Row& row)
{
    uint16_t outPort = 0;
    const int outFd = BoundUdp(outPort);  // the receiver's output lands here
    const uint16_t listenPort = FreePort();
    const uint16_t inPort = FreePort();
    if (outFd < 0 || listenPort == 0 || inPort == 0) {
        return false;
    }
    timeval tv{0, 20000};
    (void)setsockopt(outFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const int big = 4 << 20;
    (void)setsockopt(outFd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    linksim::UdpRelay relay(Direction(s), Direction(s), seed);
    const int flow = relay.AddFlow(listenPort);
    if (flow < 0 || !relay.Start()) {
        close(outFd);
        return false;
    }
    const std::string latency = std::to_string(4 * s.rttMs);
    const pid_t receiver = Spawn({"srt-live-transmit", "srt://:" + std::to_string(listenPort) +
                                                           "?mode=listener&latency=" + latency,
                                  "udp://127.0.0.1:" + std::to_string(outPort)});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const pid_t sender = Spawn({"srt-live-transmit", "udp://127.0.0.1:" + std::to_string(inPort),
                                "srt://127.0.0.1:" + std::to_string(relay.port(flow)) +
                                    "?mode=caller&latency=" + latency});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the handshake, across the link
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<uint32_t> pieces(sizes.size(), 0);
    std::vector<std::pair<double, double>> latencies;
    std::atomic<uint64_t> start{0};
    uint64_t exactBytes = 0;
    uint32_t complete = 0;
    std::thread reader([&] {
        std::vector<uint8_t> buf(2048);
        while (!stop.load()) {
            const ssize_t n = recv(outFd, buf.data(), buf.size(), 0);
            if (n < static_cast<ssize_t>(kSrtHeader)) {
                continue;
            }
            uint32_t f = 0, count = 0;
            uint64_t sentUs = 0;
            std::memcpy(&f, buf.data(), 4);
            std::memcpy(&count, buf.data() + 8, 4);
            std::memcpy(&sentUs, buf.data() + 12, 8);
            std::lock_guard<std::mutex> g(mu);
            if (f < pieces.size() && ++pieces[f] == count) {
                latencies.emplace_back(static_cast<double>(sentUs - start.load()) / 1e6,
                                       static_cast<double>(NowUs() - sentUs) / 1000.0);
                exactBytes += sizes[f];
                ++complete;
            }
        }
    });
    uint16_t feedPort = 0;
    const int feedFd = BoundUdp(feedPort);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(inPort);
    start.store(NowUs());
    CapacityFall<linksim::UdpRelay> fall{s, relay, start.load()};
    std::vector<uint8_t> msg(kSrtMessage);
    const uint32_t room = kSrtMessage - kSrtHeader;
    for (uint32_t f = 0; f < sizes.size(); ++f) {
        const uint64_t due = start + static_cast<uint64_t>(f) * 1000000 / kFps;
        fall.Check(due);
        const uint64_t now = NowUs();
        if (due > now) {
            std::this_thread::sleep_for(std::chrono::microseconds(due - now));
        }
        const uint32_t count = (sizes[f] + room - 1) / room;
        const uint64_t sentUs = NowUs();
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t len = std::min(room, sizes[f] - i * room);
            std::memcpy(msg.data(), &f, 4);
            std::memcpy(msg.data() + 4, &i, 4);
            std::memcpy(msg.data() + 8, &count, 4);
            std::memcpy(msg.data() + 12, &sentUs, 8);
            (void)sendto(feedFd, msg.data(), kSrtHeader + len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
    }
    while (NowUs() < start + s.seconds * 1000000ull + kDrainUs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop.store(true);
    reader.join();
    for (pid_t pid : {sender, receiver}) {
        if (pid > 0) {
            (void)kill(pid, SIGTERM);
            (void)waitpid(pid, nullptr, 0);
        }
    }
    relay.Stop();
    close(feedFd);
    close(outFd);
    std::lock_guard<std::mutex> g(mu);
    row = Summarise(s, sizes, latencies, exactBytes, complete);
    return complete != 0;
}

void PrintRow(const Scenario& s, const Config& c, const Row& r, const Row& a)
{
    std::printf("%-34s %-7s %5.1f Mbit/s %3u ms %4.1f %% offered %5u kbit/s | delivered %6.0f kbit/s (%.2f of "
                "capacity, %.2f of offered) | latency p50/p95/p99 %6.1f/%6.1f/%6.1f ms, p95 after 2 s %6.1f | anchor "
                "%5.1f/%5.1f/%5.1f, after 2 s %5.1f | frames %u/%u (%.4f), anchor %u/%u | retransmitted %.3f\n",
                s.name, c.name, static_cast<double>(s.capacityBps) / 1e6, s.rttMs, s.loss * 100.0, s.offeredKbps,
                r.deliveredKbps, r.deliveredKbps * 1000.0 / static_cast<double>(s.capacityBps),
                r.deliveredKbps / s.offeredKbps, r.p50, r.p95, r.p99, r.p95After, a.p50, a.p95, a.p99, a.p95After,
                r.exact, r.sent, r.sent != 0 ? static_cast<double>(r.exact) / r.sent : 0.0, a.exact, a.sent,
                r.retransShare);
    if (s.laterCapacityBps != 0) {
        std::printf("%-34s first half %6.0f kbit/s (%.2f of %.1f Mbit/s), second half %6.0f kbit/s (%.2f of %.1f "
                    "Mbit/s), encoder rate at the new capacity %.2f s after the fall\n",
                    "", r.firstHalfKbps, r.firstHalfKbps * 1000.0 / static_cast<double>(s.capacityBps),
                    static_cast<double>(s.capacityBps) / 1e6, r.secondHalfKbps,
                    r.secondHalfKbps * 1000.0 / static_cast<double>(s.laterCapacityBps),
                    static_cast<double>(s.laterCapacityBps) / 1e6, r.followS);
    }
    if (!r.budget.empty()) {
        std::fputs(r.budget.c_str(), stdout);
    }
    if (s.squeezeBps != 0) {
        std::printf("%-34s squeeze to %.1f Mbit/s for %.1f s at %.0f s: p95 %.1f ms in the 5 s before it, %.1f ms from 5 s after "
                    "the link returns; back on the rung of before (%u kbit/s) %.1f s after it returns\n"
                    "%-34s rung at each key frame (s:kbit/s):%s\n%-34s p95 per second from 2 s before the squeeze "
                    "(s:ms):%s\n",
                    "", static_cast<double>(s.squeezeBps) / 1e6, s.squeezeForS, s.squeezeAtS, r.p95Before,
                    r.p95Squeezed, r.rungBefore, r.backS, "", r.rungLine.c_str(), "", r.secondsLine.c_str());
    }
    if (s.live) {
        std::printf("%-34s live encoder: pictures compared %u of %u exact frames, lowest PSNR %.1f dB, %u below 45 dB\n",
                    "", r.pictures, r.exact, r.lowestPsnr, r.picturesLow);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    bool quick = false;
    std::string only;  // the one scenario whose name starts with "(X)"
    std::string configs = "both";
    uint32_t seconds = 30;
    auto number = [&](int& i, const char* name, uint32_t& out) {
        char* end = nullptr;
        const unsigned long v = i + 1 < argc ? std::strtoul(argv[i + 1], &end, 10) : 0;
        if (i + 1 >= argc || end == argv[i + 1] || *end != '\0' || v == 0 || v > 100000) {
            std::fprintf(stderr, "media_loop_bench: %s needs a positive number\n", name);
            return false;
        }
        out = static_cast<uint32_t>(v);
        ++i;
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = std::string("(") + argv[++i] + ")";
        } else if (std::strcmp(argv[i], "--start") == 0) {
            if (!number(i, "--start", g_carrier.startKbps)) {
                return 2;
            }
        } else if (std::strcmp(argv[i], "--seconds") == 0) {
            if (!number(i, "--seconds", seconds)) {
                return 2;
            }
        } else if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
            configs = argv[++i];
            if (configs != "carrier" && configs != "library" && configs != "both") {
                std::fprintf(stderr, "media_loop_bench: --config: carrier, library or both: %s\n", configs.c_str());
                return 2;
            }
        } else if (std::strcmp(argv[i], "--budget") == 0) {
            g_budget = true;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("usage: media_loop_bench [--quick | --only X] [--config carrier|library|both] [--start KBPS]\n"
                        "                        [--seconds N] [--budget]\n"
                        "  Each row runs as the stream carrier configures the library (start 4096 kbit/s or\n"
                        "  --start, scene 2) and with the library's defaults (10000 kbit/s, scene 0), beside\n"
                        "  the straight-link anchor of the carrier row's frames; rows last --seconds (30).\n"
                        "  --quick runs scenario (b) alone, --only X the scenario named (X).\n");
            return 0;
        } else {
            std::fprintf(stderr, "media_loop_bench: unknown option or missing value: %s\n", argv[i]);
            return 2;
        }
    }
    std::vector<Scenario> scenarios = {
        {"(a) 8 Mbit/s, 40 ms, no loss", 8000000, 40, 0.0, 4000, seconds},
        {"(c) 8 Mbit/s, 40 ms, 5 % loss", 8000000, 40, 0.05, 4000, seconds},
        {"(d) 8 -> 3 Mbit/s, 40 ms, follows", 8000000, 40, 0.0, 4000, seconds, 3000000, true},
        {"(e) 8 -> 3 Mbit/s, 2 %, live x264", 8000000, 40, 0.02, 4000, seconds, 3000000, true, true},
        {"(b) 8 Mbit/s, 40 ms, 2 % loss", 8000000, 40, 0.02, 4000, seconds},
        // At least 10 s after the squeeze's 5 s, whatever --seconds says.
        {"(d') 8 Mbit/s, 2 %, 1 for 1.5 s, rungs", 8000000, 40, 0.02, 2500, std::max<uint32_t>(seconds, 32), 0, true,
         false, 15.0, 1.5, 1000000, {2500, 1200, 500}},
    };
    std::vector<const Config*> runs;
    if (configs != "library") {
        runs.push_back(&g_carrier);
    }
    if (configs != "carrier") {
        runs.push_back(&kLibrary);
    }
    // Each row keeps its link's seed whether it runs alone or with the others.
    std::map<std::string, uint64_t> seeds;
    for (size_t i = 0; i < scenarios.size(); ++i) {
        seeds[scenarios[i].name] = 41 + i;
    }
    if (quick) {
        scenarios.erase(scenarios.begin(), scenarios.end() - 1);
    }
    if (!only.empty()) {
        scenarios.erase(std::remove_if(scenarios.begin(), scenarios.end(),
                                       [&](const Scenario& s) { return std::string(s.name).rfind(only, 0) != 0; }),
                        scenarios.end());
    }
    for (const Scenario& s : scenarios) {
        const uint64_t seed = seeds[s.name];
        // The sessions first: they choose the frame sizes the anchor sends
        // (the first configuration's).
        std::vector<Row> rows;
        std::vector<uint32_t> anchorSizes;
        for (const Config* c : runs) {
            g_config = c;
            Row row;
            std::vector<uint32_t> sizes;
            if (!RunSession(s, seed, row, sizes)) {
                std::fprintf(stderr, "%s: the session could not be made\n", s.name);
                return 1;
            }
            rows.push_back(row);
            if (anchorSizes.empty()) {
                anchorSizes = sizes;
            }
        }
        const Row anchor = RunAnchor(s, seed, anchorSizes);
        for (size_t i = 0; i < runs.size(); ++i) {
            PrintRow(s, *runs[i], rows[i], anchor);
        }
        if (s.squeezeBps != 0) {
            // SRT carrying the top rung through the same squeeze.
            Row srt;
            if (RunSrt(s, seed, FrameSizes(s), srt)) {
                std::printf("%-34s SRT live, latency %u ms, the top rung: frames complete %u/%u; p95 %.1f ms in the 5 s before the "
                            "squeeze, %.1f ms from 5 s after the link returns |",
                            "(d') through SRT", 4 * s.rttMs, srt.exact, srt.sent, srt.p95Before, srt.p95Squeezed);
                for (size_t i = 0; i < runs.size(); ++i) {
                    std::printf(" %s (d'): frames %u/%u, p95 after %.1f ms (%.2f of SRT's), back in %.1f s;",
                                runs[i]->name, rows[i].exact, rows[i].sent, rows[i].p95Squeezed,
                                srt.p95Squeezed > 0 ? rows[i].p95Squeezed / srt.p95Squeezed : 0.0, rows[i].backS);
                }
                std::printf("\n%-34s SRT p95 per second from 2 s before the squeeze (s:ms):%s\n", "",
                            srt.secondsLine.c_str());
            } else {
                std::printf("(d') SRT: srt-live-transmit not found or no frame came through\n");
            }
            std::fflush(stdout);
        }
        if (std::string(s.name).rfind("(b)", 0) == 0) {
            // (f): the same frames through SRT over an identical link.
            Row srt;
            if (RunSrt(s, seed, anchorSizes, srt)) {
                std::printf("%-34s SRT live, latency %u ms: frames complete %u/%u (%.4f), latency p50/p95/p99 "
                            "%6.1f/%6.1f/%6.1f ms, p95 after 2 s %6.1f |",
                            "(f) (b)'s frames through SRT", 4 * s.rttMs, srt.exact, srt.sent,
                            srt.sent != 0 ? static_cast<double>(srt.exact) / srt.sent : 0.0, srt.p50, srt.p95,
                            srt.p99, srt.p95After);
                for (size_t i = 0; i < runs.size(); ++i) {
                    std::printf(" %s (b): %u/%u, p95 %6.1f ms, after 2 s %6.1f;", runs[i]->name, rows[i].exact,
                                rows[i].sent, rows[i].p95, rows[i].p95After);
                }
                std::printf("\n");
            } else {
                std::printf("(f) SRT: srt-live-transmit not found or no frame came through\n");
            }
            std::fflush(stdout);
        }
    }
    return 0;
}

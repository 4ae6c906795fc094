// RFC 3550 cross-check: a 90 kHz stream with loss, reordering and arrival
// jitter, written as a pcap with the arrival times as capture times; the
// estimators must agree with what tshark's RTP stream analysis reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../tarn/pcap_util.h"
#include "packet/RtcNetAnalyze.h"
#include "packet/netStatistics/NetStatistics.h"
#include "sc_test_support.h"

namespace {

struct Arrival {
    uint32_t arrivalMs;
    uint16_t seq;
    uint32_t ts;
};

std::vector<uint8_t> Rtp(const Arrival& a)
{
    std::vector<uint8_t> p(160, 0);
    p[0] = 0x80;
    p[1] = 26;  // static 90 kHz payload type
    p[2] = static_cast<uint8_t>(a.seq >> 8);
    p[3] = static_cast<uint8_t>(a.seq);
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = static_cast<uint8_t>(a.ts >> (24 - 8 * i));
        p[8 + i] = static_cast<uint8_t>(0x00C0FFEEu >> (24 - 8 * i));
    }
    return p;
}

void WritePcap(const std::string& path, const std::vector<Arrival>& arrivals)
{
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint64_t> times;
    for (const auto& a : arrivals) {
        packets.push_back(Rtp(a));
        times.push_back(a.arrivalMs);
    }
    tarntest::WriteTimedPcap(path, packets, times, 40002);
}

struct TsharkStream {
    int packets = -1;
    int lost = -1;
    double meanJitter = -1;
    double maxJitter = -1;
};

TsharkStream Analyse(const std::string& pcap)
{
    std::string text = tarntest::RunCommand("tshark -r '" + pcap +
                                            "' -d udp.port==40002,rtp -q -z rtp,streams 2>/dev/null");
    TsharkStream s;
    for (const auto& line : tarntest::Split(text, '\n')) {
        if (line.find("0x00c0ffee") == std::string::npos && line.find("0x00C0FFEE") == std::string::npos) {
            continue;
        }
        std::istringstream in(line);
        std::vector<std::string> w;
        std::string t;
        while (in >> t) {
            w.push_back(t);
        }
        // start end src port dst port ssrc payload pkts lost (pct) minD meanD maxD minJ meanJ maxJ [X]
        if (w.size() >= 17) {
            s.packets = std::stoi(w[8]);
            s.lost = std::stoi(w[9]);
            s.meanJitter = std::stod(w[15]);
            s.maxJitter = std::stod(w[16]);
        }
    }
    return s;
}

// maxDelayMs above the 20 ms packet spacing reorders packets. Late packets do
// not feed the estimators' jitter (they keep the newest in-order packet as the
// reference) while tshark takes every packet in arrival order, so the jitter
// is compared more loosely then.
void RunStream(int maxDelayMs, double jitterTolerance)
{
    std::mt19937 rng(3550);
    std::uniform_int_distribution<int> jitterMs(0, maxDelayMs);
    std::uniform_int_distribution<int> dice(0, 99);
    std::vector<Arrival> arrivals;
    const uint16_t firstSeq = 65200;  // the stream wraps its sequence numbers
    const int count = 800;
    for (int i = 0; i < count; ++i) {
        uint16_t seq = static_cast<uint16_t>(firstSeq + i);
        // The first and the last packet arrive, so both sides see the same span.
        if (i != 0 && i != count - 1 && dice(rng) < 4) {
            continue;
        }
        uint32_t ts = 0x7FFF0000u + static_cast<uint32_t>(i) * 1800;  // 20 ms of 90 kHz
        uint32_t arrival = 100000 + static_cast<uint32_t>(i) * 20 + static_cast<uint32_t>(jitterMs(rng));
        arrivals.push_back({arrival, seq, ts});
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const Arrival& a, const Arrival& b) { return a.arrivalMs < b.arrivalMs; });
    int reordered = 0;
    for (size_t i = 1; i < arrivals.size(); ++i) {
        if (static_cast<int16_t>(arrivals[i].seq - arrivals[i - 1].seq) < 0) {
            ++reordered;
        }
    }
    if (maxDelayMs > 20) {
        ASSERT_GT(reordered, 10);
    } else {
        ASSERT_EQ(reordered, 0);
    }

    tarntest::TmpDir dir;
    std::string pcap = dir.Path() + "/stream.pcap";
    WritePcap(pcap, arrivals);
    TsharkStream ref = Analyse(pcap);
    ASSERT_EQ(ref.packets, static_cast<int>(arrivals.size()));
    ASSERT_GT(ref.lost, 0);
    const double refFraction = 255.0 * ref.lost / (ref.packets + ref.lost);

    sctest::FakeClock clock;
    RtcNetAnalyze report;     // one report over the whole stream
    RtcNetAnalyze perPacket;  // jitter read after every packet
    streamcarrier::NetAnalysis net;
    double jitterSum = 0;
    double maxJitter = 0;
    for (size_t i = 0; i < arrivals.size(); ++i) {
        const Arrival& a = arrivals[i];
        report.RecvPutRtpInfo(a.seq, 160, a.ts, a.arrivalMs);
        perPacket.RecvPutRtpInfo(a.seq, 160, a.ts, a.arrivalMs);
        streamcarrier::RTPHeader h;
        h.length = 160;
        h.reservedId = 255;
        h.seqNum = a.seq;
        h.timestamp = a.ts;
        h.seqNum2 = a.seq;
        h.length2 = 160;
        h.timestamp2 = a.ts;
        net.IncomingPacket(a.arrivalMs, h);
        if (i > 0) {
            double j = (perPacket.JitterQ4() >> 4) / 90.0;
            jitterSum += j;
            maxJitter = std::max(maxJitter, j);
        }
    }
    uint8_t fraction = 0, fraction2 = 0;
    uint32_t cumulative = 0, ext = 0, jitter = 0;
    report.GetRtcpStatistics(&fraction, &fraction2, &cumulative, &ext, &jitter, ZEPH_ZIDIRI_VIDEO_PROTECTION_NONE);
    double meanJitter = jitterSum / static_cast<double>(arrivals.size() - 1);
    std::printf("tshark: %d packets, %d lost, jitter mean %.3f max %.3f ms\n", ref.packets, ref.lost, ref.meanJitter,
                ref.maxJitter);
    std::printf("RtcNetAnalyze: cumulative %u, fraction %u (tshark %.2f), jitter mean %.3f max %.3f ms\n", cumulative,
                fraction, refFraction, meanJitter, maxJitter);
    EXPECT_EQ(static_cast<int>(cumulative), ref.lost);
    EXPECT_NEAR(fraction, refFraction, 1.0);
    EXPECT_EQ(ext, (1u << 16) | static_cast<uint16_t>(firstSeq + count - 1));
    EXPECT_NEAR(meanJitter, ref.meanJitter, jitterTolerance * ref.meanJitter + 0.02);
    EXPECT_NEAR(maxJitter, ref.maxJitter, jitterTolerance * ref.maxJitter + 0.02);

    clock.AdvanceMs(1001);
    net.UpdateRtcpStatistics();
    uint8_t netFraction = 0;
    uint32_t netCumulative = 0, netExt = 0, netJitter = 0;
    net.GetRtcpStatistics(netFraction, netCumulative, netExt, netJitter);
    std::printf("NetAnalysis: cumulative %u, fraction %u, jitter %u ms\n", netCumulative, netFraction, netJitter);
    EXPECT_EQ(static_cast<int>(netCumulative), ref.lost);
    // The fraction passes through a whole percent on its way out.
    EXPECT_NEAR(netFraction, refFraction, 255.0 / 100 + 1);
    EXPECT_EQ(netExt, ext);
    EXPECT_NEAR(netJitter, jitter / 90.0, 1.0);
}

TEST(Rfc3550CrossCheck, InOrderStreamWithLossAndJitter)
{
    RunStream(15, 0.01);
}

TEST(Rfc3550CrossCheck, ReorderedStream)
{
    RunStream(30, 0.2);
}

}  // namespace

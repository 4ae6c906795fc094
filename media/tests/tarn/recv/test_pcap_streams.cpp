// Cross-check of loss and interarrival jitter against tshark's RTP stream
// analysis: one scripted trace (losses, reordering, duplicates, a wrap) is
// written as a capture and fed to the packet store and the statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "packet/packet_buffer.h"
#include "pcap_util.h"
#include "recv_fixture.h"
#include "statistics/net_analysis.h"
#include "tarn_test_util.h"

namespace {

struct TracePacket {
    uint16_t seq;
    uint32_t ts;       // 8 kHz
    uint32_t arrival;  // ms
};

// 1500 packets of 20 ms from 64800 (so across the wrap), arrival delay
// 40 … 70 ms; every 37th lost, five adjacent swaps, three duplicates.
std::vector<TracePacket> MakeTrace(uint32_t& uniqueExpected, std::set<uint32_t>& lostIndex)
{
    std::vector<TracePacket> v;
    uint32_t rnd = 12345;
    const uint32_t count = 1500;
    for (uint32_t i = 0; i < count; ++i) {
        rnd = rnd * 1103515245u + 12345u;
        if (i % 37 == 20) {
            lostIndex.insert(i);
            continue;
        }
        TracePacket p;
        p.seq = static_cast<uint16_t>(64800 + i);
        p.ts = 160u * i;
        p.arrival = 1000 + 20 * i + 40 + (rnd >> 16) % 31;
        v.push_back(p);
    }
    // Keep the capture in arrival order: sort, then swap a few neighbours
    // (their arrival times too) to reorder them.
    std::sort(v.begin(), v.end(), [](const TracePacket& a, const TracePacket& b) { return a.arrival < b.arrival; });
    for (size_t k : {100u, 400u, 700u, 1000u, 1300u}) {
        std::swap(v[k].seq, v[k + 1].seq);
        std::swap(v[k].ts, v[k + 1].ts);
    }
    for (size_t k : {200u, 600u, 900u}) {
        TracePacket d = v[k];
        d.arrival = v[k + 1].arrival;
        v.insert(v.begin() + static_cast<long>(k) + 1, d);
    }
    uniqueExpected = count;
    return v;
}

std::vector<uint8_t> RtpBytes(const TracePacket& p)
{
    std::vector<uint8_t> b(12 + 160, 0);
    b[0] = 0x80;
    b[1] = 0;  // PCMU: tshark knows its 8 kHz clock
    b[2] = static_cast<uint8_t>(p.seq >> 8);
    b[3] = static_cast<uint8_t>(p.seq);
    tarn::AssignUWord32ToBuffer(&b[4], p.ts);
    tarn::AssignUWord32ToBuffer(&b[8], 0x5eed);
    return b;
}

void WriteTimedPcap(const std::string& path, const std::vector<TracePacket>& trace)
{
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint64_t> times;
    for (const TracePacket& p : trace) {
        packets.push_back(RtpBytes(p));
        times.push_back(p.arrival);
    }
    tarntest::WriteTimedPcap(path, packets, times, 40002);
}

TEST(TARN_SUITE(TarnStreamsPcap), LossAndJitterAgreeWithTshark)
{
    tarntest::TmpDir dir;
    uint32_t expected = 0;
    std::set<uint32_t> lostIndex;
    std::vector<TracePacket> trace = MakeTrace(expected, lostIndex);
    std::string pcap = dir.Path() + "/streams.pcap";
    WriteTimedPcap(pcap, trace);

    std::string text = tarntest::RunCommand("tshark -r '" + pcap + "' -d udp.port==40002,rtp -q -z rtp,streams 2>/dev/null");
    std::vector<std::string> tok;
    {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (line.find("0x00005EED") != std::string::npos) {
                std::istringstream ls(line);
                std::string t;
                while (ls >> t) {
                    tok.push_back(t);
                }
            }
        }
    }
    ASSERT_GE(tok.size(), 17u) << text;
    size_t at = 0;
    while (at < tok.size() && tok[at] != "0x00005EED") {
        ++at;
    }
    ASSERT_LT(at + 10, tok.size());
    long pkts = std::stol(tok[at + 2]);
    long tsharkLost = std::stol(tok[at + 3]);
    double maxJitter = std::stod(tok[at + 10]);
    double meanJitter = std::stod(tok[at + 9]);
    EXPECT_EQ(pkts, static_cast<long>(trace.size()));
    // tshark counts from the first to the last packet to arrive and takes
    // duplicates as received: lost = (last - first + 1) - packets. Ours
    // spans the smallest to the largest number.
    long firstArrived = static_cast<long>(static_cast<uint16_t>(trace.front().seq - 64800u));
    long lastArrived = static_cast<long>(static_cast<uint16_t>(trace.back().seq - 64800u));
    long tsharkExpected = lastArrived - firstArrived + 1;
    long edgeShift = (static_cast<long>(expected) - 1 - lastArrived) + firstArrived;
    EXPECT_EQ(tsharkLost, tsharkExpected - static_cast<long>(trace.size()));

    // RFC 3550 A.8 on the same trace, in arrival order.
    double j = 0;
    double jMax = 0;
    double jSum = 0;
    bool first = true;
    int64_t lastTransit = 0;
    for (const TracePacket& p : trace) {
        int64_t transit = static_cast<int64_t>(p.arrival) * 8 - static_cast<int64_t>(p.ts);
        if (!first) {
            double d = std::fabs(static_cast<double>(transit - lastTransit));
            j += (d - j) / 16.0;
        }
        first = false;
        lastTransit = transit;
        jMax = std::max(jMax, j / 8.0);
        jSum += j / 8.0;
    }
    EXPECT_NEAR(maxJitter, jMax, 0.5);
    EXPECT_NEAR(meanJitter, jSum / static_cast<double>(trace.size()), 0.5);

    // Our side: the store's missing list and the statistics' lost map hold
    // exactly the numbers that never came.
    tarn::BufferPool<tarn::RtpPacket> pool;
    tarn::PacketBuffer store;
    store.EnableBigSeqNum(false);
    tarn::NetAnalysis analysis(tarn::TarnPacketId{}, 0);
    uint32_t duplicates = 0;
    for (const TracePacket& p : trace) {
        tarn::SeqType s(p.seq);
        tarn::BufferWrapper<tarn::RtpPacket>* w = tarntest::MakePacket(pool, s);
        if (store.InputPacket(s, w) == tarn::kInsertAlreadyHeld) {
            ++duplicates;
        }
        w->DecReference();
        tarn::RTPHeader h = tarntest::Header(s, p.ts / 8, 172);
        bool re = false;
        analysis.IncomingPacket(p.arrival, h, re);
    }
    EXPECT_EQ(duplicates, 3u);
    EXPECT_EQ(store.GetLostSize(), lostIndex.size());
    // Numbers before the first arrival that came late are no loss for either side.
    EXPECT_EQ(static_cast<long>(store.GetLostSize()) - static_cast<long>(duplicates) - edgeShift, tsharkLost);
    EXPECT_EQ(analysis.GetLostMapSize(), lostIndex.size());
    std::vector<tarn::SeqType> missing = store.GetLostPacketSeqNum();
    std::set<uint32_t> missingIndex;
    for (const tarn::SeqType& s : missing) {
        missingIndex.insert(static_cast<uint16_t>(s.SeqNum() - 64800u));
    }
    EXPECT_EQ(missingIndex, lostIndex);

    // Our jitter is a peak estimate of the same |D| values the RFC smooths:
    // above the RFC mean, and within the largest transit change (30 ms).
    uint32_t ours = analysis.GetCurNetJitter();
    EXPECT_GE(static_cast<double>(ours), meanJitter);
    EXPECT_LE(ours, 30u + 20u);
    store.Reinit();
    EXPECT_EQ(pool.GetOutstandingNum(), 0u);
}

}  // namespace

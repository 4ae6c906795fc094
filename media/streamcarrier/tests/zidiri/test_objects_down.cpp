// The receiving object: queueing, scheduling, the round-trip feed, the
// packet-duration tracker and the statistics read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "zidiri/ZNA_ZidIRI_NetControl.h"
#include "zidiri_test_util.h"
#include "znaa_zidiri_down_impl.h"

using namespace zidiritest;

namespace {

struct RecvRecorder : DownStreamRecvDataCallback {
    std::vector<uint16_t> seqs;
    int signals = 0;
    int NetworkPacketRecvSignal() override { return ++signals, 0; }
    int OnDownStreamRecvData(const _ZNA_PACKET* p) override
    {
        seqs.push_back(SeqOf(BytesOf(*p)));
        return 0;
    }
};

struct RtcpRecorder : SendDataCallback {
    std::vector<Bytes> down;
    int OnDownStreamProcessedData(PacketData d) override
    {
        down.emplace_back(d.data, d.data + d.len);
        return 0;
    }
    int OnUpStreamProcessedData(PacketData) override { return 0; }
    int NotifySendFrame() override { return 0; }
};

PacketData Data(const Bytes& b, uint32_t isRtcp = 0)
{
    return PacketData{b.data(), static_cast<uint32_t>(b.size()), isRtcp};
}

struct Receiver {
    VirtualClock clock;
    LogCapture log;
    RecvRecorder recv;
    RtcpRecorder rtcp;
    std::unique_ptr<ZnaaZidIRIDown> down{ZnaaZidIRIDown::Create()};

    explicit Receiver(bool start = true)
    {
        EXPECT_EQ(0, down->Init(0x777));
        EXPECT_EQ(0, down->RegisterRecvDataCallback(&recv));
        EXPECT_EQ(0, down->RegisterSendDataCallback(&rtcp));
        EXPECT_EQ(0, down->EnableRTCP(true));
        EXPECT_EQ(0, down->SetDecFrequency(16000));
        EXPECT_EQ(0, down->SetZidIRIParams(ZidIRIDownParam{1}));
        if (start) {
            EXPECT_EQ(0, down->Start());
        }
    }
    ZnaaZidIRIDownImpl* impl() { return static_cast<ZnaaZidIRIDownImpl*>(down.get()); }
    const ZNA_ZIDIRI_NETCTRL_STRU& netctrl()
    {
        return static_cast<ZNA_ADAPT_ZIDIRI_HANDLE_STRU*>(impl()->Engine())->pCtx->stNetCtrl;
    }
};

}  // namespace

TEST(ZidiriRecvObject, StatesAndInputChecks)
{
    VirtualClock clock;
    RecvRecorder recv;
    std::unique_ptr<ZnaaZidIRIDown> down(ZnaaZidIRIDown::Create());
    const Bytes b = Plain(1, 320, 40);
    EXPECT_EQ(-4, down->SetDecFrequency(16000));
    EXPECT_EQ(-4, down->EnableRTCP(true));
    _ZNA_ZIDIRI_STATISTICS_STRU st;
    EXPECT_EQ(-4, down->GetNetStatistics(&st));
    EXPECT_EQ(0, down->Init(9));
    EXPECT_EQ(-4, down->Init(9));
    EXPECT_EQ(-4, down->InputFrame(Data(b)));
    EXPECT_EQ(-3, down->GetNetStatistics(nullptr));
    EXPECT_EQ(0, down->Start());
    EXPECT_EQ(-4, down->Start());
    EXPECT_EQ(-1, down->InputFrame(Data(b)));  // no receive callback
    down->RegisterRecvDataCallback(&recv);
    EXPECT_EQ(0, down->InputFrame(Data(b)));
    EXPECT_EQ(1, recv.signals);
    std::vector<uint8_t> huge(2001, 0x80);
    EXPECT_EQ(-2, down->InputFrame(PacketData{huge.data(), 2001, 0}));
    EXPECT_EQ(0, down->GetRtt());
    EXPECT_EQ(1, down->SrtpUnpackErrCnt());
    EXPECT_EQ(2, down->SrtpUnpackErrCnt());
    EXPECT_EQ(0, down->Stop());
    EXPECT_EQ(-4, down->InputFrame(Data(b)));
    EXPECT_EQ(-4, down->SendFrame());
    EXPECT_EQ(0, down->Start());
    EXPECT_EQ(0, down->UnInit());
    EXPECT_EQ(0, static_cast<ZnaaZidIRIDownImpl*>(down.get())->State());
}

TEST(ZidiriRecvObject, ScheduleTakesTenAtATimeAndProcessEmptiesTheQueue)
{
    Receiver r;
    uint16_t seq = 100;
    for (int i = 0; i < 25; ++i, ++seq) {
        ASSERT_EQ(0, r.down->InputFrame(Data(Plain(seq, seq * 320u, 40))));
    }
    EXPECT_EQ(25, r.impl()->Queued());
    for (const int left : {15, 5, 0}) {
        r.down->PacketSchedule();
        EXPECT_EQ(left, r.impl()->Queued());
    }
    for (int i = 0; i < 25; ++i, ++seq) {
        ASSERT_EQ(0, r.down->InputFrame(Data(Plain(seq, seq * 320u, 40))));
    }
    EXPECT_EQ(0, r.down->PacketProcess());
    EXPECT_EQ(0, r.impl()->Queued());
    // Whatever the pool released came out in order, once.
    for (int i = 0; i < 30 && r.recv.seqs.size() < 50; ++i) {
        r.clock.Advance(20);
        r.down->PacketSchedule();
    }
    ASSERT_FALSE(r.recv.seqs.empty());
    for (size_t i = 1; i < r.recv.seqs.size(); ++i) {
        EXPECT_EQ(static_cast<uint16_t>(r.recv.seqs[i - 1] + 1), r.recv.seqs[i]);
    }
}

TEST(ZidiriRecvObject, RoundTripFeedStartsAfterOneAboveOneMs)
{
    Receiver r;
    const uint32_t peer = 0x5EED;
    ASSERT_EQ(0, r.down->InputFrame(Data(Plain(1, 320, 40, 111, peer))));
    r.down->PacketProcess();
    auto rttReport = [&](const std::string& ms) {
        // The peer's RTT as its SDES private item.
        const std::string priv = std::string(1, '\x03') + "RTT" + ms;
        ASSERT_EQ(0, r.down->InputFrame(Data(Sdes(peer, {{8, priv}}), 1)));
        r.down->PacketProcess();
    };
    rttReport("0");
    rttReport("1");
    EXPECT_EQ(0, r.netctrl().ucDelaySampled);
    rttReport("40");
    EXPECT_EQ(40, r.down->GetRtt());
    EXPECT_EQ(1, r.netctrl().ucDelaySampled);
    EXPECT_EQ(20, r.netctrl().iCurDelay);
    rttReport("0");
    EXPECT_EQ(0, r.netctrl().iCurDelay);
}

TEST(ZidiriRecvObject, PacketDurationTracker)
{
    Receiver r;
    uint16_t seq = 10;
    uint32_t ts = 1000;
    auto feed = [&](uint32_t step, int n, uint32_t ssrc = 0x5EED) {
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(0, r.down->InputFrame(Data(Plain(seq, ts, 40, 111, ssrc))));
            r.down->PacketProcess();
            ++seq;
            ts += step;
            r.clock.Advance(step / 16);
        }
    };
    feed(320, 5);
    EXPECT_EQ(20u, r.impl()->PacketDurationMs());
    feed(160, 1);  // the step into the 10 ms packets still counts 20
    feed(160, 50);
    EXPECT_EQ(20u, r.impl()->PacketDurationMs());
    feed(160, 1);
    EXPECT_EQ(10u, r.impl()->PacketDurationMs());
    feed(640, 2);
    EXPECT_EQ(40u, r.impl()->PacketDurationMs());
    // The count restarted with the rise: 50 smaller results do not yet apply.
    feed(320, 51);
    EXPECT_EQ(40u, r.impl()->PacketDurationMs());
    feed(320, 1);
    EXPECT_EQ(20u, r.impl()->PacketDurationMs());
    // A repeated sequence number changes nothing; another SSRC clears the value.
    --seq;
    feed(320, 1);
    EXPECT_EQ(20u, r.impl()->PacketDurationMs());
    feed(320, 1, 0xBEEF);
    EXPECT_EQ(0u, r.impl()->PacketDurationMs());
}

TEST(ZidiriRecvObject, StatisticsReadResetsAndLogsAtMostEvery4500ms)
{
    Receiver r;
    _ZNA_ZIDIRI_STATISTICS_STRU st;
    // Nothing received: the measured rates copy the network rate.
    memset(&st, 0xFF, sizeof(st));
    ASSERT_EQ(0, r.down->GetNetStatistics(&st));
    EXPECT_EQ(0u, st.ulPktRecv);
    EXPECT_EQ(st.ucNetLos, st.ucNetLosMea);
    EXPECT_EQ(st.ucNetLos, st.ucRtpLosMea);

    // A gap of 300 ms and a loss run of three.
    uint16_t seq = 1;
    for (int i = 0; i < 40; ++i, ++seq) {
        if (i == 20) {
            seq += 3;
            r.clock.Advance(300);
        }
        ASSERT_EQ(0, r.down->InputFrame(Data(Plain(seq, seq * 320u, 40))));
        r.down->PacketProcess();
        r.clock.Advance(20);
    }
    memset(&st, 0, sizeof(st));
    ASSERT_EQ(0, r.down->GetNetStatistics(&st));
    EXPECT_EQ(40u, st.uiRecPktCnt);
    EXPECT_GE(st.uiRecPktMaxInterval, 300u);
    EXPECT_EQ(3u, st.ul5sMaxCtnuLos);
    memset(&st, 0, sizeof(st));
    ASSERT_EQ(0, r.down->GetNetStatistics(&st));
    EXPECT_EQ(0u, st.uiRecPktMaxInterval);
    EXPECT_EQ(0u, st.ul5sMaxCtnuLos);
    EXPECT_EQ(3u, st.ulMaxCtnuLos);
    EXPECT_EQ(0u, st.uiZidIriMaxDelay);

    // The five lines: not before 4.5 s since Start or the last ones.
    EXPECT_EQ(0u, r.log.Count("ZNA_GetChannelStat ActTime("));
    r.clock.Advance(4500);
    ASSERT_EQ(0, r.down->GetNetStatistics(&st));
    ASSERT_EQ(0, r.down->GetNetStatistics(&st));
    EXPECT_EQ(1u, r.log.Count("ZNA_GetChannelStat ActTime("));
    for (const char* line : {"PktLos ", "RtpLos ", "NetLosMea(", "RxTtlMaxPktInrMs(", "uiZidIriMaxDelay("}) {
        EXPECT_EQ(1u, r.log.Count(line)) << line;
    }
    r.clock.Advance(4499);
    ASSERT_EQ(0, r.down->GetNetStatistics(&st));
    EXPECT_EQ(1u, r.log.Count("ZNA_GetChannelStat ActTime("));
    r.clock.Advance(1);
    ASSERT_EQ(0, r.down->GetNetStatistics(&st));
    EXPECT_EQ(2u, r.log.Count("ZNA_GetChannelStat ActTime("));
}

namespace {

// A lie told right after the honest packet L: its numbers relative to L's.
struct Lie {
    int32_t dSeq;
    int64_t dTs;
};

struct HostileCase {
    const char* name;
    std::vector<Lie> lies;
    uint32_t refused;
    int honestLost;  // honest packets right after the lies that the receiver may give up
};

constexpr int64_t kHalf = INT64_C(1) << 31;

}  // namespace

// Lies about sequence numbers and timestamps, told inside an honest 20 ms
// stream right where its numbers wrap: the receiver refuses and counts them
// and the honest stream comes out whole.
TEST(ZidiriRecvObject, NumbersThatMakeNoSenseAreRefusedAndTheStreamGoesOn)
{
    const std::vector<HostileCase> cases = {
        {"one behind, timestamp half the circle away", {{-1, kHalf}}, 1, 0},
        {"one behind, timestamp ahead", {{-1, 320}}, 1, 0},
        {"same number, other timestamp", {{0, 160}}, 1, 0},
        {"same number, timestamp back", {{0, -320}}, 1, 0},
        {"next number, timestamp back", {{1, -320}}, 1, 0},
        {"next number, timestamp half the circle away", {{1, kHalf}}, 1, 0},
        {"sequence jump of 2^15", {{32768, 320}}, 1, 0},
        {"sequence jump just short of 2^15 back", {{-32767, -320}}, 1, 0},
        {"far behind", {{-200, -64000}}, 1, 0},
        {"a run of them",
         {{-1, kHalf}, {0, 160}, {32768, 320}, {1, -320}, {-1, 320}, {1, kHalf}, {-200, -64000}, {0, -320}},
         8,
         0},
        // Two in line far away look like a source that restarted its numbers;
        // the honest stream wins back the same way.
        {"two in line 2^15 away", {{32768, 320}, {32769, 640}}, 2, 1},
        // Ordinary network behaviour, not refused.
        {"one behind, one step back (reordering)", {{-1, -320}}, 0, 0},
        {"an exact copy", {{0, 0}}, 0, 0},
    };
    struct Place {
        const char* name;
        uint16_t seq0;
        uint32_t ts0;
    };
    // The lies follow packet 9: L is 65535 and L + 1 wraps, L's timestamp is 100 below the wrap.
    const uint32_t tsWrap = 0xFFFFFFFFu - 9 * 320 - 100;
    const Place places[] = {
        {"middle", 1000, 1000000}, {"sequence wrap", 65527, 1000000}, {"timestamp wrap", 1000, tsWrap},
        {"both wraps", 65527, tsWrap}};
    constexpr int kHonest = 30;
    constexpr int kLiesAfter = 9;
    for (const Place& place : places) {
        for (const HostileCase& c : cases) {
            SCOPED_TRACE(std::string(place.name) + ": " + c.name);
            Receiver r;
            struct Seen : DownStreamRecvDataCallback {
                std::vector<std::pair<uint16_t, size_t>> got;
                int NetworkPacketRecvSignal() override { return 0; }
                int OnDownStreamRecvData(const _ZNA_PACKET* p) override
                {
                    const Bytes b = BytesOf(*p);
                    got.emplace_back(SeqOf(b), b.size());
                    return 0;
                }
            } seen;
            r.down->RegisterRecvDataCallback(&seen);
            for (int i = 0; i < kHonest; ++i) {
                const uint16_t seq = static_cast<uint16_t>(place.seq0 + i);
                const uint32_t ts = place.ts0 + static_cast<uint32_t>(i) * 320u;
                ASSERT_EQ(0, r.down->InputFrame(Data(Plain(seq, ts, 40))));
                r.down->PacketProcess();
                if (i == kLiesAfter) {
                    for (const Lie& lie : c.lies) {
                        const uint16_t ls = static_cast<uint16_t>(seq + lie.dSeq);
                        const uint32_t lt = static_cast<uint32_t>(ts + static_cast<uint64_t>(lie.dTs));
                        ASSERT_EQ(0, r.down->InputFrame(Data(Plain(ls, lt, 41))));
                        r.down->PacketProcess();
                    }
                }
                r.clock.Advance(20);
            }
            for (int i = 0; i < 20; ++i) {
                r.clock.Advance(20);
                r.down->PacketSchedule();
            }
            EXPECT_EQ(c.refused, r.impl()->RefusedPackets());
            // Every honest packet came out once, but those the case may lose.
            for (int i = 0; i < kHonest; ++i) {
                const uint16_t seq = static_cast<uint16_t>(place.seq0 + i);
                const auto n = std::count(seen.got.begin(), seen.got.end(), std::make_pair(seq, size_t{52}));
                const bool mayLose = i > kLiesAfter && i <= kLiesAfter + c.honestLost;
                if (!mayLose) {
                    EXPECT_EQ(1, n) << "honest packet " << seq;
                }
            }
            // The engine still measures the honest stream.
            EXPECT_EQ(20u, r.impl()->PacketDurationMs());
        }
    }
}

// A start after a stop is a new session: the far end's new numbers, however far
// from the old ones, are the stream, not a lie to refuse.
TEST(ZidiriRecvObject, AStartAfterAStopTakesTheNewNumbers)
{
    Receiver r;
    auto run = [&](uint16_t seq0, uint32_t ts0) {
        for (uint16_t i = 0; i < 10; ++i) {
            ASSERT_EQ(0, r.down->InputFrame(Data(Plain(static_cast<uint16_t>(seq0 + i), ts0 + i * 320u, 40))));
            r.down->PacketProcess();
            r.clock.Advance(20);
        }
        for (int i = 0; i < 20; ++i) {
            r.clock.Advance(20);
            r.down->PacketSchedule();
        }
    };
    run(1000, 1000000);
    ASSERT_EQ(0, r.down->Stop());
    ASSERT_EQ(0, r.down->Start());
    r.recv.seqs.clear();
    run(40000, 0x90000000u);
    EXPECT_EQ(0u, r.impl()->RefusedPackets());
    std::vector<uint16_t> want;
    for (uint16_t i = 0; i < 10; ++i) want.push_back(static_cast<uint16_t>(40000 + i));
    EXPECT_EQ(want, r.recv.seqs);
}

// A long honest stream in bursts, one pair in each swapped on the way: its
// sequence number wraps twice (after 2^16 packets and 2^17) and its timestamp
// once, apart from them. Lies told right at each wrap are refused, and every
// honest packet comes out once and in order.
TEST(ZidiriRecvObject, ALongStreamInBurstsCrossesItsWrapsWhole)
{
    Receiver r;
    struct Seen : DownStreamRecvDataCallback {
        std::vector<uint16_t> honest;
        int NetworkPacketRecvSignal() override { return 0; }
        int OnDownStreamRecvData(const _ZNA_PACKET* p) override
        {
            const Bytes b = BytesOf(*p);
            if (b.size() == 52) {
                honest.push_back(SeqOf(b));
            }
            return 0;
        }
    } seen;
    r.down->RegisterRecvDataCallback(&seen);
    const std::vector<Lie> lies = {{-1, kHalf}, {0, 160}, {32768, 320}, {1, -320}, {-200, -64000}, {1, kHalf}};
    constexpr uint32_t kPackets = 2 * 65536 + 400;
    constexpr uint32_t kBurst = 8;
    const uint16_t seq0 = 200;
    // The timestamp wraps about a third of the way.
    const uint32_t ts0 = 0xFFFFFFFFu - 44000u * 320u;
    uint32_t told = 0;
    for (uint32_t at = 0; at < kPackets; at += kBurst) {
        std::vector<uint32_t> order;
        for (uint32_t i = at; i < at + kBurst && i < kPackets; ++i) {
            order.push_back(i);
        }
        if (order.size() > 4) {
            std::swap(order[3], order[4]);
        }
        bool wrapHere = false;
        for (uint32_t i : order) {
            const uint16_t seq = static_cast<uint16_t>(seq0 + i);
            const uint32_t ts = ts0 + i * 320u;
            ASSERT_EQ(0, r.down->InputFrame(Data(Plain(seq, ts, 40))));
            wrapHere = wrapHere || seq == 0xFFFF || ts + 320u < ts;
        }
        r.down->PacketProcess();
        if (wrapHere) {
            // Relative to the burst's last packet, the newest the receiver knows.
            const uint32_t last = order.back() == at + kBurst - 1 ? order.back() : at + kBurst - 1;
            for (const Lie& lie : lies) {
                const uint16_t ls = static_cast<uint16_t>(seq0 + last + lie.dSeq);
                const uint32_t lt = static_cast<uint32_t>(ts0 + last * 320u + static_cast<uint64_t>(lie.dTs));
                ASSERT_EQ(0, r.down->InputFrame(Data(Plain(ls, lt, 41))));
                r.down->PacketProcess();
                ++told;
            }
        }
        r.clock.Advance(20 * kBurst);
    }
    for (int i = 0; i < 20; ++i) {
        r.clock.Advance(20);
        r.down->PacketSchedule();
    }
    EXPECT_EQ(3u * lies.size(), told) << "the stream did not cross its three wraps";
    EXPECT_EQ(told, r.impl()->RefusedPackets());
    ASSERT_EQ(kPackets, seen.honest.size());
    uint32_t outOfLine = 0;
    for (uint32_t i = 0; i < kPackets; ++i) {
        if (seen.honest[i] != static_cast<uint16_t>(seq0 + i) && outOfLine++ < 5) {
            ADD_FAILURE() << "packet " << i << " came out as " << seen.honest[i];
        }
    }
    EXPECT_EQ(0u, outOfLine);
    EXPECT_EQ(20u, r.impl()->PacketDurationMs());
}

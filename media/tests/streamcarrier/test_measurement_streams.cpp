// Sampling, report sending and receiving per stream, and the module's routing,
// queue and stream bookkeeping, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <set>
#include <string>

#include "measurement_test_support.h"

using namespace mtest;

namespace {

// Feeds one fresh sender and collects the 1-based numbers of the packets it chose, a return of 0
// from Sampling meaning chosen. The frame key comes from an integer division: with three packets
// per frame, packets 1 to 3 get key 0 and packets 4 to 6 get key 3000. The default of 1 gives each
// packet a frame of its own. packetsPerFrame must not be 0, because it is the divisor.
std::set<int> ChosenPackets(const MeasurementConfigs& cfg, int packets, int packetsPerFrame = 1)
{
    MeasurementSendManage s(7, 1, TRANSPORT_STREAM_VIDEO, "", cfg, nullptr, nullptr, {});
    std::set<int> chosen;
    for (int i = 1; i <= packets; ++i) {
        SmpHeader h{};
        uint32_t frameKey = static_cast<uint32_t>((i - 1) / packetsPerFrame) * 3000;
        if (s.Sampling(frameKey, h) == 0) {
            chosen.insert(i);
        }
    }
    return chosen;
}

TEST(MeasurementSampling, FixedPositions)
{
    VirtualTimers timers;
    EXPECT_EQ(ChosenPackets(OnConfig(1, 30, 1), 20), (std::set<int>{1, 2, 10, 11, 12, 20}));
    // By frame: frames 1-3 of every ten, each with all three of its packets.
    std::set<int> byFrame = ChosenPackets(OnConfig(0, 30, 1), 60, 3);
    // Frames are counted from 0 here while packets are numbered from 1, so frame 10 stands for
    // packets 31, 32 and 33. The 60 packets make 20 frames, which covers the pattern twice.
    std::set<int> expected;
    for (int f : {0, 1, 2, 10, 11, 12}) {
        for (int k = 1; k <= 3; ++k) {
            expected.insert(f * 3 + k);
        }
    }
    EXPECT_EQ(byFrame, expected);
}

TEST(MeasurementSampling, RatesGiveKOfEveryTen)
{
    VirtualTimers timers;
    // A rate is a percentage turned into whole packets per ten by dropping the remainder: 99 gives
    // 9. Negative rates count as 0 and 150 is capped at 10. 255 is a case apart, since the cap
    // alone would give 10 and the expected count is 5.
    struct Case {
        int rate;
        size_t perTen;
    } cases[] = {{255, 5}, {0, 0}, {-5, 0}, {30, 3}, {99, 9}, {100, 10}, {150, 10}};
    for (const auto& c : cases) {
        for (int type : {0, 1}) {
            MeasurementSendManage s(7, 1, TRANSPORT_STREAM_VIDEO, "", OnConfig(1, c.rate, type), nullptr, nullptr, {});
            // One sender runs through all twenty windows, so every block of ten consecutive
            // packets must hold the exact count, for random and fixed choice alike. An average
            // that is right only over the long run would fail here.
            for (int window = 0; window < 20; ++window) {
                size_t n = 0;
                for (int i = 0; i < 10; ++i) {
                    SmpHeader h{};
                    // The frame key stays 0 for all packets. Choice by packet must ignore it, or
                    // the whole run would share a single answer.
                    n += s.Sampling(0, h) == 0 ? 1 : 0;
                }
                ASSERT_EQ(n, c.perTen) << "rate " << c.rate << " type " << type << " window " << window;
            }
        }
    }
    // Random by frame: three whole frames of every ten.
    MeasurementSendManage s(7, 1, TRANSPORT_STREAM_VIDEO, "", OnConfig(0, 30, 0), nullptr, nullptr, {});
    std::set<uint32_t> chosenFrames;
    for (uint32_t f = 0; f < 100; ++f) {
        // A set of answers ends with one element only if all four packets of the frame got the
        // same one. A frame that is chosen in part would leave both true and false in it.
        std::set<bool> packetsAgree;
        for (int k = 0; k < 4; ++k) {
            SmpHeader h{};
            packetsAgree.insert(s.Sampling(f, h) == 0);
        }
        ASSERT_EQ(packetsAgree.size(), 1u);
        if (*packetsAgree.begin()) {
            chosenFrames.insert(f);
        }
    }
    EXPECT_EQ(chosenFrames.size(), 30u);
    // Unknown method or type chooses nothing.
    MeasurementSendManage odd(7, 1, TRANSPORT_STREAM_VIDEO, "", OnConfig(2, 100, 1), nullptr, nullptr, {});
    // The rate is 100, which would choose every packet under a known method, so the refusal comes
    // from method 2.
    SmpHeader h{};
    EXPECT_EQ(odd.Sampling(0, h), 0xFFFFFFFFu);
}

TEST(MeasurementSampling, FramesKeepTheirGroupAndExpireAfterTenSeconds)
{
    VirtualTimers timers;
    // By frame at 10 percent with fixed choice, frame count 0 is chosen and counts 1 to 9 are not.
    // That makes it visible below whether an answer was remembered or worked out again.
    MeasurementSendManage s(7, 1, TRANSPORT_STREAM_VIDEO, "", OnConfig(0, 10, 1), nullptr, nullptr, {});
    SmpHeader h{};
    ASSERT_EQ(s.Sampling(111, h), 0u);  // frame count 0: chosen
    EXPECT_EQ(h.groupNum, 0);
    // Raises the sender's report group to 1. A frame first seen now would carry 1, but frame 111
    // keeps the 0 stored with its first packet.
    s.Etp().DealTimer();  // the report period moves on
    SmpHeader again{};
    ASSERT_EQ(s.Sampling(111, again), 0u);
    EXPECT_EQ(again.groupNum, 0);  // later packets follow the frame's first packet
    timers.clock.AdvanceMs(10000);
    // A new frame is sampled before 111 is asked for, so that pruning gets its chance at exactly
    // 10000 ms. An entry goes when its age is above 10000 ms, not when it equals it.
    EXPECT_EQ(s.Sampling(222, h), 0xFFFFFFFFu);  // 10000 ms: frame 111 still kept
    EXPECT_EQ(s.Sampling(111, h), 0u);
    timers.clock.AdvanceMs(1);
    EXPECT_EQ(s.Sampling(333, h), 0xFFFFFFFFu);  // prunes frame 111 (10001 ms old)
    // Frames 222 and 333 remain. The lookup of 111 one millisecond earlier did not renew its age,
    // which runs from the frame's first packet.
    EXPECT_EQ(s.FrameMapSize(), 2u);
    EXPECT_EQ(s.Sampling(111, h), 0xFFFFFFFFu);  // decided anew: frame count 3
}

TEST(MeasurementSampling, ReceiveGroupsAndTransitTimes)
{
    VirtualTimers timers;
    sctest::LogCapture logs;
    MeasurementRecvManage r(TRANSPORT_STREAM_VIDEO, {}, OnConfig(), {});
    // Hands the receiver a packet with a complete header whose times lie the given number of 100
    // microsecond units in the past, so sendAgo 100 means 10 ms on the way. The virtual clock
    // stands still between calls, which makes the averages below exact.
    auto smp = [&](uint8_t group, uint32_t sendAgo, uint32_t forwardAgo) {
        SmpHeader h{};
        h.magic = 0xFF;
        h.kind = 0xAB;
        h.length = 7;
        measurement::PutBe64(h.streamUid, 99);
        h.groupNum = group;
        uint32_t now = measurement::Now100Us();
        measurement::PutBe32(h.sendTime, now - sendAgo);
        measurement::PutBe32(h.forwardTime, now - forwardAgo);
        Bytes d = WithHeader(h, Rtp(5, 0));
        r.RecvSmpPkt(d.data(), static_cast<unsigned>(d.size()));
    };
    // Five groups fill the receiver's store. Group 15 is the sixth, and the oldest, 10, makes room
    // for it.
    for (uint8_t g = 10; g <= 14; ++g) {
        smp(g, 100, 20);
    }
    smp(15, 100, 20);
    EXPECT_EQ(r.GroupSizesForTest(), (std::map<int, size_t>{{11, 1}, {12, 1}, {13, 1}, {14, 1}, {15, 1}}));
    // A fall from group 15 to 3 is taken as a restart of the sender: all kept groups are cleared,
    // so old samples cannot mix with those of the new run.
    smp(3, 100, 20);
    EXPECT_EQ(r.GroupSizesForTest(), (std::map<int, size_t>{{3, 1}}));
    EXPECT_EQ(logs.Count("restart blockNum=3, old blockNum=15, streamId=99"), 1u);

    // Group 3 now holds one sample of 100/20; 499 more of 300/40, then one that drops the first.
    for (int i = 0; i < 499; ++i) {
        smp(3, 300, 40);
    }
    MeasurementSendCost c = r.GetTransTimeCost(3);
    // The mean is an integer division: 100 + 499 * 300 = 149800, and 149800 / 500 = 299.6 is cut
    // to 299.
    EXPECT_EQ(c.send2Recv, (100 + 499 * 300) / 500);
    // A group holds at most 500 samples. This one pushes out the oldest, the single 100/20, so
    // what is left averages exactly 300 and 40.
    smp(3, 300, 40);
    EXPECT_EQ(r.GroupSizesForTest()[3], 500u);
    c = r.GetTransTimeCost(3);
    EXPECT_EQ(c.send2Recv, 300);
    EXPECT_EQ(c.lastHop, 40);
    c = r.GetTransTimeCost(4);
    EXPECT_EQ(c.send2Recv, 0);
    EXPECT_EQ(logs.Count("invalid blockNum=4"), 1u);

    // uid 0 and a datagram shorter than its header are dropped.
    SmpHeader bad{};
    bad.length = 7;
    Bytes d = WithHeader(bad, Rtp(5, 0));
    r.RecvSmpPkt(d.data(), static_cast<unsigned>(d.size()));
    // The stream uid starts at byte 4 and the group number is byte 12. With the uid now valid, the
    // packet gets past the uid check and is dropped for its length: byte 2 counts 4-byte words,
    // and 200 * 4 = 800 bytes is more than the datagram has.
    measurement::PutBe64(&d[4], 99);
    d[12] = 4;
    d[2] = 200;
    r.RecvSmpPkt(d.data(), static_cast<unsigned>(d.size()));
    EXPECT_EQ(logs.Count("length error, smpLen=800"), 1u);
    EXPECT_EQ(r.GroupSizesForTest().count(4), 0u);
}

// Stands in for the module around an EtpSendManage: queued reports land in pushed, and sync is
// read at the time of each call. Both callbacks hold a pointer to this object, so it must outlive
// the manager and must not be moved.
struct EtpCapture {
    std::vector<ETPDataInfo> pushed;
    TimeSyncInfo sync{};
    std::unique_ptr<EtpSendManage> Make(const MeasurementConfigs& cfg)
    {
        return std::make_unique<EtpSendManage>(
            5, 6, "0011-2233", cfg, [this](const ETPDataInfo& i) { pushed.push_back(i); }, [this] { return sync; },
            ExtLogInfo{});
    }
};

ETPMeanDelay Sample(uint8_t loss, uint16_t pt, int32_t jitter, uint8_t score, uint32_t bw)
{
    ETPMeanDelay s;
    s.loss = loss;
    for (auto& p : s.processTime) {
        p = pt;
    }
    s.delayJitter = jitter;
    s.micScore = s.vpUpScore = s.vpDownScore = s.speakerScore = score;
    s.connBandwidth = s.expectedBandwidth = s.sendBandwidth = bw;
    // Stamped with the virtual clock, so a sample has age 0 when it is made and grows old only as
    // the test advances time.
    s.arrivalTime = measurement::NowSystemMs();
    return s;
}

TEST(MeasurementEtpSend, CopiesAveragesAndGroups)
{
    VirtualTimers timers;
    EtpCapture cap;
    auto etp = cap.Make(OnConfig(1, 100, 1, 1, 3));
    int64_t now = measurement::NowSystemMs();
    etp->DealTimer();
    ASSERT_EQ(cap.pushed.size(), 3u);
    // One period queues three copies with the same 128 bytes, due 2000, 2030 and 2060 ms from now.
    // The spacing means that the loss of one moment need not take all copies.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cap.pushed[i].dueTime, now + 2000 + 30 * i);
        EXPECT_EQ(std::memcmp(cap.pushed[i].data, cap.pushed[0].data, 128), 0);
    }
    // No sample: no scores, zero bandwidths.
    const uint8_t* p = cap.pushed[0].data;
    // The four score bytes share this word. 0xEC is -20 as a signed byte, the mark for a missing
    // score, which cannot be confused with a real score of 0.
    EXPECT_EQ(measurement::GetBe32(p + 120), 0xECECECECu);
    // The three bandwidths are joined with OR, so the result is 0 only if each of them is 0.
    EXPECT_EQ(measurement::GetBe32(p + 88) | measurement::GetBe32(p + 92) | measurement::GetBe32(p + 96), 0u);

    etp->SetEtpEncData(Sample(10, 100, 7, 20, 500));
    // At 2501 ms the sample no longer counts, and the report falls back to the values of a sender
    // that has none.
    timers.clock.AdvanceMs(2501);
    etp->DealTimer();  // the sample is too old
    EXPECT_EQ(cap.pushed.back().data[70], 0);
    EXPECT_EQ(measurement::GetBe32(cap.pushed.back().data + 120), 0xECECECECu);

    etp->SetEtpEncData(Sample(10, 100, 7, 20, 500));
    etp->SetEtpEncData(Sample(21, 201, 8, 30, 600));
    etp->DealTimer();
    p = cap.pushed.back().data;
    // Loss and process times are averaged over the kept samples with the remainder dropped: (10 +
    // 21) / 2 = 15 and (100 + 201) / 2 = 150. Scores and bandwidths come from the newest sample
    // instead: 0x1E is 30, where an average would give 25.
    EXPECT_EQ(p[70], 15);
    EXPECT_EQ(measurement::GetBe16(p + 104), 150);
    EXPECT_EQ(measurement::GetBe32(p + 120), 0x1E1E1E1Eu);
    EXPECT_EQ(measurement::GetBe32(p + 88), 600u);
    etp->SetEtpEncData(Sample(31, 301, 9, 40, 700));  // drops the first
    etp->DealTimer();
    // Two samples are kept, so this is (21 + 31) / 2 = 26. With all three it would be 20.
    EXPECT_EQ(cap.pushed.back().data[70], 26);

    // Group numbers: 0, 1, ... 255, 0; a stop restarts them.
    EXPECT_EQ(etp->GetEtpGroupNum(), 4);
    // GetEtpGroupNum gives the number the next report will carry. Once it reads 255, one more
    // DealTimer sends a report with 255 in byte 16 and wraps the counter to 0.
    while (etp->GetEtpGroupNum() != 255) {
        etp->DealTimer();
    }
    etp->DealTimer();
    EXPECT_EQ(etp->GetEtpGroupNum(), 0);
    EXPECT_EQ(cap.pushed.back().data[16], 255);
    // Moves the group to 1 first. Straight after the wrap it is 0 anyway, and the reset done by
    // Stop would not show.
    etp->DealTimer();
    etp->Stop();
    EXPECT_EQ(etp->GetEtpGroupNum(), 0);

    // No repeats queue nothing, but the group still advances.
    EtpCapture none;
    auto quiet = none.Make(OnConfig(1, 100, 1, 1, 0));
    quiet->DealTimer();
    EXPECT_TRUE(none.pushed.empty());
    EXPECT_EQ(quiet->GetEtpGroupNum(), 1);
}

TEST(MeasurementEtpSend, PeriodTimerStartsOnce)
{
    VirtualTimers timers;
    sctest::LogCapture logs;
    EtpCapture cap;
    auto etp = cap.Make(OnConfig(1, 100, 1, 2, 1));
    etp->Start();
    // The second Start must leave the running timer alone. The single log line and the single
    // report at 2000 ms both depend on that.
    etp->Start();
    EXPECT_EQ(logs.Count("period=2000"), 1u);
    timers.Advance(1999);
    EXPECT_TRUE(cap.pushed.empty());
    timers.Advance(1);
    ASSERT_EQ(cap.pushed.size(), 1u);
    // Byte 17 carries the report period in seconds, not in milliseconds.
    EXPECT_EQ(cap.pushed[0].data[17], 2);
    etp->Stop();
    timers.Advance(5000, 10);
    EXPECT_EQ(cap.pushed.size(), 1u);

    // A period the timer cannot run sends nothing, and says so once per start.
    for (int period : {0, -1}) {
        // Cleared for each period, so that the count of 1 belongs to one manager. The second Start
        // logs nothing more: a failed start still counts as started.
        logs.Clear();
        auto none = cap.Make(OnConfig(1, 100, 1, period, 1));
        none->Start();
        none->Start();
        EXPECT_EQ(logs.Count("NewTimer failed"), 1u) << period;
        EXPECT_FALSE(none->TimerRunningForTest());
    }
}

TEST(MeasurementEtpSend, DeviceIdText)
{
    // Hex digits are read in pairs, in either case, and dashes are skipped. An odd last digit is
    // dropped, so abc gives only AB, and output ends at size bytes or at the end of the text,
    // whichever comes first.
    struct Case {
        std::string text;
        size_t size;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"0011-2233", 16, {0x00, 0x11, 0x22, 0x33}},
        {"abc", 16, {0xAB}},
        {"", 16, {}},
        {"AbCd", 16, {0xAB, 0xCD}},
        {"00112233445566778899aabbccddeeff0011", 16,
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        {"112233", 2, {0x11, 0x22}},
    };
    for (const auto& c : cases) {
        std::array<char, 17> out;
        // The buffer is one byte longer than the largest size and filled with a marker. The byte
        // after the last expected one must still hold it, which shows that nothing is written past
        // the end and that a short id is not padded.
        out.fill('\x5A');
        GetDeviceId(c.text, out.data(), c.size);
        for (size_t i = 0; i < c.bytes.size(); ++i) {
            EXPECT_EQ(static_cast<uint8_t>(out[i]), c.bytes[i]) << c.text << " byte " << i;
        }
        EXPECT_EQ(out[c.bytes.size()], '\x5A') << c.text;
    }
}

// A receiver whose cost function answers with fixed costs.
struct Receiver {
    explicit Receiver(MeasurementSendCost c = {1500, 100}, const std::string& nodeId = "ffeeddcc-bbaa-9988-7766-554433221100")
        : cost(c)
    {
        param.reportStreamTag = "tag";
        param.localNodeId = nodeId;
        param.eventSink = sink;
        // The cost function ignores the group number and reads cost at each call through this, so
        // a Receiver has to stay where it was built.
        recv = std::make_unique<EtpRecvManage>(
            TRANSPORT_STREAM_AUDIO, param, OnConfig(1, 100, 1, 3), [this](uint8_t) { return cost; }, ExtLogInfo{});
    }
    void Feed(const Bytes& p) { recv->ParseEtpData(p.data(), static_cast<unsigned>(p.size())); }

    MeasurementSendCost cost;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    MeasurementInitParam param;
    // Declared last, so it is destroyed first, while the cost, sink and parameters it was built
    // with still exist.
    std::unique_ptr<EtpRecvManage> recv;
};

// Joiner offset -300 and relay offset -200, software cost 50 at the joiner.
Bytes TwoHopReport(uint8_t group)
{
    JoinerReport j;
    j.group = group;
    // The times are t0 to t3 of a two-way exchange, and the offset is ((t0 - t1) + (t3 - t2)) / 2.
    // Here that is (-350 - 250) / 2 = -300. The relay's times below give (-250 - 150) / 2 = -200.
    j.times = {1000, 1350, 1350, 1100};
    j.meanDelay = 7;
    j.loss = 4;
    j.seg[1] = j.seg[2] = j.seg[3] = j.seg[4] = 10;
    j.pt5 = 10;
    j.scores[0] = 40;
    for (int i = 0; i < 16; ++i) {
        j.nodeId[i] = static_cast<uint8_t>(i);
    }
    Bytes p = JoinerEtp(j);
    RelayChunk r;
    r.times = {5000, 5250, 5250, 5100};
    r.meanDelay = 20;
    r.jitter = 6;
    r.loss = 3;
    // The high four bits of this byte are read back as use_qln, so 0x30 gives 3. The entries from
    // index 1 on become the relay's process times, shifted down by one.
    r.seg[0] = 0x30;
    r.seg[1] = 1;
    r.seg[4] = 4;
    r.bw[0] = 800;
    r.nodeId[15] = 0xAA;
    AppendRelayChunk(p, r);
    return p;
}

TEST(MeasurementEtpRecv, EndToEndDelayFromCostsAndOffsets)
{
    Receiver rx;
    ETPMeanDelay dec;
    dec.vpDownScore = 30;
    dec.delayJitter = 12;
    dec.arrivalTime = measurement::NowSystemMs();
    // Must come before Feed, because the event is built while the report is parsed. This sample
    // supplies the player's side: the score 30 that appears as 3.0 and the jitter 12.
    rx.recv->SetEtpDecData(dec);
    rx.Feed(TwoHopReport(1));
    auto events = rx.sink->Events();
    ASSERT_EQ(events.size(), 1u);
    const EventEntrunkData& e = events[0];
    EXPECT_EQ(e.ssrc, 0xA1B2C3D4u);
    EXPECT_STREQ(e.streamKey, "2712847316-tag");
    EXPECT_STREQ(e.streamId, "1234605616436508552");
    EXPECT_EQ(e.reportTime, 777u);
    EXPECT_EQ(e.reportPeriod, 3);
    // The measured cost of 1500 still contains the clock differences of both hops: 1500 - 300 -
    // 200 = 1000. The point to point value adds the joiner's software cost: 1000 + 50 = 1050.
    EXPECT_EQ(e.e2eDelay, 1000);
    EXPECT_EQ(e.p2pDelay, 1050);
    EXPECT_FLOAT_EQ(e.micInMos, 4.0f);
    EXPECT_FLOAT_EQ(e.vqeUpMos, -2.0f);
    EXPECT_FLOAT_EQ(e.reservedMos1, -2.0f);
    EXPECT_FLOAT_EQ(e.vqeDownInMos, 3.0f);
    EXPECT_FLOAT_EQ(e.speakerMos, -2.0f);
    ASSERT_EQ(e.entryCount, 3);
    ASSERT_EQ(e.entries.size(), 3u);
    const EntrunkData& joiner = e.entries[0];
    EXPECT_STREQ(joiner.nodeId, "00010203-0405-0607-0809-0a0b0c0d0e0f");
    EXPECT_EQ(joiner.nodeType, 0);
    EXPECT_EQ(joiner.delay, 7);
    EXPECT_EQ(joiner.lossRate, 4);
    EXPECT_EQ(joiner.clockOffset, -300);
    EXPECT_FALSE(joiner.clockOffsetTrusted);
    EXPECT_EQ(joiner.processTime[0], 10);
    EXPECT_EQ(joiner.processTime[4], 10);
    const EntrunkData& relay = e.entries[1];
    EXPECT_STREQ(relay.nodeId, "00000000-0000-0000-0000-0000000000aa");
    EXPECT_EQ(relay.nodeType, 1);
    EXPECT_EQ(relay.use_qln, 3);
    // Each hop's delay is corrected by the clock offset of the node before it: the relay uses the
    // joiner's -300 with its own mean delay of 20, and the player uses the relay's -200 with the
    // last hop cost of 100. The joiner has no node before it and reports its mean delay unchanged.
    EXPECT_EQ(relay.delay, -300 + 20);
    EXPECT_EQ(relay.delayJitter, 6);
    EXPECT_EQ(relay.clockOffset, -200);
    EXPECT_EQ(relay.processTime[0], 1);
    EXPECT_EQ(relay.processTime[3], 4);
    const EntrunkData& player = e.entries[2];
    EXPECT_STREQ(player.nodeId, "ffeeddcc-bbaa-9988-7766-554433221100");
    EXPECT_EQ(player.nodeType, 2);
    EXPECT_EQ(player.delay, -200 + 100);
    EXPECT_EQ(player.delayJitter, 12);

    auto qos = rx.recv->NetQosForTest();
    ASSERT_EQ(qos.size(), 1u);
    EXPECT_EQ(qos[0].joiner.rtt, 10u);  // t3 + t1 - t0 - t2 = 100 units
    ASSERT_EQ(qos[0].sfu.size(), 1u);
    EXPECT_EQ(qos[0].sfu[0].lostRate, 3u);
    EXPECT_EQ(qos[0].sfu[0].connEstimateBW, 800u);
}

TEST(MeasurementEtpRecv, DuplicatesAndGroupZero)
{
    Receiver rx;
    Bytes p = TwoHopReport(5);
    rx.Feed(p);
    rx.Feed(p);
    rx.Feed(p);
    EXPECT_EQ(rx.sink->Events().size(), 1u);
    // Group 0 is exempt from the duplicate check, so both copies produce an event: one from group
    // 5 and two from group 0 make three.
    Bytes zero = TwoHopReport(0);
    rx.Feed(zero);
    rx.Feed(zero);
    EXPECT_EQ(rx.sink->Events().size(), 3u);
    // More than 1200 bytes is never taken in.
    Bytes huge = TwoHopReport(6);
    // Group 6 has not been seen by this receiver, so the size is what stops the report and not the
    // duplicate check.
    huge.resize(1201);
    rx.Feed(huge);
    EXPECT_EQ(rx.sink->Events().size(), 3u);
}

TEST(MeasurementEtpRecv, RefusedAndSkippedReports)
{
    // Shared by all the blocks below, so counts add up across receivers. Each block therefore
    // looks for text that the others do not produce.
    sctest::LogCapture logs;
    {
        Receiver rx;
        rx.Feed(JoinerEtp(JoinerReport{}));  // chunk count 1
        EXPECT_EQ(logs.Count("invalid sfu data"), 1u);
        Bytes status = TwoHopReport(2);
        status[19] = 0x10;
        rx.Feed(status);
        // The chunk count is a big-endian number in bytes 20 and 21. Every refused report here has
        // its own group number, so the duplicate check cannot hide a missing refusal.
        Bytes noChunks = TwoHopReport(3);
        noChunks[21] = 0;
        noChunks[20] = 0;
        rx.Feed(noChunks);
        EXPECT_EQ(logs.Count("invalid head data"), 2u);
        Bytes relayFirst = TwoHopReport(4);
        // Byte 24 is the type of the first chunk. The first chunk has to be the joiner's, and type
        // 1 marks a relay.
        relayFirst[24] = 1;
        rx.Feed(relayFirst);
        EXPECT_EQ(logs.Count("invalid chunk data"), 1u);
        EXPECT_TRUE(rx.sink->Events().empty());
    }
    {
        Receiver rx({200, 100});  // offsets -500: end to end -300
        rx.Feed(TwoHopReport(1));
        // 200 - 500 = -300. A negative end to end delay cancels the event, and the log lists each
        // hop's offset so that the one at fault can be found.
        EXPECT_EQ(logs.Count("invalid e2e = -300, send2Recv=200, offsetSums=-500"), 1u);
        EXPECT_EQ(logs.Count("i=1, offset=-200, trust=false"), 1u);
        EXPECT_TRUE(rx.sink->Events().empty());
    }
    {
        Receiver rx({150500, 100});
        rx.Feed(TwoHopReport(1));
        EXPECT_EQ(logs.Count("invalid e2e = 150000"), 1u);
        // 150500 - 500 = 150000 is logged as invalid too, but unlike a negative result it is still
        // reported.
        ASSERT_EQ(rx.sink->Events().size(), 1u);
        EXPECT_EQ(rx.sink->Events()[0].e2eDelay, 150000);
    }
    {
        Receiver rx({0, 100});  // a group without samples
        rx.Feed(TwoHopReport(1));
        EXPECT_TRUE(rx.sink->Events().empty());
        EXPECT_TRUE(rx.recv->NetQosForTest().empty());
    }
}

TEST(MeasurementEtpRecv, RelayChunkParsing)
{
    sctest::LogCapture logs;
    Receiver rx;
    // A zero-length QoS block ends the relay chunk's body before its segment block.
    Bytes p = TwoHopReport(1);
    // The relay chunk starts at byte 128, after the joiner's report, and its QoS block lies 44
    // bytes in, with the block's length in the second byte. A length of 0 would not move the read
    // position on, so parsing of the chunk has to end there.
    p[128 + 44 + 1] = 0;
    rx.Feed(p);
    ASSERT_EQ(rx.sink->Events().size(), 1u);
    EntrunkData relay = rx.sink->Events()[0].entries[1];
    EXPECT_EQ(relay.use_qln, 0);
    EXPECT_EQ(relay.processTime[0], 0);
    EXPECT_EQ(relay.delay, -300);  // no QoS block read
    EXPECT_EQ(relay.clockOffset, -200);  // the common block before it was read

    // Overlay SFU chunks are counted, not parsed: a line every 60.
    Bytes q = JoinerEtp(JoinerReport{});
    for (int i = 0; i < 120; ++i) {
        // Each chunk is 8 bytes: type 17, then a length of 2 words. All 120 add 960 bytes to the
        // 128 of the joiner's report, which stays within the 1200 bytes a receiver takes in.
        size_t at = q.size();
        q.resize(at + 8, 0);
        q[at] = 17;
        q[at + 1] = 2;
    }
    // One joiner chunk plus 120 overlay chunks. The group is set to 2 as well, because this
    // receiver has already taken group 1 and would drop a repeat.
    measurement::PutBe16(&q[20], 121);
    q[16] = 2;
    rx.Feed(q);
    EXPECT_EQ(logs.Count("Get 60times QlnSfu Chunk"), 2u);
    ASSERT_EQ(rx.sink->Events().size(), 2u);
    EXPECT_EQ(rx.sink->Events()[1].entries.size(), 2u);  // joiner and player only
}

TEST(MeasurementEtpRecv, KeepsThreeQualityRecords)
{
    sctest::LogCapture logs;
    Receiver rx;
    for (uint8_t g = 1; g <= 4; ++g) {
        Bytes p = TwoHopReport(g);
        measurement::PutBe32(&p[32 + 24], 1350 + 100 * g);  // joiner t1: round trip 10 g ms
        rx.Feed(p);
    }
    auto qos = rx.recv->NetQosForTest();
    ASSERT_EQ(qos.size(), 3u);
    // Of four reports the records of groups 2, 3 and 4 remain, oldest first. For group 2, t1 is
    // 1550, so the round trip is 1100 + 1550 - 1000 - 1350 = 300 units of 100 microseconds, or 30
    // ms.
    EXPECT_EQ(qos[0].joiner.rtt, 30u);
    EXPECT_EQ(qos[2].joiner.rtt, 50u);
    rx.recv->PrintNetQosInfo();
    EXPECT_EQ(logs.Count("joiner net qos: ssrc 2712847316, connEstimateBW 0, streamExpBW 0, realSendBW 0, RTT 30"), 1u);
    EXPECT_EQ(logs.Count("sfu net qos: ssrc 2712847316, connEstimateBW 800"), 3u);
}

TEST(MeasurementEtpRecv, NodeIdTextMatchesPython)
{
    // The fixed seed makes every run check the same twenty ids, so a failure can be repeated.
    std::mt19937 rng(12345);
    std::string hexes;
    std::vector<std::string> ours;
    for (int n = 0; n < 20; ++n) {
        char bytes[16];
        char hex[33];
        for (int i = 0; i < 16; ++i) {
            bytes[i] = static_cast<char>(rng() & 0xFF);
            // Each call writes two digits and a terminator, and the next call overwrites that
            // terminator. After 16 bytes this fills the 33 characters exactly.
            std::snprintf(hex + 2 * i, 3, "%02x", static_cast<unsigned char>(bytes[i]));
        }
        char text[40];
        FormatNodeId(text, bytes, sizeof(text));
        ours.emplace_back(text);
        hexes += std::string(" ") + hex;
    }
    // The ids go to Python as arguments made of hex digits and spaces, so they need no quoting.
    // The test requires python3 on the path.
    std::string cmd = "python3 -c 'import sys,uuid\nfor h in sys.argv[1:]: print(str(uuid.UUID(bytes=bytes.fromhex(h))))'" + hexes;
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[64];
    size_t i = 0;
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        std::string s(line);
        s.erase(s.find_last_not_of('\n') + 1);
        ASSERT_LT(i, ours.size());
        EXPECT_EQ(ours[i], s);
        ++i;
    }
    pclose(f);
    // Without this count the test would pass when Python is absent and prints no line at all.
    EXPECT_EQ(i, ours.size());
    // Room for eight characters and the terminator: the text is cut to fit and still terminated.
    char small[9];
    FormatNodeId(small, "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", sizeof(small));
    EXPECT_STREQ(small, "01020304");
}

// The module with a send function that records, in virtual time.
struct Module {
    explicit Module(const MeasurementConfigs& cfg = OnConfig(), TransportMediaRelayMode mode = TRANSPORT_RELAY_MODE_PACKET)
    {
        m = std::make_shared<Measurement>(ExtLogInfo{});
        MeasurementInitParam p;
        p.localNodeId = "00112233445566778899aabbccddeeff";
        p.eventSink = sink;
        // Records a copy of each datagram, because the module's buffer need not outlive the call.
        // Init comes before SetConfig, so the send function is in place when the configuration
        // switches the module on.
        m->Init(mode, p, [this](const unsigned char* d, uint32_t n, const QueltoPacketInfo* info) {
            EXPECT_EQ(info, nullptr);
            std::lock_guard<std::mutex> lk(mutex);
            sent.emplace_back(d, d + n);
            return true;
        });
        m->SetConfig(cfg);
    }
    // The module goes first, while the list and mutex used by its send function still exist,
    // whatever the order of the members.
    ~Module() { m.reset(); }
    // Picks datagrams by their second byte: 0xAC for reports, 0xEF for time-sync requests and 0xFE
    // for the answers to them. Copies are returned, so the lock is not held while a test looks at
    // them.
    std::vector<Bytes> Sent(uint8_t kind)
    {
        std::lock_guard<std::mutex> lk(mutex);
        std::vector<Bytes> out;
        for (const auto& s : sent) {
            if (s.size() > 1 && s[1] == kind) {
                out.push_back(s);
            }
        }
        return out;
    }
    void Recv(const Bytes& d, unsigned& headerLength)
    {
        unsigned len = static_cast<unsigned>(d.size());
        m->MeasurementRecvPkt(d.data(), len, headerLength);
    }

    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::mutex mutex;
    std::vector<Bytes> sent;
    std::shared_ptr<Measurement> m;
};

TEST(MeasurementModule, DisabledPassesEverything)
{
    VirtualTimers timers;
    // The switch is compared exactly: a capital letter or a trailing space leaves the module off.
    for (const char* text : {"off", "On", "", "on "}) {
        MeasurementConfigs cfg = OnConfig();
        cfg.enable = text;
        Module mod(cfg);
        mod.m->AddLocalStream(TRANSPORT_STREAM_AUDIO, 1, 11);
        Bytes rtp = Rtp(1, 0);
        SmpHeader h{};
        unsigned len = static_cast<unsigned>(rtp.size());
        EXPECT_EQ(mod.m->MeasurementSendPkt(rtp.data(), len, h), 0xFFFFFFFFu) << text;
        unsigned hl = 0;
        // The same kind of request is counted and answered by an enabled module, so a count of 0
        // shows that it was not looked at.
        Bytes req(24, 0);
        req[0] = 0xFF;
        req[1] = 0xEF;
        mod.Recv(req, hl);
        EXPECT_EQ(mod.m->GetRecvEtpCount(), 0u);
        EXPECT_FALSE(mod.m->QueueTimerForTest());
        timers.Advance(1100, 10);
        EXPECT_TRUE(mod.Sent(0xEF).empty());
    }
}

TEST(MeasurementModule, RoutesReceivedDatagrams)
{
    VirtualTimers timers;
    Module mod;
    struct Case {
        size_t length;
        uint8_t kind;
        uint8_t words;
        unsigned headerLength;
        uint64_t counted;
        size_t answers;
    } cases[] = {
        {24, 0xEF, 6, 0, 1, 1},   // time-sync request: answered
        {29, 0xAB, 7, 28, 0, 0},  // SMP-headed
        {28, 0xAB, 7, 0, 1, 0},   // too short for SMP: counted, to the time sync
        {40, 0xAC, 6, 0, 1, 0},   // ETP of an unknown stream
        {30, 0x12, 1, 0, 1, 0},
        {40, 0xAB, 200, 40, 0, 0},  // header longer than the datagram: nothing left to strip past
    };
    // The module's counters run on through the loop, so the expected values are summed up
    // alongside them.
    uint64_t counted = 0;
    size_t answers = 0;
    for (const auto& c : cases) {
        Bytes d(c.length, 0);
        d[0] = 0xFF;
        d[1] = c.kind;
        d[2] = c.words;
        unsigned hl = 0;
        mod.Recv(d, hl);
        counted += c.counted;
        answers += c.answers;
        EXPECT_EQ(hl, c.headerLength) << c.length;
        EXPECT_EQ(mod.m->GetRecvEtpCount(), counted) << c.length;
        EXPECT_EQ(mod.Sent(0xFE).size(), answers) << c.length;
    }
    EXPECT_EQ(Measurement::CheckSmpHeader(Bytes(29, 0xFF).data(), 29), 0u);
    Bytes smp(29, 0);
    smp[0] = 0xFF;
    smp[1] = 0xAB;
    smp[2] = 7;
    // The length byte counts 4-byte words, 7 * 4 = 28, and at least one byte must follow the
    // header. That is why 29 bytes pass and 28 do not; for reports the limit is 25 against 24.
    EXPECT_EQ(Measurement::CheckSmpHeader(smp.data(), 29), 28u);
    EXPECT_EQ(Measurement::CheckSmpHeader(smp.data(), 28), 0u);
    smp[1] = 0xAC;
    smp[2] = 6;
    EXPECT_EQ(Measurement::CheckEtpHeader(smp.data(), 25), 24u);
    EXPECT_EQ(Measurement::CheckEtpHeader(smp.data(), 24), 0u);
    // The SSRC is the last field of the 12-byte fixed RTP header, so anything shorter gives 0.
    EXPECT_EQ(Measurement::GetSsrc(Rtp(0x01020304, 0).data(), 12), 0x01020304u);
    EXPECT_EQ(Measurement::GetSsrc(Rtp(0x01020304, 0).data(), 11), 0u);
}

TEST(MeasurementModule, FrameModeStashesTheHeaderUntilTheStreamIsKnown)
{
    VirtualTimers timers;
    Module mod(OnConfig(), TRANSPORT_RELAY_MODE_FRAME);
    mod.m->AddRemoteStream(TRANSPORT_STREAM_VIDEO, 0x55);
    auto sender = std::make_unique<MeasurementSendManage>(9, 0x55, TRANSPORT_STREAM_VIDEO, "", OnConfig(), nullptr,
                                                          nullptr, ExtLogInfo{});
    SmpHeader h{};
    ASSERT_EQ(sender->Sampling(0, h), 0u);
    Bytes d = WithHeader(h, Rtp(0x55, 0));
    // The send time was written by Sampling, so these 5 ms become the transit time: 50 units of
    // 100 microseconds.
    timers.clock.AdvanceMs(5);
    unsigned hl = 0;
    mod.Recv(d, hl);
    EXPECT_EQ(hl, 28u);
    auto stash = mod.m->GetSmpHeaderInfo();
    ASSERT_EQ(stash.second, d.size());
    EXPECT_TRUE(std::equal(d.begin(), d.end(), stash.first));
    // Reading the stash also empties it, so the datagram has to be received again before the next
    // step.
    EXPECT_EQ(mod.m->GetSmpHeaderInfo().first, nullptr);
    mod.Recv(d, hl);
    mod.m->ParseMeasurementSmpInfo(0x77);  // unknown: the stash stays
    mod.m->ParseMeasurementSmpInfo(0x55);
    EXPECT_EQ(mod.m->GetSmpHeaderInfo().first, nullptr);
    EXPECT_EQ(mod.m->GetRecvBlock(0x55)->GetTransTimeCost(0).send2Recv, 50);
    // This form takes the datagram directly and needs no stash, so the group grows to two samples.
    mod.m->ParseMeasurementSmpInfo(0x55, d.data(), static_cast<unsigned>(d.size()));
    EXPECT_EQ(mod.m->GetRecvBlock(0x55)->GroupSizesForTest()[0], 2u);
    // The stash is a copy: the receive buffer is reused before the stream is known.
    {
        Bytes reused = d;
        mod.Recv(reused, hl);
        std::fill(reused.begin(), reused.end(), 0);
    }
    mod.m->ParseMeasurementSmpInfo(0x55);
    EXPECT_EQ(mod.m->GetRecvBlock(0x55)->GroupSizesForTest()[0], 3u);
}

TEST(MeasurementModule, QueueSendsOneReportPerTick)
{
    VirtualTimers timers;
    Module mod;
    ETPDataInfo info{};
    info.data[0] = 0xFF;
    info.data[1] = 0xAC;
    info.dueTime = measurement::NowSystemMs();
    for (int i = 0; i < 3; ++i) {
        info.data[16] = static_cast<uint8_t>(i);
        mod.m->PushSendQueue(info);
    }
    // This entry is due 100 seconds later. It must stay queued through the fourth tick, when the
    // three due reports have gone.
    info.dueTime += 100000;
    mod.m->PushSendQueue(info);
    std::vector<size_t> perTick;
    for (int tick = 0; tick < 4; ++tick) {
        timers.Advance(31);  // the 30 ms timer runs once per 31 ms
        perTick.push_back(mod.Sent(0xAC).size());
    }
    EXPECT_EQ(perTick, (std::vector<size_t>{1, 2, 3, 3}));
    EXPECT_EQ(mod.m->GetSendEtpCount(), 3u);
    auto sent = mod.Sent(0xAC);
    ASSERT_EQ(sent[2].size(), 128u);
    EXPECT_EQ(sent[2][16], 2);
    EXPECT_EQ(mod.m->QueueSizeForTest(), 1u);
}

TEST(MeasurementModule, StreamsAndTimeSyncStream)
{
    VirtualTimers timers;
    sctest::LogCapture logs;
    Module mod(OnConfig(1, 100, 1, 1, 1));
    mod.m->AddLocalStream(TRANSPORT_STREAM_VIDEO, 2, 22);
    // True as long as no stream has been picked for time sync.
    EXPECT_TRUE(mod.m->NeedUpdateTimeData());  // video streams do not time-sync
    mod.m->AddLocalStream(TRANSPORT_STREAM_AUDIO, 1, 11);
    EXPECT_FALSE(mod.m->NeedUpdateTimeData());
    timers.Advance(1001);
    ASSERT_EQ(mod.Sent(0xEF).size(), 1u);

    // The first packet starts the report timer; a second period raises the group.
    Bytes rtp = Rtp(1, 0);
    SmpHeader h{};
    unsigned len = static_cast<unsigned>(rtp.size());
    ASSERT_EQ(mod.m->MeasurementSendPkt(rtp.data(), len, h), 0u);
    timers.Advance(2003);
    EXPECT_EQ(mod.m->GetSendBlock(1)->Etp().GetEtpGroupNum(), 2);
    // Adding an SSRC that exists replaces its sender, so the group number starts again at 0
    // instead of carrying on from 2.
    mod.m->AddLocalStream(TRANSPORT_STREAM_AUDIO, 1, 11);
    EXPECT_EQ(logs.Count("erase old ssrc=1"), 1u);
    EXPECT_EQ(mod.m->GetSendBlock(1)->Etp().GetEtpGroupNum(), 0);
    Bytes big(1401, 0);
    len = 1401;
    EXPECT_EQ(mod.m->MeasurementSendPkt(big.data(), len, h), 0xFFFFFFFFu);
    Bytes other = Rtp(3, 0);
    len = static_cast<unsigned>(other.size());
    EXPECT_EQ(mod.m->MeasurementSendPkt(other.data(), len, h), 0xFFFFFFFFu);

    mod.m->DeleteLocalStream(1);
    EXPECT_FALSE(mod.m->NeedUpdateTimeData());  // the video stream is still there
    mod.m->DeleteLocalStream(2);
    EXPECT_TRUE(mod.m->NeedUpdateTimeData());
    // Once the last local stream is gone, the requests must stop. Adding an audio stream again has
    // to restart them, with one more after about a second.
    size_t requests = mod.Sent(0xEF).size();
    timers.Advance(3000, 10);
    EXPECT_EQ(mod.Sent(0xEF).size(), requests);
    mod.m->AddLocalStream(TRANSPORT_STREAM_AUDIO, 4, 44);
    timers.Advance(1010, 10);
    EXPECT_EQ(mod.Sent(0xEF).size(), requests + 1);

    // Decoder- and encoder-side samples reach only streams that exist.
    ETPMeanDelay enc;
    enc.ssrc = 4;
    enc.loss = 50;
    ETPMeanDelay stray;
    stray.ssrc = 99;
    mod.m->SetEventData({enc, stray}, {stray});
    // Called by hand so that the report is built at once, without waiting for a period. Byte 70
    // then shows the loss that was delivered to stream 4.
    mod.m->GetSendBlock(4)->Etp().DealTimer();
    EXPECT_EQ(mod.m->GetSendBlock(4)->Etp().PacketForTest()[70], 50);
}

TEST(MeasurementModule, OnOffOnKeepsTheQueueRunning)
{
    VirtualTimers timers;
    Module mod;
    EXPECT_TRUE(mod.m->QueueTimerForTest());
    MeasurementConfigs off = OnConfig();
    off.enable = "off";
    mod.m->SetConfig(off);
    EXPECT_FALSE(mod.m->QueueTimerForTest());
    mod.m->SetConfig(OnConfig());
    EXPECT_TRUE(mod.m->QueueTimerForTest());
    ETPDataInfo info{};
    info.data[1] = 0xAC;
    info.dueTime = measurement::NowSystemMs();
    // The timer flag alone would not prove that the queue works after the restart. A due report
    // has to leave within 40 ms, enough for one 30 ms tick.
    mod.m->PushSendQueue(info);
    timers.Advance(40);
    EXPECT_EQ(mod.m->GetSendEtpCount(), 1u);
}

}  // namespace

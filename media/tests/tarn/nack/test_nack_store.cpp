// The retransmission store on its own: timeouts, resend spacing, every
// answer to a NACK list, the drop rule, the key-frame record, FEC groups and
// the expired point.
#include <algorithm>
#include <functional>
#include <string>

#include "base/tarn_mem.h"
#include "nack_fixture.h"
#include "tarn_test_util.h"

namespace nacktest {
namespace {

using tarn::NackCounters;

#define NACK_TEST(name) TEST_F(NackStoreTest, TARN_SUITE(name))

NACK_TEST(TimeoutFollowsRtt)
{
    struct Row {
        bool main;
        uint32_t rtt;
        uint32_t timeout;
    } rows[] = {
        {true, 0, 4000},     {true, 500, 4000},   {true, 2000, 8000},    {true, 5000, 12000},
        {false, 500, 8000},  {false, 5000, 20000}, {false, 9000, 24000},
    };
    for (const Row& r : rows) {
        MakeStore(r.main, 0);
        EXPECT_EQ(store->GetArqTimeoutThreshold(), 4000u);
        store->UpdateRtt(r.rtt, 3000);
        EXPECT_EQ(store->GetArqTimeoutThreshold(), r.timeout) << "main " << r.main << " rtt " << r.rtt;
    }
}

NACK_TEST(ResendSpacingFollowsRtt)
{
    struct Row {
        bool main;
        uint32_t rtt;
        uint32_t spacing;
    } rows[] = {
        {true, 0, 11}, {true, 5, 11}, {true, 100, 110}, {true, 400, 440},
        {false, 400, 440}, {true, 500, 440}, {false, 500, 550},
    };
    for (const Row& r : rows) {
        MakeStore(r.main, 0);
        store->UpdateRtt(r.rtt, 0);
        EXPECT_EQ(store->GetResendSpacing(), r.spacing) << "main " << r.main << " rtt " << r.rtt;
    }
    // The spacing holds a resent packet back until it has passed, counted
    // from the moment the resent copy left.
    MakeStore(true, 0);
    store->UpdateRtt(100, 0);
    Input(PacketSpec{10, 0, now.load()});
    EXPECT_EQ(store->ResendArqPacket(List({10}), 0.0f, false, 0), 0);
    ASSERT_EQ(recorder.Resent(), std::vector<uint32_t>{10});
    recorder.Last()->lastResendTimeMs = now.load();
    now += 110;
    EXPECT_EQ(store->ResendArqPacket(List({10}), 0.0f, false, 0), 0);
    EXPECT_EQ(store->GetCounters().tooEarly, 1u);
    now += 1;
    EXPECT_EQ(store->ResendArqPacket(List({10}), 0.0f, false, 0), 0);
    EXPECT_EQ(recorder.Resent(), (std::vector<uint32_t>{10, 10}));
}

// Each row prepares a fresh store, asks for one number and expects exactly
// one answer.
NACK_TEST(EveryAnswerOfANackList)
{
    enum Answer { kResent, kNotInStore, kNotSent, kTooEarly, kBeforeKey, kExpired, kDropped };
    struct Row {
        const char* name;
        std::function<void(NackStoreTest&)> setup;
        uint16_t asked;
        Answer answer;
        int32_t result;
    };
    const uint64_t t0 = now.load();
    Row rows[] = {
        {"stored and sent", [&](NackStoreTest& f) { f.InputRun(1, 8, 4, t0); }, 5, kResent, 0},
        {"never stored", [&](NackStoreTest& f) { f.InputRun(1, 8, 4, t0); }, 77, kNotInStore, -1},
        {"timed out",
         [&](NackStoreTest& f) {
             f.InputRun(1, 8, 4, t0 - 4000);
             f.InputRun(9, 8, 4, t0);
         },
         3, kNotInStore, -1},
        {"stored but not sent yet",
         [&](NackStoreTest& f) {
             PacketSpec s{5, 0, t0};
             s.sent = false;
             f.Input(s);
         },
         5, kNotSent, 0},
        {"still in the send queue",
         [&](NackStoreTest& f) {
             RtpPacket* p = nullptr;
             f.Input(PacketSpec{5, 0, t0}, &p);
             p->queuedFlag = 1;
         },
         5, kTooEarly, 0},
        {"resent a moment ago",
         [&](NackStoreTest& f) {
             RtpPacket* p = nullptr;
             f.Input(PacketSpec{5, 0, t0}, &p);
             p->lastResendTimeMs = t0 - 5;
         },
         5, kTooEarly, 0},
        {"older than the newest key frame, still resent",
         [&](NackStoreTest& f) {
             f.InputRun(1, 8, 4, t0);
             PacketSpec k{9, 90000, t0};
             k.key = true;
             k.first = true;
             f.Input(k);
         },
         3, kResent, 0},
        {"below the expired point, packet gone",
         [&](NackStoreTest& f) {
             f.InputRun(1, 10, 4, t0);
             f.store->GetExpiredRtpSn(SeqType(20), true, 3, SeqType());
         },
         2, kExpired, 0},
        {"dropped under heavy loss with LTR in use",
         [&](NackStoreTest& f) {
             f.InputRun(1, 8, 4, t0);
             ZNA_RandomSetState(1);  // next value 16807: 7 < 80
         },
         2, kDropped, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        MakeStore(true, 0);
        recorder.Clear();
        tarntest::LogCapture log(tarn::kTraceInfo);
        r.setup(*this);
        const bool ltr = r.answer == kDropped;
        EXPECT_EQ(store->ResendArqPacket(List({r.asked}), ltr ? 1.0f : 0.0f, ltr, t0 - 3000), r.result);
        const NackCounters c = store->GetCounters();
        EXPECT_EQ(c.requests, 1u);
        EXPECT_EQ(c.resent, r.answer == kResent ? 1u : 0u);
        EXPECT_EQ(c.notInStore, r.answer == kNotInStore ? 1u : 0u);
        EXPECT_EQ(c.notSent, r.answer == kNotSent ? 1u : 0u);
        EXPECT_EQ(c.tooEarly, r.answer == kTooEarly ? 1u : 0u);
        EXPECT_EQ(c.beforeKey, r.answer == kBeforeKey ? 1u : 0u);
        EXPECT_EQ(c.expired, r.answer == kExpired ? 1u : 0u);
        EXPECT_EQ(c.dropped, r.answer == kDropped ? 1u : 0u);
        EXPECT_EQ(recorder.Resent(), r.answer == kResent ? std::vector<uint32_t>{r.asked} : std::vector<uint32_t>{});
        EXPECT_EQ(log.Count("we requeset I frame, because of no nackSn (<= " + std::to_string(r.asked) + ") in map"),
                  r.result == -1 ? 1u : 0u);
        EXPECT_EQ(log.Count("RequestCnt 1, Response 1|"), 1u);
    }
}

NACK_TEST(MixedListLogsOnceAndNamesTheLargestMissingNumber)
{
    tarntest::LogCapture log(tarn::kTraceInfo);
    const uint64_t t0 = now.load();
    InputRun(100, 20, 4, t0);
    EXPECT_EQ(store->ResendArqPacket(List({101, 150, 102, 140, 103}), 0.0f, false, 0), -1);
    EXPECT_EQ(recorder.Resent(), (std::vector<uint32_t>{101, 102, 103}));
    EXPECT_EQ(log.Count("(<= 150) in map"), 1u);
    EXPECT_EQ(log.Count("Resend (rtt:0) | ts:75000, sn: 101 102 103"), 1u);
    tarn::TarnSendStatistic st;
    store->GetStreamNackStatistic(st);
    EXPECT_EQ(st.resent, 3u);
    EXPECT_EQ(st.notInStore, 2u);
    // The statistics line is written at most once a second.
    now += 999;
    store->ResendArqPacket(List({104}), 0.0f, false, 0);
    EXPECT_EQ(log.Count("RequestCnt"), 1u);
    now += 1;
    store->ResendArqPacket(List({105}), 0.0f, false, 0);
    EXPECT_EQ(log.Count("RequestCnt 3, Response 7|5|0|2|0|0|0|0"), 1u);
}

// Heavy loss with long-term references in use: a share of the packets is
// not resent, never the first packet of a frame, and only once LTR use has
// lasted 2 s. Times near 2^32 ms must not change that.
NACK_TEST(DropRuleOverManyTrials)
{
    struct Row {
        const char* name;
        uint64_t now;
        float loss;
        uint64_t ltrFor;  // ms since LTR use began
        double minShare;
        double maxShare;
    } rows[] = {
        {"loss 0.2", 100000, 0.2f, 3000, 0.0, 0.0},
        {"loss 0.25", 100000, 0.25f, 3000, 0.0, 0.0},
        {"loss 0.5, LTR for 3 s", 100000, 0.5f, 3000, 0.55, 0.65},
        {"loss 0.5, LTR for 1.5 s", 100000, 0.5f, 1500, 0.0, 0.0},
        {"loss 1.0, LTR for 3 s", 100000, 1.0f, 3000, 0.75, 0.85},
        {"loss 0.5, LTR for 3 s, clock just past 2^32 ms", (1ull << 32) + 100, 0.5f, 3000, 0.55, 0.65},
        {"loss 0.5, LTR for 1.5 s, clock just past 2^32 ms", (1ull << 32) + 100, 0.5f, 1500, 0.0, 0.0},
    };
    ZNA_RandomSetState(12345);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        MakeStore(true, 0);
        now = r.now;
        recorder.Clear();
        InputRun(1, 400, 4, r.now);  // 100 first packets (4, 8, ...), 300 others
        std::vector<SeqType> all;
        for (uint16_t s = 1; s <= 400; ++s) {
            all.push_back(SeqType(s));
        }
        uint32_t firstResent = 0;
        for (int round = 0; round < 10; ++round) {
            recorder.Clear();
            store->ResendArqPacket(all, r.loss, true, r.now - r.ltrFor);
            for (uint32_t s : recorder.Resent()) {
                firstResent += (s % 4) == 0 ? 1 : 0;
            }
            now += 20;  // past the spacing of rtt 0
        }
        const NackCounters c = store->GetCounters();
        EXPECT_EQ(firstResent, 1000u) << "a frame's first packet was dropped";
        const double share = c.dropped / 3000.0;
        EXPECT_GE(share, r.minShare);
        EXPECT_LE(share, r.maxShare);
        EXPECT_EQ(c.resent + c.dropped, 4000u);
    }
}

NACK_TEST(PacketsOfMarkedFramesAreNeverDropped)
{
    const uint64_t t0 = now.load();
    PacketSpec mark{1, 0, t0};
    mark.ltrMark = true;
    mark.ltrRef = 3;  // frame 3 is a long-term reference
    mark.first = true;
    Input(mark);
    InputRun(10, 8, 4, t0);  // frames 2 (10, 11) and 3 (12..15), 4 (16, 17)
    EXPECT_EQ(store->GetLtrMarkCount(), 1u);
    ZNA_RandomSetState(1);
    std::vector<SeqType> frame3 = List({13, 14, 15});
    for (int i = 0; i < 20; ++i) {
        recorder.Clear();
        store->ResendArqPacket(frame3, 1.0f, true, t0 - 5000);
        EXPECT_EQ(recorder.Resent().size(), 3u);
        now += 20;
    }
    EXPECT_EQ(store->GetCounters().dropped, 0u);
    // Marks live as long as packets do.
    now += 4001;
    Input(PacketSpec{30, 0, now.load()});
    PacketSpec again = mark;
    again.seq = 31;
    again.ltrRef = 9;
    again.time = now.load();
    Input(again);
    EXPECT_EQ(store->GetLtrMarkCount(), 1u);
}

NACK_TEST(KeyFrameRecord)
{
    struct Step {
        uint16_t seq;
        uint32_t ts;
        bool key;
        bool isKey;  // expected
    } steps[] = {
        {1, 0, true, true},             // the first key frame may have timestamp 0
        {2, 0, true, false},            // its second packet starts nothing new
        {3, 3000, false, false},        //
        {4, 90000, true, true},         //
        {5, 90000, true, false},        //
        {6, 0x70000000u, true, true},   //
        {7, 0xE0000000u, true, true},   //
        {8, 0x00000100u, true, true},   // later across the wrap
        {9, 0xFFFFFF00u, true, false},  // older in wrap-around order
    };
    for (const Step& s : steps) {
        PacketSpec p{s.seq, s.ts, now.load()};
        p.key = s.key;
        EXPECT_EQ(Input(p), s.isKey) << "seq " << s.seq;
    }
    EXPECT_EQ(store->GetKeyFirstRtpSn(), SeqType(8));
    // The record goes with its first packet.
    store->GetExpiredRtpSn(SeqType(20), true, 0, SeqType());
    EXPECT_EQ(store->GetStoredCount(), 0u);
    EXPECT_FALSE(store->GetKeyFirstRtpSn().IsValid());
}

NACK_TEST(TimeoutsReleasePacketsAndBytes)
{
    const uint64_t t0 = now.load();
    InputRun(1, 10, 4, t0, 500);
    EXPECT_EQ(store->GetPacketMapSize(), 5000u);
    // On input, packets that waited a whole timeout leave the input list.
    InputRun(11, 5, 4, t0 + 4000, 100);
    EXPECT_EQ(store->GetTmpCount(), 5u);
    EXPECT_EQ(store->GetPacketMapSize(), 500u);
    EXPECT_EQ(pool.GetOutstandingNum(), 5u);
    // In the store, at each list.
    now = t0 + 8000;
    store->ResendArqPacket(List({11}), 0.0f, false, 0);
    EXPECT_EQ(store->GetStoredCount(), 0u);
    EXPECT_EQ(store->GetPacketMapSize(), 0u);
    EXPECT_EQ(pool.GetOutstandingNum(), 0u);

    // A real-time-data store keeps everything until the expired point.
    MakeStore(true, 2);
    InputRun(1, 10, 4, t0);
    InputRun(11, 10, 4, t0 + 30000);
    store->ResendArqPacket(List({1}), 0.0f, false, 0);
    EXPECT_EQ(store->GetStoredCount(), 20u);
    EXPECT_EQ(recorder.Resent().back(), 1u);
}

NACK_TEST(HeldBytesNeverGoBelowZero)
{
    tarntest::LogCapture log(tarn::kTraceError);
    RtpPacket* p = nullptr;
    Input(PacketSpec{1, 0, now.load(), 100}, &p);
    p->length = 300;  // rewritten while stored
    now += 5000;
    store->ResendArqPacket(List({1}), 0.0f, false, 0);
    EXPECT_EQ(store->GetPacketMapSize(), 0u);
#if defined(TARN_BUILD_CARRIER)
    EXPECT_EQ(log.Count("buffer size error, all 100, decrease 300"), 1u);
#else
    EXPECT_EQ(log.Count("Error memory size"), 1u);
#endif
}

// The store keeps a block sized to the packet and gives the pooled record
// back once it has left the send queue; a resend goes out in a fresh record
// carrying what the first send carried.
NACK_TEST(ResendRebuildsTheSentPacket)
{
    BufferWrapper<RtpPacket>* w = Make(PacketSpec{10, 9000, now.load(), 700});
    RtpPacket& orig = *w->GetElement();
    for (uint32_t i = 0; i < orig.length; ++i) {
        orig.data[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    orig.payload = orig.data + 20;
    orig.payloadLen = 680;
    orig.extLen = 8;
    orig.ssrc = 0x1234;
    orig.mediaKind = 2;
    orig.bweFlag = 1;
    orig.kindByte = 3;
    orig.frameInputTime = 777;
    orig.frameId = 42;
    RtpPacket sent = orig;  // what the first send carried
    orig.queuedFlag = 1;
    orig.sentOnce = 0;
    bool isKey = false;
    store->InputPacket(*w, isKey);
    w->DecReference();

    // Still queued at the move: the record stays; asked for, too early.
    store->ResendArqPacket(List({10}), 0.0f, false, 0);
    EXPECT_EQ(pool.GetOutstandingNum(), 1u);
    EXPECT_EQ(store->GetCounters().notSent, 1u);
    orig.queuedFlag = 0;
    orig.sentOnce = 1;
    store->ResendArqPacket({}, 0.0f, false, 0);
    EXPECT_EQ(pool.GetOutstandingNum(), 0u);
    EXPECT_EQ(store->GetPacketMapSize(), 700u);

    store->ResendArqPacket(List({10}), 0.0f, false, 0);
    ASSERT_EQ(recorder.Resent(), std::vector<uint32_t>{10});
    RtpPacket* copy = recorder.Last();
    EXPECT_EQ(pool.GetOutstandingNum(), 1u);  // the copy, until it has left
    ASSERT_EQ(copy->length, sent.length);
    EXPECT_TRUE(std::equal(sent.data, sent.data + sent.length, copy->data));
    EXPECT_EQ(copy->payload, copy->data + 20);
    EXPECT_EQ(copy->payloadLen, sent.payloadLen);
    EXPECT_EQ(copy->extLen, sent.extLen);
    EXPECT_EQ(copy->seqNum, sent.seqNum);
    EXPECT_EQ(copy->timestamp, sent.timestamp);
    EXPECT_EQ(copy->ssrc, sent.ssrc);
    EXPECT_EQ(copy->mediaKind, sent.mediaKind);
    EXPECT_EQ(copy->bweFlag, sent.bweFlag);
    EXPECT_EQ(copy->kindByte, sent.kindByte);
    EXPECT_EQ(copy->frameInputTime, sent.frameInputTime);
    EXPECT_EQ(copy->frameId, sent.frameId);
    EXPECT_EQ(copy->sentOnce, 1);

    // Waiting in the queue: too early. Dropped by the queue without leaving:
    // the next resend takes a new copy in its place.
    copy->queuedFlag = 1;
    now += 1000;
    store->ResendArqPacket(List({10}), 0.0f, false, 0);
    EXPECT_EQ(store->GetCounters().tooEarly, 1u);
    copy->queuedFlag = 0;
    store->ResendArqPacket(List({10}), 0.0f, false, 0);
    EXPECT_EQ(recorder.Resent().size(), 2u);
    EXPECT_EQ(pool.GetOutstandingNum(), 1u);
    // Left, stamped: given back, and the stamp holds the next resend back.
    recorder.Last()->lastResendTimeMs = now.load();
    store->ResendArqPacket(List({10}), 0.0f, false, 0);
    EXPECT_EQ(pool.GetOutstandingNum(), 0u);
    EXPECT_EQ(store->GetCounters().tooEarly, 2u);
    EXPECT_EQ(recorder.Resent().size(), 2u);
}

// A stream that cannot give a packet to resend in: nothing is resent and
// the number may be asked for again.
NACK_TEST(NoPacketToResendIn)
{
    struct NoPool : tarn::PacketDeliverCallback {
        int32_t DeliverRawPacket(tarn::RawPacket&) override { return 0; }
    } noPool;
    tarntest::LogCapture log(tarn::kTraceError);
    store->RegisterDeliverCallback(&noPool);
    Input(PacketSpec{3, 0, now.load()});
    EXPECT_EQ(store->ResendArqPacket(List({3}), 0.0f, false, 0), 0);
    const NackCounters c = store->GetCounters();
    EXPECT_EQ(c.resent, 0u);
    EXPECT_EQ(c.tooEarly, 1u);
    EXPECT_EQ(log.Count("no packet to resend sn 3"), 1u);
    EXPECT_EQ(store->GetStoredCount(), 1u);
}

NACK_TEST(EqualNumberReplacesTheMapEntryOnly)
{
    const uint64_t t0 = now.load();
    Input(PacketSpec{5, 1000, t0, 100});
    Input(PacketSpec{5, 2000, t0 + 3000, 200});
    now = t0 + 4500;  // the first copy times out, the second stays
    store->ResendArqPacket(List({5}), 0.0f, false, 0);
    EXPECT_EQ(recorder.Resent(), std::vector<uint32_t>{5});
    EXPECT_EQ(store->GetPacketMapSize(), 200u);
    now = t0 + 7500;
    EXPECT_EQ(store->ResendArqPacket(List({5}), 0.0f, false, 0), -1);
    EXPECT_EQ(pool.GetOutstandingNum(), 0u);
}

NACK_TEST(OneGroupEntryPerFecTimestamp)
{
    const uint64_t t0 = now.load();
    auto fec = [&](uint16_t seq, uint32_t ts, uint16_t index) {
        PacketSpec s{seq, ts, t0};
        s.fec = true;
        s.fecIndex = index;
        s.fecK = 4;
        s.fecM = 2;
        Input(s);
    };
    InputRun(1, 4, 4, t0);
    fec(5, 0, 0);
    fec(6, 0, 1);
    EXPECT_EQ(store->GetGroupCount(), 1u);
    InputRun(7, 4, 4, t0);
    fec(11, 3000, 0);
    EXPECT_EQ(store->GetGroupCount(), 2u);
}

NACK_TEST(ExpiredPointPlain)
{
    const uint64_t t0 = now.load();
    // 10 packets, the receiver past all of them, 3 kept in reserve.
    InputRun(1, 10, 2, t0, 100);
    EXPECT_EQ(store->GetExpiredRtpSn(SeqType(50), true, 3, SeqType()), SeqType(7));
    EXPECT_EQ(store->GetStoredCount(), 3u);
    EXPECT_EQ(store->GetPacketMapSize(), 300u);
    EXPECT_EQ(store->GetLastClearFrameId(), SeqType(4));  // markers of frames 0..4 scanned
    // The same working point again computes nothing.
    InputRun(11, 10, 2, t0, 100);
    EXPECT_EQ(store->GetExpiredRtpSn(SeqType(50), true, 3, SeqType()), SeqType(7));
    EXPECT_EQ(store->GetStoredCount(), 3u);

    struct Row {
        const char* name;
        uint16_t work;
        uint16_t remote;  // 0: none
        bool clear;
        uint16_t expired;
        size_t stored;
    } rows[] = {
        {"working point inside, reserve 3", 6, 0, true, 3, 7},
        {"remote number matches", 6, 6, true, 3, 7},
        {"remote number differs", 6, 9, true, 0, 10},
        {"working point before the first packet", 0, 0, true, 0, 10},
        {"clear off", 6, 0, false, 3, 10},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        MakeStore(true, 0);
        InputRun(1, 10, 2, t0);
        const SeqType remote = r.remote != 0 ? SeqType(r.remote) : SeqType();
        EXPECT_EQ(store->GetExpiredRtpSn(SeqType(r.work), r.clear, 3, remote), SeqType(r.expired));
        EXPECT_EQ(store->GetStoredCount(), r.stored);
    }
    // Numbers at or below the point are answered as expired, not missing.
    MakeStore(true, 0);
    InputRun(1, 10, 2, t0);
    store->GetExpiredRtpSn(SeqType(6), true, 3, SeqType());
    EXPECT_EQ(store->ResendArqPacket(List({1, 2, 3, 4}), 0.0f, false, 0), 0);
    const NackCounters c = store->GetCounters();
    EXPECT_EQ(c.expired, 3u);
    EXPECT_EQ(c.resent, 1u);
}

// Groups of k = 512 data and 60 FEC packets: the packet record's 16-bit FEC
// fields carry them whole.
NACK_TEST(ExpiredPointWithFecGroups)
{
    const uint64_t t0 = now.load();
    auto group = [&](uint16_t first, uint16_t k, uint16_t m, uint32_t ts) {
        for (uint16_t i = 0; i < k; ++i) {
            PacketSpec s{static_cast<uint16_t>(first + i), ts, t0, 100};
            s.marker = i + 1 == k;
            s.frameId = ts / 3000;
            Input(s);
        }
        for (uint16_t i = 0; i < m; ++i) {
            PacketSpec s{static_cast<uint16_t>(first + k + i), ts, t0, 100};
            s.fec = true;
            s.fecIndex = i;
            s.fecK = k;
            s.fecM = m;
            Input(s);
        }
    };
    struct Row {
        const char* name;
        uint16_t work;
        uint16_t expired;  // 0: none yet
        size_t stored;
        size_t groups;
    } rows[] = {
        // Stop at 601 (29th packet of the second group): the 600 before it go.
        {"inside the second group", 600, 600, 544, 1},
        // Inside the first group: nothing goes.
        {"inside the first group", 300, 0, 1144, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        MakeStore(true, 0);
        group(1, 512, 60, 3000);
        group(573, 512, 60, 6000);
        ASSERT_EQ(store->GetGroupCount(), 2u);
        const SeqType got = store->GetExpiredRtpSn(SeqType(r.work), true, 0, SeqType());
        EXPECT_EQ(got, r.expired != 0 ? SeqType(r.expired) : SeqType());
        EXPECT_EQ(got.IsValid(), r.expired != 0);
        EXPECT_EQ(store->GetStoredCount(), r.stored);
        EXPECT_EQ(store->GetGroupCount(), r.groups);
        // The released packets' bytes left with them.
        EXPECT_EQ(store->GetPacketMapSize(), r.stored * 100);
    }
    EXPECT_EQ(tarn::NackResponse::LockOrderViolations(), 0u);
}

#if defined(TARN_BUILD_CARRIER)
// The stream carrier's build keeps the available bandwidth and counts the
// lists answered while the window's resent rate passes 70 % of it.
NACK_TEST(CarrierOverBudgetCounter)
{
    const uint64_t t0 = now.load();
    store->UpdateRtt(30, 100);
    EXPECT_EQ(store->GetAvailBw(), 100u);
    InputRun(1, 40, 4, t0, 1000);
    struct Step {
        uint64_t at;  // ms after the window opened
        uint16_t from;
        uint16_t count;
        uint32_t overBudget;  // expected after the list
    } steps[] = {
        {0, 1, 2, 0},       // opens the window: 2000 bytes
        {150, 3, 2, 0},     // under 200 ms: not judged
        {250, 5, 1, 1},     // 5000 bytes in 250 ms: 160 kbit/s
        {900, 6, 1, 1},     // 6000 bytes in 900 ms: 53 kbit/s
        {1000, 7, 4, 2},    // 10000 bytes in 1000 ms: 80 kbit/s, then a new window
        {1100, 11, 20, 2},  // 100 ms into the new window: not judged
        {1300, 31, 1, 3},   // 21000 bytes in 300 ms
    };
    for (const Step& s : steps) {
        now = t0 + s.at;
        std::vector<SeqType> list;
        for (uint16_t i = 0; i < s.count; ++i) {
            list.push_back(SeqType(static_cast<uint16_t>(s.from + i)));
        }
        store->ResendArqPacket(list, 0.0f, false, 0);
        EXPECT_EQ(store->GetOverBudgetCount(), s.overBudget) << "at " << s.at;
    }
}
#endif

}  // namespace
}  // namespace nacktest

// The processing turn and the RTCP schedule on a test clock, with receive
// streams whose feedback answers the test sets.
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <vector>

#include "conn_fixture.h"
#include "packetbuffer/buffer_pool.h"
#include "rtcp/rtcp_sender.h"
#include "stream/tarn_stream.h"

using conntest::Sink;

namespace {

// Test clock in milliseconds, moved only by the tests. It starts well above zero, so a stored time
// of 0 counts as long past. Calls that take a time as an argument, such as TrySendRtcpPacket(g_now
// + 40), leave it where it is.
std::atomic<uint64_t> g_now{100000};
uint64_t TestNow() { return g_now.load(); }

#if defined(TARN_BUILD_CARRIER)
using RecvBase = tarn::TarnStreamImpl;
#else
using RecvBase = tarn::TarnRecvStreamImpl;
#endif

// A receive stream whose NACK list, packet rate, ORSR and MaxSn answers are set by the test.
class ScriptedRecvStream : public RecvBase {
public:
    using RecvBase::RecvBase;
    // Counts each question, even one answered with no, so a test can tell whether the schedule
    // asked at all. The scripted list is copied and not used up, so a later check gets the same
    // losses again.
    bool CheckRtcpNack(std::list<tarn::SeqType>& list, uint64_t) override
    {
        ++nackAsked;
        if (nack.empty()) {
            return false;
        }
        list = nack;
        return true;
    }
    uint32_t GetRecvPacketRate() const override { return rate; }
    // The numbers are handed over even when the answer is false. The two are set separately so a
    // test can say "due" while the pair is still default-constructed.
    bool CheckOrsr(uint64_t, std::pair<tarn::SeqType, tarn::SeqType>& seqs) override
    {
        ++orsrAsked;
        seqs = orsr;
        return orsrDue;
    }
    bool CheckMaxSn() override { return tail; }
    tarn::SeqType GetMaxReceivedSn() override { return maxSn; }
    // The connection calls this to take the request back, which is how a test sees that the MaxSn
    // answer was queued.
    void SetTailAck(bool on) override { tail = on; }

    std::list<tarn::SeqType> nack;
    uint32_t rate = 0;
    int nackAsked = 0;
    int orsrAsked = 0;
    bool orsrDue = false;
    std::pair<tarn::SeqType, tarn::SeqType> orsr;
    bool tail = false;
    tarn::SeqType maxSn;
};

// Builds the scripted type for the pure receive direction only. Recv() relies on this for its
// unchecked cast. The caller gets a raw pointer from new.
tarn::TarnStreamImpl* MakeScripted(uint32_t id, const tarn::TarnPacketId& pid, tarn::BufferPool<tarn::RtpPacket>* pool,
                                   const QueltoStreamAttrParams& attr, QueltoAckType ack)
{
    if (attr.direction != tarn::kStreamDirRecv) {
        return nullptr;
    }
    return new ScriptedRecvStream(id, pid, pool, attr, ack);
}

// Makes n sequence numbers starting at 100: Seqs(3, 1) gives 100, 101, 102. The cast wraps at
// 65536, which the longest list here stays below (1275 numbers, 20 apart, end at 25580).
std::list<tarn::SeqType> Seqs(uint32_t n, uint32_t step)
{
    std::list<tarn::SeqType> l;
    for (uint32_t i = 0; i < n; ++i) {
        l.emplace_back(static_cast<uint16_t>(100 + i * step));
    }
    return l;
}

class TurnTest : public conntest::ConnTest {
protected:
    void SetUp() override
    {
        // The factory is a static setting and must be in place before a test adds its first
        // stream. The clock can only be set after the base SetUp, which provides the connection.
        tarn::TarnStreamImpl::SetStreamFactoryForTest(&MakeScripted);
        conntest::ConnTest::SetUp();
        g_now.store(100000);
        Conn()->SetNowFunction(&TestNow);
    }
    void TearDown() override
    {
        conntest::ConnTest::TearDown();
        // Put back last, so that tests outside this fixture get ordinary streams again.
        tarn::TarnStreamImpl::SetStreamFactoryForTest(nullptr);
    }
    // The default gives remote SSRC 0x2000 and local SSRC 0x3000. The static cast is valid only
    // for streams made by MakeScripted, and it passes null through, so callers assert the result.
    ScriptedRecvStream* Recv(uint32_t remote = 0x2000, uint32_t type = 0)
    {
        return static_cast<ScriptedRecvStream*>(AddStream(1, type, 2, 0x1000 + remote, remote));
    }
    // Second bytes (packet types) of the RTCP packets queued, each the first of its compound.
    std::vector<uint32_t> QueuedRtcp()
    {
        std::vector<uint32_t> types;
        uint8_t buf[2000];
        // Drains the connection: it reads datagrams until a call fails or writes nothing. A second
        // call therefore lists only what was queued since the first, and calling it for effect
        // alone empties the queue between two steps.
        for (;;) {
            uint32_t written = 0;
            uint32_t more = 0;
            tarn::ExtInfo ext;
            if (Conn()->GetDataGram(buf, sizeof(buf), written, more, ext) != 0 || written == 0) {
                break;
            }
            types.push_back(buf[1]);
        }
        return types;
    }
    int32_t Turn(uint32_t mask, uint32_t& idle) { return QueltoConnProcess(handle, nullptr, mask, &idle); }
};

TEST_F(TurnTest, MaskDecidesWhatRuns)
{
    ScriptedRecvStream* s = Recv();
    ASSERT_NE(nullptr, s);
    // A value the turn has to overwrite, so the 1 expected below shows that idle was really
    // written.
    uint32_t idle = 7;
    const uint64_t runs = adapter->Processed();

    // Streams only: the QUIC side and the schedule stay untouched.
    EXPECT_EQ(0, Turn(2, idle));
    EXPECT_EQ(1u, idle);
    EXPECT_EQ(runs, adapter->Processed());
    EXPECT_EQ(0, s->nackAsked);

    EXPECT_EQ(-1, Turn(8, idle));
    EXPECT_EQ(1u, Sink::Count("not stream"));

    // Moves the clock past the shortest NACK interval (2 ms), so the turn with mask 1 finds the
    // check due.
    g_now += 10;
    EXPECT_EQ(0, Turn(1, idle));
    EXPECT_EQ(runs + 1, adapter->Processed());
    EXPECT_EQ(1, s->nackAsked);

    // A stale stream handle fails after the connection part ran.
    alignas(8) char bogus[64] = {};
    g_now += 10;
    EXPECT_EQ(-1, QueltoConnProcess(handle, reinterpret_cast<QueltoStreamHandle*>(bogus), 1, &idle));
    EXPECT_EQ(runs + 2, adapter->Processed());
}

TEST_F(TurnTest, PerceptRateIsHandedOnOnce)
{
    uint32_t rate = 1500;
    adapter->ClearCalls();
    ASSERT_EQ(0, Conn()->PerceptToTargetrate(rate));
    uint32_t idle = 0;
    ASSERT_EQ(0, Turn(1, idle));
    // The first turn hands the rate on and resets the pending value to 0, so this one finds
    // nothing to pass and the count stays at 1.
    ASSERT_EQ(0, Turn(1, idle));
    EXPECT_EQ(1u, adapter->Count("PerceptToTargetrate"));
    EXPECT_EQ(0u, Conn()->GetPendingPerceptRate());
}

TEST(NackIntervalTest, FollowsRoundTripWithinBounds)
{
    // The cases fit a 25th of the round trip, held between 2 and 100 ms: 60 / 25 gives 2, 1000 /
    // 25 gives 40, 5000 / 25 would be 200 and is cut to 100, and 0 is raised to 2.
    const struct {
        uint32_t rtt, interval;
    } cases[] = {{0, 2}, {60, 2}, {1000, 40}, {5000, 100}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.interval, tarn::TarnConnectionImpl::NackInterval(c.rtt)) << c.rtt;
    }
}

TEST_F(TurnTest, NackSpacingFollowsPacketRate)
{
    ScriptedRecvStream* s = Recv();
    ASSERT_NE(nullptr, s);
    tarn::RtcpSender* rtcp = Conn()->GetRtcpSender();
    const uint32_t id = s->GetStreamID();
    s->nack = Seqs(3, 1);

    // (rate, ms after the first NACK, whether the second goes out)
    const struct {
        uint32_t rate;
        uint64_t after;
        bool sent;
    } cases[] = {{10, 50, false}, {10, 51, true}, {500, 1, false}, {500, 3, true}};
    for (const auto& c : cases) {
        s->rate = c.rate;
        // Clearing the last NACK time and moving on a full second keeps the previous case from
        // holding back this case's first NACK.
        s->SetLastNackTime(0);
        g_now += 1000;
        Conn()->TrySendRtcpPacket(g_now);
        // The sender's count runs on across the cases, so only its growth after this point is
        // compared.
        const uint32_t first = rtcp->GetNackSendCnt(id);
        g_now += c.after;
        Conn()->TrySendRtcpPacket(g_now);
        EXPECT_EQ(first + (c.sent ? 1 : 0), rtcp->GetNackSendCnt(id)) << c.rate << " " << c.after;
    }
}

TEST_F(TurnTest, NackCheckWaitsForItsInterval)
{
    ScriptedRecvStream* s = Recv();
    ASSERT_NE(nullptr, s);
    Conn()->SetRttForTest(1000);  // 40 ms
    g_now += 100;
    Conn()->TrySendRtcpPacket(g_now);
    EXPECT_EQ(1, s->nackAsked);
    Conn()->TrySendRtcpPacket(g_now + 40);
    EXPECT_EQ(1, s->nackAsked);
    // Both times are measured from the check at g_now. The refused call at 40 ms did not restart
    // the interval, or this one would come only 1 ms after it.
    Conn()->TrySendRtcpPacket(g_now + 41);
    EXPECT_EQ(2, s->nackAsked);
}

TEST_F(TurnTest, LongNackListSendsFivePacketsAndWarns)
{
    ScriptedRecvStream* s = Recv();
    ASSERT_NE(nullptr, s);
    // Numbers 20 apart take one NACK item each; 253 fit into a compound.
    s->nack = Seqs(5 * 253 + 10, 20);
    g_now += 100;
    Conn()->TrySendRtcpPacket(g_now);
    // The list has 1275 numbers. Five packets of 253 take 1265 of them, and the remaining 10
    // appear in the warning instead of a sixth packet.
    EXPECT_EQ(5u, Conn()->GetRtcpSender()->GetNackSendCnt(s->GetStreamID()));
    EXPECT_EQ(1u, Sink::Count("Ops! Too many lost packets, remain 10"));
}

TEST_F(TurnTest, ReportTimersStartWithCreation)
{
    ScriptedRecvStream* s = Recv();
    ASSERT_NE(nullptr, s);
    const uint64_t created = g_now;
    Conn()->TrySendRtcpPacket(created + 1100);
    EXPECT_TRUE(QueuedRtcp().empty());
    Conn()->TrySendRtcpPacket(created + 1101);
    EXPECT_EQ(std::vector<uint32_t>{201}, QueuedRtcp());  // RR, no SR without media sent
    // Almost four seconds have passed since the last report, yet one datagram is expected: missed
    // periods are not made up.
    Conn()->TrySendRtcpPacket(created + 5000);
    EXPECT_EQ(std::vector<uint32_t>{201}, QueuedRtcp());
}

TEST_F(TurnTest, SenderReportOnceMediaWasSent)
{
    ScriptedRecvStream* s = Recv();
    ASSERT_NE(nullptr, s);
    tarn::BufferPool<tarn::RtpPacket> pool;
    tarn::BufferWrapper<tarn::RtpPacket>* w = pool.AcquireBuffer(0);
    ASSERT_NE(nullptr, w);
    w->IncReference();
    w->GetElement()->length = 500;
    w->GetElement()->ssrc = 0x77;
    (void)Conn()->SendNoRetranPacket(*w);  // an SSRC without queue: counted, not kept
    w->DecReference();
    const uint64_t t = g_now;
    Conn()->TrySendRtcpPacket(t + 1000);
    EXPECT_TRUE(QueuedRtcp().empty());
    // With media sent the report is due after more than 1000 ms, not 1100, and the compound opens
    // with type 200 instead of 201.
    Conn()->TrySendRtcpPacket(t + 1001);
    EXPECT_EQ(std::vector<uint32_t>{200}, QueuedRtcp());
}

TEST_F(TurnTest, OrsrAndMaxSnAnswersAreQueued)
{
    ScriptedRecvStream* s = Recv();
    ASSERT_NE(nullptr, s);
    tarn::RtcpSender* rtcp = Conn()->GetRtcpSender();
    g_now += 100;
    s->orsrDue = true;  // but without valid numbers
    Conn()->TrySendRtcpPacket(g_now);
    EXPECT_FALSE(rtcp->IsPending(tarn::RtcpSender::kOrsr));
    (void)QueuedRtcp();

    s->orsr = {tarn::SeqType(10), tarn::SeqType(10)};
    Conn()->TrySendRtcpPacket(g_now + 10);  // within 20 ms of the last check
    EXPECT_EQ(1, s->orsrAsked);
    // Set after the call at 10 ms, so the call at 21 ms has both an ORSR and a MaxSn answer to
    // queue.
    s->tail = true;
    s->maxSn = tarn::SeqType(500);
    Conn()->TrySendRtcpPacket(g_now + 21);
    EXPECT_EQ(2, s->orsrAsked);
    EXPECT_FALSE(s->tail);  // acknowledged once it was queued
    EXPECT_FALSE(QueuedRtcp().empty());
}

TEST_F(TurnTest, AckModeFromBitrates)
{
    tarn::BufferPool<tarn::RtpPacket> pool;
    // Sends one RTP packet. With equal rates of 100 this alone changes the expected mode from 3 to
    // 2.
    auto sendRtp = [&] {
        tarn::BufferWrapper<tarn::RtpPacket>* w = pool.AcquireBuffer(0);
        w->IncReference();
        w->GetElement()->length = 100;
        w->GetElement()->ssrc = 0x77;
        (void)Conn()->SendNoRetranPacket(*w);
        w->DecReference();
    };
    const struct {
        uint32_t send, recv;
        bool rtp;
        uint8_t mode;
    } cases[] = {{100, 100, false, 3}, {100, 100, true, 2}, {100, 300, false, 1}, {600, 100, false, 0}};
    uint64_t t = g_now;
    Conn()->SetAckSendMode(t, 0, 0);  // the first call only starts the clock
    for (const auto& c : cases) {
        (void)adapter->ClearCalls();
        if (c.rtp) {
            sendRtp();
        }
        // The rates go in as receive, then send, the reverse of the table's order. Exactly 500 ms
        // after the last accepted call is refused; 501 ms is accepted and becomes the start for
        // the next case.
        Conn()->SetAckSendMode(t + 500, c.recv, c.send);  // too soon
        EXPECT_EQ(0u, adapter->Count("SetAckSendMode"));
        t += 501;
        Conn()->SetAckSendMode(t, c.recv, c.send);
        EXPECT_EQ(c.mode, Conn()->GetAckSendMode()) << c.send << "/" << c.recv;
        EXPECT_EQ(1u, adapter->Count("SetAckSendMode"));
    }
}

// Derives from ConnTest rather than TurnTest, so the scripted factory is not installed and the
// send streams are the real ones.
class QueueClearTest : public conntest::ConnTest {
protected:
    static void OnKey(uint32_t) { keyRequests.fetch_add(1); }
    // Static because the event callback is a plain function without a context argument. It
    // outlives a single test, so the test sets it to 0 itself.
    static std::atomic<int> keyRequests;
};
std::atomic<int> QueueClearTest::keyRequests{0};

TEST_F(QueueClearTest, LateQueueIsClearedWithKeyFrameRequest)
{
    g_now.store(200000);
    Conn()->SetNowFunction(&TestNow);
    adapter->Hold(true);
    keyRequests.store(0);
    // Video streams (type 0); in the stream carrier's build a video stream's
    // queue is stale past its latency budget (300 ms at its share) unless it
    // set a send time-out (timeout, ms; 0 none).
#if defined(TARN_BUILD_CARRIER)
    const bool carrier = true;
#else
    const bool carrier = false;
#endif
    // A queue's sending time in ms is bytes * 8 / kbps: 300000 * 8 / 2000 = 1200, late in both
    // builds, while 200000 bytes need 800, late only in the carrier build. Without a share there
    // is no time to judge, so the queue is kept.
    const struct {
        uint32_t ssrc, kbps, bytes, timeout;
        bool cleared;
    } cases[] = {{0x100, 2000, 300000, 0, true},
                 {0x200, 2000, 200000, 0, carrier},   // 800 ms
                 {0x300, 0, 300000, 0, false},        // no share yet
                 {0x400, 2000, 70000, 0, false},      // 280 ms
                 {0x500, 2000, 200000, 1000, false}};  // 800 ms within its own time-out
    std::vector<tarn::TarnStreamImpl*> streams;
    std::vector<QueltoStreamHandle*> handles;
    tarn::BufferPool<tarn::RtpPacket> pool;
    for (const auto& c : cases) {
        QueltoStreamAttrParams attr{0, 10, c.ssrc, c.ssrc + 1, 1};
        QueltoStreamHandle* h = QueltoStreamCreate(handle, 1, &attr);
        ASSERT_NE(nullptr, h);
        handles.push_back(h);
        // Streams take slots in the order they are created, so the number stored so far is the new
        // stream's slot.
        tarn::TarnStreamImpl* s = Conn()->GetStreamInSlot(static_cast<uint32_t>(streams.size()));
        ASSERT_NE(nullptr, s);
        QueltoStreamEvents ev{};
        ev.onKeyFrameRequest = &OnKey;
        ASSERT_EQ(0, QueltoStreamRegEventsCallback(h, &ev));
        s->SetAvailableBitrateForTest(c.kbps);
#if defined(TARN_BUILD_CARRIER)
        QueltoSteamSendTimeoutParams to{c.timeout};
        ASSERT_EQ(0, s->SetSendTimeoutParams(to));
#endif
        for (uint32_t n = 0; n < c.bytes / 1000; ++n) {
            tarn::BufferWrapper<tarn::RtpPacket>* w = pool.AcquireBuffer(0);
            ASSERT_NE(nullptr, w);
            // The test's own reference covers filling and enqueuing the packet and is given back
            // right after.
            w->IncReference();
            w->GetElement()->length = 1000;
            w->GetElement()->ssrc = c.ssrc;
            ASSERT_EQ(0, Conn()->GetPriorityQueue()->EnqueuePacket(*w, false));
            w->DecReference();
        }
        streams.push_back(s);
    }
    uint32_t idle = 0;
    ASSERT_EQ(0, QueltoConnProcess(handle, nullptr, 1, &idle));  // starts the queue's statistics period
    g_now += 600;
    ASSERT_EQ(0, QueltoConnProcess(handle, nullptr, 1, &idle));
    for (size_t i = 0; i < streams.size(); ++i) {
        EXPECT_EQ(cases[i].cleared, streams[i]->GetClearPqFlag().first) << i;
    }
    // One key frame request per cleared queue: 0x100 in either build, and 0x200 as well in the
    // carrier build.
    EXPECT_EQ(carrier ? 2 : 1, keyRequests.load());
#if !defined(TARN_BUILD_CARRIER)
    EXPECT_EQ(1u, Sink::Count("stream ssrc 0x100 has been cleared"));
#else
    EXPECT_EQ(1u, Sink::Count("stream ssrc 0x100 has been cleared, sendingTime:1200"));
    EXPECT_EQ(1u, Sink::Count("stream ssrc 0x200 has been cleared, sendingTime:800, cachesize:200000, param:maxInterval:300"));
#endif
    // Still late at the next check: the drop stays pending. Caught up by the
    // one after (the link came back): the queue is kept.
    g_now += 600;
    ASSERT_EQ(0, QueltoConnProcess(handle, nullptr, 1, &idle));
    EXPECT_TRUE(streams[0]->GetClearPqFlag().first);
    // 300 KB at 10 Mbit/s: 240 ms, within either build's budget.
    streams[0]->SetAvailableBitrateForTest(10000);
    g_now += 600;
    ASSERT_EQ(0, QueltoConnProcess(handle, nullptr, 1, &idle));
    // Catching up withdraws the pending drop, so the flag set by the earlier checks is gone
    // although no packet has left the test's control.
    EXPECT_FALSE(streams[0]->GetClearPqFlag().first);
    EXPECT_EQ(1u, Sink::Count("stream ssrc 0x100 caught up, queue kept, sendingTime:240"));
    // The packet pool ends with this body, before TearDown runs, so the streams are deleted while
    // it still exists.
    for (QueltoStreamHandle* h : handles) {
        EXPECT_EQ(0, QueltoStreamDelete(handle, h));
    }
}

}  // namespace

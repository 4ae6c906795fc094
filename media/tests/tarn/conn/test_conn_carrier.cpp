// The stream carrier's build of the connection and its single stream class.
#include <gtest/gtest.h>

#include "conn_fixture.h"

#if defined(TARN_BUILD_CARRIER)

using conntest::ConnTest;
using conntest::Sink;
using conntest::TestAdapterScope;

namespace {

// A pair of dump hooks that log their calls. Start returns a heap string as the dump's handle and
// Stop gets it back as void*, logs it and frees it, so every start needs exactly one stop.
struct Dumps {
    static std::vector<std::string>& Log()
    {
        static std::vector<std::string> l;
        return l;
    }
    static void* Start(const char* name, uint32_t connectionId)
    {
        // Matches the id that the test passes to QueltoConnCreate, which shows that the user's id
        // reaches the hook.
        EXPECT_EQ(connectionId, 4u);
        Log().push_back(std::string("start ") + name);
        return new std::string(name);
    }
    static void Stop(void* d)
    {
        auto* s = static_cast<std::string*>(d);
        Log().push_back("stop " + *s);
        delete s;
    }
};

}  // namespace

// Creates its connection by hand because the dump hooks must be set before creation, and because
// one creation is meant to fail.
TEST(TARN_SUITE(ConnCarrierBuild), QuicModeDumpsAndLines)
{
    TestAdapterScope scope;
    Sink::Clear();
    QueltoInitParams p = conntest::MakeInit();
    p.quicMode = 1;
    EXPECT_EQ(nullptr, QueltoConnCreate(1, &p));
    EXPECT_EQ(1u, Sink::Count("created Con null, quicMode:1 not support"));
    // The unsupported mode is turned down before the factory is asked for an adapter.
    EXPECT_EQ(0u, scope.Made());

    tarn::CarrierRtpDumpHooks hooks;
    hooks.start = &Dumps::Start;
    hooks.stop = &Dumps::Stop;
    // Has to come before the creation below, since the four dumps start inside it.
    tarn::SetCarrierRtpDumpHooks(hooks);
    Dumps::Log().clear();
    p.quicMode = 0;
    Sink::Clear();
    QueltoConnHandle* h = QueltoConnCreate(4, &p);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(1u, Sink::Count("userConnectionId 4 quicMode is 0 quicLogLevel:3"));
    EXPECT_EQ(1u, Sink::Count("created Con, ver:LOG-Korvia qUELTO 2.0.2.B004, "));
    EXPECT_EQ(1u, Sink::Count("Set ccType:0, curBandwidth:10000, maxBandwidth:100000, minBandwidth:16, enblePcing:1"));
    EXPECT_EQ((std::vector<std::string>{"start audio_send", "start video_send", "start audio_recv", "start video_recv"}),
              Dumps::Log());
    Sink::Clear();
    EXPECT_EQ(0, QueltoConnDelete(h));
    EXPECT_EQ(1u, Sink::Count("QueltoConnDelete begin"));
    // Four starts and four stops make 8 entries, so deleting the connection closed each dump it
    // had opened.
    EXPECT_EQ(8u, Dumps::Log().size());
    // The hooks are global; empty ones keep connections of later tests from calling into this log.
    tarn::SetCarrierRtpDumpHooks(tarn::CarrierRtpDumpHooks{});
    tarn::LogTrace::RegisterCallback(nullptr);
}

TEST_F(ConnTest, TARN_SUITE(ConnCarrierPerceptAtOnce))
{
    uint32_t rate = 3000;
    EXPECT_EQ(0, QueltoConnSetParams(handle, 9, &rate));
    // In this build the rate goes to the adapter inside the set call, without a processing turn,
    // so nothing is left pending.
    EXPECT_EQ(1u, adapter->Count("PerceptToTargetrate"));
    EXPECT_EQ(0u, Conn()->GetPendingPerceptRate());

    // 2000 bytes queued at an estimate of 100 kbps take 160 ms: the rate is dropped.
    ASSERT_NE(nullptr, AddStream(1, 0, 1, 0x100, 0x200));
    // Supplies the estimate that turns queued bytes into time: 2 x 1000 bytes are 16000 bits, and
    // at 100 kbps that is 160 ms.
    adapter->ReportBandwidth(100, 100);
    tarn::BufferPool<tarn::RtpPacket> pool;
    for (int i = 0; i < 2; ++i) {
        tarn::BufferWrapper<tarn::RtpPacket>* w = pool.AcquireBuffer(0);
        ASSERT_NE(nullptr, w);
        // The test holds its own reference across the send, so the packet cannot go back to the
        // pool before the call returns.
        w->IncReference();
        w->GetElement()->ssrc = 0x100;
        w->GetElement()->length = 1000;
        EXPECT_EQ(0, Conn()->SendNoRetranPacket(*w));
        w->DecReference();
    }
    Sink::Clear();
    // A dropped rate still answers 0; only the log line and the unchanged count of 1 show that it
    // was not passed on.
    EXPECT_EQ(0, QueltoConnSetParams(handle, 9, &rate));
    EXPECT_EQ(1u, Sink::Count("There is too much data catch in PQ, cancel percept"));
    EXPECT_EQ(1u, adapter->Count("PerceptToTargetrate"));
    // With the packets of this ssrc gone there is no backlog, so the same rate goes through and
    // the count moves from 1 to 2.
    Conn()->ClearPQ(0x100);
    EXPECT_EQ(0, QueltoConnSetParams(handle, 9, &rate));
    EXPECT_EQ(2u, adapter->Count("PerceptToTargetrate"));

    QueltoConnStatistic st{};
    // Raised before the call so that the statistics line can reach the sink.
    tarn::LogTrace::SetLogLevel(4);
    Sink::Clear();
    EXPECT_EQ(0, QueltoConnGetStatistics(handle, &st));
    EXPECT_EQ(100u, st.estimateBW);
    EXPECT_EQ(1u, Sink::Count("estimateBW 100"));
}

TEST_F(ConnTest, TARN_SUITE(ConnCarrierOneStreamClass))
{
    tarn::TarnStreamImpl* send = AddStream(1, 1, 1, 0x100, 0x200);
    tarn::TarnStreamImpl* recv = AddStream(2, 1, 2, 0x300, 0x400);
    ASSERT_NE(nullptr, send);
    ASSERT_NE(nullptr, recv);
    // One class: what a kind would override acts by direction.
    EXPECT_EQ(typeid(*send), typeid(*recv));
    struct Row {
        tarn::TarnStreamImpl* s;
        bool isSend;
        int32_t ext;
        int32_t sync;
    };
    // The expected results mirror each other: extension header settings work on the sending stream
    // and fail with -1 on the receiving one, sync settings the other way round.
    for (const Row& r : {Row{send, true, 0, -1}, Row{recv, false, -1, 0}}) {
        EXPECT_EQ(r.isSend, r.s->IsSendStream());
        QueltoRTPExtHeadParams ext{0, 1, 1, 0};
        EXPECT_EQ(r.ext, r.s->SetRTPExtHeadParams(ext));
        QueltoStreamSyncParam sync{5.0f, 100};
        Sink::Clear();
        EXPECT_EQ(r.sync, r.s->SetStreamSyncParams(sync));
        // The failing sync call must log the missing jitter buffer once, the successful one not at
        // all.
        EXPECT_EQ(r.sync == 0 ? 0u : 1u, Sink::Count("JitterBuffer is null"));
    }
    QueltoSteamSendTimeoutParams to{250};
    Sink::Clear();
    EXPECT_EQ(0, send->SetSendTimeoutParams(to));
    EXPECT_EQ(1u, Sink::Count("Set stream params: send timeout maxInterval:250"));
    QueltoSteamSendTimeoutParams back{0};
    send->GetSendTimeoutParams(back);
    EXPECT_EQ(250u, back.maxInterval);
    // Answers 0 but changes nothing: the stream keeps the 0x100 it was created with. The receiving
    // side below does take its new ssrc.
    EXPECT_EQ(0, send->SetSendSsrc(0x999));
    EXPECT_EQ(0x100u, send->GetSendSsrc());
    Sink::Clear();
    EXPECT_EQ(0, recv->SetReceiveSsrc(0x777));
    EXPECT_EQ(0x777u, recv->GetReceiveSsrc());
    EXPECT_EQ(1u, Sink::Count("enter rtpSsrc 0x777, id 1"));
    // The connection applies its defaults at creation, error correction included.
    EXPECT_TRUE(recv->IsErrorCorrectionConfigured());
    EXPECT_EQ(0, send->SetPacingClear(1, 2));
    send->SetFrameRate(25);
    // No over-send switch in this build.
    uint8_t on = 1;
    EXPECT_EQ(-1, send->SetEnableOverSend(on));
}

#endif

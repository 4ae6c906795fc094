// A stream's rate accounting and bandwidth share, on a stream of its own with
// a connection stand-in that reports a settable backlog and NACK rate.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "conn_fixture.h"
#include "stream/tarn_stream.h"

namespace {

class FakeConn : public tarn::ConnectionProcessCallback {
public:
    void SendRtcpPacket(tarn::BufferWrapper<tarn::RtpPacket>*) override {}
    void SendNackRtcpPacket(tarn::BufferWrapper<tarn::RtpPacket>*) override {}
    uint64_t GetByteSize(uint32_t) override { return queuedBytes; }
    uint32_t GetNackSendBr(uint32_t) override { return nackBr; }
    uint64_t queuedBytes = 0;
    uint32_t nackBr = 0;
};

struct BitrateLog {
    static std::vector<uint32_t>& Enc()
    {
        static std::vector<uint32_t> v;
        return v;
    }
    static std::vector<uint64_t>& Cached()
    {
        static std::vector<uint64_t> v;
        return v;
    }
    static void OnBitrate(uint32_t, uint32_t enc, uint32_t) { Enc().push_back(enc); }
    static void OnCached(uint32_t, uint64_t bytes) { Cached().push_back(bytes); }
};

class RateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BitrateLog::Enc().clear();
        BitrateLog::Cached().clear();
    }
    std::unique_ptr<tarn::TarnStreamImpl> Make(uint32_t type, uint32_t minBr, uint32_t maxBr, bool withConn = true)
    {
        QueltoStreamAttrParams attr{type, 10, 0x1111, 0x2222, 1};
        std::unique_ptr<tarn::TarnStreamImpl> s(
            tarn::TarnStreamImpl::CreateStream(1, tarn::TarnPacketId{5, 77}, &pool, attr, 1));
        if (withConn) {
            s->RegisterConnectionProcessCallback(&conn);
        }
        QueltoStreamBitrateParams br{minBr, maxBr};
        EXPECT_EQ(0, s->SetBitrateParams(br));
        QueltoStreamEvents ev{};
        ev.onBitrate = &BitrateLog::OnBitrate;
        ev.onSendCachedSize = &BitrateLog::OnCached;
        tarn::StreamEventEnabled on;
        on.bitrate = 1;
        s->RegisterEventCallback(on, ev);
        return s;
    }
        // Rates with a media rate well above any minimum here, so the stream is not in low-rate mode.
    static tarn::StreamSendRates Busy()
    {
        tarn::StreamSendRates r;
        r.rtpBitrate = 5000;
        return r;
    }
    FakeConn conn;
    tarn::BufferPool<tarn::RtpPacket> pool;
};

TEST(TARN_SUITE(StreamRate), ResidualLossTable)
{
    struct Case {
        float loss;
        uint32_t red;
        float n;
    } cases[] = {
        {0.0f, 30, 0.0f},    // no loss, nothing left for retransmission
        {5.0f, 30, 0.05f},   // 0.05 < 0.095 + 0.1: residual 0.1, N = min(0.05, 0.1)
        {50.0f, 30, 0.45f},  // 0.5 >= 0.05 + 0.1: residual 0.5 - 0.05
        {0.5f, 0, 0.005f},   // small loss: residual 0.1, N is the loss itself
        {20.0f, 0, 0.2f},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(c.n, tarn::TarnStreamImpl::ResidualLoss(c.loss, c.red), 1e-6) << c.loss << " " << c.red;
    }
}

TEST_F(RateTest, TARN_SUITE(AvailableShareTable))
{
    struct Case {
        uint32_t border;
        uint64_t queuedBytes;
        uint32_t nack;
        uint32_t total;
        uint32_t avail;
    } cases[] = {
        {100, 11250, 0, 1000, 1000},   // 90 kbit queued, under a tenth: the whole share
        {100, 37500, 0, 1000, 700},    // 300 kbit: paid out of the share
        {800, 37500, 0, 1000, 800},    // but never below the border
        {100, 118750, 0, 1000, 500},   // 950 kbit, over half: half the share
        {800, 118750, 0, 1000, 800},   // again held at the border
        {100, 0, 10, 1000, 990},       // retransmission rate reserved
        {100, 0, 300, 1000, 750},      // too large a one: a quarter kept back
        {1200, 118750, 50, 1000, 1000},  // border above the share: all of it
    };
    std::unique_ptr<tarn::TarnStreamImpl> s = Make(0, 100, 5000);
    for (const Case& c : cases) {
        conn.queuedBytes = c.queuedBytes;
        s->SetBandwidthBorderForTest(c.border);
        s->SetNackBitrateForTest(c.nack);
        EXPECT_EQ(c.avail, s->AvailBitrate(c.total)) << c.border << " " << c.queuedBytes << " " << c.nack;
    }
}

#if !defined(TARN_BUILD_CARRIER)
TEST_F(RateTest, TARN_SUITE(ShareSplitTable))
{
    struct Case {
        const char* what;
        uint32_t minBr;
        uint32_t maxBr;
        float loss;
        uint32_t red;
        uint32_t enc;
        uint32_t stream;
    } cases[] = {
        {"plain: 95 % of the share after headers", 100, 5000, 0.0f, 0, 950, 950},
        {"3 % under the minimum: raised", 975, 5000, 0.0f, 0, 975, 975},
        {"10 % under the minimum: kept", 1056, 5000, 0.0f, 0, 950, 950},
        // P' = 950 - 47 = 903, E = 903 / 1.315 = 686 > 500: capped, shares for 500:
        // redundancy 1.05 * 500 * 0.3 = 157, retransmission 657 * 0.05 / 0.95 = 34.
        {"over the maximum: capped", 100, 500, 5.0f, 30, 500, 500 + 157 + 34},
    };
    for (const Case& c : cases) {
        std::unique_ptr<tarn::TarnStreamImpl> s = Make(0, c.minBr, c.maxBr);
        s->SetSendRatesForTest(Busy());
        s->DistributeBandwidth(1000, c.loss, 40, c.red);
        EXPECT_EQ(c.enc, s->GetEncBitrate()) << c.what;
        EXPECT_EQ(c.stream, s->GetStreamBitrate()) << c.what;
        EXPECT_EQ(0u, s->GetBufferBitrate()) << c.what;
        EXPECT_EQ(50u, s->GetHeadRate()) << c.what;
    }
}

TEST_F(RateTest, TARN_SUITE(BorderAddsTheNackRateAndPicksTheBoundByKind))
{
    conn.nackBr = 100;  // 105 with the margin
    std::unique_ptr<tarn::TarnStreamImpl> video = Make(0, 300, 2000);
    // Idle stream: low-rate mode, no loss, no redundancy: the bound itself.
    std::pair<uint32_t, uint32_t> v = video->EstimateBWBorder();
    EXPECT_EQ(405u, v.first);
    EXPECT_EQ(2105u, v.second);
    EXPECT_EQ(405u, video->GetBandwidthBorder());
    std::unique_ptr<tarn::TarnStreamImpl> audio = Make(1, 30, 64);
    (void)audio->EstimateBWBorder();
    EXPECT_EQ(64u + 105u, audio->GetBandwidthBorder());
}
#endif

TEST_F(RateTest, TARN_SUITE(BitrateEventOnlyOnChange))
{
    std::unique_ptr<tarn::TarnStreamImpl> s = Make(0, 100, 5000);
    s->SetSendRatesForTest(Busy());
    s->DistributeBandwidth(1000, 0.0f, 40, 0);
    s->DistributeBandwidth(1000, 0.0f, 40, 0);
    EXPECT_EQ((std::vector<uint32_t>{950}), BitrateLog::Enc());
    s->DistributeBandwidth(2000, 0.0f, 40, 0);
    EXPECT_EQ((std::vector<uint32_t>{950, 1900}), BitrateLog::Enc());
}

TEST_F(RateTest, TARN_SUITE(WindowRatesAndQueuedSizeNotice))
{
    std::unique_ptr<tarn::TarnStreamImpl> s = Make(0, 100, 5000);
    tarn::RtpPacket p;
    p.length = 1000;
    p.payloadLen = 900;
    conn.queuedBytes = 4000;
    for (uint32_t i = 0; i < 10; ++i) {
        p.timestamp = 0x10000u + (i < 5 ? 0 : 3000);  // two frames
        s->UpdateSendStatistics(p, i == 9 ? tarn::kCountFec : tarn::kCountMedia, 1000 + i);
    }
    EXPECT_TRUE(s->IsStarted());
    EXPECT_EQ(0u, s->GetSendRates().sendBitrate);  // no full window yet
    conn.queuedBytes = 4000;
    p.timestamp = 0x20000u + 3000;  // same low half as the second frame
    s->UpdateSendStatistics(p, tarn::kCountArq, 2000);
    const tarn::StreamSendRates r = s->GetSendRates();
    EXPECT_EQ(88u, r.sendBitrate);        // 11 000 bytes in 1000 ms
    EXPECT_EQ(79u, r.sendPayloadRate);    // 9 900
    EXPECT_EQ(11u, r.packetRate);
    EXPECT_EQ(2u, r.frameRate);
    EXPECT_EQ(64u, r.rtpBitrate);         // 9 media packets: 8 100 bytes payload
    EXPECT_EQ(7u, r.rtpHeadBitrate);      // 900 bytes of header
    EXPECT_EQ(7u, r.fecBitrate);
    EXPECT_EQ(7u, r.arqBitrate);
    // The backlog is polled at most every 20 ms and told when it changed.
    EXPECT_EQ((std::vector<uint64_t>{4000}), BitrateLog::Cached());
    conn.queuedBytes = 5000;
    s->UpdateSendStatistics(p, tarn::kCountMedia, 2010);
    s->UpdateSendStatistics(p, tarn::kCountMedia, 2030);
    EXPECT_EQ((std::vector<uint64_t>{4000, 5000}), BitrateLog::Cached());
}

TEST_F(RateTest, TARN_SUITE(ReportBlockValues))
{
    std::unique_ptr<tarn::TarnStreamImpl> s = Make(0, 100, 5000);
    tarn::RTCPRptBlockRecv b;
    b.valid = false;
    b.rtt = 90;
    s->ProcessRtcpSrRr(b);
    EXPECT_EQ(30u, s->GetLastReport().rtt);  // an invalid block is ignored
    b.valid = true;
    b.rtt = 0;
    b.jitter = 7;
    b.fractionLost = 51;
    b.extHighestSeq = 1234;
    b.cumulativeLost = 9;
    s->ProcessRtcpSrRr(b);
    EXPECT_EQ(30u, s->GetLastReport().rtt);  // RTT 0 changes none of the RTT values
    EXPECT_EQ(30u, s->GetReportMaxRtt());
    EXPECT_EQ(30u, s->GetReportMinRtt());
    EXPECT_EQ(30u, s->GetReportSmoothedRtt());
    EXPECT_EQ(7u, s->GetLastReport().jitter);  // ms as received
    EXPECT_NEAR(20.0f, s->GetReportLoss(), 1e-4);
    EXPECT_EQ(1234u, s->GetLastReport().extHighestSeq);
    EXPECT_EQ(9u, s->GetLastReport().cumulativeLost);
    b.rtt = 50;
    s->ProcessRtcpSrRr(b);
    b.rtt = 10;
    s->ProcessRtcpSrRr(b);
    EXPECT_EQ(10u, s->GetLastReport().rtt);
    EXPECT_EQ(50u, s->GetReportMaxRtt());
    EXPECT_EQ(10u, s->GetReportMinRtt());
    EXPECT_EQ(25u, s->GetReportSmoothedRtt());  // (50 + 30) / 2, then (10 + 40) / 2

    s->UpdateQos(3.5f, 80, true);
    s->UpdateQos(9.0f, 40, false);
    EXPECT_EQ(40u, s->GetNetworkStatus().rtt);
    EXPECT_FLOAT_EQ(3.5f, s->GetNetworkStatus().loss);  // an invalid loss is not taken
    EXPECT_EQ(40u, s->GetMeanRtt());                    // (80 + 0) / 2, then (40 + 40) / 2
}

#if defined(TARN_BUILD_CARRIER)
TEST_F(RateTest, TARN_SUITE(CarrierSplitTable))
{
    struct Case {
        const char* what;
        uint32_t minBr;
        uint64_t queuedBytes;
        float loss;
        uint32_t enc;
        uint32_t buffer;
    } cases[] = {
        {"3 % under the minimum: not raised", 975, 0, 0.0f, 950, 0},
        {"backlog of 300 kbit taken from the share", 500, 37500, 0.0f, 665, 300},
        // What would wait past the 300-ms budget is dropped, not paid for:
        // the share is not halved for it.
        {"backlog of 800 kbit: the budget's 300 taken", 500, 100000, 0.0f, 665, 300},
        {"below the minimum with the queue: split again without it", 800, 37500, 0.0f, 950, 0},
        // N = 0.05, retransmission 0.05 * 950 = 47 alone, E = 903 rounded up.
        {"retransmission share without the measured rate", 100, 0, 5.0f, 903, 0},
    };
    for (const Case& c : cases) {
        std::unique_ptr<tarn::TarnStreamImpl> s = Make(0, c.minBr, 5000);
        tarn::StreamSendRates r = Busy();
        r.arqBitrate = 200;  // the media build would reserve at least this
        s->SetSendRatesForTest(r);
        conn.queuedBytes = c.queuedBytes;
        s->DistributeBandwidth(1000, c.loss, 40, 0);
        EXPECT_EQ(c.enc, s->GetEncBitrate()) << c.what;
        EXPECT_EQ(c.buffer, s->GetBufferBitrate()) << c.what;
    }
    // Audio's queue budget is a second: half its share at most pays for a backlog.
    {
        std::unique_ptr<tarn::TarnStreamImpl> a = Make(1, 30, 5000);
        a->SetSendRatesForTest(Busy());
        conn.queuedBytes = 100000;
        a->DistributeBandwidth(1000, 0.0f, 40, 0);
        EXPECT_EQ(500u, a->GetBufferBitrate());
    }
    // The border has no NACK rate in this build.
    conn.nackBr = 100;
    conn.queuedBytes = 0;
    std::unique_ptr<tarn::TarnStreamImpl> v = Make(0, 300, 2000);
    EXPECT_EQ(300u, v->EstimateBWBorder().first);
    // Backlog changes within 10 % are no change.
    conn.queuedBytes = 12500;  // 100 kbit
    EXPECT_TRUE(v->IsCacheRateChange());
    conn.queuedBytes = 13500;
    EXPECT_FALSE(v->IsCacheRateChange());
    conn.queuedBytes = 14000;
    EXPECT_TRUE(v->IsCacheRateChange());
}

// Audio's upper border follows what it sends (a quarter above), between its
// lower border and its configured maximum; video keeps its configured one.
TEST_F(RateTest, TARN_SUITE(AudioBorderIsWhatAudioSends))
{
    auto border = [&](uint32_t type, uint32_t sending) {
        std::unique_ptr<tarn::TarnStreamImpl> s = type == 1 ? Make(1, 30, 256) : Make(0, 300, 2000);
        tarn::StreamSendRates r;
        r.sendBitrate = sending;
        s->SetSendRatesForTest(r);
        return s->EstimateBWBorder();
    };
    EXPECT_GE(border(1, 0).second, 256u);  // nothing measured yet: the maximum
    const std::pair<uint32_t, uint32_t> some = border(1, 80);
    EXPECT_EQ(std::max(some.first, 100u), some.second);
    const std::pair<uint32_t, uint32_t> little = border(1, 4);
    EXPECT_EQ(little.first, little.second);
    EXPECT_LT(border(1, 80).second, border(1, 300).second);
    EXPECT_LE(border(1, 300).second, 375u);
    EXPECT_GT(border(0, 80).second, 2000u);
}
#endif

}  // namespace

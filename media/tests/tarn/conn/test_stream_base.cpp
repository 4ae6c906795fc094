// The stream base: kinds by direction, parameters, codec and FEC set-up.
#include <gtest/gtest.h>

#include <memory>

#include "conn_fixture.h"
#include "stream/tarn_stream.h"

using conntest::Sink;

namespace {

// An encoder that shows what the stream set on it.
class ProbeEnc : public tarn::FecEncBase {
public:
    ProbeEnc(uint32_t id, const tarn::TarnPacketId& pid) : tarn::FecEncBase(id, pid) {}
    uint32_t GetMaxGroupDataCnt() const override { return 128; }
    uint32_t GetMaxGroupCnt() const override { return 4; }
    uint16_t GetMaxFixedFecHeadLen(uint16_t) const override { return 20; }
    int32_t InputFrame(const tarn::FecPacketList&, const tarn::GroupInfo&) override { return 0; }
    uint32_t PacketSource() const { return m_packetSource; }
    uint32_t HeaderLen() const { return m_headerLen; }
    uint64_t TargetDelay() const { return m_targetDelay; }
};

std::unique_ptr<tarn::FecEncBase> ProbeFactory(uint32_t type, uint32_t id, const tarn::TarnPacketId& pid)
{
    if (type == 0) {
        return nullptr;
    }
    return std::unique_ptr<tarn::FecEncBase>(new ProbeEnc(id, pid));
}

std::unique_ptr<tarn::FecEncBase> NoEnc(uint32_t, uint32_t, const tarn::TarnPacketId&)
{
    return nullptr;
}

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tarn::LogTrace::Init();
        tarn::LogTrace::SetLogLevel(4);
        tarn::LogTrace::RegisterCallback(&Sink::Write);
        Sink::Clear();
    }
    void TearDown() override
    {
        tarn::TarnStreamImpl::SetFecFactories(nullptr, nullptr);
        tarn::LogTrace::RegisterCallback(nullptr);
    }
    std::unique_ptr<tarn::TarnStreamImpl> Make(uint32_t type, uint32_t direction, uint32_t slot = 3)
    {
        QueltoStreamAttrParams attr{type, 10, 0x1111, 0x2222, direction};
        return std::unique_ptr<tarn::TarnStreamImpl>(
            tarn::TarnStreamImpl::CreateStream(slot, tarn::TarnPacketId{5, 77}, &pool, attr, 1));
    }
    tarn::BufferPool<tarn::RtpPacket> pool;
};

TEST_F(StreamTest, TARN_SUITE(KindsByDirection))
{
    tarn::TarnStreamImpl::SetFecFactories(&ProbeFactory, nullptr);
    struct Row {
        uint32_t direction;
        bool send;
        bool encoder;        // an FEC encoder for FEC type 1
        uint32_t source;     // its packet source
        int32_t extResult;   // SetRTPExtHeadParams
    };
    const Row rows[] = {
        {0, false, true, 1, -1},
        {1, true, true, 0, 0},
        {2, false, false, 0, -1},
        {7, false, false, 0, -1},  // only directions 0 and 1 encode
    };
    for (const Row& r : rows) {
        auto s = Make(0, r.direction);
        ASSERT_NE(nullptr, s) << r.direction;
        EXPECT_EQ(r.send, s->IsSendStream()) << r.direction;
        EXPECT_EQ(3u, s->GetStreamID());
        EXPECT_EQ(0x1111u, s->GetSendSsrc());
        EXPECT_EQ(0x2222u, s->GetReceiveSsrc());
        EXPECT_TRUE(s->HasXrProcessor());
        tarn::TarnFrameInfo f;
        if (!r.send) {
            EXPECT_EQ(-1, s->InputFrame(f)) << r.direction;
        }
        if (r.direction != 2) {
            EXPECT_EQ(-1, s->GetFrame(f)) << r.direction;
        }
        QueltoRTPExtHeadParams ext{1, 1, 0, 1};
        EXPECT_EQ(r.extResult, s->SetRTPExtHeadParams(ext)) << r.direction;
        QueltoErrorCorrectionParams ec{1, 0};
        s->SetErrorCorrectionParams(ec);
        auto* enc = dynamic_cast<ProbeEnc*>(s->GetFecEnc());
        EXPECT_EQ(r.encoder, enc != nullptr) << r.direction;
        if (enc != nullptr) {
            EXPECT_EQ(r.source, enc->PacketSource()) << r.direction;
            EXPECT_EQ(120u, enc->TargetDelay());
        }
        // The NACK compounds of the stream are queued under its send SSRC.
        tarn::QueltoStreamInfo info;
        s->GetRtcpUniqueTagInfo(info);
        EXPECT_EQ(0x1111u, info.value);
        EXPECT_EQ(0x2222u, info.recvSsrc);
        EXPECT_EQ(77u, info.packetId.streamId);
    }
}

TEST_F(StreamTest, TARN_SUITE(ParamAdaptedTable))
{
    auto s = Make(1, 1);
    struct Row {
        bool bwe;
        bool big;
        uint32_t fec;
        int32_t type;
        bool ok;
        const char* line;
    };
    const Row rows[] = {
        {false, false, 4, 0, false, "streamType 0 not match red"},
        {false, false, 4, 2, false, "streamType 2 not match red"},
        {true, false, 4, 1, false, "bweExt not match red"},
        {false, true, 4, 1, false, "bigSnExt not match red"},
        {true, false, 2, 0, false, "bweExt not match vexmar_v2"},
        {false, false, 4, 1, true, nullptr},
        {true, false, 1, 0, true, nullptr},
        {true, true, 0, 3, true, nullptr},
        {false, true, 2, 0, true, nullptr},
    };
    tarn::LogTrace::SetLogLevel(1);  // errors only
    for (const Row& r : rows) {
        Sink::Clear();
        EXPECT_EQ(r.ok, s->ParamAdapted(r.bwe, r.big, r.fec, r.type)) << r.fec << "/" << r.type;
        if (r.line != nullptr) {
            EXPECT_EQ(1u, Sink::Count(r.line)) << r.line;
            EXPECT_EQ(1u, Sink::All().size()) << r.line;
        } else {
            EXPECT_EQ(0u, Sink::All().size());
        }
    }
}

TEST_F(StreamTest, TARN_SUITE(ErrorCorrectionAndExtensionsFrozenOnceStarted))
{
    // Real factories: block FEC v1 on a send stream, RED on an audio stream
    // without big sequence numbers.
    auto video = Make(0, 1);
    QueltoErrorCorrectionParams ec{1, 1};
    EXPECT_EQ(0, video->SetErrorCorrectionParams(ec));
    ASSERT_NE(nullptr, video->GetFecEnc());
    video->SetStarted(true);
    QueltoErrorCorrectionParams none{0, 0};
    EXPECT_EQ(-1, video->SetErrorCorrectionParams(none));
    QueltoErrorCorrectionParams got{9, 9};
    video->GetErrorCorrectionParams(got);
    EXPECT_EQ(1u, got.fecType);
    EXPECT_NE(nullptr, video->GetFecEnc());
#if !defined(TARN_BUILD_CARRIER)
    QueltoRTPExtHeadParams ext{0, 0, 0, 0};
    EXPECT_EQ(-1, video->SetRTPExtHeadParams(ext));
#endif

    // RED refused on video, taken on audio with big sequence numbers off.
    auto video2 = Make(0, 1);
    QueltoErrorCorrectionParams red{4, 0};
    Sink::Clear();
    EXPECT_EQ(-1, video2->SetErrorCorrectionParams(red));
    EXPECT_EQ(1u, Sink::Count("streamType 0 not match red"));
    EXPECT_EQ(nullptr, video2->GetFecEnc());

    auto audio = Make(1, 1);
    tarn::TarnRtpParams rtp;
    rtp.enableBigSeq = 0;
    rtp.maxDivLen = 1200;
    audio->SetRtpParams(rtp);
    EXPECT_EQ(0, audio->SetErrorCorrectionParams(red));
    EXPECT_NE(nullptr, audio->GetFecEnc());
    // Audio with big sequence numbers cannot take RED.
    auto audioBig = Make(1, 1);
    rtp.enableBigSeq = 1;
    audioBig->SetRtpParams(rtp);
    EXPECT_EQ(-1, audioBig->SetErrorCorrectionParams(red));

    // A factory that gives nothing: -1 unless the type is 0; the stream is usable.
    tarn::TarnStreamImpl::SetFecFactories(&NoEnc, nullptr);
    auto plain = Make(0, 1);
    EXPECT_EQ(-1, plain->SetErrorCorrectionParams(ec));
    EXPECT_EQ(nullptr, plain->GetFecEnc());
    EXPECT_EQ(0, plain->SetErrorCorrectionParams(none));
    // NACK off leaves no retransmission store.
    plain->GetErrorCorrectionParams(got);
    EXPECT_EQ(0u, got.enableArq);

    // Receive side: the real receiver for block FEC.
    auto recv = Make(0, 2);
    EXPECT_EQ(0, recv->SetErrorCorrectionParams(ec));
    EXPECT_NE(nullptr, recv->GetFecReceiver());
    EXPECT_EQ(nullptr, recv->GetFecEnc());
    EXPECT_EQ(0, recv->SetErrorCorrectionParams(none));
    EXPECT_EQ(nullptr, recv->GetFecReceiver());
}

TEST_F(StreamTest, TARN_SUITE(MinRedRateKeptOnlyWhenTaken))
{
    auto s = Make(0, 1);
    QueltoErrorCorrectionParams ec{1, 0};
    ASSERT_EQ(0, s->SetErrorCorrectionParams(ec));
    EXPECT_EQ(0, s->SetMinRedRate(700));
    EXPECT_EQ(-1, s->SetMinRedRate(701));
    uint32_t rate = 0;
    EXPECT_EQ(0, s->GetMinRedRate(rate));
    EXPECT_EQ(700u, rate);
    EXPECT_EQ(700u, s->GetFecEnc()->GetMinRedrate());
}

// The retransmission switch reaches an encoder of the same scheme: the
// connection's defaults make one with retransmission on, and a caller who
// turns it off must get groups sized for the loss itself, not for what
// would be left after repeats that no longer come.
TEST_F(StreamTest, TARN_SUITE(RetransmissionSwitchReachesTheEncoder))
{
    struct Row {
        uint32_t before, after;
        uint32_t rate;  // a one-packet group at 5 % loss, 40 ms round trip
    };
    const Row rows[] = {{1, 0, 200}, {0, 1, 100}, {1, 1, 100}, {0, 0, 200}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.before << " -> " << r.after);
        auto s = Make(0, 1);
        QueltoErrorCorrectionParams first{1, r.before};
        QueltoErrorCorrectionParams second{1, r.after};
        ASSERT_EQ(0, s->SetErrorCorrectionParams(first));
        tarn::FecEncBase* enc = s->GetFecEnc();
        ASSERT_EQ(0, s->SetErrorCorrectionParams(second));
        ASSERT_EQ(enc, s->GetFecEnc());  // the same scheme keeps its encoder
        QueltoErrorCorrectionParams now{};
        ASSERT_EQ(0, s->GetErrorCorrectionParams(now));
        EXPECT_EQ(r.after, now.enableArq);
        tarn::NetworkStatus report;
        report.loss = 5.0f;
        report.rtt = 40;
        enc->UpdateNetworkStatus(report);
        EXPECT_EQ(r.rate, enc->CalcVexmarRedRate(1, enc->GetAdjustLoss()));
    }
}

TEST_F(StreamTest, TARN_SUITE(CodecTypeTable))
{
    struct Row {
        uint32_t streamType;
        uint32_t codec;
        bool e2ee;
        uint32_t want;
    };
    const Row rows[] = {
        {0, 2, false, 2}, {0, 2, true, 1}, {0, 3, true, 3}, {2, 2, true, 2}, {1, 4, true, 1},
    };
    for (const Row& r : rows) {
        auto s = Make(r.streamType, 1);
        tarn::TarnCodecParams p{r.codec, r.e2ee, 800};
        EXPECT_EQ(0, s->SetCodecParams(p));
        EXPECT_EQ(r.want, s->GetCodecType()) << r.streamType << "/" << r.codec << "/" << r.e2ee;
        EXPECT_EQ(r.e2ee, s->GetEnableE2EE());
    }
    // A send stream gets a divider only for codecs it can cut; a receive
    // stream gets a builder; neither keeps the other's component.
    auto send = Make(0, 1);
    tarn::TarnCodecParams e2ee{1, true, 0};
    send->SetCodecParams(e2ee);
    EXPECT_TRUE(send->HasFrameDivide());
    EXPECT_FALSE(send->HasFrameBuild());
    auto recv = Make(0, 2);
    recv->SetCodecParams(e2ee);
    EXPECT_TRUE(recv->HasFrameBuild());
    EXPECT_FALSE(recv->HasFrameDivide());
}

TEST_F(StreamTest, TARN_SUITE(BitrateDelayAndRtpParams))
{
    auto s = Make(0, 1);
    QueltoStreamBitrateParams eq{500, 500};
    EXPECT_EQ(0, s->SetBitrateParams(eq));
    QueltoStreamBitrateParams bad{600, 599};
    Sink::Clear();
    EXPECT_EQ(-1, s->SetBitrateParams(bad));
    EXPECT_EQ(1u, Sink::Count("The minBitrate(600) can't be greater than maxBitrate(599)"));
    QueltoStreamBitrateParams got{};
    s->GetBitrateParams(got);
    EXPECT_EQ(500u, got.minBitrate);
    EXPECT_EQ(500u, got.maxBitrate);

    uint32_t delay = 0;
    s->GetExpectDelayParams(delay);
    EXPECT_EQ(120u, delay);
    EXPECT_EQ(0, s->SetExpectDelayParams(300));
    s->GetExpectDelayParams(delay);
    EXPECT_EQ(300u, delay);

    // A real-time-data stream always starts at sequence number 0.
    auto rtd = Make(2, 1);
    tarn::TarnRtpParams rtp;
    rtp.initSeq = 4321;
    rtp.maxDivLen = 1000;
    EXPECT_EQ(0, rtd->SetRtpParams(rtp));
    EXPECT_EQ(0u, rtp.initSeq);
    EXPECT_EQ(1000u, rtd->GetMaxPacketSize());
    EXPECT_GT(rtd->GetRtpHeaderLen(), 12u);  // the send stream's extensions
    auto video = Make(0, 1);
    rtp.initSeq = 4321;
    video->SetRtpParams(rtp);
    EXPECT_EQ(4321u, rtp.initSeq);

    EXPECT_EQ(1u, Make(0, 1)->GetFrameType());
    EXPECT_EQ(2u, Make(1, 1)->GetFrameType());
    EXPECT_EQ(3u, Make(2, 1)->GetFrameType());
    EXPECT_EQ(0u, Make(3, 1)->GetFrameType());
}

TEST_F(StreamTest, TARN_SUITE(FrameTypeCheckAndQueueClearFlag))
{
    auto s = Make(0, 1);
    tarn::TarnFrameInfo f;
    f.timestamp = 1000;
    EXPECT_EQ(0, s->CheckFrameType(f));
    EXPECT_EQ(tarn::kMediaKindVideo, f.mediaKind);
    f.timestamp = 900;  // older: the newest stays
    s->CheckFrameType(f);
    EXPECT_EQ(1000u, s->GetNewestInputTs());
    f.timestamp = 5;  // after a wrap
    f.timestamp = 1000u + 0x7FFFFFF0u;
    s->CheckFrameType(f);
    EXPECT_EQ(1000u + 0x7FFFFFF0u, s->GetNewestInputTs());
    s->SetClearPqFlag(true);
    EXPECT_EQ(std::make_pair(true, 1000u + 0x7FFFFFF0u), s->GetClearPqFlag());
    s->SetClearPqFlag(false);
    EXPECT_FALSE(s->GetClearPqFlag().first);

    auto flow = Make(3, 1);
    Sink::Clear();
    EXPECT_EQ(-1, flow->CheckFrameType(f));
    EXPECT_EQ(1u, Sink::Count("stream type is not support"));

    // Real-time data: a message that may not be dropped becomes the dependency of the next.
    auto rtd = Make(2, 1);
    tarn::TarnFrameInfo m;
    m.rtd.rtmFlag = 0;
    m.rtd.rtmValue1 = 40;
    rtd->CheckFrameType(m);
    EXPECT_EQ(40u, m.rtd.rtmValue2);
    tarn::TarnFrameInfo n;
    n.rtd.rtmFlag = 1;
    n.rtd.rtmValue1 = 41;
    rtd->CheckFrameType(n);
    EXPECT_EQ(40u, n.rtd.rtmValue2);
}

}  // namespace

// The output and event adapters towards the caller's functions, with the
// audio encode exchange backed by a real Opus encoder.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "conn_fixture.h"
#include "stream/stream_adapters.h"
#include "stream/tarn_stream.h"

using conntest::Sink;

namespace {

// Shared record through which the callbacks below report to the tests: they are plain function
// pointers with no context argument, so each finds the one instance through Get(). It lives for
// the whole process and keeps its values from one test to the next, so a test clears a list before
// counting in it and puts a switch back after use.
struct Rec {
    static Rec& Get()
    {
        static Rec r;
        return r;
    }
    std::vector<uint32_t> videoTypes;
    QueltoVideoDataInfo lastVideo{};
    QueltoAudioDataInfo lastAudio{};
    QueltoRealTimeDataInfo lastRtd{};
    uint32_t lastUser = 0;
    std::vector<std::pair<uint32_t, uint32_t>> bitrates;
    OpusEncoder* enc = nullptr;
    // Read only while forceEmpty is set; otherwise OnEncode's result comes from the Opus call.
    int32_t forcedResult = 0;
    bool forceEmpty = false;
};

// The results 11, 12 and 13 differ per callback, so a test can tell from the adapter's return
// value which function ran and that its result was handed back. The copy of *info is shallow, and
// the payload is not recorded.
int32_t OnVideo(uint32_t user, const uint8_t*, uint32_t, const QueltoVideoDataInfo* info)
{
    Rec::Get().lastUser = user;
    Rec::Get().lastVideo = *info;
    Rec::Get().videoTypes.push_back(info->frameType);
    return 11;
}
int32_t OnAudio(uint32_t user, const uint8_t*, uint32_t, const QueltoAudioDataInfo* info)
{
    Rec::Get().lastUser = user;
    Rec::Get().lastAudio = *info;
    return 12;
}
int32_t OnRtd(uint32_t, const uint8_t*, uint32_t, const QueltoRealTimeDataInfo* info)
{
    Rec::Get().lastRtd = *info;
    return 13;
}
void OnBitrate(uint32_t, uint32_t enc, uint32_t total)
{
    Rec::Get().bitrates.emplace_back(enc, total);
}
int32_t OnEncode(uint32_t, AudioStreamEncStru* x)
{
    Rec& r = Rec::Get();
    if (r.forceEmpty) {
        x->outLen = 0;
        return r.forcedResult;
    }
    // opus_encode counts samples per channel, not bytes: the 20 ms mono frame is 960 here although
    // its buffer holds 1920 bytes.
    const int n = opus_encode(r.enc, reinterpret_cast<const opus_int16*>(x->pcmIn), static_cast<int>(x->sampleCount),
                              x->outBuf, static_cast<opus_int32>(x->outCapacity));
    // Must come before the cast, which would turn a negative Opus error code into a huge length.
    if (n < 0) {
        return -1;
    }
    x->outLen = static_cast<uint32_t>(n);
    return 0;
}

}  // namespace

TEST(TARN_SUITE(StreamAdapters), VideoFrameTypesAndKinds)
{
    QueltoStreamDataOutCallback cb{&OnVideo, &OnAudio, &OnRtd, nullptr};
    tarn::StreamOutputImpl out(cb);
    tarn::TarnPacketId id{3, 42};
    uint8_t data[8] = {};
    Rec::Get().videoTypes.clear();
    // Type 1 comes out as 0 and 5 as 2; the others, including 0 and the out-of-range 7, fall back
    // to 1.
    for (int32_t type : {1, 5, 2, 3, 0, 7}) {
        tarn::TarnFrameInfo f;
        f.data = data;
        f.length = 8;
        f.mediaKind = tarn::kMediaKindVideo;
        f.video.frameType = type;
        f.video.frameId = 99;
        f.video.refCount = 2;
        f.video.refList.Push(97);
        f.video.refList.Push(98);
        f.video.ltrFlag = 1;
        f.video.tempId = 2;
        EXPECT_EQ(11, out.SendFrame(id, f));
    }
    EXPECT_EQ((std::vector<uint32_t>{0, 2, 1, 1, 1, 1}), Rec::Get().videoTypes);
    const QueltoVideoDataInfo& v = Rec::Get().lastVideo;
    EXPECT_EQ(42u, Rec::Get().lastUser);  // the stream's user id
    EXPECT_EQ(0u, v.dataType);
    EXPECT_EQ(99u, v.frameId);
    ASSERT_EQ(2, v.refCount);
    EXPECT_EQ(97u, v.refs[0].frameId);
    // The frame's single ltrFlag value of 1 marks the first reference only; the second stays 0.
    EXPECT_EQ(1, v.refs[0].ltrFlag);
    EXPECT_EQ(0, v.refs[1].ltrFlag);
    EXPECT_EQ(2, v.temporalId);

    tarn::TarnFrameInfo a;
    a.mediaKind = tarn::kMediaKindAudio;
    a.audio.audioLevel = 33;
    a.timestamp = 960;
    EXPECT_EQ(12, out.SendFrame(id, a));
    EXPECT_EQ(33, Rec::Get().lastAudio.audioLevel);
    EXPECT_EQ(960u, Rec::Get().lastAudio.timestamp);
    tarn::TarnFrameInfo r;
    r.mediaKind = tarn::kMediaKindRtd;
    r.rtd.rtmType = 31;
    r.rtd.rtmFlag = 1;
    EXPECT_EQ(13, out.SendFrame(id, r));
    EXPECT_EQ(31, Rec::Get().lastRtd.rtmType);
    // The rtmFlag set above reaches the caller as enableDrop.
    EXPECT_EQ(1u, Rec::Get().lastRtd.enableDrop);
    tarn::TarnFrameInfo none;
    none.mediaKind = 4;
    // A media kind without a matching callback gives -1, none of the callbacks' own results.
    EXPECT_EQ(-1, out.SendFrame(id, none));

    // Packet mode: the data types of packets.
    tarn::TarnPacketInfo pv;
    pv.mediaKind = tarn::kMediaKindVideo;
    pv.video.frameType = 5;
    EXPECT_EQ(11, out.SendPacket(id, pv));
    // Whole frames arrived with data type 0, so this field tells the caller packets from frames;
    // the frame type mapping (5 to 2) is the same in both modes.
    EXPECT_EQ(3u, Rec::Get().lastVideo.dataType);
    EXPECT_EQ(2u, Rec::Get().lastVideo.frameType);
    tarn::TarnPacketInfo pa;
    pa.mediaKind = tarn::kMediaKindAudio;
    EXPECT_EQ(12, out.SendPacket(id, pa));
#if !defined(TARN_BUILD_CARRIER)
    EXPECT_EQ(2u, Rec::Get().lastAudio.dataType);
#endif
    tarn::LogTrace::Init();
    tarn::LogTrace::SetLogLevel(3);
    tarn::LogTrace::RegisterCallback(&Sink::Write);
    Sink::Clear();
    tarn::TarnPacketInfo pr;
    pr.mediaKind = tarn::kMediaKindRtd;
    // Unlike an unknown kind in SendFrame, this gives 0 and only a log line, even though a
    // real-time-data function is registered.
    EXPECT_EQ(0, out.SendPacket(id, pr));
    EXPECT_EQ(1u, Sink::Count("unknown packet"));
    tarn::LogTrace::RegisterCallback(nullptr);

    // No audio function: audio frames come back as -1.
    QueltoStreamDataOutCallback videoOnly{&OnVideo, nullptr, nullptr, nullptr};
    tarn::StreamOutputImpl out2(videoOnly);
    EXPECT_EQ(-1, out2.SendFrame(id, a));
    EXPECT_EQ(-1, out2.SendFrame(id, r));
}

TEST(TARN_SUITE(StreamAdapters), AudioEncodeThroughOpus)
{
    int err = 0;
    // Kept in Rec because OnEncode can reach the encoder only there; it must exist before the
    // first encode with callbacks registered.
    Rec::Get().enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
    ASSERT_EQ(OPUS_OK, err);
    OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
    ASSERT_EQ(OPUS_OK, err);

    // Declared before the streams that get its address, so it is destroyed after them.
    tarn::BufferPool<tarn::RtpPacket> pool;
    QueltoStreamAttrParams attr{1, 10, 1, 2, 1};
    std::unique_ptr<tarn::TarnStreamImpl> s(
        tarn::TarnStreamImpl::CreateStream(0, tarn::TarnPacketId{1, 9}, &pool, attr, 1));
    std::vector<int16_t> pcm(960);  // 20 ms at 48 kHz
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000.0));
    }
    tarn::TarnFrameInfo f;
    f.data = reinterpret_cast<uint8_t*>(pcm.data());
    // Length is in bytes: 960 samples of 2 bytes make 1920.
    f.length = static_cast<uint32_t>(pcm.size() * 2);
    f.capacity = f.length;

    // Without an event adapter the frame goes on as it is.
    EXPECT_EQ(0, s->EncodeAudioFrame(f));
    EXPECT_EQ(1920u, f.length);

    QueltoStreamEvents ev{};
    ev.onAudioEncode = &OnEncode;
    ev.onBitrate = &OnBitrate;
    tarn::StreamEventEnabled enabled;
    s->RegisterEventCallback(enabled, ev);
    EXPECT_EQ(0, s->EncodeAudioFrame(f));
    ASSERT_GT(f.length, 0u);
    EXPECT_LT(f.length, 1920u);
    EXPECT_EQ(tarn::kAudioEncodeBufferSize, f.capacity);
    // The encoded bytes sit in another buffer, and data, length and capacity of the frame all
    // change to match. The PCM samples stay intact, which lets the next case build a new frame on
    // them.
    EXPECT_NE(reinterpret_cast<uint8_t*>(pcm.data()), f.data);
    std::vector<int16_t> back(960);
    // Decoding to the full 960 samples shows that the pointer and length together describe one
    // complete Opus packet.
    EXPECT_EQ(960, opus_decode(dec, f.data, static_cast<opus_int32>(f.length), back.data(), 960, 0));

    // An encoder that gives 0 but no bytes empties the frame.
    Rec::Get().forceEmpty = true;
    Rec::Get().forcedResult = 0;
    tarn::TarnFrameInfo g;
    g.data = reinterpret_cast<uint8_t*>(pcm.data());
    g.length = 1920;
    tarn::LogTrace::Init();
    tarn::LogTrace::SetLogLevel(3);
    tarn::LogTrace::RegisterCallback(&Sink::Write);
    Sink::Clear();
    // The callback's 0 is not passed on: an empty output counts as a failure, and the length drops
    // from 1920 to 0 so that raw PCM is not taken for encoded audio.
    EXPECT_EQ(-1, s->EncodeAudioFrame(g));
    EXPECT_EQ(0u, g.length);
    EXPECT_EQ(1u, Sink::Count("audio encode error! ret:0, outputlength: 0"));
    Rec::Get().forceEmpty = false;
    tarn::LogTrace::RegisterCallback(nullptr);

    // A video stream has no encode buffer: nothing happens.
    QueltoStreamAttrParams vattr{0, 10, 1, 2, 1};
    std::unique_ptr<tarn::TarnStreamImpl> v(
        tarn::TarnStreamImpl::CreateStream(1, tarn::TarnPacketId{1, 9}, &pool, vattr, 1));
    // The same callbacks are registered as on the audio stream, so only the stream type can
    // explain the untouched length of 10.
    v->RegisterEventCallback(enabled, ev);
    tarn::TarnFrameInfo h;
    h.length = 10;
    EXPECT_EQ(0, v->EncodeAudioFrame(h));
    EXPECT_EQ(10u, h.length);

    // Bitrate notices carry the encoder share and the sum of the three.
    Rec::Get().bitrates.clear();
    s->GetEventAdapter()->NotifyBitrate(9, 300, 40, 25);
    ASSERT_EQ(1u, Rec::Get().bitrates.size());
    // 300 + 40 + 25 = 365.
    EXPECT_EQ(std::make_pair(300u, 365u), Rec::Get().bitrates[0]);

    opus_decoder_destroy(dec);
    opus_encoder_destroy(Rec::Get().enc);
    // Rec outlives the test, so the pointer is cleared to leave no reference to the destroyed
    // encoder.
    Rec::Get().enc = nullptr;
}

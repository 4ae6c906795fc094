// Opus frames over two real engine connections, decoded by libopus on the
// receiving host (real time: several seconds).
#include "audio_test_support.h"
#include "audiojb/audio_fixture.h"

using namespace sctest;

namespace {

// 500 Opus frames of varying size with 40 bytes of metadata each and
// synchronisation on: every decode input is the frame as sent, and the pull
// hands out the frame's metadata.
TEST_F(AudioStreamTest, OpusFramesOverTheEnginePairDecodeByteExact)
{
    // With synchronisation on, the sender puts a 10-byte element in front of the host's metadata:
    // type 1, length 8 and the 8-byte timestamp. The 40 bytes given per frame therefore arrive as
    // 50.
    streamCarrier::StreamSyncMgr::GetInst()->EnableStreamSync(true);
    AudioParameters p;
    int32_t rc = -1;
    auto s = Make(0, 0x5130, streamCarrier::QUELTO_STREAM_DIRECTION_UP, p, &rc);
    ASSERT_EQ(rc, 0);
    auto d = Make(1, 0x5130, streamCarrier::QUELTO_STREAM_DIRECTION_DOWN, p, &rc);
    ASSERT_EQ(rc, 0);
    const int kFrames = 500;
    const auto frames = OpusTone(kFrames);
    std::atomic<bool> stop{false};
    std::atomic<int> withMeta{0};
    std::atomic<int> badMeta{0};
    // Pulls every 10 ms while the main thread sends every 20 ms, so there are about two pulls per
    // frame. Until the join below, use EXPECT and not ASSERT in the main thread: an early return
    // would destroy a joinable thread and end the process.
    std::thread playout([&] {
        auto next = std::chrono::steady_clock::now();
        while (!stop.load()) {
            TransportAudioDownFrameInfo f;
            if (d->GetAudioFrame(f) == 0 && f.metaData != nullptr) {
                withMeta.fetch_add(1);
                // The block as sent: the timestamp element, then the host's 40 bytes.
                if (f.metaDataLength != 50 || f.metaData[0] != 1 || f.metaData[1] != 8 || f.metaData[10] != 0x20 ||
                    f.metaData[11] != 38) {
                    badMeta.fetch_add(1);
                }
            }
            // Deadlines are added up from the start time, so one late wake-up does not shift the
            // pulls after it.
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
        // A copy, because the frame info takes a non-const pointer and frames must stay as encoded
        // for the comparison at the end.
        Bytes data = frames[static_cast<size_t>(i)];
        const Bytes meta = HostMetadata(40, static_cast<uint8_t>(i));
        TransportAudioUpFrameInfo f;
        f.data = data.data();
        f.dataSize = static_cast<uint32_t>(data.size());
        f.metaData = meta.data();
        f.metaDataSize = 40;
        // Starts above zero because a zero timestamp is sent without the timestamp element, and
        // the metadata length check in the playout thread would then fail.
        f.syncTimestamp = 1000 + static_cast<uint64_t>(i) * 20;
        EXPECT_EQ(s->SendAudioFrame(f), 0);
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    // Leaves the last frames time to cross the connection and be pulled before playout stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    stop.store(true);
    playout.join();
    const auto inputs = down->Inputs();
    // More than 450 of the 500 frames must reach the decoder; the rest is allowance for frames
    // dropped or still buffered.
    ASSERT_GT(inputs.size(), static_cast<size_t>(kFrames * 9 / 10));
    // Each input is one of the frames sent, in sending order.
    size_t at = 0;
    for (const Bytes& in : inputs) {
        // The index moves forward only. Inputs 0, 1, 3 match with frame 2 skipped, while 0, 2, 1
        // run to the end and fail. It stays on a match, so a frame decoded twice in a row also
        // passes.
        while (at < frames.size() && frames[at] != in) {
            ++at;
        }
        ASSERT_LT(at, frames.size()) << "a decode input that was never sent, size " << in.size();
    }
    EXPECT_GT(withMeta.load(), kFrames * 9 / 10);
    EXPECT_EQ(badMeta.load(), 0);
    EXPECT_EQ(down->firstPackets.load(), 1);
    EXPECT_GE(down->packets.load(), kFrames * 9 / 10);
}

}  // namespace

namespace {

// Mean power of the samples in dB: a constant 1000 gives 10 * log10(1000000) = 60. The divisor is
// at least 1 and the power at least 1e-9, so an empty or silent input gives -90 instead of a
// division by zero or minus infinity.
double LevelDb(const std::vector<int16_t>& s)
{
    double e = 0;
    for (int16_t v : s) {
        e += static_cast<double>(v) * v;
    }
    return 10 * std::log10(std::max(e / std::max<size_t>(1, s.size()), 1e-9));
}

// 20 s of speech through a relay that loses 3 % of the packets: what the host
// pulls, decoded by libopus and concealed where packets are missing, keeps the
// level of the source within 1 dB.
TEST(AudioSpeechE2e, SpeechThroughALossyRelayKeepsItsLevel)
{
    audiotest::Pcm speech = audiotest::Espeak(
        "The stream carrier moves audio frames between two hosts, and each frame arrives in time to be played.",
        16000);
    ASSERT_GT(speech.samples.size(), 16000u) << "espeak-ng and sox are needed";
    std::vector<int16_t> source;
    // Repeats the clip up to 20 s, 320000 samples. An empty clip would loop forever here, which
    // the assertion above rules out.
    while (source.size() < 20u * 16000u) {
        source.insert(source.end(), speech.samples.begin(), speech.samples.end());
    }
    source.resize(20u * 16000u);
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
    ASSERT_EQ(err, 0);
    (void)opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000));
    std::vector<Bytes> frames;
    // 320 samples are 20 ms at 16 kHz, so the source gives exactly 1000 frames.
    for (size_t at = 0; at + 320 <= source.size(); at += 320) {
        uint8_t buf[1000];
        const int n = opus_encode(enc, source.data() + at, 320, buf, sizeof(buf));
        // A negative result is an encoder error and becomes an empty frame, not an invalid range.
        frames.emplace_back(buf, buf + std::max(n, 0));
    }
    opus_encoder_destroy(enc);

    sctest::EnginePair::Options o;
    o.relay = true;
    // The loss and jitter apply towards side 1, the receiver. The way back to side 0 has delay
    // alone.
    o.toSide1.delay_us = 20000;
    o.toSide1.jitter_us = 10000;
    o.toSide1.loss = 0.03;
    o.toSide0.delay_us = 20000;
    o.seed = 5;
    sctest::EnginePair pair(o);
    ASSERT_TRUE(pair.Start());
    streamCarrier::RtcCmdProtocol proto;
    auto down = std::make_shared<DownHost>();
    AudioParameters p;
    auto upStream = std::make_shared<QueltoAudioStream>(pair.Conn(0), 0x5200, streamCarrier::QUELTO_STREAM_DIRECTION_UP,
                                                        nullptr, nullptr, p, ExtLogInfo(), proto);
    streamCarrier::TransportStreamUpParam up;
    up.ssrc = 0x5200;
    up.priority = 11;
    up.minBitrate = 30;
    up.maxBitrate = 256;
    upStream->SetStreamUpParam(up);
    auto downStream = std::make_shared<QueltoAudioStream>(pair.Conn(1), 0x5200,
                                                          streamCarrier::QUELTO_STREAM_DIRECTION_DOWN, nullptr, down,
                                                          p, ExtLogInfo(), proto);
    streamCarrier::TransportStreamDownParam dp;
    dp.ssrc = 0x5200;
    dp.jbDelay.policy = 3;
    downStream->SetDownParam(dp);
    ASSERT_EQ(upStream->Init(pair.ConnId(0), QueltoContext::Instance().CreateStream(0x5200, upStream)), 0);
    ASSERT_EQ(downStream->Init(pair.ConnId(1), QueltoContext::Instance().CreateStream(0x5200, downStream)), 0);

    // Written by the playout thread and read after the join, so it needs no lock.
    std::vector<int16_t> played;
    std::atomic<bool> stop{false};
    std::thread playout([&] {
        auto next = std::chrono::steady_clock::now();
        while (!stop.load()) {
            TransportAudioDownFrameInfo f;
            if (downStream->GetAudioFrame(f) == 0 && f.length > 0) {
                const auto* s = reinterpret_cast<const int16_t*>(f.data);
                // The length is in bytes, so 320 bytes are 160 samples.
                played.insert(played.end(), s, s + f.length / 2);
            }
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
    auto next = std::chrono::steady_clock::now();
    for (Bytes& data : frames) {
        TransportAudioUpFrameInfo f;
        f.data = data.data();
        f.dataSize = static_cast<uint32_t>(data.size());
        EXPECT_EQ(upStream->SendAudioFrame(f), 0);
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop.store(true);
    playout.join();
    // Without a lost packet the level check below would pass without concealment having been
    // tried.
    EXPECT_GT(pair.RelayStats(0).lost, 0u);
    ASSERT_GT(played.size(), source.size() * 9 / 10);
    const double src = LevelDb(source);
    const double out = LevelDb(played);
    EXPECT_NEAR(out, src, 1.0) << "source " << src << " dB, played " << out << " dB";
    for (auto& s : {upStream, downStream}) {
        // These streams are made without the fixture, so the test takes them down itself, before
        // the pair whose connections they use is stopped.
        s->UnInit();
        QueltoContext::Instance().DeleteStream(s->GetStreamId());
    }
    pair.Stop();
}

}  // namespace

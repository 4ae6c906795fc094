// Frame-mode audio streams on two real engine connections: what the sending
// stream hands the engine, the host's bitrate notices, the pull, and the
// decode request's split.
#include "audio_test_support.h"

using namespace sctest;

namespace {

// Checks an audio stream at its border with the engine. An EngineRecorder, installed before the
// stream is made so that settings given at creation are caught too, captures sent frames,
// parameter values and pulls for comparison with what the host asked for. The bitrate and decode
// tests call the stream's notification methods directly, in the engine's place, so their input
// does not depend on network timing. Stream synchronisation is switched on a shared instance, and
// the tests that expect the timestamp element turn it on themselves.
TEST_F(AudioStreamTest, SendPathTimestampsMetadataAndPadding)
{
    sctest::EngineRecorder rec;
    int32_t rc = -1;
    auto s = Make(0, 0x5101, streamCarrier::QUELTO_STREAM_DIRECTION_UP, AudioParameters(), &rc);
    ASSERT_EQ(rc, 0);
    const Bytes audio(120, 0xA5);
    const Bytes meta = HostMetadata(40, 3);
    const Bytes padding = {1, 2, 3, 4, 5};
    TransportAudioUpFrameInfo f;
    f.data = const_cast<uint8_t*>(audio.data());
    f.dataSize = 120;
    f.metaData = meta.data();
    f.metaDataSize = 40;
    f.padding = padding.data();
    f.paddingLength = 5;
    f.audioLevel = 33;
    // Eight different bytes, so a wrong byte order shows in the check below.
    f.syncTimestamp = 0x0102030405060708ULL;
    // Synchronisation off: the host metadata follows the audio directly.
    ASSERT_EQ(s->SendAudioFrame(f), 0);
    streamCarrier::StreamSyncMgr::GetInst()->EnableStreamSync(true);
    ASSERT_EQ(s->SendAudioFrame(f), 0);
    // With synchronisation still on, a zero timestamp must give the same payload as with it off.
    f.syncTimestamp = 0;
    ASSERT_EQ(s->SendAudioFrame(f), 0);
    const auto sent = rec.Audio();
    ASSERT_EQ(sent.size(), 3u);
    for (size_t i = 0; i < sent.size(); ++i) {
        // Each frame advances the timestamp by 960, which is 20 ms on the 48 kHz RTP clock of
        // Opus; the first frame already carries 960.
        EXPECT_EQ(sent[i].info.timestamp, 960u * (i + 1));
        EXPECT_EQ(sent[i].info.payloadType, 112);
        EXPECT_EQ(sent[i].info.audioLevel, 33);
        // The stream puts two bytes, 0x80 and the length, before the host's padding, so 5 bytes go
        // out as 7.
        EXPECT_EQ(sent[i].padding, (Bytes{0x80, 5, 1, 2, 3, 4, 5}));
        EXPECT_TRUE(std::equal(audio.begin(), audio.end(), sent[i].payload.begin()));
    }
    Bytes plain = audio;
    plain.insert(plain.end(), meta.begin(), meta.end());
    EXPECT_EQ(sent[0].payload, plain);
    EXPECT_EQ(sent[0].info.metaData, 40u);
    EXPECT_EQ(sent[2].payload, plain);
    // 120 audio bytes, 10 for the timestamp element and 40 of host metadata. The element starts at
    // 120, its value at 122 and the host's bytes at 130, and info.metaData counts the 50 bytes
    // behind the audio.
    ASSERT_EQ(sent[1].payload.size(), 170u);
    EXPECT_EQ(sent[1].info.metaData, 50u);
    EXPECT_EQ(sent[1].payload[120], 0x01);
    EXPECT_EQ(sent[1].payload[121], 8);
    EXPECT_EQ(Be64(&sent[1].payload[122]), 0x0102030405060708ULL);
    EXPECT_TRUE(std::equal(meta.begin(), meta.end(), sent[1].payload.begin() + 130));
}

TEST_F(AudioStreamTest, LimitsRefuseWithoutReachingTheEngine)
{
    sctest::EngineRecorder rec;
    auto s = Make(0, 0x5102, streamCarrier::QUELTO_STREAM_DIRECTION_UP, AudioParameters());
    auto d = Make(1, 0x5103, streamCarrier::QUELTO_STREAM_DIRECTION_DOWN, AudioParameters());
    const Bytes big(1001, 1);
    const Bytes meta(506, 0);
    const Bytes pad(253, 9);
    // Each limit is tried at its last accepted value and one above: 1000 bytes of audio, 505 of
    // metadata, 252 of padding. Too much audio or metadata refuses the frame, while too much
    // padding still sends it with none. 252 bytes give a block of 254 with the two leading bytes.
    struct Case {
        uint32_t data, meta, padding;
        int32_t result;
        uint8_t paddingBlock;  // engine's padding length when sent
    } cases[] = {
        {1000, 0, 0, 0, 0}, {1001, 0, 0, -1, 0}, {10, 505, 0, 0, 0},
        {10, 506, 0, -1, 0}, {10, 0, 252, 0, 254}, {10, 0, 253, 0, 0},
    };
    size_t expectSent = 0;
    for (const Case& c : cases) {
        TransportAudioUpFrameInfo f;
        f.data = const_cast<uint8_t*>(big.data());
        f.dataSize = c.data;
        f.metaData = meta.data();
        f.metaDataSize = c.meta;
        f.padding = pad.data();
        f.paddingLength = c.padding;
        EXPECT_EQ(s->SendAudioFrame(f), c.result) << c.data << "/" << c.meta << "/" << c.padding;
        if (c.result == 0) {
            ++expectSent;
            const auto sent = rec.Audio();
            ASSERT_EQ(sent.size(), expectSent);
            EXPECT_EQ(sent.back().info.paddingLen, c.paddingBlock);
            EXPECT_EQ(sent.back().payload.size(), c.data + c.meta);
        }
    }
    TransportAudioUpFrameInfo f;
    f.dataSize = 10;
    EXPECT_EQ(s->SendAudioFrame(f), -1);  // no data
    f.data = const_cast<uint8_t*>(big.data());
    EXPECT_EQ(d->SendAudioFrame(f), -1);  // a receiving stream
    // Four of the six table cases were sent, and neither refusal above may add a fifth.
    EXPECT_EQ(rec.Audio().size(), expectSent);
    // A deleted engine stream refuses through the base.
    s->UnInit();
    EXPECT_EQ(s->SendAudioFrame(f), -1);
    EXPECT_EQ(s->SetBitrateParams(40, 100), -2);
    EXPECT_EQ(rec.Audio().size(), expectSent);
}

// A host buffer of exactly dataSize bytes ends at a page the process may not
// touch: adding metadata must not write behind it.
TEST_F(AudioStreamTest, MetadataNeverWrittenBehindTheHostBuffer)
{
    sctest::EngineRecorder rec;
    streamCarrier::StreamSyncMgr::GetInst()->EnableStreamSync(true);
    auto s = Make(0, 0x5104, streamCarrier::QUELTO_STREAM_DIRECTION_UP, AudioParameters());
    const long page = sysconf(_SC_PAGESIZE);
    auto* region = static_cast<uint8_t*>(
        mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(region, MAP_FAILED);
    // Any access to the second page now faults, so a write even one byte past the buffer stops the
    // test at that point.
    ASSERT_EQ(mprotect(region + page, static_cast<size_t>(page), PROT_NONE), 0);
    // The 200 bytes end exactly where the protected page begins.
    uint8_t* data = region + page - 200;
    std::memset(data, 0x5A, 200);
    const Bytes meta = HostMetadata(100, 7);
    TransportAudioUpFrameInfo f;
    f.data = data;
    f.dataSize = 200;
    f.metaData = meta.data();
    f.metaDataSize = 100;
    f.syncTimestamp = 99;
    EXPECT_EQ(s->SendAudioFrame(f), 0);
    const auto sent = rec.Audio();
    ASSERT_EQ(sent.size(), 1u);
    // 200 audio bytes, the 10-byte timestamp element and 100 of metadata. The 110 added bytes must
    // be put together outside the host's buffer, whose content is checked next.
    EXPECT_EQ(sent[0].payload.size(), 310u);
    EXPECT_TRUE(std::all_of(data, data + 200, [](uint8_t b) { return b == 0x5A; }));
    munmap(region, static_cast<size_t>(2 * page));
}

TEST(AudioBitrate, ValidationTable)
{
    // A reversed pair is put in order, as 100, 40 shows. An end outside 30 to 256 takes the limit
    // of its own side, not the nearest one: 257, 257 gives 30, 256, where clamping would give 256,
    // 256.
    struct Case {
        uint32_t min, max, wantMin, wantMax;
    } cases[] = {
        {300, 20, 30, 256}, {20, 300, 30, 256}, {40, 100, 40, 100}, {100, 40, 40, 100},
        {0, 0, 30, 256},    {30, 256, 30, 256}, {257, 257, 30, 256}, {29, 31, 30, 31},
    };
    for (const Case& c : cases) {
        uint32_t a = c.min;
        uint32_t b = c.max;
        streamCarrier::ValidateMinMaxBitrate(a, b, ExtLogInfo());
        EXPECT_EQ(a, c.wantMin) << c.min << "," << c.max;
        EXPECT_EQ(b, c.wantMax) << c.min << "," << c.max;
    }
}

TEST_F(AudioStreamTest, BitrateNoticesCombinePeerAndEngine)
{
    sctest::EngineRecorder rec;
    auto s = Make(0, 0x5105, streamCarrier::QUELTO_STREAM_DIRECTION_UP, AudioParameters());
    EXPECT_EQ(s->SetBitrateParams(300, 20), 0);
    // Key 0 holds the bitrate range. The last entry is the one read, since earlier ones may come
    // from the stream's creation.
    const auto set = rec.Params(0);
    ASSERT_FALSE(set.empty());
    QueltoStreamBitrateParams b;
    std::memcpy(&b, set.back().data(), sizeof(b));
    EXPECT_EQ(b.minBitrate, 30u);
    EXPECT_EQ(b.maxBitrate, 256u);

    const size_t before = up->Notices().size();  // the engine's first report
    // The host is told the lower of the peer's value and the engine's first value. The peer's 64
    // gives 64, then 48 gives 48, and 96 gives 64 again. The repeat, the foreign SSRC and the zero
    // report add nothing, and the peer's second 64 gives the last notice.
    s->PeerBitrateReport(0x5105, 64);
    s->NotifyEncBitrate(48, 50);
    s->NotifyEncBitrate(96, 100);
    s->NotifyEncBitrate(96, 100);  // unchanged: no second notice
    s->PeerBitrateReport(0x9999, 10);  // another stream's report
    s->NotifyEncBitrate(0, 0);
    s->PeerBitrateReport(0x5105, 64);  // the peer's report notifies even unchanged
    const auto notices = up->Notices();
    EXPECT_EQ(std::vector<uint32_t>(notices.begin() + static_cast<long>(before), notices.end()),
              (std::vector<uint32_t>{64, 48, 64, 64}));
    uint32_t notified = 0;
    uint32_t stream = 0;
    s->GetStreamBitrate(notified, stream);
    EXPECT_EQ(notified, 64u);
    // The second value of the last non-zero engine report; the zero report has not replaced it.
    EXPECT_EQ(stream, 100u);
}

TEST_F(AudioStreamTest, RedModesBecomeFecTypes)
{
    // Both redundancy kinds need the connection's one-way-delay timestamps.
    for (int side = 0; side < 2; ++side) {
        uint32_t on = 1;
        ASSERT_EQ(QueltoAdapter::ConnSetParams(pair.Conn(side), 5, &on), 0);
    }
    // Pairs of redMode and expected fecType. The unknown mode 7 must give the same as 0.
    const std::pair<uint32_t, uint32_t> modes[] = {{1, 2}, {2, 4}, {0, 0}, {7, 0}};
    uint32_t ssrc = 0x5110;
    for (const auto& m : modes) {
        for (auto dir : {streamCarrier::QUELTO_STREAM_DIRECTION_UP, streamCarrier::QUELTO_STREAM_DIRECTION_DOWN}) {
            // A new recorder for each stream, so the single entry expected for key 2 belongs to
            // the stream just made.
            sctest::EngineRecorder rec;
            AudioParameters p;
            p.redMode = m.first;
            int32_t rc = -1;
            (void)Make(0, ssrc++, dir, p, &rc);
            EXPECT_EQ(rc, 0);
            const auto ec = rec.Params(2);
            ASSERT_EQ(ec.size(), 1u);
            QueltoErrorCorrectionParams e;
            std::memcpy(&e, ec[0].data(), sizeof(e));
            EXPECT_EQ(e.fecType, m.second) << "redMode " << m.first;
            EXPECT_EQ(e.enableArq, 1u);
        }
    }
}

TEST_F(AudioStreamTest, PullSizeAndMutedPull)
{
    sctest::EngineRecorder rec;
    auto d = Make(1, 0x5120, streamCarrier::QUELTO_STREAM_DIRECTION_DOWN, AudioParameters());
    TransportAudioDownFrameInfo frame;
    (void)d->GetAudioFrame(frame);  // nothing received yet
    auto pulls = rec.Pulls();
    ASSERT_EQ(pulls.size(), 1u);
    // 10 ms at 16 kHz are 160 samples of two bytes.
    EXPECT_EQ(pulls[0].length, 320u);
    EXPECT_EQ(pulls[0].durationMs, 10u);

    // A decode leaves metadata behind; a muted pull hands out none of it.
    const Bytes meta = HostMetadata(12, 1);
    Bytes payload(30, 0x11);
    payload.insert(payload.end(), meta.begin(), meta.end());
    int16_t out[960];
    // The payload is 42 bytes, and the 12 near the end of the request says how many of them are
    // metadata.
    AudioJbDecStru r{0, payload.data(), static_cast<uint32_t>(payload.size()), out, 0, sizeof(out), 1, 12, 0};
    (void)d->NotifyAudioPlcDecode(&r);
    // Hands back loud samples and level 20 with the mute state set, so the zeros and the level 127
    // expected below can come only from the stream itself.
    rec.pullOverride = [](uint8_t* buf, uint32_t* len, QueltoAudioDataInfo* info) {
        std::memset(buf, 0x7F, *len);
        info->muteState = 1;
        info->audioLevel = 20;
        return 0;
    };
    // A fresh struct, so nothing left from the first pull can pass for a result of this one.
    frame = TransportAudioDownFrameInfo();
    ASSERT_EQ(d->GetAudioFrame(frame), 0);
    EXPECT_EQ(frame.length, 320u);
    EXPECT_TRUE(std::all_of(frame.data, frame.data + frame.length, [](uint8_t b) { return b == 0; }));
    // 127 is the silent end of the RTP audio level scale.
    EXPECT_EQ(frame.audioLevel, 127u);
    EXPECT_EQ(frame.metaData, nullptr);
    EXPECT_EQ(frame.metaDataLength, 0u);
    EXPECT_EQ(frame.sampleRate, 16000u);
}

// The decoder gets the audio bytes of the request alone; a request that claims
// more metadata than it holds is refused without reading it.
TEST_F(AudioStreamTest, DecodeSplitsTheRequestsOwnMetadata)
{
    auto d = Make(1, 0x5121, streamCarrier::QUELTO_STREAM_DIRECTION_DOWN, AudioParameters());
    const auto frames = OpusTone(3);
    int16_t out[960];
    for (uint32_t metaLen : {0u, 10u, 40u}) {
        Bytes payload = frames[metaLen % 3];
        // Built even for length 0 but then not appended; the request to HostMetadata is never
        // below 2 bytes.
        const Bytes meta = HostMetadata(std::max(metaLen, 2u), 5);
        if (metaLen != 0) {
            payload.insert(payload.end(), meta.begin(), meta.end());
        }
        AudioJbDecStru r{0, payload.data(), static_cast<uint32_t>(payload.size()), out, 0, sizeof(out), 1, metaLen, 0};
        EXPECT_EQ(d->NotifyAudioPlcDecode(&r), 0);
        // One 20 ms frame at 16 kHz.
        EXPECT_EQ(r.outputSamples, 320u);
        EXPECT_EQ(down->Inputs().back(), frames[metaLen % 3]);
    }
    Bytes small(8, 1);
    // Claims 9 metadata bytes in an 8-byte payload. In unsigned arithmetic 8 - 9 wraps to about
    // four billion, so the request has to be refused before the split, and the decoder must see no
    // new input.
    AudioJbDecStru bad{0, small.data(), 8, out, 0, sizeof(out), 1, 9, 0};
    const size_t before = down->Inputs().size();
    EXPECT_EQ(d->NotifyAudioPlcDecode(&bad), -1);
    EXPECT_EQ(down->Inputs().size(), before);
}

}  // namespace

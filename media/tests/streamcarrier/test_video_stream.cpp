// The frame-mode video stream over two real engines on 127.0.0.1: libx264 and
// libx265 frames made by ffmpeg arrive byte-identical with their padding and
// metadata, timestamps never repeat, the metadata never lands behind the
// host's bytes, and the receive queue, its event thread and the key-frame
// requests of both sides behave.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fa_test_support.h"
#include "frame_test_support.h"
#include "sc_test_support.h"
#include "streamSync/streamSyncMgr.h"
#include "video_test_support.h"

using streamCarrier::QueltoVideoStream;
using streamCarrier::TransportVideoFrameInfo;
using sctest::DownRecorder;
using sctest::UpRecorder;

namespace {

constexpr uint32_t kSsrc = 0x5100;

struct Clip {
    const char* name;
    const char* codec;
    const char* params;
    std::vector<std::string> extra;
};

const Clip kClips[] = {
    {"h264 baseline", "libx264", "keyint=15", {"-profile:v", "baseline"}},
    {"h264 main", "libx264", "keyint=15:weightp=0:bframes=0", {"-profile:v", "main"}},
    {"h265 open gop", "libx265", "keyint=15:open-gop=1", {}},
    {"h265 closed gop", "libx265", "keyint=15:open-gop=0", {}},
    // x264's defaults apart from B-frames: weighted P prediction on.
    {"h264 main weighted P", "libx264", "keyint=15:bframes=0", {"-profile:v", "main"}},
    // Six references per P frame: more than the wire names, so each such frame
    // needs every frame since its key frame.
    {"h264 high six references", "libx264", "keyint=15:bframes=0:weightp=0:ref=6", {"-profile:v", "high"}},
};

std::vector<sctest::VBytes> Frames(const Clip& c, int count)
{
    const fatest::Bytes& s = fatest::Encode(c.codec, c.params, count, c.extra);
    return fatest::SplitFrames(s, std::string(c.codec) == "libx264");
}

// Key frames in the host's sense are instantaneous refreshes; an open GOP's
// clean random access points are ordinary reference frames.
bool IsIdr(const sctest::VBytes& f, bool h265)
{
    for (const auto& n : fatest::SplitNals(f, !h265)) {
        if (h265 ? (n.type == 19 || n.type == 20) : n.type == 5) {
            return true;
        }
    }
    return false;
}

TransportVideoFrameInfo HostFrame(sctest::VBytes& f, bool h265, uint32_t ts)
{
    TransportVideoFrameInfo info;
    info.data = f.data();
    info.length = static_cast<uint32_t>(f.size());
    info.timeStamp = ts;
    info.frameType = IsIdr(f, h265) ? streamCarrier::TRANSPORT_VIDEO_FRAME_IDR
                                                    : streamCarrier::TRANSPORT_VIDEO_FRAME_REF;
    info.width = 320;
    info.height = 240;
    info.codecType = h265 ? 1 : 0;
    return info;
}

class VideoPairTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pair.Start()); }
    void TearDown() override
    {
        sctest::DropVideo(up);
        sctest::DropVideo(down);
        up.reset();
        down.reset();
        pair.Stop();
        streamCarrier::StreamSyncMgr::GetInst()->EnableStreamSync(false);
    }
    void Make(const sctest::VideoStreamOptions& o = sctest::VideoStreamOptions())
    {
        upProto.Init(kSsrc);
        downProto.Init(kSsrc);
        int32_t rc = -1;
        up = sctest::MakeVideoUp(pair.Conn(0), pair.ConnId(0), kSsrc, upCb, upProto, o, &rc);
        ASSERT_EQ(rc, 0);
        down = sctest::MakeVideoDown(pair.Conn(1), pair.ConnId(1), kSsrc, downCb, downProto, o, &rc);
        ASSERT_EQ(rc, 0);
    }

    sctest::EnginePair pair;
    streamCarrier::RtcCmdProtocol upProto;
    streamCarrier::RtcCmdProtocol downProto;
    std::shared_ptr<UpRecorder> upCb = std::make_shared<UpRecorder>();
    std::shared_ptr<DownRecorder> downCb = std::make_shared<DownRecorder>();
    std::shared_ptr<QueltoVideoStream> up;
    std::shared_ptr<QueltoVideoStream> down;
};

// Every clip, with host padding of 0 to 200 bytes, the image flag on key
// frames and synchronisation metadata on for every other clip.
TEST_F(VideoPairTest, FramesArriveByteIdenticalWithPaddingAndMetadata)
{
    upProto.Init(kSsrc);
    downProto.Init(kSsrc);
    uint32_t ts = 1000;
    size_t expected = 0;
    for (size_t c = 0; c < sizeof(kClips) / sizeof(kClips[0]); ++c) {
        SCOPED_TRACE(kClips[c].name);
        const bool h265 = std::string(kClips[c].codec) == "libx265";
        const bool sync = c % 2 == 0;
        streamCarrier::StreamSyncMgr::GetInst()->EnableStreamSync(sync);
        std::vector<sctest::VBytes> frames = Frames(kClips[c], 30);
        ASSERT_GE(frames.size(), 30u);
        std::vector<sctest::VBytes> paddings;
        // A stream per clip: the analyser's codec is fixed at its creation.
        int32_t rc = -1;
        const uint32_t ssrc = kSsrc + 1 + static_cast<uint32_t>(c);
        auto sender = sctest::MakeVideoUp(pair.Conn(0), pair.ConnId(0), ssrc, upCb, upProto,
                                          sctest::VideoStreamOptions(), &rc);
        ASSERT_EQ(rc, 0);
        // The receiving stream is keyed by SSRC: one per clip as well.
        std::shared_ptr<DownRecorder> rec = std::make_shared<DownRecorder>();
        auto receiver = sctest::MakeVideoDown(pair.Conn(1), pair.ConnId(1), ssrc, rec,
                                              downProto, sctest::VideoStreamOptions(), &rc);
        ASSERT_EQ(rc, 0);
        for (size_t i = 0; i < frames.size(); ++i) {
            TransportVideoFrameInfo f = HostFrame(frames[i], h265, ts += 33);
            sctest::VBytes pad(i % 4 == 0 ? 200 : (i % 4 == 1 ? 0 : 3 + i));
            for (size_t k = 0; k < pad.size(); ++k) {
                pad[k] = static_cast<uint8_t>(i + k * 7);
            }
            paddings.push_back(pad);
            f.paddingData = paddings.back().data();
            f.paddingLength = static_cast<uint32_t>(pad.size());
            f.isImage = f.frameType == streamCarrier::TRANSPORT_VIDEO_FRAME_IDR && i > 0 ? 1 : 0;
            f.syncTimestamp = 1700000000000ULL + i;
            bool drop = false;
            ASSERT_EQ(sender->SendVideoFrame(f, drop), 0) << "frame " << i;
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
        std::vector<sctest::Received> got = rec->Wait(frames.size(), 10);
        ASSERT_EQ(got.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(got[i].data == frames[i]);
            EXPECT_TRUE(got[i].padding == paddings[i]);
            EXPECT_EQ(got[i].metadataLength, sync ? 10u : 0u);
            EXPECT_EQ(got[i].width, 1920u);
            const bool key = IsIdr(frames[i], h265);
            EXPECT_EQ(got[i].frameType, key ? 1u : 3u);
            EXPECT_EQ(got[i].codecType, h265 ? 1u : 0u);
            if (key) {
                EXPECT_EQ(got[i].streamUid, sctest::VideoStreamOptions().uid);
                EXPECT_EQ(got[i].isImage, i > 0 ? 1 : 0);
            }
        }
        // The statistics count what went to the engine and what came out.
        // The records carry the engine's own figures from the last snapshot.
        sender->UpdateStreamSendStats();
        QueltoStreamSendStats sendSnap;
        sender->GetStreamSendStats(&sendSnap);
        streamCarrier::TransportVideoUpStreamStatistics us{};
        ASSERT_EQ(sender->GetUpStatistics(us, false), 0);
        EXPECT_EQ(us.totalPacketCount, sendSnap.sendPacketCnt);
        EXPECT_EQ(us.encBitrate, sendSnap.encBitrate);
        EXPECT_EQ(us.totalBitrate, sendSnap.encBitrate + sendSnap.fecBitrate + sendSnap.arqBitrate);
        EXPECT_EQ(us.sentFrames, frames.size());
        EXPECT_EQ(us.ssrc, kSsrc + 1 + c);
        receiver->UpdateStreamRecvStats();
        QueltoStreamRecvStats recvSnap;
        receiver->GetStreamRecvStats(&recvSnap);
        streamCarrier::TransportVideoDownStreamStatistics ds{};
        ASSERT_EQ(receiver->GetDownStatistics(ds, false), 0);
        EXPECT_EQ(ds.totalBitrate, recvSnap.recvBitrate);
        EXPECT_EQ(ds.lostRate, recvSnap.lostRate);
        EXPECT_EQ(ds.jbDepth, recvSnap.jbDepth);
        EXPECT_EQ(ds.recvFrames, frames.size());
        size_t idrs = 0;
        for (const auto& f : frames) {
            idrs += IsIdr(f, h265) ? 1 : 0;
        }
        EXPECT_EQ(ds.keyFrames, idrs);
        sctest::DropVideo(sender);
        sctest::DropVideo(receiver);
        expected += frames.size();
    }
    EXPECT_EQ(upCb->idr.load(), 0);
    EXPECT_GT(expected, 0u);
}

// The host keeps its buffer in every refusal.
TEST_F(VideoPairTest, BadFramesAreRefused)
{
    sctest::VideoStreamOptions o;
    o.analysis = false;
    Make(o);
    std::vector<sctest::VBytes> frames = Frames(kClips[0], 2);
    TransportVideoFrameInfo f = HostFrame(frames[0], false, 10);
    f.layerId = 3;
    sctest::VBytes pad(201, 0x5A);
    f.paddingData = pad.data();
    f.paddingLength = 201;
    bool drop = false;
    sctest::LogCapture log;
    EXPECT_EQ(up->SendVideoFrame(f, drop), -1);
    EXPECT_EQ(log.Count("video frame padding data is lager, len: 201"), 1u);
    f.paddingLength = 200;
    EXPECT_EQ(up->SendVideoFrame(f, drop), 0);
    TransportVideoFrameInfo empty = f;
    empty.length = 0;
    EXPECT_EQ(up->SendVideoFrame(empty, drop), -1);
    empty.data = nullptr;
    empty.length = 5;
    EXPECT_EQ(up->SendVideoFrame(empty, drop), -1);
    EXPECT_TRUE(pad == sctest::VBytes(201, 0x5A));
    // A stream whose engine stream is gone is not valid.
    up->UnInit();
    EXPECT_EQ(up->SendVideoFrame(f, drop), -2);
    EXPECT_EQ(upCb->idr.load(), 0);
}

// What the stream hands to the engine, seen through the adapter's table.
std::mutex g_inputMu;
std::vector<uint32_t> g_inputTs;
int32_t RecordVideoInput(const QueltoStreamHandle* stream, uint8_t* data, uint32_t length,
                         const QueltoVideoDataInfo* info)
{
    {
        std::lock_guard<std::mutex> lk(g_inputMu);
        g_inputTs.push_back(info->timestamp);
    }
    return QueltoEngineApiTable().StreamInputVideoData(stream, data, length, info);
}

// Several frames in one millisecond still get increasing timestamps; scene 2
// keeps the host's, one more when it repeats.
TEST_F(VideoPairTest, MediaTimestampsNeverRepeat)
{
    sctest::ScopedApiTable table;
    table.table.StreamInputVideoData = &RecordVideoInput;
    table.Install();
    for (uint32_t scene : {1u, 2u}) {
        SCOPED_TRACE(scene);
        sctest::VideoStreamOptions o;
        o.analysis = false;
        o.scene = scene;
        int32_t rc = -1;
        auto s = sctest::MakeVideoUp(pair.Conn(0), pair.ConnId(0), 0x5200 + scene, upCb, upProto, o, &rc);
        ASSERT_EQ(rc, 0);
        std::vector<sctest::VBytes> frames = Frames(kClips[0], 6);
        const uint32_t hostTs[] = {5000, 5000, 5040, 5080, 5080, 5120};
        {
            std::lock_guard<std::mutex> lk(g_inputMu);
            g_inputTs.clear();
        }
        for (size_t i = 0; i < 6; ++i) {
            TransportVideoFrameInfo f = HostFrame(frames[i], false, hostTs[i]);
            f.layerId = i == 0 ? 3 : 1;
            f.refFrameTs = i == 0 ? 0 : hostTs[i - 1];
            bool drop = false;
            ASSERT_EQ(s->SendVideoFrame(f, drop), 0);
        }
        std::lock_guard<std::mutex> lk(g_inputMu);
        ASSERT_EQ(g_inputTs.size(), 6u);
        for (size_t i = 1; i < 6; ++i) {
            EXPECT_GT(static_cast<int32_t>(g_inputTs[i] - g_inputTs[i - 1]), 0) << i;
        }
        if (scene == 2) {
            EXPECT_EQ(g_inputTs, (std::vector<uint32_t>{5000, 5001, 5040, 5080, 5081, 5120}));
        }
        sctest::DropVideo(s);
    }
}

// A frame that ends right before an inaccessible page, with a picture size
// that leaves metadata room: nothing is written past the host's bytes.
TEST_F(VideoPairTest, MetadataIsNeverWrittenBehindTheHostBuffer)
{
    Make();
    streamCarrier::StreamSyncMgr* sync = streamCarrier::StreamSyncMgr::GetInst();
    sync->EnableStreamSync(true);
    ASSERT_EQ(sync->ConfigVideoStream(0x77, kSsrc), 0);
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<sctest::VBytes> frames = Frames(kClips[0], 3);
    ASSERT_LT(frames[0].size(), static_cast<size_t>(page) * 15);
    const size_t span = static_cast<size_t>(page) * 16;
    auto* mem = static_cast<uint8_t*>(mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                                           -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    ASSERT_EQ(mprotect(mem + span, page, PROT_NONE), 0);
    for (size_t i = 0; i < frames.size(); ++i) {
        uint8_t* at = mem + span - frames[i].size();
        std::memcpy(at, frames[i].data(), frames[i].size());
        TransportVideoFrameInfo f = HostFrame(frames[i], false, 100 + i);
        f.data = at;
        f.width = 1920;
        f.height = 1080;
        f.syncTimestamp = 1700000000123ULL + i;
        bool drop = false;
        ASSERT_EQ(up->SendVideoFrame(f, drop), 0);
        EXPECT_EQ(std::memcmp(at, frames[i].data(), frames[i].size()), 0);
    }
    std::vector<sctest::Received> got = downCb->Wait(frames.size(), 10);
    ASSERT_EQ(got.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(got[i].data == frames[i]);
        EXPECT_EQ(got[i].metadataLength, 10u);
    }
    EXPECT_EQ(sync->GetVideoLastRenderTime(kSsrc), 1700000000123ULL + frames.size() - 1);
    sync->DeleteStream(kSsrc);
    munmap(mem, span + page);
}

// Frames the analysis cannot place ask for a key frame up to the next key
// frame, at most once a second (the run takes well under one); without
// analysis the host's timestamps are the chain.
TEST_F(VideoPairTest, LostReferencesAskForKeyFrames)
{
    Make();
    sctest::LogCapture log;
    std::vector<sctest::VBytes> frames = Frames(kClips[1], 30);
    int failures = 0;
    bool sawRecovery = false;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i == 3) {
            continue;  // never sent
        }
        TransportVideoFrameInfo f = HostFrame(frames[i], false, 100 + 33 * i);
        bool drop = false;
        const int32_t r = up->SendVideoFrame(f, drop);
        if (r != 0) {
            ++failures;
            EXPECT_EQ(r, streamCarrier::TRANSPORT_VIDEO_ERR_BROKEN_CHAIN);
            EXPECT_EQ(upCb->idr.load(), 1);
        } else if (failures > 0 && f.frameType == streamCarrier::TRANSPORT_VIDEO_FRAME_IDR) {
            sawRecovery = true;
        }
        if (sawRecovery) {
            EXPECT_EQ(r, 0) << i;
        }
    }
    EXPECT_GE(failures, 2);
    EXPECT_TRUE(sawRecovery);
    EXPECT_EQ(upCb->idr.load(), 1);
    // One line for the cause within the second, however many frames it refused.
    EXPECT_EQ(log.Count("video frame refused: broken reference chain"), 1u);
}

TEST(RefTsToPoc, HostTimestampsGivePictureOrder)
{
    streamCarrier::RefTSToPoc t;
    uint32_t poc = 0;
    uint32_t ref = 0;
    ASSERT_EQ(t.Convert(3, 100, 0, poc, ref), 0);
    EXPECT_EQ(poc, 1u);
    EXPECT_EQ(ref, 1u);
    ASSERT_EQ(t.Convert(0, 200, 100, poc, ref), 0);
    EXPECT_EQ(poc, 2u);
    EXPECT_EQ(ref, 1u);
    EXPECT_EQ(t.Convert(0, 300, 250, poc, ref), -1);  // never sent
    // The failed frame is in the map all the same.
    ASSERT_EQ(t.Convert(1, 400, 300, poc, ref), 0);
    EXPECT_EQ(ref, 3u);
    // A refresh point empties the map.
    ASSERT_EQ(t.Convert(3, 500, 0, poc, ref), 0);
    EXPECT_EQ(t.Convert(0, 600, 200, poc, ref), -1);
    // Only the newest entries are kept.
    for (uint32_t i = 0; i < streamCarrier::RefTSToPoc::kMaxEntries + 5; ++i) {
        (void)t.Convert(0, 10000 + i, 10000 + i, poc, ref);
    }
    EXPECT_EQ(t.Convert(0, 90000, 10003, poc, ref), -1);
    EXPECT_EQ(t.Convert(0, 90001, 10008, poc, ref), 0);
}

TEST(RefTsToPoc, CounterRestartsOnlyAtRefreshPoints)
{
    streamCarrier::RefTSToPoc t;
    uint32_t poc = 0;
    uint32_t ref = 0;
    ASSERT_EQ(t.Convert(3, 1, 0, poc, ref), 0);
    for (uint32_t i = 2; i <= 8192; ++i) {
        ASSERT_EQ(t.Convert(0, i, i - 1, poc, ref), 0);
    }
    EXPECT_EQ(poc, 8192u);
    ASSERT_EQ(t.Convert(0, 8193, 8192, poc, ref), 0);
    EXPECT_EQ(poc, 8193u);
    ASSERT_EQ(t.Convert(3, 8194, 0, poc, ref), 0);
    EXPECT_EQ(poc, 0u);
    EXPECT_EQ(ref, 0u);
}

// H.264 B-frames are outside the analysis: the stream is refused with the
// named code until its next key frame, one log line says why, and the encoder
// is asked for key frames at most once a second.
TEST_F(VideoPairTest, H264BFramesAreRefusedByName)
{
    Make();
    sctest::LogCapture log;
    sctest::FakeClock clock;
    const fatest::Bytes& s = fatest::Encode("libx264", "keyint=10:min-keyint=10:bframes=2:b-adapt=0", 30,
                                            {"-profile:v", "main"});
    std::vector<sctest::VBytes> frames = fatest::SplitFrames(s, true);
    ASSERT_EQ(frames.size(), 30u);
    size_t sent = 0;
    size_t refused = 0;
    size_t keys = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        TransportVideoFrameInfo f = HostFrame(frames[i], false, 100 + 33 * i);
        const bool key = f.frameType == streamCarrier::TRANSPORT_VIDEO_FRAME_IDR;
        keys += key ? 1 : 0;
        bool drop = false;
        const int32_t r = up->SendVideoFrame(f, drop);
        if (key) {
            EXPECT_EQ(r, 0) << i;  // every key frame starts over
        }
        if (r == 0) {
            ++sent;
        } else {
            EXPECT_EQ(r, streamCarrier::TRANSPORT_VIDEO_ERR_UNSUPPORTED_STREAM) << i;
            ++refused;
        }
        clock.AdvanceMs(100);
    }
    // Per ten frames: the key frame and the P frame before the first B frame.
    EXPECT_EQ(keys, 3u);
    EXPECT_EQ(sent, 6u);
    EXPECT_EQ(refused, 24u);
    EXPECT_EQ(log.Count("H.264 B slices are not supported"), 1u);
    // 2.4 s of refusals in steps of 100 ms: a request and a line of the cause
    // at 0, 1.0 and 2.0 s.
    EXPECT_EQ(upCb->idr.load(), 3);
    EXPECT_EQ(log.Count("video frame refused: unsupported stream"), 3u);
}

// Without analysis, an unknown reference is one failure and one request.
TEST_F(VideoPairTest, UnknownHostReferenceIsOneRequest)
{
    sctest::VideoStreamOptions o;
    o.analysis = false;
    Make(o);
    std::vector<sctest::VBytes> frames = Frames(kClips[0], 3);
    TransportVideoFrameInfo f = HostFrame(frames[0], false, 100);
    f.layerId = 3;
    bool drop = false;
    ASSERT_EQ(up->SendVideoFrame(f, drop), 0);
    TransportVideoFrameInfo g = HostFrame(frames[1], false, 133);
    g.refFrameTs = 99;
    EXPECT_EQ(up->SendVideoFrame(g, drop), -1);
    EXPECT_EQ(upCb->idr.load(), 1);
    g.timeStamp = 166;
    g.refFrameTs = 100;
    EXPECT_EQ(up->SendVideoFrame(g, drop), 0);
    EXPECT_EQ(upCb->idr.load(), 1);
}

TEST_F(VideoPairTest, EncoderIsToldTheSmallerBitrate)
{
    Make();
    {
        // The engine's first proposal comes with the stream.
        std::lock_guard<std::mutex> lk(upCb->mu);
        upCb->bitrates.clear();
    }
    up->PeerBitrateReport(kSsrc, 800);
    up->NotifyEncBitrate(1000, 2000);
    up->NotifyEncBitrate(600, 2000);
    up->PeerBitrateReport(kSsrc + 99, 100);  // another stream's
    {
        std::lock_guard<std::mutex> lk(upCb->mu);
        EXPECT_EQ(upCb->bitrates, (std::vector<uint32_t>{800, 800, 600}));
    }
    uint32_t notified = 0;
    uint32_t stream = 0;
    up->GetStreamBitrate(notified, stream);
    EXPECT_EQ(notified, 600u);
    EXPECT_EQ(stream, 2000u);
    // Without bounds an engine proposal reaches neither the encoder nor the notices.
    streamCarrier::TransportStreamUpParam none;
    none.ssrc = kSsrc;
    up->SetStreamUpParam(none);
    (void)up->GetNotifyBitrateEvents();
    up->NotifyEncBitrate(700, 2000);
    std::lock_guard<std::mutex> lk(upCb->mu);
    EXPECT_EQ(upCb->bitrates.size(), 3u);
    EXPECT_TRUE(up->GetNotifyBitrateEvents().empty());
}

TEST_F(VideoPairTest, AuxiliaryStreamLeavesTheDropHintAlone)
{
    sctest::VideoStreamOptions o;
    o.type = streamCarrier::TRANSPORT_VIDEO_STREAM_AUX;
    Make(o);
    std::vector<sctest::VBytes> frames = Frames(kClips[0], 3);
    for (bool preset : {true, false}) {
        for (size_t i = 0; i < frames.size(); ++i) {
            TransportVideoFrameInfo f = HostFrame(frames[i], false, 100 + 33 * i);
            bool drop = preset;
            up->NotifyDataCached(100000000);
            up->NotifyEncBitrate(50, 8000);
            (void)up->SendVideoFrame(f, drop);
            EXPECT_EQ(drop, preset);
        }
    }
}

}  // namespace

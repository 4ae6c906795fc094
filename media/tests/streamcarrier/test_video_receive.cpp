// The receive side of the video stream on a real engine stream: the copy
// queue and its drop mode, the event thread's delivery and key-frame
// requests, the zero-stream sender switch, display attributes, teardown.
#include <gtest/gtest.h>

#include <cstring>

#include "frame_test_support.h"
#include "sc_test_support.h"
#include "video_test_support.h"

using streamCarrier::QueltoVideoStream;
using sctest::DownRecorder;

namespace {

// Plays the engine's part for a receiving video stream: the fixture opens a stream on side 1 of a
// started engine pair, and the tests call the engine's callbacks directly with made-up frames and
// packets. Push puts frames into the stream's queue, from which the event thread hands them to the
// recorder in its own time, so results are polled or waited for. Make has to come before Push and
// Packet, because both take the stream id from `down`. Outcomes are read from return codes, the
// action flags, the recorder and counted log lines. Tests of time limits put a fake clock in place
// before they make the stream.
constexpr uint32_t kRecvSsrc = 0x6100;

// Polls about once a millisecond in real time, whatever a fake clock says. The condition is
// evaluated once more after the loop, so a change during the last sleep still counts; it must
// therefore stand being called repeatedly.
bool WaitFor(const std::function<bool()>& done, int ms = 2000)
{
    for (int i = 0; i < ms && !done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

class VideoReceiveTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pair.Start()); }
    // Also runs for a test that never called Make, with `down` still empty. The stream goes before
    // the pair because it was made on one of the pair's connections.
    void TearDown() override
    {
        sctest::DropVideo(down);
        down.reset();
        pair.Stop();
    }
    void Make(std::shared_ptr<DownRecorder> cb, bool zeroStream = false)
    {
        proto.Init(kRecvSsrc);
        sctest::VideoStreamOptions o;
        o.zeroStream = zeroStream;
        // Starts as a failure, so a creation that never sets the code cannot pass the check below.
        int32_t rc = -1;
        down = sctest::MakeVideoDown(pair.Conn(1), pair.ConnId(1), kRecvSsrc, std::move(cb), proto, o, &rc);
        ASSERT_EQ(rc, 0);
    }
    // What the engine's frame-out callback does.
    int32_t Push(uint32_t ts, bool key, size_t size = 300)
    {
        // Each byte is the low byte of the timestamp, which gives neighbouring frames different
        // contents.
        std::vector<uint8_t> data(size, static_cast<uint8_t>(ts));
        QueltoVideoDataInfo info;
        // Zeroing leaves the metadata and padding fields empty, so a pushed frame is payload
        // alone.
        std::memset(&info, 0, sizeof(info));
        info.timestamp = ts;
        info.frameType = key ? 0 : 1;
        info.temporalId = 1;
        return streamCarrier::OnVideoFrameOut(static_cast<uint32_t>(down->GetStreamId()), data.data(),
                                              static_cast<uint32_t>(data.size()), &info);
    }
    // Reports one packet to the stream and leaves its verdict in `action`. A `uid` of 0 sends no
    // padding block; another value travels as a single type 1 entry. The verdict comes back by
    // reference because ASSERT_GT needs a function that returns void.
    void Packet(uint16_t sn, uint32_t ts, uint64_t uid, QueltoStreamAction& action)
    {
        uint8_t block[64];
        int n = 0;
        if (uid != 0) {
            std::list<streamCarrier::QueltoCmdTlv> entries(1);
            entries.front().type = 1;
            entries.front().length = 9;
            entries.front().value.u64.value = uid;
            n = proto.BuildTlv(block, sizeof(block), streamCarrier::CMD_KIND_VIDEO_PADDING, entries);
            ASSERT_GT(n, 0);
        }
        QueltoStreamPacketInfo p;
        std::memset(&p, 0, sizeof(p));
        p.timestamp = ts;
        p.seqNum = sn;
        p.paddingData = n > 0 ? block : nullptr;
        p.paddingLen = static_cast<uint8_t>(n);
        // Cleared for every packet, since callers reuse one action and an old flag would otherwise
        // look like a new verdict.
        std::memset(&action, 0, sizeof(action));
        streamCarrier::OnVideoFramePktCallback(static_cast<uint32_t>(down->GetStreamId()), &p, &action);
    }

    sctest::EnginePair pair;
    streamCarrier::RtcCmdProtocol proto;
    std::shared_ptr<QueltoVideoStream> down;
};

// With the host callback blocked, the push that finds 31 queued starts drop
// mode; the next key frame empties the queue and is queued alone.
TEST_F(VideoReceiveTest, FullQueueDropsUntilTheNextKeyFrame)
{
    sctest::LogCapture log;
    auto rec = std::make_shared<DownRecorder>();
    std::atomic<bool> release{false};
    std::atomic<int> entered{0};
    // Holds just the first delivery; later ones pass straight through, so the key frame can arrive
    // once `release` is set.
    rec->hook = [&] {
        if (entered++ == 0) {
            while (!release.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    };
    Make(rec);
    ASSERT_EQ(Push(1, true), 0);
    // Frame 1 must have left the queue before the filling starts. Otherwise it would take one of
    // the 31 places and the limit would be met a push early.
    ASSERT_TRUE(WaitFor([&] { return entered.load() == 1; }));
    for (uint32_t i = 0; i < 31; ++i) {
        ASSERT_EQ(Push(10 + i, false), 0) << i;
    }
    EXPECT_FALSE(down->InDropMode());
    // Timestamps 10 to 40 are queued by now, so this push is the first to find 31 waiting.
    EXPECT_EQ(Push(100, false), -1);
    EXPECT_TRUE(down->InDropMode());
    // The size line comes once, on entering drop mode, while the drop line comes for each of the
    // two refused frames, 100 and 101.
    EXPECT_EQ(log.Count("PushVideoList list size: 31"), 1u);
    EXPECT_EQ(Push(101, false), -1);
    EXPECT_EQ(log.Count("drop frame ssrc:"), 2u);
    EXPECT_EQ(Push(200, true), 0);
    EXPECT_FALSE(down->InDropMode());
    // The 31 waiting frames were discarded, not delivered: the host goes from timestamp 1 straight
    // to 200.
    EXPECT_EQ(down->QueuedFrames(), 1u);
    release = true;
    std::vector<sctest::Received> got = rec->Wait(2, 5);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].timeStamp, 1u);
    EXPECT_EQ(got[1].timeStamp, 200u);
    // The host sees a key frame as type 1, although Push gave it the engine's 0.
    EXPECT_EQ(got[1].frameType, 1u);
}

// Without a host callback the queue fills; while dropping, one request every 2000 ms.
TEST_F(VideoReceiveTest, DroppingAsksForAKeyFrameEvery2000Ms)
{
    // In place before the stream exists, so that the request interval is measured on fake time
    // from the start.
    sctest::FakeClock clock;
    sctest::LogCapture log;
    Make(nullptr);
    for (uint32_t i = 0; i < 31; ++i) {
        ASSERT_EQ(Push(10 + i, i == 0), 0);
    }
    EXPECT_EQ(Push(50, false), -1);
    ASSERT_TRUE(down->InDropMode());
    const char* line = "drop list value need RequestVideoFir";
    down->NotifyVideoList();
    EXPECT_TRUE(WaitFor([&] { return log.Count(line) == 1; }));
    // The limit is exclusive: exactly 2000 ms after the first request nothing is sent, and the
    // extra millisecond below brings the second.
    clock.AdvanceMs(2000);
    down->NotifyVideoList();
    // That something does not happen cannot be polled for, so the event thread gets 30 ms of real
    // time to do it wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(log.Count(line), 1u);
    clock.AdvanceMs(1);
    down->NotifyVideoList();
    EXPECT_TRUE(WaitFor([&] { return log.Count(line) == 2; }));
}

// Packets keep coming but no frame: one request per 2000 ms of stall.
TEST_F(VideoReceiveTest, StallAsksForAKeyFrameEvery2000Ms)
{
    sctest::FakeClock clock;
    sctest::LogCapture log;
    auto rec = std::make_shared<DownRecorder>();
    Make(rec);
    QueltoStreamAction a;
    Packet(1, 90, 0, a);
    EXPECT_EQ(rec->firstPackets.load(), 1);
    const char* line = "quelto 2 second not frame out and need RequestVideoFir";
    // Running totals are 2000, 2001, 3001 and 4002 ms. The first request falls at 2001; 3001 is
    // just 1000 ms after it, and 4002 is 2001 ms after it, which brings the second.
    const int64_t steps[] = {2000, 1, 1000, 1001};
    const size_t want[] = {0, 1, 1, 2};
    for (size_t i = 0; i < 4; ++i) {
        clock.AdvanceMs(steps[i]);
        // A fresh packet at each step keeps this a stall of frames and not a silent link.
        Packet(static_cast<uint16_t>(2 + i), 90, 0, a);
        down->NotifyVideoList();
        // Where the count should rise it is polled for; where it should stay, the test waits a
        // fixed time and looks again. The first step compares with 0 because it has no predecessor
        // in `want`.
        if (want[i] > (i == 0 ? 0u : want[i - 1])) {
            EXPECT_TRUE(WaitFor([&] { return log.Count(line) == want[i]; })) << i;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EXPECT_EQ(log.Count(line), want[i]) << i;
        }
    }
    // Five packets in all, yet the host was told of a first packet once.
    EXPECT_EQ(rec->firstPackets.load(), 1);
}

// A slow host: frames pushed together all go out in order on the passes that follow.
TEST_F(VideoReceiveTest, SlowHostGetsEveryFrameInOrder)
{
    sctest::LogCapture log;
    auto rec = std::make_shared<DownRecorder>();
    rec->hook = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    Make(rec);
    // 25 stays below the 31 that start drop mode, so no frame may be lost even if the host has
    // taken none before the last push.
    for (uint32_t i = 0; i < 25; ++i) {
        ASSERT_EQ(Push(1 + i, i == 0), 0);
    }
    std::vector<sctest::Received> got = rec->Wait(25, 10);
    ASSERT_EQ(got.size(), 25u);
    for (uint32_t i = 0; i < 25; ++i) {
        EXPECT_EQ(got[i].timeStamp, 1 + i);
    }
    EXPECT_FALSE(down->InDropMode());
    EXPECT_EQ(log.Count("RequestVideoFir"), 0u);
}

// Sender A (sn 100..200) hands over to B at 201: one re-initialisation; A's
// late packets before B's beginning are dropped, and a late packet of B's
// switch frame moves the beginning back.
TEST_F(VideoReceiveTest, ZeroStreamSwitchesSenders)
{
    Make(std::make_shared<DownRecorder>(), true);
    const uint64_t a = 0xA0A0A0A0ULL;
    const uint64_t b = 0xB0B0B0B0ULL;
    QueltoStreamAction act;
    int reinit = 0;
    for (uint16_t sn = 100; sn <= 200; ++sn) {
        // Integer division gives ten consecutive packets one timestamp: 100 to 109 get 1010, and
        // 200 gets 1020.
        Packet(sn, 1000 + sn / 10, a, act);
        reinit += act.dataSourceChange;
        EXPECT_EQ(act.dropPacket, 0);
    }
    Packet(201, 5000, b, act);
    reinit += act.dataSourceChange;
    // The sum runs over all 101 packets of A and the first of B, so a second source change
    // anywhere among them would fail here.
    EXPECT_EQ(reinit, 1);
    // Number and timestamp are those A used for this packet in the loop, so it is a true late
    // copy: 150 lies before B's beginning at 201.
    Packet(150, 1015, a, act);
    EXPECT_EQ(act.dropPacket, 1);
    Packet(200, 1020, a, act);
    EXPECT_EQ(act.dropPacket, 1);
    // Same timestamp as packet 201, so it belongs to B's first frame, and the beginning moves from
    // 201 back to 199.
    Packet(199, 5000, b, act);  // late packet of the switch frame
    EXPECT_EQ(act.dropPacket, 0);
    EXPECT_EQ(act.dataSourceChange, 0);
    // The very packet dropped above now passes, since 200 is no longer before the beginning; 198
    // below still is.
    Packet(200, 1020, a, act);
    EXPECT_EQ(act.dropPacket, 0);
    Packet(198, 1019, a, act);
    EXPECT_EQ(act.dropPacket, 1);
    // A's late packets must not have switched the source back, so B goes on with neither flag set.
    Packet(202, 5000, b, act);
    EXPECT_EQ(act.dropPacket + act.dataSourceChange, 0);
}

// Blocks that do not parse cost their values only: the frame still arrives.
TEST_F(VideoReceiveTest, BadPaddingAndMetadataStillDeliverTheFrame)
{
    sctest::LogCapture log;
    auto rec = std::make_shared<DownRecorder>();
    Make(rec);
    std::vector<uint8_t> data(300, 0x33);
    // A metadata entry that claims 8 value bytes and carries 3.
    const uint8_t badMeta[] = {0x01, 0x08, 0x00, 0x00, 0x01};
    // Metadata travels as the tail of the frame buffer, and `metaData` gives its length; the host
    // should get the 300 bytes before it.
    data.insert(data.end(), badMeta, badMeta + sizeof(badMeta));
    uint8_t badPadding[] = {0x01, 0x09, 0x00, 0x00, 0x00};  // key-info entry cut short
    QueltoVideoDataInfo info;
    std::memset(&info, 0, sizeof(info));
    info.timestamp = 7;
    info.frameType = 0;
    info.metaData = sizeof(badMeta);
    info.paddingData = badPadding;
    info.paddingLen = sizeof(badPadding);
    ASSERT_EQ(streamCarrier::OnVideoFrameOut(static_cast<uint32_t>(down->GetStreamId()), data.data(),
                                             static_cast<uint32_t>(data.size()), &info),
              0);
    std::vector<sctest::Received> got = rec->Wait(1, 5);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].data == std::vector<uint8_t>(300, 0x33));
    EXPECT_EQ(got[0].metadataLength, sizeof(badMeta));
    // The sender's uid would have come from the padding entry that was cut short, so it stays 0.
    EXPECT_EQ(got[0].streamUid, 0u);
    EXPECT_TRUE(got[0].padding.empty());
    // Both blocks are 5 bytes long, so they share this text; the prefix in the next check tells
    // one of them apart.
    EXPECT_EQ(log.Count("ParseTlv len: 5 ssrc:"), 2u);  // the padding's and the metadata's line
    EXPECT_EQ(log.Count("#video-trans ParseTlv len: 5"), 1u);
    // A frame that is all metadata is handed on as it came.
    info.metaData = 300 + sizeof(badMeta);
    // Without padding, the second push tests the metadata length alone: 305 bytes claimed out of
    // 305 leaves no picture data.
    info.paddingData = nullptr;
    info.paddingLen = 0;
    ASSERT_EQ(streamCarrier::OnVideoFrameOut(static_cast<uint32_t>(down->GetStreamId()), data.data(),
                                             static_cast<uint32_t>(data.size()), &info),
              0);
    // The recorder keeps earlier frames, so the new one is the second entry.
    got = rec->Wait(2, 5);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].data.size(), data.size());
}

// The engine's callbacks for a stream id nobody holds.
TEST_F(VideoReceiveTest, UnknownStreamIdIsRefused)
{
    sctest::LogCapture log;
    uint8_t byte = 0;
    QueltoVideoDataInfo info;
    std::memset(&info, 0, sizeof(info));
    EXPECT_EQ(streamCarrier::OnVideoFrameOut(97, &byte, 1, &info), -1);
    EXPECT_EQ(log.Count("current stream is not exist, userStreamId:97"), 1u);
    QueltoStreamAction a{0, 0};
    // The packet pointer is null as well, so the stream lookup has to fail before anything reads
    // the packet.
    streamCarrier::OnVideoFramePktCallback(97, nullptr, &a);
    streamCarrier::OnVideoFir(97);
    EXPECT_EQ(a.dropPacket + a.dataSourceChange, 0);
}

// The second number counts as not older when it lies 0 to 32768 steps ahead, modulo 65536. From
// 40000 to 7232 is 65536 - 40000 + 7232 = 32768, which still passes; 7233 is one too far. The
// conversion checks below include combinations with no mapping, which give 0.
TEST(VideoSequenceNumbers, IsBigSnWraps)
{
    EXPECT_TRUE(QueltoVideoStream::IsBigSn(10, 10));
    EXPECT_TRUE(QueltoVideoStream::IsBigSn(10, 11));
    EXPECT_FALSE(QueltoVideoStream::IsBigSn(11, 10));
    EXPECT_TRUE(QueltoVideoStream::IsBigSn(65535, 0));
    EXPECT_TRUE(QueltoVideoStream::IsBigSn(40000, 7232));   // 32768 apart
    EXPECT_FALSE(QueltoVideoStream::IsBigSn(40000, 7233));
    EXPECT_EQ(QueltoVideoStream::ConvertTempIdToFrameType(0, 2), 1u);
    EXPECT_EQ(QueltoVideoStream::ConvertTempIdToFrameType(1, 2), 2u);
    EXPECT_EQ(QueltoVideoStream::ConvertTempIdToFrameType(1, 0), 3u);
    EXPECT_EQ(QueltoVideoStream::ConvertTempIdToFrameType(1, 1), 3u);
    EXPECT_EQ(QueltoVideoStream::ConvertTempIdToFrameType(1, 3), 0u);
    EXPECT_EQ(QueltoVideoStream::ConvertTempIdToFrameType(2, 0), 0u);
}

// One recorded parameter call. The values are copied out because the pointer is the caller's; keys
// other than 5 and 6 leave `value` empty.
struct ParamCall {
    uint32_t key;
    std::vector<uint32_t> value;
};
std::mutex g_paramMu;
std::vector<ParamCall> g_params;
// Stands in for the table's StreamSetParams: notes the call, then passes it on so that the engine
// still acts on it. The lock is released before the engine is entered.
int32_t RecordParams(const QueltoStreamHandle* stream, uint32_t key, const void* value)
{
    ParamCall c{key, {}};
    if (key == 5 && value != nullptr) {
        const auto* v = static_cast<const QueltoDisplayVsyncInfo*>(value);
        c.value = {v->enableVsync, v->framesPerPeriod, v->vsyncPeriod};
    } else if (key == 6 && value != nullptr) {
        c.value = {*static_cast<const uint32_t*>(value)};
    }
    {
        std::lock_guard<std::mutex> lk(g_paramMu);
        g_params.push_back(c);
    }
    return QueltoEngineApiTable().StreamSetParams(stream, key, value);
}

TEST_F(VideoReceiveTest, DisplayAttributesReachTheEngineKeys)
{
    // Made before the recording table is installed, so parameters set while the stream is created
    // do not enter the count.
    Make(std::make_shared<DownRecorder>());
    sctest::ScopedApiTable table;
    table.table.StreamSetParams = &RecordParams;
    table.Install();
    {
        std::lock_guard<std::mutex> lk(g_paramMu);
        g_params.clear();
    }
    streamCarrier::TransportStreamHighAttribute attr;
    attr.value[0] = 1;
    attr.value[1] = 2;
    attr.value[2] = 16666;
    // Type 4 must be refused before it reaches the engine: three records are expected in all, and
    // the first has key 5.
    EXPECT_EQ(down->SetDowmStreamHighExtAttribute(static_cast<streamCarrier::TransportStreamHighAttributeType>(4), attr),
              -1);
    (void)down->SetDowmStreamHighExtAttribute(streamCarrier::TRANSPORT_STREAM_ATTR_DISPLAY_VSYNC_INFO, attr);
    (void)down->SetDowmStreamHighExtAttribute(streamCarrier::TRANSPORT_STREAM_ATTR_DISPLAY_LATENCY, attr);
    (void)down->SetDowmStreamHighExtAttribute(streamCarrier::TRANSPORT_STREAM_ATTR_DISPLAY_VSYNC_TICK, attr);
    std::lock_guard<std::mutex> lk(g_paramMu);
    ASSERT_EQ(g_params.size(), 3u);
    EXPECT_EQ(g_params[0].key, 5u);
    EXPECT_EQ(g_params[0].value, (std::vector<uint32_t>{1, 2, 16666}));
    EXPECT_EQ(g_params[1].key, 6u);
    // Latency takes the first of the three values alone, while the vsync information above takes
    // all of them.
    EXPECT_EQ(g_params[1].value, (std::vector<uint32_t>{1}));
    // Just the key is compared, because RecordParams does not unpack the value for key 7.
    EXPECT_EQ(g_params[2].key, 7u);
}

// Makes the engine fail to create a stream.
QueltoStreamHandle* RefuseStream(QueltoConnHandle*, int, QueltoStreamAttrParams*) { return nullptr; }

// The event thread runs only on an engine stream, and teardown joins it.
TEST_F(VideoReceiveTest, EventThreadStartsWithTheEngineStreamAndJoins)
{
    sctest::LogCapture log;
    {
        // The inner scope ends the replacement, so the Make that follows gets a real engine
        // stream.
        sctest::ScopedApiTable table;
        table.table.StreamCreate = &RefuseStream;
        table.Install();
        // Starts as success, so the -1 below must come from the failed creation.
        int32_t rc = 0;
        auto refused = sctest::MakeVideoDown(pair.Conn(1), pair.ConnId(1), kRecvSsrc + 1,
                                             std::make_shared<DownRecorder>(), proto, sctest::VideoStreamOptions(), &rc);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(log.Count("NMT_EVENT_"), 0u);
        sctest::DropVideo(refused);
    }
    Make(std::make_shared<DownRecorder>());
    // Despite its wording, this line is expected right after creation, while the stream is still
    // up.
    EXPECT_EQ(log.Count("#Quick-thread end name:NMT_EVENT_"), 1u);
    ASSERT_EQ(Push(1, true), 0);
    // `down` keeps the object alive after this call, so the checks below can still ask it: the
    // queue is empty and a key-frame request is refused with -2.
    down->UnInit();
    EXPECT_EQ(log.Count("eventThread join end"), 1u);
    EXPECT_EQ(log.Count("#Quick-thread end video down thread end"), 1u);
    EXPECT_EQ(down->QueuedFrames(), 0u);
    EXPECT_EQ(down->RequestVideoFir(), -2);
}

}  // namespace

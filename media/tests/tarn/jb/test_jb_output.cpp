// Clean-up, re-initialisation, statistics, the pull and audio paths and
// real-time data order.
#include <gtest/gtest.h>

#include "audiojb/audio_pcm_output_controller.h"
#include "jb_fixture.h"
#include "tarn_test_util.h"

using namespace tarn;
using tarntest::Cut;
using tarntest::FrameSpec;
using tarntest::JbHarness;

namespace {

// kind keeps its FrameSpec default, so the audio and real-time data tests overwrite it. The
// default size gives several packets, so feeding just the first leaves a frame incomplete.
FrameSpec Spec(uint32_t ts, uint32_t id, bool key, uint32_t ref = 0, size_t size = 2500)
{
    FrameSpec s;
    s.ts = ts;
    s.frameId = id;
    s.key = key;
    s.ref = ref;
    s.size = size;
    return s;
}

// Stands in for the audio PCM controller: takes every offered frame and
// asks the buffer for the next payload when pulled or pushed.
class TestAudioController : public OutputController {
public:
    void OnEvent(JbEventType, std::shared_ptr<MediaFrame>) override {}
    void Reset() override {}
    int32_t SetParams(const QueltoJitterBufferParams&) override { return 0; }
    int32_t GetParams(QueltoJitterBufferParams&) override { return 0; }
    bool CheckOutputFrame(const std::vector<std::shared_ptr<MediaFrame>>& frames, uint32_t) override
    {
        return !frames.empty();
    }
    int32_t GetOutputFrame(TarnFrameInfo& info) override
    {
        // Control goes back into the buffer here: the callback fills info with the next audio
        // payload. A -1 means that no callback is set or that the callback itself returned it.
        return m_outputCallback != nullptr ? m_outputCallback->OnAudioOutputFrame(info) : -1;
    }
    void GetStatistics(JitterModuleStatic& st) override
    {
        // Each field gets a different number, so a value copied into the wrong statistic shows up
        // in the audio push test.
        st.compressCnt = 1;
        st.stretchCnt = 2;
        st.plcCnt = 3;
        st.curBufDelay = 4;
        st.curTotalDelay = 5;
        st.estTotalDelay = 6;
        st.level.lowLevelCnt = 7;
    }
};

// The factory is a static setting shared by the tests in the process, so it is set to null when
// the scope ends. Declare the scope before SetPolicy on an audio harness, because that call
// creates the controller.
struct AudioFactoryScope {
    AudioFactoryScope()
    {
        OutputController::SetAudioControllerFactory(
            []() { return std::unique_ptr<OutputController>(new TestAudioController()); });
    }
    ~AudioFactoryScope() { OutputController::SetAudioControllerFactory(nullptr); }
};

FrameSpec AudioSpec(uint32_t ts, uint32_t id)
{
    FrameSpec s = Spec(ts, id, true, 0, 160);
    s.kind = kMediaKindAudio;
    return s;
}

}  // namespace

TEST(TARN_SUITE(TarnJbOutput), ReinitWithTooManyFrames)
{
    AudioFactoryScope audio;
    struct Case {
        QueltoStreamType type;
        bool reinit;
    } cases[] = {
        {kJbStreamVideo, true},
#if defined(TARN_BUILD_CARRIER)
        {kJbStreamAudio, false},
#else
        {kJbStreamAudio, true},
#endif
        {kJbStreamRtd, false},
    };
    for (const auto& c : cases) {
        tarntest::LogCapture cap;
        JbHarness h(c.type);
        // Audio packets are dropped until a controller exists, so the policy has to be set before
        // feeding. Pull mode also keeps Step from pushing frames out.
        if (c.type == kJbStreamAudio) {
            ASSERT_EQ(h.SetPolicy(kJbPolicyPull), 0);
        }
        for (uint32_t i = 0; i < JitterBuffer::kMaxFramesHeld; ++i) {
            FrameSpec s = Spec(1000 + i * 20, i + 1, false, i, 2500);
            s.kind = c.type == kJbStreamAudio ? kMediaKindAudio : c.type == kJbStreamRtd ? kMediaKindRtd : kMediaKindVideo;
            s.rtmSeq = static_cast<uint16_t>(i + 5);  // never in order
            h.Feed(h.MakeFrame(s).pkts[0]);  // first packet only: incomplete
        }
        ASSERT_EQ(h.jb->GetFrameCount(), JitterBuffer::kMaxFramesHeld);
        h.Step();
        // A reset must ask for a key frame too, since the frames that later inter frames depend on
        // are gone. Where no reset is due, the full buffer stays as it is.
        EXPECT_EQ(h.rec.reinit, c.reinit ? 1 : 0) << c.type;
        EXPECT_EQ(h.rec.needKey, c.reinit ? 1 : 0) << c.type;
        EXPECT_EQ(h.jb->GetFrameCount(), c.reinit ? 0u : JitterBuffer::kMaxFramesHeld) << c.type;
#if defined(TARN_BUILD_CARRIER)
        EXPECT_EQ(cap.Count("Reinit JB because of too many frames, frameSize 180"), c.reinit ? 1u : 0u);
        EXPECT_EQ(cap.Count("Reinit Jb success"), c.reinit ? 1u : 0u);
#else
        EXPECT_EQ(cap.Count("Reinit JB because of too many frames, lastBuild"), c.reinit ? 1u : 0u);
#endif
    }
}

TEST(TARN_SUITE(TarnJbOutput), ReinitAfterTenSecondsIncomplete)
{
    for (QueltoStreamType type : {kJbStreamVideo, kJbStreamRtd}) {
        JbHarness h(type);
        FrameSpec s = Spec(1000, 1, true);
        s.kind = type == kJbStreamRtd ? kMediaKindRtd : kMediaKindVideo;
        s.rtmSeq = 9;
        Cut a = h.MakeFrame(s);
        h.Feed(a.pkts[0]);
        uint64_t arrival = h.clock.Ms();
        uint64_t reinitAt = 0;
        // 130 rounds of 100 ms cover 13 seconds, more than the latest reset time accepted below,
        // so a missing reset is noticed and doesn't loop forever.
        for (int i = 0; i < 130 && reinitAt == 0; ++i) {
            h.Step();
            if (h.rec.reinit != 0) {
                reinitAt = h.clock.Ms();
            }
            h.clock.Advance(100);
        }
        if (type == kJbStreamRtd) {
            EXPECT_EQ(reinitAt, 0u);
            continue;
        }
        ASSERT_NE(reinitAt, 0u);
        EXPECT_GT(reinitAt, arrival + 10000);
        // 10000 ms of age, up to 1000 ms until the next periodic check and one 100 ms round add up
        // to 11100.
        EXPECT_LE(reinitAt, arrival + 11100);
        EXPECT_EQ(h.rec.needKey, 1);
    }

    // A frame already stale when the buffer first runs: the check is only
    // armed in the first 1000 ms.
    JbHarness late;
    Cut a = late.MakeFrame(Spec(1000, 1, true));
    late.Feed(a.pkts[0]);
    late.clock.Advance(20000);
    late.Step();
    // The Step before this only started the 1000 ms interval, although the frame was already 20
    // seconds old. At 999 ms nothing happens, and 1 ms more triggers the reset.
    late.clock.Advance(999);
    late.Step();
    EXPECT_EQ(late.rec.reinit, 0);
    late.clock.Advance(1);
    late.Step();
    EXPECT_EQ(late.rec.reinit, 1);
}

TEST(TARN_SUITE(TarnJbOutput), CleanUpSetsTheStoreClearPoint)
{
    JbHarness h;
    Cut a = h.MakeFrame(Spec(1000, 1, true));
    Cut b = h.MakeFrame(Spec(1033, 2, false, 1));
    Cut c = h.MakeFrame(Spec(1066, 3, false, 2));
    for (const Cut* x : {&a, &b, &c}) {
        h.FeedAll(*x);
        h.Step();
        h.clock.Advance(33);
    }
    h.Step();
    h.clock.Advance(33);
    h.Step();
    ASSERT_EQ(h.DeliveredTs(), (std::vector<uint32_t>{1000, 1033, 1066}));
    // Frames before the last one output are gone, and so are their packets.
    EXPECT_EQ(h.jb->GetFrameCount(), 1u);
    BufferWrapper<RtpPacket>* w = nullptr;
    // b's last packet has the highest number below c's, so its absence shows that the clear point
    // reaches right up to the kept frame. w stays null when the store has nothing under that
    // number.
    h.jb->GetPacketBuffer().GetPacket(w, b.pkts.back()->element->seqNum);
    EXPECT_EQ(w, nullptr);
    h.jb->GetPacketBuffer().GetPacket(w, c.pkts.back()->element->seqNum);
    ASSERT_NE(w, nullptr);
    // A packet that is found comes with a reference held for the caller, which has to be given
    // back here.
    w->DecReference();
}

TEST(TARN_SUITE(TarnJbOutput), PullBuildsIntoTheCallersBuffer)
{
    tarntest::LogCapture cap;
    JbHarness h;
    ASSERT_EQ(h.SetPolicy(kJbPolicyPull), 0);
    Cut a = h.MakeFrame(Spec(1000, 1, true, 0, 5000));
    Cut b = h.MakeFrame(Spec(1033, 2, false, 1, 4000));
    h.FeedAll(a);
    h.FeedAll(b);
    h.Step();
    EXPECT_TRUE(h.rec.frames.empty());  // nothing is pushed in pull mode

    std::vector<uint8_t> mine(8000);
    TarnFrameInfo info;
    info.data = mine.data();
    info.capacity = static_cast<uint32_t>(mine.size());
    ASSERT_EQ(h.jb->GetFrame(info), 0);
    EXPECT_EQ(info.data, mine.data());
    EXPECT_EQ(info.timestamp, 1000u);
    EXPECT_EQ(std::vector<uint8_t>(mine.begin(), mine.begin() + info.length), a.data);

    TarnFrameInfo again;
    again.data = mine.data();
    again.capacity = static_cast<uint32_t>(mine.size());
    // b is ready, but a second pull at the same clock reading is turned away. Moving the clock by
    // 1 ms lets the same call succeed.
    EXPECT_EQ(h.jb->GetFrame(again), -1);  // same millisecond
    h.clock.Advance(1);
    ASSERT_EQ(h.jb->GetFrame(again), 0);
    EXPECT_EQ(again.timestamp, 1033u);
    // b is shorter than a, so what lies past again.length is left over from the first pull and is
    // kept out of the comparison.
    EXPECT_EQ(std::vector<uint8_t>(mine.begin(), mine.begin() + again.length), b.data);
    h.clock.Advance(1);
    EXPECT_EQ(h.jb->GetFrame(again), -1);  // nothing left

    JbHarness push;
    ASSERT_EQ(push.SetPolicy(kJbPolicyPush), 0);
    EXPECT_EQ(push.jb->GetFrame(again), -1);
    EXPECT_EQ(cap.Count("Not supported, policy 0"), 1u);
}

TEST(TARN_SUITE(TarnJbOutput), LargeGapsClearedByEachRead)
{
    JbHarness h;
    Cut a = h.MakeFrame(Spec(1000, 1, true));
    Cut b = h.MakeFrame(Spec(1300, 2, true));
    h.FeedAll(a);
    h.Step();
    h.clock.Advance(300);
    h.FeedAll(b);
    h.Step();
    ASSERT_EQ(h.rec.frames.size(), 2u);
    StreamRecvPktStatistic pkt;
    StreamRecvFrameStatistic fr;
    QueltoAudioRecvStats au{};
    h.jb->GetStreamRecvStatistics(pkt, fr, au);
    EXPECT_EQ(fr.largeGapCnt, 1u);
    EXPECT_EQ(fr.largeGapTime, 300u);
    EXPECT_EQ(fr.outFrameCnt, 2u);
    EXPECT_EQ(fr.recvFrameCnt, 2u);
    // Reading the statistics resets the gap counters but not the frame totals, so a caller gets
    // the gaps since its last read and must add them up itself.
    h.jb->GetStreamRecvStatistics(pkt, fr, au);
    EXPECT_EQ(fr.largeGapCnt, 0u);
    EXPECT_EQ(fr.largeGapTime, 0u);
    EXPECT_EQ(fr.outFrameCnt, 2u);
}

TEST(TARN_SUITE(TarnJbOutput), RealTimeDataFollowsTheMessageSequence)
{
    // dep is the sequence number of the message this one depends on; a negative value means no
    // dependency and leaves rtmDep at 0. Each message is marked key with reference 0, so order
    // comes from rtmSeq and not from frame references.
    auto msg = [](uint32_t ts, uint16_t seq, bool drop, int dep) {
        FrameSpec s = Spec(ts, seq, true, 0, 2500);
        s.kind = kMediaKindRtd;
        s.rtmSeq = seq;
        s.rtmDrop = drop ? 1 : 0;
        s.rtmHasDep = dep >= 0;
        s.rtmDep = static_cast<uint16_t>(dep < 0 ? 0 : dep);
        return s;
    };
    {
        // Out of order on the wire, delivered in message order.
        JbHarness h(kJbStreamRtd);
        Cut m1 = h.MakeFrame(msg(1000, 1, false, -1));
        Cut m2 = h.MakeFrame(msg(1010, 2, false, -1));
        Cut m3 = h.MakeFrame(msg(1020, 3, false, -1));
        h.FeedAll(m1);
        h.FeedAll(m3);
        for (int i = 0; i < 3; ++i) {
            h.Step();
        }
        EXPECT_EQ(h.DeliveredTs(), std::vector<uint32_t>{1000});
        h.FeedAll(m2);
        for (int i = 0; i < 3; ++i) {
            h.Step();
        }
        EXPECT_EQ(h.DeliveredTs(), (std::vector<uint32_t>{1000, 1010, 1020}));
        EXPECT_TRUE(h.Delivered(m3));
    }
    // A complete message overtakes a droppable one that never completed,
    // never a non-droppable one.
    for (bool droppable : {true, false}) {
        JbHarness h(kJbStreamRtd);
        Cut m1 = h.MakeFrame(msg(1000, 1, false, -1));
        Cut m2 = h.MakeFrame(msg(1010, 2, droppable, -1));
        // m3 depends on message 1, which is delivered, not on message 2. Whether it may pass the
        // incomplete m2 then turns on m2's drop flag alone.
        Cut m3 = h.MakeFrame(msg(1020, 3, false, 1));
        h.FeedAll(m1);
        h.Feed(m2.pkts[0]);
        h.FeedAll(m3);
        for (int i = 0; i < 5; ++i) {
            h.Step();
            h.clock.Advance(10);
        }
        if (droppable) {
            EXPECT_EQ(h.DeliveredTs(), (std::vector<uint32_t>{1000, 1020}));
            EXPECT_TRUE(h.Delivered(m3));
        } else {
            EXPECT_EQ(h.DeliveredTs(), std::vector<uint32_t>{1000});
        }
    }
}

TEST(TARN_SUITE(TarnJbOutput), AudioBufferReportsItsPlaySettings)
{
    // A pull converts the caller's byte count by the play rate and channels
    // read back from here.
    JbHarness h(kJbStreamAudio);
    QueltoJitterBufferParams set;
    std::memset(&set, 0, sizeof(set));
    set.policy = kJbPolicyPull;
    set.minDepth = 30;
    set.maxDepth = 500;
    set.sampleFreq = 16000;
    set.rtpSampleFreq = 16000;
    set.channelCount = 2;
    set.packTime = 20;
    set.outputFrameInterval = 5;
    set.initDelay = 10;
    ASSERT_EQ(h.jb->SetParams(set), 0);
    QueltoJitterBufferParams got;
    std::memset(&got, 0, sizeof(got));
    ASSERT_EQ(h.jb->GetParams(got), 0);
    EXPECT_EQ(got.sampleFreq, 16000u);
    EXPECT_EQ(got.channelCount, 2u);
    EXPECT_EQ(got.packTime, 20u);
    EXPECT_EQ(got.initDelay, 10u);
    EXPECT_EQ(got.maxDepth, 500u);
}

TEST(TARN_SUITE(TarnJbOutput), AudioPushPullAndContinuousOutput)
{
    tarntest::LogCapture cap;
    {
        // Before its controller exists an audio packet is dropped.
        JbHarness h(kJbStreamAudio);
        Cut a = h.MakeFrame(AudioSpec(1000, 1));
        h.FeedAll(a);
        EXPECT_EQ(cap.Count("audio outputController has not create!"), 1u);
        EXPECT_EQ(h.jb->GetFrameCount(), 0u);
        // Policy 2 makes the PCM controller, which refuses a record without audio settings.
        EXPECT_EQ(h.SetPolicy(kJbPolicyPush), -1);
        EXPECT_NE(dynamic_cast<AudioPcmOutputController*>(h.jb->GetOutputController().get()), nullptr);
    }
    AudioFactoryScope audio;
    {
        // Timed push: one frame per output interval into the buffer's own
        // audio buffer, then nothing once the frames are used up.
        JbHarness h(kJbStreamAudio);
        ASSERT_EQ(h.SetPolicy(kJbPolicyPush), 0);
        std::vector<Cut> cuts;
        for (uint32_t i = 0; i < 3; ++i) {
            cuts.push_back(h.MakeFrame(AudioSpec(1000 + 20 * i, i + 1)));
            h.FeedAll(cuts.back());
        }
        // Four rounds of 20 ms for three frames: pushes at 0, 20 and 40 ms succeed, and the one at
        // 60 ms finds nothing. The error is logged once and not twice, so a failed push also waits
        // for the next interval.
        for (int i = 0; i < 4; ++i) {
            h.Step();
            h.Step();  // within the interval: no second push
            h.clock.Advance(20);
        }
        ASSERT_EQ(h.rec.frames.size(), 3u);
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(h.rec.frames[i].bytes, cuts[i].data) << i;
            EXPECT_EQ(h.rec.frames[i].info.durationMs, 20u);
            EXPECT_EQ(h.rec.frames[i].info.mediaKind, static_cast<uint32_t>(kMediaKindAudio));
        }
        EXPECT_EQ(cap.Count("get out put frame error! error code: -1"), 1u);
        // After a long gap the accumulated lateness lets pushes follow at once.
        for (uint32_t i = 3; i < 6; ++i) {
            cuts.push_back(h.MakeFrame(AudioSpec(1000 + 20 * i, i + 1)));
            h.FeedAll(cuts.back());
        }
        // The last attempt was at 60 ms, and this moves the clock from 80 to 180 ms. With an
        // interval of 20 ms, enough pushes are overdue for three Steps at one clock reading to
        // deliver three frames.
        h.clock.Advance(100);
        h.Step();
        h.Step();
        h.Step();
        EXPECT_EQ(h.rec.frames.size(), 6u);
        StreamRecvPktStatistic pkt;
        StreamRecvFrameStatistic fr;
        QueltoAudioRecvStats au{};
        h.jb->GetStreamRecvStatistics(pkt, fr, au);
        EXPECT_EQ(au.plcCount, 3u);
        EXPECT_EQ(au.compressCount, 1u);
        EXPECT_EQ(au.stretchCount, 2u);
        EXPECT_EQ(au.curTotalDelay, 5u);
        EXPECT_EQ(au.estTotalDelay, 6u);
        EXPECT_EQ(au.lowLevelFrameCnt, 7u);
        EXPECT_EQ(pkt.okNum, 4u);
        // Six successful pushes and the failed one make seven requests.
        EXPECT_GE(au.outputRequestCnt, 7u);
    }
    {
        // Pull: each call builds the next audio frame into the caller's buffer.
        JbHarness h(kJbStreamAudio);
        ASSERT_EQ(h.SetPolicy(kJbPolicyPull), 0);
        Cut a = h.MakeFrame(AudioSpec(1000, 1));
        Cut b = h.MakeFrame(AudioSpec(1020, 2));
        // b is fed first, yet a is pulled first: the order follows the media, not arrival. No Step
        // runs in this block, so GetFrame does all the work itself.
        h.FeedAll(b);
        h.FeedAll(a);
        std::vector<uint8_t> mine(1000);
        // The clock stands still between these pulls. Audio allows that, while the video pull test
        // needs 1 ms between calls.
        for (const Cut* c : {&a, &b}) {
            TarnFrameInfo info;
            info.data = mine.data();
            info.capacity = 1000;
            ASSERT_EQ(h.jb->GetFrame(info), 0);
            EXPECT_EQ(info.timestamp, c->ts);
            EXPECT_EQ(std::vector<uint8_t>(mine.begin(), mine.begin() + info.length), c->data);
        }
        TarnFrameInfo info;
        info.data = mine.data();
        info.capacity = 1000;
        EXPECT_EQ(h.jb->GetFrame(info), -1);
    }
}

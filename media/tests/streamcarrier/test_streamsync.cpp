/*
 * Checks how the shared sync manager pairs one audio and one video SSRC per user, measures video
 * minus audio render time and turns the gap into a delay correction. Render times go in by SSRC,
 * and a sample is taken at the video update against the audio time already stored, so audio is
 * reported first. These statistics belong to the user and are reached through either SSRC, while
 * the send-side figures form one record for the whole manager. The manager outlives a test, so the
 * cases use separate users and SSRC ranges.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sc_test_support.h"
#include "streamSync/streamSyncMgr.h"

using sctest::LogCapture;
using streamCarrier::STREAM_SYNC_RECV_DELAY;
using streamCarrier::STREAM_SYNC_RENDER_DELAY;
using streamCarrier::StreamSyncMgr;

namespace {

class StreamSyncTest : public testing::Test {
protected:
    // The play delay stays in the shared manager, so a case that sets 60 would otherwise shift the
    // audio times of the next one.
    void SetUp() override { mgr->SetAudioPlayDelay(0); }
    // Binds a fresh user with audio SSRC base + 1 and video SSRC base + 2.
    void Bind(uint64_t user, uint32_t base)
    {
        mgr->ConfigAudioStream(user, base + 1);
        mgr->ConfigVideoStream(user, base + 2);
    }
    void Render(uint32_t base, uint64_t audio, uint64_t video)
    {
        mgr->UpdateAudioRenderTime(base + 1, audio);
        mgr->UpdateVideoRenderTime(base + 2, video);
    }
    StreamSyncMgr* mgr = StreamSyncMgr::GetInst();
};

TEST_F(StreamSyncTest, CorrectionTable)
{
    Bind(1, 100);
    // A correction needs a gap above 60: 1061 against 1000 gives 60, while 1060 leaves the offset
    // alone. For video ahead the gap must also stay below 1500. Video behind gives -30, and a time
    // of 0 on either side changes nothing.
    const struct {
        uint64_t video, audio;
        float want;  // 0.5: left unchanged
    } cases[] = {
        {1000, 900, 60.0f},  {1000, 1000, 0.5f},  {900, 1000, -30.0f}, {3000, 1000, 0.5f},
        {1060, 1000, 0.5f},  {1000, 1061, -30.0f}, {2499, 1000, 60.0f}, {2500, 1000, 0.5f},
        {1061, 1000, 60.0f}, {1000, 1060, 0.5f},  {0, 1000, 0.5f},     {1000, 0, 0.5f},
    };
    for (const auto& c : cases) {
        // No correction yields 0.5, so an untouched offset can be told from one that was set.
        QueltoStreamSyncParam param{0.5f, 1500};
        mgr->GetStreamSyncDelay(102, c.video, c.audio, param);
        EXPECT_EQ(param.offset, c.want) << "video " << c.video << " audio " << c.audio;
        EXPECT_EQ(param.maxDelay, 1500u);
    }
    QueltoStreamSyncParam param{0.5f, 1500};
    mgr->GetStreamSyncDelay(99999, 1000, 900, param);  // not bound
    EXPECT_EQ(param.offset, 0.5f);
}

TEST_F(StreamSyncTest, AudioRenderTimeIsTakenNetOfThePlayDelay)
{
    Bind(2, 200);
    mgr->SetAudioPlayDelay(60);
    // 40 is less than the play delay of 60; the net time stays 0 instead of wrapping round to a
    // huge unsigned value.
    mgr->UpdateAudioRenderTime(201, 40);
    EXPECT_EQ(mgr->GetAudioLastRenderTimeByVideoSsrc(202), 0u);
    EXPECT_EQ(mgr->GetAudioLastRenderTime(201), 0u);
    QueltoStreamSyncParam param{0.5f, 1500};
    mgr->GetStreamSyncDelay(202, 1000, mgr->GetAudioLastRenderTimeByVideoSsrc(202), param);
    EXPECT_EQ(param.offset, 0.5f);
    mgr->UpdateVideoRenderTime(202, 1000);
    EXPECT_EQ(mgr->GetVideoLastRenderTime(202), 1000u);
    EXPECT_EQ(mgr->GetStreamSyncMaxDelay(202, STREAM_SYNC_RENDER_DELAY), 0u);  // no sample
    Render(200, 1000, 1100);  // audio net 940
    EXPECT_EQ(mgr->GetAudioLastRenderTimeByVideoSsrc(202), 940u);
    // 1100 - 940 = 160, read here through the audio SSRC of the same user.
    EXPECT_EQ(mgr->GetStreamSyncMaxDelay(201, STREAM_SYNC_RENDER_DELAY), 160u);
}

TEST_F(StreamSyncTest, RenderStatisticsLeaveOutTwoSecondsAndClear)
{
    Bind(3, 300);
    // A gap of 2000 either way is left out of both sum and count, so the mean is (100 - 50 + 300)
    // / 3 = 116 with the fraction cut.
    for (int64_t offset : {100, -50, 300, 2000, -2000}) {
        Render(300, 5000, static_cast<uint64_t>(5000 + offset));
    }
    EXPECT_EQ(mgr->GetStreamSyncMaxDelay(302, STREAM_SYNC_RENDER_DELAY), 300u);
    // Delays are signed but returned as uint32_t, so a negative minimum has to be cast before it
    // can be compared.
    EXPECT_EQ(mgr->GetStreamSyncMinDelay(302, STREAM_SYNC_RENDER_DELAY), static_cast<uint32_t>(-50));
    EXPECT_EQ(mgr->GetStreamSyncMeanDelay(302, STREAM_SYNC_RENDER_DELAY), 116u);
    EXPECT_EQ(mgr->GetStreamSyncMeanDelay(302, STREAM_SYNC_RECV_DELAY), 0u);  // nothing fills it
    Render(300, 5000, 6999);                                                   // 1999 counts
    EXPECT_EQ(mgr->GetStreamSyncMaxDelay(302, STREAM_SYNC_RENDER_DELAY), 1999u);
    EXPECT_EQ(mgr->GetStreamSyncMeanDelay(302, STREAM_SYNC_RENDER_DELAY), (350u + 1999u) / 4);
    EXPECT_EQ(mgr->ClearStreamSyncStatistcs(301), 0u);
    EXPECT_EQ(mgr->GetStreamSyncMaxDelay(302, STREAM_SYNC_RENDER_DELAY), 0u);
    EXPECT_EQ(mgr->GetStreamSyncMinDelay(302, STREAM_SYNC_RENDER_DELAY), 0u);
    Render(300, 5000, 5010);  // the first sample after a clear sets max and min
    EXPECT_EQ(mgr->GetStreamSyncMinDelay(302, STREAM_SYNC_RENDER_DELAY), 10u);
    // Rebinding a kind restarts its render time and the user's statistics.
    mgr->ConfigVideoStream(3, 302);
    EXPECT_EQ(mgr->GetVideoLastRenderTime(302), 0u);
    EXPECT_EQ(mgr->GetStreamSyncMaxDelay(302, STREAM_SYNC_RENDER_DELAY), 0u);
}

TEST_F(StreamSyncTest, DeleteRulesAndUnknownSsrcs)
{
    Bind(4, 400);
    uint32_t audio = 0, video = 0;
    // Deleting one SSRC only zeroes that side; the user entry goes once both sides are gone, in
    // whichever order.
    mgr->DeleteStream(401);
    ASSERT_TRUE(mgr->GetUserForTest(4, audio, video));
    EXPECT_EQ(audio, 0u);
    EXPECT_EQ(video, 402u);
    mgr->DeleteStream(401);  // no longer bound: nothing
    mgr->DeleteStream(402);
    EXPECT_FALSE(mgr->GetUserForTest(4, audio, video));

    // 0xFFFFFFFF tells an SSRC without a user from a bound one with no samples, which reads 0.
    // Render times have no such mark and read 0 in both cases.
    EXPECT_EQ(mgr->GetStreamSyncMaxDelay(402, STREAM_SYNC_RENDER_DELAY), 0xFFFFFFFFu);
    EXPECT_EQ(mgr->GetStreamSyncMinDelay(499, STREAM_SYNC_RECV_DELAY), 0xFFFFFFFFu);
    EXPECT_EQ(mgr->GetStreamSyncMeanDelay(499, STREAM_SYNC_RENDER_DELAY), 0xFFFFFFFFu);
    EXPECT_EQ(mgr->ClearStreamSyncStatistcs(499), 0xFFFFFFFFu);
    EXPECT_EQ(mgr->GetVideoLastRenderTime(499), 0u);
    EXPECT_EQ(mgr->GetAudioLastRenderTime(499), 0u);
    EXPECT_EQ(mgr->UpdateVideoRenderTime(499, 10), 0);

    Bind(5, 500);  // video deleted first, audio last
    mgr->DeleteStream(502);
    ASSERT_TRUE(mgr->GetUserForTest(5, audio, video));
    EXPECT_EQ(video, 0u);
    mgr->DeleteStream(501);
    EXPECT_FALSE(mgr->GetUserForTest(5, audio, video));
}

TEST_F(StreamSyncTest, SendStatisticsAndTheirLineForTheFirstThreeOfEvery150)
{
    LogCapture capture;
    mgr->ClearStreamSendSyncStatistcs();
    mgr->UpdateLastSendAudioTimeStamp(0);
    mgr->UpdateLastSendVideoTimeStamp(7);
    mgr->UpdateStreamSendSync();  // no audio yet: nothing
    EXPECT_TRUE(capture.Matching("Send Delay").empty());
    // Each round of three sums to 120, so 300 samples total 12000 and the final mean is 40.
    const int offsets[] = {40, -20, 100};
    for (int i = 0; i < 300; ++i) {
        mgr->UpdateLastSendAudioTimeStamp(10000 + static_cast<uint64_t>(i));
        EXPECT_EQ(mgr->GetLastSendAudioTimeStamp(), 10000u + static_cast<uint64_t>(i));
        mgr->UpdateLastSendVideoTimeStamp(static_cast<uint64_t>(10000 + i + offsets[i % 3]));
        mgr->UpdateStreamSendSync();
    }
    auto lines = capture.Matching(" Send Delay mean ");
    // The printed count is the number of samples before the current one, so lines appear at 0, 1,
    // 2 and at 150, 151, 152. As 150 is divisible by 3, the offsets begin again with 40 there.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_THAT(lines[0], testing::EndsWith(" Send Delay mean 40 min 40 max 40 total 40 count 0 dif 40 audio 10000 video 10040"));
    EXPECT_THAT(lines[1], testing::EndsWith(" Send Delay mean 10 min -20 max 40 total 20 count 1 dif -20 audio 10001 video 9981"));
    EXPECT_THAT(lines[2], testing::HasSubstr(" count 2 dif 100 "));
    EXPECT_THAT(lines[3], testing::HasSubstr(" count 150 dif 40 "));
    EXPECT_THAT(lines[5], testing::HasSubstr(" count 152 dif 100 "));
    EXPECT_EQ(mgr->GetStreamSendSyncMaxDelay(), 100u);
    EXPECT_EQ(mgr->GetStreamSendSyncMinDelay(), static_cast<uint32_t>(-20));
    EXPECT_EQ(mgr->GetStreamSendSyncMeanDelay(), 40u);
    EXPECT_EQ(mgr->ClearStreamSendSyncStatistcs(), 0);
    EXPECT_EQ(mgr->GetStreamSendSyncMaxDelay(), 0u);
}

// Streams of several threads bind, render, read and clear at once; the
// thread sanitizer build checks that no field is written unguarded.
TEST_F(StreamSyncTest, ConcurrentStreamsBindRenderReadAndClear)
{
    mgr->EnableStreamSync(true);
    constexpr int kUsers = 4;
    for (int u = 0; u < kUsers; ++u) {
        Bind(100 + u, 1000 + 10 * u);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int u = 0; u < kUsers; ++u) {
        // u is captured by value because the loop goes on changing it; the rest is shared by
        // reference and outlives the joins below.
        threads.emplace_back([&, u] {  // render reports of one user's streams
            uint32_t base = 1000 + 10 * u;
            for (uint64_t t = 1; !stop; ++t) {
                // Only this thread writes these two SSRCs, and it stores audio before video with
                // the same t, so a sample is 50 however the threads interleave.
                mgr->UpdateAudioRenderTime(base + 1, 1000 + t);
                mgr->UpdateVideoRenderTime(base + 2, 1000 + t + 50);
                QueltoStreamSyncParam p{0.0f, 1500};
                mgr->GetStreamSyncDelay(base + 2, mgr->GetVideoLastRenderTime(base + 2),
                                        mgr->GetAudioLastRenderTimeByVideoSsrc(base + 2), p);
                mgr->UpdateLastSendAudioTimeStamp(t);
                mgr->UpdateLastSendVideoTimeStamp(t + 30);
                mgr->UpdateStreamSendSync();
            }
        });
    }
    threads.emplace_back([&] {  // statistics reports
        while (!stop) {
            for (int u = 0; u < kUsers; ++u) {
                (void)mgr->GetStreamSyncMaxDelay(1002 + 10 * u, STREAM_SYNC_RENDER_DELAY);
                (void)mgr->GetStreamSyncMeanDelay(1002 + 10 * u, STREAM_SYNC_RENDER_DELAY);
                mgr->ClearStreamSyncStatistcs(1001 + 10 * u);
            }
            (void)mgr->GetStreamSendSyncMeanDelay();
            mgr->ClearStreamSendSyncStatistcs();
        }
    });
    threads.emplace_back([&] {  // streams coming and going
        // stop is tested only between rounds, so a round that has begun still does both deletes
        // and user 900 is gone after the join.
        for (uint32_t i = 0; !stop; ++i) {
            mgr->ConfigAudioStream(900, 9001);
            mgr->ConfigVideoStream(900, 9002);
            mgr->UpdateVideoRenderTime(9002, i + 1);
            mgr->DeleteStream(9001);
            mgr->DeleteStream(9002);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    for (int u = 0; u < kUsers; ++u) {
        uint32_t mean = mgr->GetStreamSyncMeanDelay(1002 + 10 * u, STREAM_SYNC_RENDER_DELAY);
        // The mean is 0 when the clearing thread ran after this user's last sample.
        EXPECT_TRUE(mean == 0u || mean == 50u) << mean;  // every sample is 50
    }
    uint32_t audio = 0, video = 0;
    EXPECT_FALSE(mgr->GetUserForTest(900, audio, video));
    EXPECT_TRUE(mgr->IsStreamSyncEnable());
    mgr->EnableStreamSync(false);
}

}  // namespace

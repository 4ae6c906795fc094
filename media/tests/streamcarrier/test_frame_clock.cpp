// Wall-clock steps do not stall a frame connection: two connections with a
// video stream run under libfaketime (monotonic clock left alone) while the
// wall clock steps back an hour and forward again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "fa_test_support.h"
#include "frame_conn_fixture.h"
#include "sc_test_support.h"
#include "video_test_support.h"

namespace {

constexpr const char* kLib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
constexpr int kSeconds = 15;

// The half that runs under libfaketime.
void RunChild()
{
    sctest::LogCapture logs;
    sctest::FramePair pair;
    ASSERT_TRUE(pair.Start());
    auto down = std::make_shared<sctest::DownRecorder>();
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    down->hook = [&] {
        std::lock_guard<std::mutex> lk(mu);
        arrivals.push_back(std::chrono::steady_clock::now());
    };
    streamCarrier::TransportStreamDownParam vd;
    vd.ssrc = 0x20000041;
    ASSERT_NE(pair.Conn(1).CreateVideoDownStream(vd, down, streamCarrier::TransportVideoDownParam()), nullptr);
    streamCarrier::TransportStreamUpParam vu;
    vu.ssrc = 0x20000041;
    vu.minBitrate = 300;
    vu.maxBitrate = 4000;
    streamCarrier::TransportVideoUpParam vup;
    vup.enableFrameAnalysis = 1;
    auto up = pair.Conn(0).CreateVideoUpStream(vu, nullptr, vup);
    ASSERT_NE(up, nullptr);
    const fatest::Bytes& s = fatest::Encode("libx264", "keyint=60:weightp=0:bframes=0", kSeconds * 30, {"-profile:v", "main"});
    std::vector<fatest::Bytes> frames = fatest::SplitFrames(s, true);
    ASSERT_EQ(frames.size(), static_cast<size_t>(kSeconds * 30));
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < frames.size(); ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(33333 * i));
        streamCarrier::TransportVideoFrameInfo f;
        f.data = frames[i].data();
        f.length = static_cast<uint32_t>(frames[i].size());
        f.timeStamp = static_cast<uint32_t>(i * 33);
        f.frameType = fatest::IsKeyFrame(frames[i], true) ? streamCarrier::TRANSPORT_VIDEO_FRAME_IDR
                                                           : streamCarrier::TRANSPORT_VIDEO_FRAME_REF;
        f.width = 320;
        f.height = 240;
        bool drop = false;
        ASSERT_EQ(up->SendVideoFrame(f, drop), 0) << i;
    }
    EXPECT_EQ(down->Wait(frames.size(), 10).size(), frames.size());
    pair.Stop();
    std::lock_guard<std::mutex> lk(mu);
    int64_t worst = 0;
    size_t at = 0;
    for (size_t i = 1; i < arrivals.size(); ++i) {
        const int64_t gap =
            std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i] - arrivals[i - 1]).count();
        if (gap > worst) {
            worst = gap;
            at = i;
        }
    }
    // 30 frames a second: a loaded machine may hold one back for a while, a
    // thread scheduled by the wall clock holds them for seconds.
    EXPECT_LE(worst, 500) << "before frame " << at;
    // A thread scheduled by the wall clock would stall for the hour of the
    // backward step or report the forward step as one long overrun.
    for (const std::string& l : logs.Matching("sleep overtime:")) {
        const long gap = std::strtol(l.c_str() + l.find("sleep overtime:") + 15, nullptr, 10);
        EXPECT_LT(gap, 1000) << l;
    }
}

TEST(FrameClock, WallClockStepsLeaveTheFramesFlowing)
{
    if (std::getenv("SC_FAKETIME_CHILD") != nullptr) {
        RunChild();
        return;
    }
    if (access(kLib, R_OK) != 0) {
        GTEST_SKIP() << "libfaketime missing (scripts/install-deps)";
    }
    char tmpl[] = "/tmp/sc_faketime.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string stamp = std::string(tmpl) + "/offset";
    auto write = [&](const char* offset) { std::ofstream(stamp) << offset << "\n"; };
    write("+0");
    const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
    const std::string cmd = "SC_FAKETIME_CHILD=1 LD_PRELOAD=" + std::string(kLib) + " FAKETIME_TIMESTAMP_FILE='" +
                            stamp + "' FAKETIME_NO_CACHE=1 FAKETIME_DONT_FAKE_MONOTONIC=1 '" + self +
                            "' --gtest_filter=FrameClock.WallClockStepsLeaveTheFramesFlowing";
    int status = -1;
    std::thread child([&] { status = std::system(cmd.c_str()); });
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds / 3 + 1));
    write("-3600");
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds / 3));
    write("+0");
    child.join();
    EXPECT_EQ(status, 0);
    (void)std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
}

}  // namespace

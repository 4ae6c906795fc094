// The host's send thread, the engines' driving threads and the receiving
// stream's event thread together, for ThreadSanitizer; notices from the
// engine side arrive on another thread meanwhile.
#include <gtest/gtest.h>

#include <thread>

#include "video_test_support.h"

namespace {

// The host thread sends 120 frames while the notices thread keeps calling into both streams. The
// main thread then waits for delivery and reads the statistics with the notices still running, so
// those calls overlap too.
TEST(VideoThreads, SendDriveAndDeliverTogether)
{
    sctest::EnginePair pair;
    ASSERT_TRUE(pair.Start());
    streamCarrier::RtcCmdProtocol upProto;
    streamCarrier::RtcCmdProtocol downProto;
    auto upCb = std::make_shared<sctest::UpRecorder>();
    auto downCb = std::make_shared<sctest::DownRecorder>();
    sctest::VideoStreamOptions o;
    o.analysis = false;
    int32_t rc = -1;
    auto down = sctest::MakeVideoDown(pair.Conn(1), pair.ConnId(1), 0x7400, downCb, downProto, o, &rc);
    ASSERT_EQ(rc, 0);
    auto up = sctest::MakeVideoUp(pair.Conn(0), pair.ConnId(0), 0x7400, upCb, upProto, o, &rc);
    ASSERT_EQ(rc, 0);
    std::atomic<bool> stop{false};
    std::thread notices([&] {
        uint32_t i = 0;
        while (!stop.load()) {
            up->NotifyEncBitrate(1000 + (i % 7), 2000);
            up->NotifyDataCached(i++ % 50000);
            down->NotifyVideoList();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread host([&] {
        std::vector<uint8_t> frame(1500);
        for (uint32_t i = 0; i < 120; ++i) {
            for (size_t k = 0; k < frame.size(); ++k) {
                frame[k] = static_cast<uint8_t>(i + k);
            }
            // Overwrites the start of the pattern with the Annex B start code 00 00 00 01, as an
            // H.264 or H.265 byte stream has before a unit.
            frame[0] = 0;
            frame[1] = 0;
            frame[2] = 0;
            frame[3] = 1;
            streamCarrier::TransportVideoFrameInfo f;
            f.data = frame.data();
            f.length = static_cast<uint32_t>(frame.size());
            f.timeStamp = 100 + i * 16;
            // Frames 0, 30, 60 and 90 go out as IDR; the others refer to the frame 16 timestamp
            // units before them.
            f.frameType = i % 30 == 0 ? streamCarrier::TRANSPORT_VIDEO_FRAME_IDR : streamCarrier::TRANSPORT_VIDEO_FRAME_REF;
            f.layerId = i % 30 == 0 ? 3 : 1;
            f.refFrameTs = f.timeStamp - 16;
            bool drop = false;
            EXPECT_EQ(up->SendVideoFrame(f, drop), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    host.join();
    // EXPECT rather than ASSERT, because returning from here would destroy the still joinable
    // notices thread and end the process through std::terminate.
    EXPECT_EQ(downCb->Wait(120, 10).size(), 120u);
    streamCarrier::TransportVideoUpStreamStatistics us{};
    (void)up->GetUpStatistics(us, false);
    streamCarrier::TransportVideoDownStreamStatistics ds{};
    (void)down->GetDownStatistics(ds, false);
    stop = true;
    // The thread's lambda uses up and down by reference, so it has to be joined before either
    // stream is dropped.
    notices.join();
    sctest::DropVideo(up);
    sctest::DropVideo(down);
    pair.Stop();
}

}  // namespace

// Opus frames over two real engine connections, decoded by libopus on the
// receiving host (real time: several seconds).
#include "audio_test_support.h"

using namespace sctest;

namespace {

// 500 Opus frames of varying size with 40 bytes of metadata each and
// synchronisation on: every decode input is the frame as sent, and the pull
// hands out the frame's metadata.
TEST_F(AudioStreamTest, OpusFramesOverTheEnginePairDecodeByteExact)
{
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
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
        Bytes data = frames[static_cast<size_t>(i)];
        const Bytes meta = HostMetadata(40, static_cast<uint8_t>(i));
        TransportAudioUpFrameInfo f;
        f.data = data.data();
        f.dataSize = static_cast<uint32_t>(data.size());
        f.metaData = meta.data();
        f.metaDataSize = 40;
        f.syncTimestamp = 1000 + static_cast<uint64_t>(i) * 20;
        EXPECT_EQ(s->SendAudioFrame(f), 0);
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    stop.store(true);
    playout.join();
    const auto inputs = down->Inputs();
    ASSERT_GT(inputs.size(), static_cast<size_t>(kFrames * 9 / 10));
    // Each input is one of the frames sent, in sending order.
    size_t at = 0;
    for (const Bytes& in : inputs) {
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

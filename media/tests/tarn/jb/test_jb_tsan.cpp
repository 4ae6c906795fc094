// The processing path and the pull path on two threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/tarn_time.h"
#include "jb_fixture.h"
#include "tarn_test_util.h"

using namespace tarn;
using tarntest::Cut;
using tarntest::FrameSpec;
using tarntest::JbHarness;

namespace {

class PullAudioController : public OutputController {
public:
    void OnEvent(JbEventType, std::shared_ptr<MediaFrame>) override {}
    void Reset() override {}
    int32_t SetParams(const QueltoJitterBufferParams&) override { return 0; }
    int32_t GetParams(QueltoJitterBufferParams&) override { return 0; }
    bool CheckOutputFrame(const std::vector<std::shared_ptr<MediaFrame>>& frames, uint32_t) override
    {
        return !frames.empty();
    }
    int32_t GetOutputFrame(TarnFrameInfo& info) override { return m_outputCallback->OnAudioOutputFrame(info); }
};

// Thread A feeds packets and runs the periodic step; thread B pulls. Every
// pulled frame must be one that was cut, byte for byte, each at most once.
void RunTwoThreads(QueltoStreamType type)
{
    JbHarness h(type);
    h.jb->SetNowFunction(nullptr);  // the real clock: both threads read it
    ASSERT_EQ(h.SetPolicy(kJbPolicyPull), 0);
    const uint32_t kFrames = 300;
    std::vector<Cut> cuts;
    for (uint32_t i = 0; i < kFrames; ++i) {
        FrameSpec s;
        s.ts = 1000 + i * 10;
        s.frameId = i + 1;
        s.key = i == 0;
        s.ref = i;
        s.size = type == kJbStreamAudio ? 300 : 2500;
        s.kind = type == kJbStreamAudio ? kMediaKindAudio : kMediaKindVideo;
        cuts.push_back(h.MakeFrame(s));
    }
    std::atomic<bool> done{false};
    std::map<uint32_t, std::vector<uint8_t>> pulled;
    int dup = 0;
    std::thread puller([&]() {
        std::vector<uint8_t> buf(8000);
        while (!done.load()) {
            TarnFrameInfo info;
            info.data = buf.data();
            info.capacity = static_cast<uint32_t>(buf.size());
            if (h.jb->GetFrame(info) == 0 && info.length != 0) {
                auto r = pulled.emplace(info.timestamp, std::vector<uint8_t>(buf.begin(), buf.begin() + info.length));
                dup += r.second ? 0 : 1;
            }
            std::this_thread::yield();
        }
    });
    for (uint32_t i = 0; i < kFrames; ++i) {
        for (auto* w : cuts[i].pkts) {
            w->element->time = SteadyMS();
            w->element->recvTimeUs = SteadyUS();
            QueltoStreamFrameStatus st = kStreamFrameNone;
            h.jb->InputPacket(*w, st);
        }
        h.jb->ProcessEvent(SteadyMS());
        TickTime::SleepMS(1);
    }
    // Drain: long enough for the forced-build rules to pass a gap.
    for (int i = 0; i < 200; ++i) {
        h.jb->ProcessEvent(SteadyMS());
        TickTime::SleepMS(1);
    }
    done = true;
    puller.join();
    EXPECT_EQ(dup, 0);
    // How many get through depends on how the threads are scheduled: a
    // starved puller ends in a re-initialisation at 180 frames.
    EXPECT_GT(pulled.size(), 0u);
    for (const auto& kv : pulled) {
        uint32_t i = (kv.first - 1000) / 10;
        ASSERT_LT(i, kFrames);
        EXPECT_EQ(kv.second, cuts[i].data) << kv.first;
    }
}

}  // namespace

TEST(TARN_SUITE(TarnJbThreads), VideoPullBesideProcessing)
{
    RunTwoThreads(kJbStreamVideo);
}

TEST(TARN_SUITE(TarnJbThreads), AudioPullBesideProcessing)
{
    OutputController::SetAudioControllerFactory(
        []() { return std::unique_ptr<OutputController>(new PullAudioController()); });
    RunTwoThreads(kJbStreamAudio);
    OutputController::SetAudioControllerFactory(nullptr);
}

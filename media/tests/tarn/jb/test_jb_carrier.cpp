// What the stream carrier's build of the buffer does differently.
#include <gtest/gtest.h>

#include <cstdlib>

#include "jb_fixture.h"
#include "tarn_test_util.h"

using namespace tarn;
using tarntest::Cut;
using tarntest::FrameSpec;
using tarntest::JbHarness;

#if defined(TARN_BUILD_CARRIER)

namespace {

uint8_t* TestAlloc(uint32_t n)
{
    return static_cast<uint8_t*>(std::malloc(n));
}
void TestFree(void* p)
{
    std::free(p);
}

// Installs the allocation hooks for one scope and clears them on exit, so the check after the loop
// in the next test runs without an allocator.
struct ExtMemScope {
    ExtMemScope() { ExtMemInit(&TestAlloc, &TestFree); }
    ~ExtMemScope() { ExtMemInit(nullptr, nullptr); }
};

}  // namespace

// Feeds a three-packet key frame and checks that its packets come out numbered from the chosen
// start. The changed sequence bytes are then put back to their original values, so one comparison
// of the whole packet shows that nothing else differs.
TEST(TARN_SUITE(TarnJbCarrier), FramesLeaveAsRenumberedPackets)
{
    // Both starts cross a 16-bit boundary on the third packet: the short number wraps from 65535
    // to 0, the long one carries from 0x0001FFFF to 0x00020000.
    struct Case {
        bool big;
        uint32_t start;
        std::vector<uint32_t> expect;
    } cases[] = {
        {false, 65534, {65534, 65535, 0}},
        {true, 0x0001FFFEu, {0x0001FFFEu, 0x0001FFFFu, 0x00020000u}},
    };
    for (const auto& c : cases) {
        tarntest::LogCapture cap;
        JbHarness h(kJbStreamVideo, c.big);
        ExtMemScope mem;
        h.rec.freeExt = true;
        ASSERT_EQ(h.SetPolicy(kJbPolicyPush), 0);
        h.jb->EnablePacketOutput(true);
        h.jb->SetPacketOutputSeq(c.start);
        FrameSpec s;
        s.ts = 1000;
        s.frameId = 1;
        s.key = true;
        s.size = 2500;
        Cut k = h.MakeFrame(s);
        ASSERT_EQ(k.pkts.size(), 3u);
        h.FeedAll(k);
        h.Step();
        EXPECT_TRUE(h.rec.frames.empty());
        ASSERT_EQ(h.rec.packets.size(), 3u) << c.big;
        for (size_t i = 0; i < 3; ++i) {
            // Still readable after feeding, because the harness keeps its reference while
            // dropAfterFeed is false.
            const RtpPacket& orig = *k.pkts[i]->element;
            std::vector<uint8_t> got = h.rec.packets[i];
            ASSERT_EQ(got.size(), orig.length);
            uint32_t seq = BufferToUWord16(got.data() + 2);
            if (c.big) {
                ASSERT_NE(orig.bigSeqPos, 0u);
                // The RTP header holds the low half, the extension the high half: 0x0002 and
                // 0x0000 give 0x00020000.
                seq |= static_cast<uint32_t>(BufferToUWord16(got.data() + orig.bigSeqPos)) << 16;
                got[orig.bigSeqPos] = orig.data[orig.bigSeqPos];
                got[orig.bigSeqPos + 1] = orig.data[orig.bigSeqPos + 1];
            }
            EXPECT_EQ(seq, c.expect[i]) << c.big << " " << i;
            got[2] = orig.data[2];
            got[3] = orig.data[3];
            EXPECT_EQ(got, std::vector<uint8_t>(orig.data, orig.data + orig.length));  // nothing else changed
        }
        EXPECT_EQ(cap.Count("Change seq"), 3u);
    }
    // Without the allocation hook nothing is handed on, and it says so.
    tarntest::LogCapture cap;
    JbHarness h;
    ASSERT_EQ(h.SetPolicy(kJbPolicyPush), 0);
    h.jb->EnablePacketOutput(true);
    FrameSpec s;
    s.ts = 1000;
    s.frameId = 1;
    s.key = true;
    // The default 3000 bytes make three packets, hence three failed allocations below.
    h.FeedAll(h.MakeFrame(s));
    h.Step();
    EXPECT_TRUE(h.rec.packets.empty());
    EXPECT_EQ(cap.Count("ExtMalloc failed, seq"), 3u);
}

TEST(TARN_SUITE(TarnJbCarrier), SynchronisationGainWidensTheAllowance)
{
    RenderTimeOutputController c;
    QueltoJitterBufferParams p;
    std::memset(&p, 0, sizeof(p));
    p.minDepth = 20;
    p.maxDepth = 2000;
    c.SetParams(p);
    // The rows depend on their order, because each accepted offset is added to the gain left by
    // the row before: 0.5 + 49.5 = 50, then 50 + 2000 = 2050, then 2050 - 2040 = 10.
    struct Step {
        float offset;
        uint32_t maxDelay;
        double gain;
        uint64_t allowance;
    } steps[] = {
        {0.5f, 1500, 0.5, 20},        // a gain of 1 or less does nothing
        {49.5f, 1500, 50.0, 50},      // estimate 0 + gain 50
        {-100.0f, 1500, 50.0, 50},    // would go negative: ignored
        {2000.0f, 1500, 2050.0, 1500},  // capped by the synchronisation maximum
        {-2040.0f, 1500, 10.0, 20},   // below the minimum depth
    };
    for (const auto& s : steps) {
        c.SetStreamSyncParams(QueltoStreamSyncParam{s.offset, s.maxDelay});
        EXPECT_DOUBLE_EQ(c.GetSyncGain(), s.gain);
        EXPECT_EQ(c.GetAllowance(), s.allowance) << s.gain;
    }
}

TEST(TARN_SUITE(TarnJbCarrier), PacketEventsAndBuildTimeout)
{
    tarntest::LogCapture cap;
    JbHarness h;
    ASSERT_EQ(h.SetPolicy(kJbPolicyPush), 0);
    FrameSpec s;
    s.ts = 1000;
    s.frameId = 1;
    s.key = true;
    Cut k = h.MakeFrame(s);
    // Sent straight to the controller, before any packet is fed, as it does not expect this event
    // with a packet instead of a frame.
    h.jb->GetOutputController()->OnEvent(kJbEventFrameComplete, *k.pkts[0]);
    EXPECT_EQ(cap.Count("Ops! Not expected, event 3, sn"), 1u);
    // Only the first of three packets is fed, so the frame can never complete. The loop's last
    // step runs 2900 ms later, by which time the timeout must have been logged, without a reinit.
    h.Feed(k.pkts[0]);
    for (int i = 0; i < 30; ++i) {
        h.Step();
        h.clock.Advance(100);
    }
    EXPECT_GE(cap.Count("Build frame timeout"), 1u);
    EXPECT_EQ(h.rec.reinit, 0);
}

#else

TEST(TARN_SUITE(TarnJbCarrier), StandaloneBuildKeepsFramesWhole)
{
    // The standalone build has no packet output: frames always leave whole.
    JbHarness h;
    ASSERT_EQ(h.SetPolicy(kJbPolicyPush), 0);
    FrameSpec s;
    s.ts = 1000;
    s.frameId = 1;
    s.key = true;
    Cut k = h.MakeFrame(s);
    h.FeedAll(k);
    // One step at an unchanged clock is enough, since SetPolicy's default minimum depth is 0.
    h.Step();
    EXPECT_TRUE(h.Delivered(k));
    EXPECT_TRUE(h.rec.packets.empty());
}

#endif

/*
 * Checks the building blocks that the other modules stand on: wrapping arithmetic, byte order,
 * sequence numbers, NTP time, random numbers, locks, logging and allocator hooks. Most tests
 * compare results with values worked out by hand, while those for locks and for the limit on log
 * lines run real threads. The log callback, the log level, the random state and the allocator
 * hooks are global to the process, so tests that set callbacks or hooks take them out again at the
 * end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <random>
#include <regex>
#include <thread>

#include "base/tarn_lock.h"
#include "base/tarn_mem.h"
#include "base/tarn_time.h"
#include "base/tarn_types.h"
#include "tarn_test_util.h"

using namespace tarn;

TEST(TARN_SUITE(TarnBase), U16DifferenceWrapsAtHalfRange)
{
    struct Case {
        uint16_t a, b;
        // The result is the signed distance the short way round. At exactly half the range there
        // is no short way, and the sign follows the plain order: 32768 - 0 is +32768 and 0 - 32768
        // is -32768. One step further it flips, as 32769 - 65536 = -32767.
        int32_t d;
    } cases[] = {{0, 65535, 1}, {65535, 0, -1}, {32768, 0, 32768}, {0, 32768, -32768},
                 {100, 90, 10}, {90, 100, -10}, {32769, 0, -32767}, {0, 32769, 32767}};
    for (const auto& c : cases) {
        EXPECT_EQ(SystemU16Dif(c.a, c.b), c.d) << c.a << " - " << c.b;
    }
    EXPECT_EQ(SystemU32Dif(0, 0xFFFFFFFFu), 1);
    EXPECT_EQ(SystemU32Dif(0xFFFFFFFFu, 0), -1);
    // The two times lie on either side of the 32-bit limit, so a difference taken from the high or
    // low halves alone could not be relied on to give 6.
    EXPECT_EQ(SystemTimeDif(0x100000005ull, 0x0FFFFFFFFull), 6);
}

TEST(TARN_SUITE(TarnBase), ByteOrder)
{
    uint8_t b[4];
    AssignUWord32ToBuffer(b, 0x01020304u);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[3], 4);
    EXPECT_EQ(BufferToUWord32(b), 0x01020304u);
    // Three bytes are stored, so the top byte 0xAA is lost.
    AssignUWord24ToBuffer(b, 0xAABBCCDDu);
    EXPECT_EQ(BufferToUWord24(b), 0xBBCCDDu);
    AssignUWord16ToBuffer(b, 0xBEDE);
    EXPECT_EQ(b[0], 0xBE);
    EXPECT_EQ(BufferToUWord16(b), 0xBEDE);
    uint16_t s;
    AssignUWord16ToUINT16(s, 0x1234);
    // The value is stored in network order, so a little-endian host reads the two bytes back
    // swapped.
    EXPECT_EQ(s, 0x3412);
    uint32_t l;
    AssignUWord32ToUINT32(l, 0x12345678u);
    EXPECT_EQ(l, 0x78563412u);
}

TEST(TARN_SUITE(TarnSeqType), SixteenBitModeWrapsAndOrders)
{
    SeqType a(65535);
    EXPECT_TRUE(a.IsValid());
    EXPECT_FALSE(a.IsBigSeqNumMode());
    EXPECT_EQ((a + 1).SeqNum(), 0u);
    EXPECT_EQ((SeqType(0) - 1).SeqNum(), 65535u);
    SeqType b = a;
    ++b;
    EXPECT_EQ(b.SeqNum(), 0u);
    // The order follows the short way round the 16-bit circle, so 65535 comes just before 0.
    EXPECT_TRUE(SeqType(65535) < SeqType(0));
    EXPECT_FALSE(SeqType(0) < SeqType(65535));
    EXPECT_TRUE(SeqType(5) <= SeqType(5));
    // From 65533 it takes 3 steps to reach 0 and 3 more to reach 3.
    EXPECT_EQ(SeqType(3) - SeqType(65533), 6);
    EXPECT_TRUE(SeqType::IsSeqContinue(SeqType(65535), SeqType(0)));
    EXPECT_FALSE(SeqType::IsSeqContinue(SeqType(1), SeqType(3)));
    SeqType none;
    EXPECT_FALSE(none.IsValid());
    EXPECT_TRUE(none == SeqType(0));  // validity is not compared
}

TEST(TARN_SUITE(TarnSeqType), BigModeUsesThirtyTwoBits)
{
    SeqType s;
    // Setting the high part is what switches to 32-bit mode; the number is then high x 65536 +
    // low.
    s.SetHighSeqNum(0xFFFF);
    s.SetLowSeqNum(0xFFFF);
    EXPECT_TRUE(s.IsValid());
    EXPECT_TRUE(s.IsBigSeqNumMode());
    EXPECT_EQ(s.SeqNum(), 0xFFFFFFFFull);
    EXPECT_EQ((s + 1).SeqNum(), 0u);
    EXPECT_EQ(s.HighSeqNum(), 0xFFFF);

    SeqType c;
    c.SetHighSeqNum(0);
    c.SetLowSeqNum(0xFFFF);
    // The carry must run from the low part into the high one: 0xFFFF + 1 gives high 1, low 0.
    ++c;
    EXPECT_EQ(c.SeqNum(), 0x10000u);
    EXPECT_EQ(c.HighSeqNum(), 1);
    EXPECT_EQ(c.LowSeqNum(), 0);

    // 5 in 16-bit mode against 65541 (high 1, low 5): 32-bit distance.
    SeqType big;
    big.SetHighSeqNum(1);
    big.SetLowSeqNum(5);
    EXPECT_NE(SeqType(5), big);
    EXPECT_TRUE(SeqType(5) < big);

    // Drops the high part: 0x10000 has low part 0, so 0 remains.
    c.SetHighToNomal();
    EXPECT_FALSE(c.IsBigSeqNumMode());
    EXPECT_EQ(c.SeqNum(), 0u);
    SeqTypeHash h;
    EXPECT_EQ(h(SeqType(7)), h(SeqType(7)));
}

TEST(TARN_SUITE(TarnBase), NtpConversion)
{
    uint32_t sec = 0, frac = 0;
    MsToNTP(500, sec, frac);
    EXPECT_EQ(sec, 2208988800u);
    // Half a second is half of 2^32 in the NTP fraction. The seconds are the offset from 1900 to
    // 1970.
    EXPECT_EQ(frac, 2147483648u);
    // No offset is taken off on the way back: 1 s and half a fraction give 1500 ms.
    EXPECT_EQ(ConvertNTPTimeToMS(1, 2147483648u), 1500u);

    uint64_t before = CurrentMS();
    CurrentNTP(sec, frac);
    uint64_t ntpMs = static_cast<uint64_t>(sec) * 1000 + (static_cast<uint64_t>(frac) * 1000 >> 32);
    // The conversion to milliseconds cuts off the rest, so the result may fall slightly below the
    // earlier reading; hence the 2 ms of slack.
    EXPECT_GE(ntpMs + 2, before);
    EXPECT_LT(ntpMs, before + 10000);
    // Milliseconds since 1900 lie well beyond the NTP era offset.
    EXPECT_GT(before, 2208988800000ull);
}

TEST(TARN_SUITE(TarnBase), RandomIsMinimalStandard)
{
    ZNA_RandomSetState(1);
    std::minstd_rand ref(1);
    for (int i = 0; i < 10000; ++i) {
        uint32_t v = ZNA_Random();
        // Compares with the standard library's engine step by step, so a wrong multiplier or
        // modulus shows at the first differing value. The state never becomes 0, from which this
        // kind of generator could not leave.
        ASSERT_EQ(v, ref()) << "at " << i;
        ASSERT_GE(v, 1u);
        ASSERT_LE(v, 2147483646u);
    }
    // The standard fixes the 10000th value of a default-seeded engine.
    ZNA_RandomSetState(1);
    uint32_t v = 0;
    for (int i = 0; i < 10000; ++i) {
        v = ZNA_Random();
    }
    EXPECT_EQ(v, 399268537u);
}

TEST(TARN_SUITE(TarnBase), InterleaveRoundTrip)
{
    const int16_t src[6] = {1, 2, 3, 4, 5, 6};  // L R L R L R
    int16_t planes[6];
    // With 2 channels of 3 samples, the three left samples come first and the three right ones
    // after them.
    DeInterleave1To1(planes, src, 2, 3);
    const int16_t expect[6] = {1, 3, 5, 2, 4, 6};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(planes[i], expect[i]);
    }
    int16_t back[6];
    Interleave1To1(back, planes, 2, 3);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(back[i], src[i]);
    }
    EXPECT_TRUE(VideoStreamInfo::IsKeyFrame(6));
    EXPECT_FALSE(VideoStreamInfo::IsKeyFrame(7));
}

// Two readers pass the shared lock between them so that it is never free: each
// lets go once the other holds it, or after a while when the other cannot get
// in. A writer must still get its turns, each within a few hand-overs.
TEST(TARN_SUITE(TarnBase), WriterGetsInWhileReadersOverlap)
{
    RWLock rw;
    std::atomic<int> holding[2] = {{0}, {0}};
    std::atomic<bool> writerDone{false};
    std::atomic<long> handoffs{0};
    // The hand-over count at which the writer began to wait, or -1 while it is not waiting.
    std::atomic<long> waitingSince{-1};
    constexpr long kStarved = 20000;
    auto reader = [&](int me) {
        const int other = 1 - me;
        while (!writerDone.load()) {
            const long since = waitingSince.load();
            // If the writer never got in, the test would hang. After more than 20000 hand-overs
            // the readers leave, the writer gets the lock, and the check on `worst` at the end
            // fails instead.
            if (since >= 0 && handoffs.load() - since > kStarved) {
                return;  // the writer is starved: let it in to end the test
            }
            rw.AcquireLockShared();
            holding[me].store(1);
            // The spin has a limit because the other reader may be held back by a waiting writer;
            // without it both sides would wait for each other for ever.
            for (int spin = 0; spin < 2000 && holding[other].load() == 0 && !writerDone.load(); ++spin) {
                std::this_thread::yield();
            }
            // Lowered before the release, so a raised flag means that this reader really holds the
            // lock.
            holding[me].store(0);
            rw.ReleaseLockShared();
            handoffs.fetch_add(1);
        }
    };
    std::thread r0(reader, 0);
    std::thread r1(reader, 1);
    // Makes sure both readers are running and trading the lock before the writer's first turn.
    while (handoffs.load() < 100) {
        std::this_thread::yield();
    }
    long worst = 0;
    for (int turn = 0; turn < 100; ++turn) {
        const long before = handoffs.load();
        waitingSince.store(before);
        rw.AcquireLockExclusive();
        worst = std::max(worst, handoffs.load() - before);
        // Reset while the lock is still held, so that readers let in by the release do not count
        // from an old start.
        waitingSince.store(-1);
        rw.ReleaseLockExclusive();
    }
    writerDone.store(true);
    r0.join();
    r1.join();
    EXPECT_LT(worst, kStarved);
}

TEST(TARN_SUITE(TarnBase), LocksAndEvent)
{
    CriticalSection cs;
    {
        CriticalSectionScoped a(cs);
        CriticalSectionScoped b(&cs);  // recursive
    }
    RWLock rw;
    {
        ReadLockScoped r1(rw);
        ReadLockScoped r2(rw);
    }
    { WriteLockScoped w(rw); }

    Event ev;
    // 3 is the result when the time runs out, 1 when the event was set.
    EXPECT_EQ(ev.Wait(0), 3);
    EXPECT_EQ(ev.Wait(20), 3);  // nobody sets it
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        while (!stop) {
            // Set again and again, so the test does not depend on whether a Set made before the
            // Wait is kept.
            ev.Set();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_EQ(ev.Wait(60000), 1);
    stop = true;
    setter.join();

    TIME_INFO info{};
    info.reserved = 77;
    TickTime::AllPlatformGetCurrentTime(info);
    // The field must come through untouched, as the call fills in the structure around it.
    EXPECT_EQ(info.reserved, 77u);
    EXPECT_GE(info.year, 2020u);
    EXPECT_GE(info.month, 1u);
    EXPECT_LE(info.month, 12u);
}

TEST(TARN_SUITE(TarnLog), ThresholdPrefixAndIds)
{
    tarntest::LogCapture cap(kTraceInfo);
    TARN_LOG(kTraceDebug, "dropped %d", 1);
    TARN_LOG(kTraceInfo, "delivered %d", 2);
    auto lines = cap.All();
    ASSERT_EQ(lines.size(), 1u);
#if defined(TARN_BUILD_CARRIER)
    // This build hands over the function, line and message alone; the other one puts date, time, a
    // further field and the level in front.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[\S+TestBody \d+\]delivered 2)"))) << lines[0];
#else
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \S+ Info \[\S+TestBody \d+\]delivered 2)")))
        << lines[0];
#endif
    cap.Clear();
    TarnPacketId id;
    id.connectionId = 7;
    TARN_LOG_ID(kTraceError, id, "x=%d", 5);
    id.streamId = 3;
    // Identifiers that are not set are left out, which is why the first line names no stream; the
    // stream goes before the connection.
    TARN_LOG_ID(kTraceError, id, "y");
    lines = cap.All();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("x=5, connection 7"), std::string::npos);
    EXPECT_EQ(lines[0].find("stream"), std::string::npos);
    EXPECT_NE(lines[1].find("y, stream 3, connection 7"), std::string::npos);

    // A message too long for the buffer leaves only the prefix.
    cap.Clear();
    std::string big(3000, 'a');
    TARN_LOG(kTraceError, "%s", big.c_str());
    lines = cap.All();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].back(), ']');
}

// Return type and parameter list are cut off, along with a leading star such as that in "*g". Text
// without parentheses is taken whole.
TEST(TARN_SUITE(TarnLog), FunctionNameIsCutFromSignature)
{
    struct Case {
        const char* sig;
        const char* name;
    } cases[] = {
        {"static uint32 tarn::RtpReceiver::FindSsrc(const uint8 *, uint32)", "tarn::RtpReceiver::FindSsrc"},
        {"void f()", "f"},
        {"int *g(int)", "g"},
        {"main", "main"},
    };
    for (const auto& c : cases) {
        char out[128];
        LogTrace::FunctionName(c.sig, out, sizeof(out));
        EXPECT_STREQ(out, c.name) << c.sig;
    }
}

namespace {
std::mutex g_blockMutex;
std::condition_variable g_blockCond;
// Guarded by g_blockMutex, as is g_release.
int g_inSink = 0;
bool g_release = false;
std::atomic<int> g_delivered{0};

// Holds each logging thread, and with it a log buffer, until the test sets g_release. Waiting
// gives up the mutex, so several threads can be inside at once.
void BlockingSink(const char*, uint32_t)
{
    std::unique_lock<std::mutex> lock(g_blockMutex);
    ++g_inSink;
    g_blockCond.notify_all();
    g_blockCond.wait(lock, [] { return g_release; });
    ++g_delivered;
}
}  // namespace

TEST(TARN_SUITE(TarnLog), AtMostFiveLinesInProgress)
{
    LogTrace::Init();
    LogTrace::SetLogLevel(kTraceDebug);
    LogTrace::RegisterCallback(&BlockingSink);
    std::vector<std::thread> threads;
    for (int i = 0; i < 5; ++i) {
        threads.emplace_back([] { TARN_LOG(kTraceInfo, "line"); });
    }
    {
        std::unique_lock<std::mutex> lock(g_blockMutex);
        // Wait until all five threads are in the sink; before that a buffer might still be free
        // and the next check could fail.
        g_blockCond.wait(lock, [] { return g_inSink == 5; });
    }
    // All five buffers are held inside the sink: the sixth line is dropped.
    EXPECT_EQ(LogTrace::GetBufIndex(), -1);
    // Logged from the test's own thread. If it were not dropped, it would block in the sink before
    // g_release is set and the test would never end.
    TARN_LOG(kTraceInfo, "sixth");
    {
        std::lock_guard<std::mutex> lock(g_blockMutex);
        g_release = true;
    }
    g_blockCond.notify_all();
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(g_delivered.load(), 5);
    LogTrace::RegisterCallback(nullptr);
    int32_t idx = LogTrace::GetBufIndex();
    EXPECT_GE(idx, 0);
    // GetBufIndex takes the buffer out of use, so it has to be given back or later lines would
    // have one fewer.
    LogTrace::ReturnBuffer(idx);
}

TEST(TARN_SUITE(TarnBase), AllocatorHooks)
{
    EXPECT_FALSE(ExtMemInited());
    ExtMemInit([](uint32_t n) { return static_cast<uint8_t*>(malloc(n)); }, nullptr);
    // A lone allocation hook does not count: both hooks must be given.
    EXPECT_FALSE(ExtMemInited());
    ExtMemInit([](uint32_t n) { return static_cast<uint8_t*>(malloc(n)); }, [](void* p) { free(p); });
    EXPECT_TRUE(ExtMemInited());
    uint8_t* p = ExtMalloc(16);
    ASSERT_NE(p, nullptr);
    ExtFree(p);
    // Takes the hooks out again, so that code run later in this process does not allocate through
    // them.
    ExtMemInit(nullptr, nullptr);
    EXPECT_FALSE(ExtMemInited());
}

/*
 * Checks the runtime helpers beneath the SDK: logging, clocks and number texts, the hash table,
 * threads and the task list. Log tests read the captured lines through Harness::Lines and move
 * time with Harness::Advance instead of waiting, while the clock test removes the injected clock
 * and measures a real sleep. Callbacks that get no context report through globals or statics, so a
 * test resets the counter or list it relies on before use.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "qln_test_util.h"
#include "qln_util.h"

using qlntest::Harness;

TEST(QlnLog, PrefixLevelsAndOutput) {
    Harness h;
    util_log_set_lvl(UTIL_LOG_WARN);
    // INFO lies below the WARN threshold and is dropped; the WARN and BUTT lines remain, which
    // gives the two lines expected.
    QLN_LOG(UTIL_LOG_INFO, "below %d", 1);
    QLN_LOG(UTIL_LOG_WARN, "at threshold %s", "x");
    QLN_LOG(UTIL_LOG_BUTT, "always");
    auto lines = Harness::Lines();
    ASSERT_EQ(lines.size(), 2u);
    // gtest turns a TEST body into a method called TestBody, which is why that name appears as the
    // function. The fraction may have three to six digits, and a line ends with CR LF.
    std::regex prefix(R"(^\d{4} \d{2}:\d{2}:\d{2}\.\d{3,6} \[QLN\]\[WARN\] \[TestBody:\d+\] at threshold x\r\n$)");
    EXPECT_TRUE(std::regex_match(lines[0].text, prefix)) << lines[0].text;
    EXPECT_NE(lines[1].text.find("[QLN][BUTT]"), std::string::npos);

    // Without an output function even BUTT, which passed the threshold above, is not outable, so
    // the count stays at two.
    util_log_set_output_func(nullptr);
    EXPECT_FALSE(util_log_is_outable(UTIL_LOG_BUTT));
    QLN_LOG(UTIL_LOG_BUTT, "dropped");
    EXPECT_EQ(Harness::Lines().size(), 2u);
}

TEST(QlnLog, SlowWriterSharesOneLimit) {
    Harness h;
    const struct {
        int64_t gapMs;
        size_t lines;
    } cases[] = {{2999, 1}, {3000, 2}};
    for (const auto& c : cases) {
        Harness::Clear();
        // Makes the first slow line of each case due at once, independent of the deadline left by
        // the case before.
        g_log_module.next_slow_ms = 0;
        QLN_LOG_SLOW(UTIL_LOG_INFO, "slow");
        // Advance takes microseconds: a gap of 2999 ms keeps the second line back, 3000 ms lets it
        // through.
        Harness::Advance(c.gapMs * 1000);
        QLN_LOG_SLOW(UTIL_LOG_INFO, "slow");
        EXPECT_EQ(Harness::Lines().size(), c.lines) << c.gapMs;
    }
    // Several writers at the same moment: exactly one line passes.
    Harness::Clear();
    // Moves past the deadline set by the last case, so that one of the 800 calls below can pass
    // and the others meet the renewed limit.
    Harness::Advance(3000 * 1000);
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([] {
            for (int k = 0; k < 100; ++k) QLN_LOG_SLOW(UTIL_LOG_INFO, "burst");
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(Harness::Lines().size(), 1u);
}

TEST(QlnClock, MonotonicNeedsInitAndTextsFormat) {
    // Drops any injected clock; the difference below has to come from time that really passes
    // during the sleep.
    util_set_mono_clock(nullptr);
    ASSERT_EQ(util_clock_init(), 0);
    int64_t a = util_get_cur_time_us(1);
    util_sleep_us(2000);
    int64_t b = util_get_cur_time_us(1);
    EXPECT_GE(b - a, 2000);
    EXPECT_GT(util_get_cur_time_us(0), 1600000000LL * 1000000LL);

    char buf[32];
    EXPECT_STREQ(ulong_to_char(18446744073709551615ull, buf, sizeof buf), "18446744073709551615");
    // The smallest value is written as a subtraction because 9223372036854775808 does not fit in a
    // long long literal.
    EXPECT_STREQ(long_to_char(-9223372036854775807LL - 1, buf, sizeof buf), "-9223372036854775808");
    // Five digits and the terminator need six bytes, so a buffer of three gives nullptr instead of
    // a cut number.
    EXPECT_EQ(long_to_char(12345, buf, 3), nullptr);
    // With no buffer the text comes from the heap and the caller has to free it.
    char* own = long_to_char(-42, nullptr, 0);
    ASSERT_NE(own, nullptr);
    EXPECT_STREQ(own, "-42");
    free(own);
    char* copy = str_dump("abc");
    EXPECT_STREQ(copy, "abc");
    free(copy);
    EXPECT_EQ(str_dump(nullptr), nullptr);

    int64_t v = 0;
    util_atomic_store_int64(&v, 1LL << 40);
    // The add returns the new value, not the old one. The start value lies above 32 bits, so a
    // narrowed operation would show.
    EXPECT_EQ(util_atomic_add_int64(&v, 5), (1LL << 40) + 5);
    EXPECT_EQ(util_atomic_load_int64(&v), (1LL << 40) + 5);
}

namespace {

// Compares the integers and not the pointers, so equal keys at different addresses match.
bool MatchInt(const void* stored, const void* key) {
    return *static_cast<const int*>(stored) == *static_cast<const int*>(key);
}
std::atomic<int> g_freed{0};
// Only counts. The keys and values of these tests are not heap objects of their own, so there is
// nothing to free.
void CountFree(util_hash_key*) { ++g_freed; }

}  // namespace

TEST(QlnHash, AddFindDeleteDestroy) {
    Harness h;
    util_hash_table t{};
    util_hash_ops ops{MatchInt, CountFree};
    // A table without buckets is refused, and so is one without a match function.
    EXPECT_EQ(util_hash_init(&t, 0, 0, &ops), -1);
    util_hash_ops noMatch{nullptr, nullptr};
    EXPECT_EQ(util_hash_init(&t, 8, 0, &noMatch), -1);
    ASSERT_EQ(util_hash_init(&t, 8, 1, &ops), 0);

    // With 8 buckets, hash 9 falls into bucket 1 (9 % 8 = 1). The last entry equals the first in
    // value but has another address.
    static int keys[4] = {1, 2, 9, 1};
    int v1 = 10, v2 = 20, v9 = 90;
    g_freed = 0;
    // A placeholder without value does not block an add of the same key.
    util_hash_key placeholder{1, &keys[0], nullptr};
    ASSERT_EQ(util_hash_add(&t, &placeholder, 1), 0);
    util_hash_key k1{1, &keys[0], &v1};
    EXPECT_EQ(util_hash_add(&t, &k1, 1), 0);
    util_hash_key k9{1, &keys[2], &v9};  // same bucket as key 1
    EXPECT_EQ(util_hash_add(&t, &k9, 1), 0);
    util_hash_key k2{2, &keys[1], &v2};
    EXPECT_EQ(util_hash_add(&t, &k2, 0), 0);
    // Key 1 now has a value: the second add is refused and changes nothing.
    util_hash_key dup{1, &keys[3], &v2};
    EXPECT_EQ(util_hash_add(&t, &dup, 1), -1);
    // The placeholder, k1 and k9 are in this bucket; the refused dup is not, and k2 went to bucket
    // 2.
    EXPECT_EQ(t.buckets[1].list.count, 3u);

    // Find gives the first match in list order: the placeholder's empty value.
    EXPECT_EQ(util_hash_find(&t, &keys[0], 1, 1), nullptr);
    EXPECT_EQ(util_hash_find_nolock(&t, &keys[2], 1), &v9);
    EXPECT_EQ(util_hash_find(&t, &keys[1], 2, 1), &v2);
    // Delete also takes the first match, here the placeholder. That uncovers k1, so the next find
    // gives v1, and the free callback has run once.
    EXPECT_EQ(util_hash_delete(&t, &keys[0], 1, 1), 0);
    EXPECT_EQ(util_hash_find(&t, &keys[0], 1, 1), &v1);
    EXPECT_EQ(g_freed.load(), 1);
    int absent = 77;
    EXPECT_EQ(util_hash_delete(&t, &absent, 5, 1), -1);

    util_hash_destroy(&t);
    // One call from the delete plus one each for k1, k9 and k2 left in the table; the refused dup
    // is never passed to the callback.
    EXPECT_EQ(g_freed.load(), 4);
    EXPECT_EQ(t.buckets, nullptr);
}

TEST(QlnHash, LockedTableFromEightThreads) {
    util_hash_table t{};
    util_hash_ops ops{MatchInt, CountFree};
    ASSERT_EQ(util_hash_init(&t, 16, 1, &ops), 0);
    g_freed = 0;
    constexpr int kPer = 200;
    // Sized once before the threads start, because the table holds pointers to these elements and
    // a reallocation would leave them dangling.
    std::vector<int> keys(8 * kPer);
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<int>(i);
    std::vector<std::thread> ts;
    for (int w = 0; w < 8; ++w)
        ts.emplace_back([&, w] {
            // Each worker has its own range of 200 keys, so results are predictable although all
            // workers share the 16 buckets.
            for (int i = w * kPer; i < (w + 1) * kPer; ++i) {
                util_hash_key k{static_cast<uint64_t>(i), &keys[i], &keys[i]};
                ASSERT_EQ(util_hash_add(&t, &k, 1), 0);
                ASSERT_EQ(util_hash_find(&t, &keys[i], i, 1), &keys[i]);
                if (i % 2 == 0) {
                    ASSERT_EQ(util_hash_delete(&t, &keys[i], i, 1), 0);
                }
            }
        });
    for (auto& th : ts) th.join();
    for (int i = 0; i < 8 * kPer; ++i) EXPECT_EQ(util_hash_find(&t, &keys[i], i, 1), i % 2 ? &keys[i] : nullptr);
    util_hash_destroy(&t);
    // The workers deleted the 800 even keys and destroy releases the 800 odd ones, 1600 in all.
    EXPECT_EQ(g_freed.load(), 8 * kPer);
}

namespace {
std::atomic<bool> g_entered{false};
std::atomic<bool> g_release{false};
void* Entry(void* arg) {
    *static_cast<int*>(arg) = 7;
    // Set after the write to arg, so a thread that sees the flag also sees the 7.
    g_entered = true;
    while (!g_release) util_sleep_us(100);
    return nullptr;
}
}  // namespace

TEST(QlnThread, CreateWaitsForStartAndTasksRunInOrder) {
    util_thread_desc bad{nullptr, nullptr};
    pthread_t th;
    EXPECT_EQ(util_thread_create(&bad, &th), -1);
    int value = 0;
    {
        // The descriptor lives on this stack frame only for the call.
        util_thread_desc desc{Entry, &value};
        ASSERT_EQ(util_thread_create(&desc, &th), 0);
        // Wipes the descriptor at once: a thread that still read it after util_thread_create
        // returned would lose its function or argument.
        std::memset(&desc, 0, sizeof desc);
    }
    while (!g_entered) util_sleep_us(100);
    EXPECT_EQ(value, 7);
    // Has to come before the join, since Entry loops until this flag is set.
    g_release = true;
    EXPECT_EQ(util_thread_join(th, nullptr), 0);

    // Static, so that the lambdas below can use it without a capture.
    static std::vector<std::string> order;
    order.clear();
    util_task_init();
    util_task_register("a", [](void*) { order.push_back("run a"); }, [](void*) { order.push_back("down a"); },
                       nullptr);
    util_task_register("b", [](void*) { order.push_back("run b"); }, nullptr, nullptr);
    util_task_cycle();
    util_task_deinit();
    // Run functions go in the order of registration. Task b has no down function, so deinit adds
    // only the line of a.
    EXPECT_EQ(order, (std::vector<std::string>{"run a", "run b", "down a"}));
    EXPECT_EQ(g_task_list.count, 0u);
}

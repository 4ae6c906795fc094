// The module's log line names on two threads, the module uninstrumented as it
// is inside the QUIC kit. A first use on a thread that never synchronised
// with the thread that used it before must find no lazily built state:
// ThreadSanitizer cannot see the guard check of a function-local static in
// code it did not instrument and reports the two threads as racing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "log_trace.h"

TEST(CcLogThreads, FunctionNameOnTwoThreadsThatNeverSynchronise)
{
    const char* signature = "void (anonymous namespace)::Tick(int)";
    std::string first;
    std::string second;
    // Both threads start before either names anything; only time (a sleep,
    // which is no synchronisation) puts the first use before the second.
    std::thread a([&] { first = cc::LogTrace::FunctionName(signature); });
    std::thread b([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        second = cc::LogTrace::FunctionName(signature);
    });
    a.join();
    b.join();
    EXPECT_EQ(first, "{anonymous}::Tick");
    EXPECT_EQ(second, "{anonymous}::Tick");
}

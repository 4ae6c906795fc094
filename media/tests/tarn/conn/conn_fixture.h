// A connection made through the function interface on the test adapter, with
// the log lines it writes and the payloads it hands out.
#ifndef TARN_TESTS_CONN_FIXTURE_H
#define TARN_TESTS_CONN_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/tarn_log.h"
#include "connection/tarn_connection.h"
#include "quelto_api.h"
#include "tarn_test_util.h"
#include "test_adapter.h"

namespace conntest {

// The handle's three pointers, in their order.
struct HandleView {
    // Impl reads the opaque handle through this layout, so the order must match the real handle; a
    // pointer added in front would make it return the wrong object.
    tarn::TarnConnection* connection;
    void* notify;
    void* output;
};

inline tarn::TarnConnectionImpl* Impl(QueltoConnHandle* h)
{
    return static_cast<tarn::TarnConnectionImpl*>(reinterpret_cast<HandleView*>(h)->connection);
}

// Log lines of the sink QueltoInitParams installs.
struct Sink {
    static std::mutex& Mu()
    {
        static std::mutex m;
        return m;
    }
    // Takes no lock itself: whoever uses the reference must hold Mu.
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    static void Write(const char* text, uint32_t len)
    {
        // The text is copied by its length, so it needs no terminator and need not outlive the
        // call.
        std::lock_guard<std::mutex> g(Mu());
        Lines().emplace_back(text, len);
    }
    // A second sink, for a second connection.
    static std::atomic<uint64_t>& Count2()
    {
        // Clear does not reset this counter, so a test has to compare it with an earlier reading.
        static std::atomic<uint64_t> n{0};
        return n;
    }
    static void Write2(const char*, uint32_t) { Count2().fetch_add(1); }
    static void Clear()
    {
        std::lock_guard<std::mutex> g(Mu());
        Lines().clear();
    }
    static std::vector<std::string> All()
    {
        // Returns a copy made under the lock, so Count can search it while other threads go on
        // logging.
        std::lock_guard<std::mutex> g(Mu());
        return Lines();
    }
    static size_t Count(const std::string& part)
    {
        size_t n = 0;
        for (const auto& l : All()) {
            n += l.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
};

// Counts what the media code allocates through the caller's functions.
struct CountingAlloc {
    static std::atomic<uint64_t>& Allocs()
    {
        static std::atomic<uint64_t> n{0};
        return n;
    }
    static uint8_t* Malloc(uint32_t size)
    {
        // The total runs on across tests and Free does not lower it, so it shows that the
        // functions were used, not how many blocks are still held.
        Allocs().fetch_add(1);
        return static_cast<uint8_t*>(std::malloc(size));
    }
    static void Free(void* p) { std::free(p); }
};

inline bool DelaySmooth(tarn::TarnStreamImpl* s)
{
#if defined(TARN_BUILD_CARRIER)
    return s->GetJitterBufferDelayMode();
#else
    // The cast is unchecked, so in this build the stream must be a receiving one.
    return static_cast<tarn::TarnRecvStreamImpl*>(s)->GetJitterBufferDelayMode();
#endif
}

inline QueltoInitParams MakeInit(QueltoLogFunc sink = &Sink::Write)
{
    QueltoInitParams p{};
    p.srcConnId = 11;
    p.dstConnId = 22;
    p.logCallback = sink;
    p.mallocFunc = nullptr;
    p.freeFunc = nullptr;
    return p;
}

class ConnTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Sink::Clear();
        QueltoInitParams p = MakeInit();
        handle = QueltoConnCreate(7, &p);
        ASSERT_NE(nullptr, handle);
        // Last gives the adapter made most recently, so it has to be read before another
        // connection is created.
        adapter = scope.Last();
        ASSERT_NE(nullptr, adapter);
        // Cleared a second time so that a test sees only its own lines and not those of the
        // creation.
        Sink::Clear();
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp has failed, and a test that deletes the connection itself
        // can set the handle to null to skip this.
        if (handle != nullptr) {
            EXPECT_EQ(0, QueltoConnDelete(handle));
        }
        // The log level is set without an object and outlasts the test, so it is put back for the
        // next one.
        tarn::LogTrace::SetLogLevel(3);
    }
    tarn::TarnConnectionImpl* Conn() { return Impl(handle); }
    tarn::TarnStreamImpl* AddStream(uint32_t userId, uint32_t type, uint32_t direction, uint32_t local,
                                    uint32_t remote)
    {
        QueltoStreamAttrParams attr{type, 100, local, remote, direction};
        return static_cast<tarn::TarnStreamImpl*>(Conn()->CreateStream(userId, attr));
    }

    // As a member, the scope exists before SetUp and goes away after TearDown, so it outlives the
    // connection.
    TestAdapterScope scope;
    QueltoConnHandle* handle = nullptr;
    TestAdapter* adapter = nullptr;
};

// Two connections whose test adapters are joined to each other, turned by
// the test thread.
class JoinedPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        QueltoInitParams pa = MakeInit();
        a = QueltoConnCreate(1, &pa);
        ASSERT_NE(nullptr, a);
        // Must be read before the second connection is created, because Last would then give that
        // one's adapter.
        adA = scope.Last();
        QueltoInitParams pb = MakeInit();
        b = QueltoConnCreate(2, &pb);
        ASSERT_NE(nullptr, b);
        adB = scope.Last();
        adA->Join(adB);
        adB->Join(adA);
    }
    void TearDown() override
    {
        EXPECT_EQ(0, QueltoConnDelete(a));
        EXPECT_EQ(0, QueltoConnDelete(b));
    }
    void Turns(int n)
    {
        // Each turn serves a and then b with all bits of the mask, then sleeps so that real time
        // passes for timers: Turns(50) takes at least 100 ms.
        for (int i = 0; i < n; ++i) {
            uint32_t idle = 0;
            (void)QueltoConnProcess(a, nullptr, 7, &idle);
            (void)QueltoConnProcess(b, nullptr, 7, &idle);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    TestAdapterScope scope;
    QueltoConnHandle* a = nullptr;
    QueltoConnHandle* b = nullptr;
    TestAdapter* adA = nullptr;
    TestAdapter* adB = nullptr;
};

}  // namespace conntest

#endif

// Creation and deletion of a connection, its callbacks, turn arguments,
// version and statistics.
#include <gtest/gtest.h>

#include <cstring>

#include "base/tarn_mem.h"
#include "conn_fixture.h"
#include "stream/stream_map.h"

using conntest::ConnTest;
using conntest::Sink;
using conntest::TestAdapterScope;

namespace {

// Runs the public connection calls against a test adapter and checks their results, the packets
// they send and the lines they log. Packets leaving through a registered callback land in one
// static list here, log lines go to the fixture's sink, and the adapter scope keeps the calls made
// on adapters already destroyed. The list, log sink, log level and allocator hooks are shared by
// the whole process, so a test clears what it is about to read and puts back what it replaced.
struct Out {
    // The callbacks are plain function pointers, so what they record has to be static. Each entry
    // pairs the callback's number, 1 for A and 2 for B, with the bytes it was given.
    static std::vector<std::pair<int, std::string>>& Got()
    {
        static std::vector<std::pair<int, std::string>> g;
        return g;
    }
    static int32_t A(uint32_t id, QueltoPacketInfo* p)
    {
        Got().emplace_back(1, std::string(reinterpret_cast<char*>(p->data), p->length));
        // Returning the id lets one result prove two things: the callback was given the
        // connection's id, and SendPkt passes the callback's result back.
        return static_cast<int32_t>(id);
    }
    static int32_t B(uint32_t, QueltoPacketInfo* p)
    {
        Got().emplace_back(2, std::string(reinterpret_cast<char*>(p->data), p->length));
        return 55;
    }
};

}  // namespace

TEST_F(ConnTest, TARN_SUITE(ConnDeleteOrder))
{
    ASSERT_NE(nullptr, AddStream(1, 1, 1, 0x10, 0x20));
    // Only the addresses of these integers matter, as map keys. The second address also serves as
    // the owner of its own entry, so it must be compared and never dereferenced as a connection.
    int dummy[2];
    tarn::InsertToStreamMap(&dummy[0], 0, Conn(), true);
    tarn::InsertToStreamMap(&dummy[1], 0, reinterpret_cast<tarn::TarnConnection*>(&dummy[1]), true);
    QueltoConnPktOutCallback out{&Out::A};
    QueltoConnEventCallback ev{nullptr};
    ASSERT_EQ(0, QueltoConnRegPktOutCallback(handle, &out));
    ASSERT_EQ(0, QueltoConnRegEventCallback(handle, &ev));

    EXPECT_EQ(0, QueltoConnDelete(handle));
    // The pointer dangles after the delete. Clearing the fixture's member keeps later code from
    // using it or deleting it a second time.
    handle = nullptr;
    // The adapter closed its QUIC connection as the last thing before it went.
    ASSERT_EQ(1u, TestAdapterScope::Destroyed().size());
    // back() on an empty vector is undefined, so the test has to stop here if no call was
    // recorded.
    ASSERT_FALSE(TestAdapterScope::LastCalls().empty());
    EXPECT_EQ("DestroyConnection", TestAdapterScope::LastCalls().back());
    // This connection's map entries are gone, another connection's stay.
    EXPECT_FALSE(tarn::FindInStreamMap(&dummy[0]).valid);
    EXPECT_TRUE(tarn::FindInStreamMap(&dummy[1]).valid);
    // The surviving entry is keyed by a stack address that ends with this test, so it is removed
    // through its owner before that address can be reused.
    tarn::EaseFromStreamMap(reinterpret_cast<tarn::TarnConnection*>(&dummy[1]));
    EXPECT_EQ(-1, QueltoConnDelete(nullptr));
}

TEST_F(ConnTest, TARN_SUITE(ConnPacketOutReRegistered))
{
    // The list is static and may hold packets from an earlier test.
    Out::Got().clear();
    uint8_t payload[] = {'a', 'b', 'c'};
    tarn::ExtInfo ext;
    // Before any registration the payload is dropped.
    EXPECT_EQ(0, Conn()->SendPkt(payload, 3, ext));
    EXPECT_TRUE(Out::Got().empty());

    QueltoConnPktOutCallback a{&Out::A};
    ASSERT_EQ(0, QueltoConnRegPktOutCallback(handle, &a));
    EXPECT_EQ(7, Conn()->SendPkt(payload, 3, ext));  // the function's result
    QueltoConnPktOutCallback b{&Out::B};
    ASSERT_EQ(0, QueltoConnRegPktOutCallback(handle, &b));
    EXPECT_EQ(55, Conn()->SendPkt(payload, 2, ext));
    // Two sends give two entries, so registering B replaced A. Had both stayed registered, the
    // second send would have added two entries and the list would hold three.
    ASSERT_EQ(2u, Out::Got().size());
    EXPECT_EQ(std::make_pair(1, std::string("abc")), Out::Got()[0]);
    EXPECT_EQ(std::make_pair(2, std::string("ab")), Out::Got()[1]);
    // The handle holds the newest adapter only.
    auto* view = reinterpret_cast<conntest::HandleView*>(handle);
    EXPECT_NE(nullptr, view->output);

    // A registered struct with a null function is not the same as no registration: SendPkt gives
    // -1 here, while it gave 0 before the first registration.
    QueltoConnPktOutCallback none{nullptr};
    ASSERT_EQ(0, QueltoConnRegPktOutCallback(handle, &none));
    EXPECT_EQ(-1, Conn()->SendPkt(payload, 3, ext));

    Sink::Clear();
    EXPECT_EQ(-1, QueltoConnRegPktOutCallback(handle, nullptr));
    EXPECT_EQ(1u, Sink::Count("invalid params: connHandle or ConnPktOutCallback is null"));
    EXPECT_EQ(-1, QueltoConnRegEventCallback(nullptr, nullptr));
    EXPECT_EQ(1u, Sink::Count("invalid params: connHandle or ConnEventCallback is null"));
    // Only a null struct or a null handle is refused; a struct whose function pointer is null
    // still registers with result 0.
    QueltoConnEventCallback ev{nullptr};
    EXPECT_EQ(0, QueltoConnRegEventCallback(handle, &ev));
    EXPECT_EQ(1u, Sink::Count("bandwidthNotify 1, pacingNotify 0"));
}

TEST(TARN_SUITE(ConnCreate), SecondConnectionTakesTheProcessSettings)
{
    TestAdapterScope scope;
    QueltoInitParams p1 = conntest::MakeInit(&Sink::Write);
    QueltoConnHandle* h1 = QueltoConnCreate(1, &p1);
    ASSERT_NE(nullptr, h1);
    // Level 4 differs from the 3 expected after the second creation, which shows that creating a
    // connection replaces the level set through the first one.
    uint32_t level = 4;
    ASSERT_EQ(0, QueltoConnSetParams(h1, 0, &level));
    ASSERT_EQ(4, tarn::LogTrace::GetLogLevel());

    QueltoInitParams p2 = conntest::MakeInit(&Sink::Write2);
    p2.mallocFunc = &conntest::CountingAlloc::Malloc;
    p2.freeFunc = &conntest::CountingAlloc::Free;
    const uint64_t count2 = Sink::Count2().load();
    QueltoConnHandle* h2 = QueltoConnCreate(2, &p2);
    ASSERT_NE(nullptr, h2);
    EXPECT_EQ(3, tarn::LogTrace::GetLogLevel());
    EXPECT_GT(Sink::Count2().load(), count2);  // its creation line went to the new sink

    // A refusal on the first connection is written to the second one's sink.
    Sink::Clear();
    const uint64_t before = Sink::Count2().load();
    EXPECT_EQ(-1, QueltoConnSetParams(h1, 11, &level));
    EXPECT_TRUE(Sink::All().empty());
    // The refusal writes two lines. Checking the exact count, together with the empty first sink,
    // shows that nothing was split between the two.
    EXPECT_EQ(before + 2, Sink::Count2().load());

    // Pooled buffers now come from the second connection's allocator.
    EXPECT_EQ(&conntest::CountingAlloc::Malloc, tarn::ExtMallocFunc());
    const uint64_t allocs = conntest::CountingAlloc::Allocs().load();
    {
        tarn::BufferPool<tarn::RtpPacket> pool;
        tarn::BufferWrapper<tarn::RtpPacket>* w = pool.AcquireBuffer(0);
        ASSERT_NE(nullptr, w);
        // The reference goes back before the closing brace ends the pool, so the pool has no
        // buffer out when it is destroyed.
        w->DecReference();
    }
    EXPECT_GT(conntest::CountingAlloc::Allocs().load(), allocs);

    EXPECT_EQ(0, QueltoConnDelete(h1));
    EXPECT_EQ(0, QueltoConnDelete(h2));
    // The hooks and the log callback outlive both connections, so they are reset after the
    // deletions; otherwise later tests would allocate and log through this test's functions.
    tarn::ExtMemInit(nullptr, nullptr);
    tarn::LogTrace::RegisterCallback(nullptr);
}

TEST(TARN_SUITE(ConnCreate), RefusedQuicConnectionGivesNull)
{
    TestAdapterScope scope(21, false);
    Sink::Clear();
    QueltoInitParams p = conntest::MakeInit();
    EXPECT_EQ(nullptr, QueltoConnCreate(3, &p));
    EXPECT_EQ(1u, Sink::Count("QUIC connection not made"));
    EXPECT_EQ(0u, Sink::Count("created Con, ver"));
    // What was built went again.
    EXPECT_EQ(1u, TestAdapterScope::Destroyed().size());
    EXPECT_EQ(nullptr, QueltoConnCreate(3, nullptr));
    // Creation returned null, so there is no handle to delete, but the log callback it installed
    // is still in place.
    tarn::LogTrace::RegisterCallback(nullptr);
}

TEST_F(ConnTest, TARN_SUITE(ConnProcessArgsVersionStats))
{
    uint32_t idle = 5;
    struct Row {
        QueltoConnHandle* h;
        uint32_t mask;
        uint32_t* idle;
    };
    // Each row spoils exactly one argument and keeps the other two good, so a refusal can be tied
    // to that argument. The sink is cleared per row to make the count of one belong to it.
    for (const Row& r : {Row{nullptr, 1, &idle}, Row{handle, 0, &idle}, Row{handle, 1, nullptr}}) {
        Sink::Clear();
        EXPECT_EQ(-1, QueltoConnProcess(r.h, nullptr, r.mask, r.idle));
        EXPECT_EQ(1u, Sink::Count("Invalid params"));
    }
    Sink::Clear();
    // Mask 8 passes the check for zero and is refused further on with a line of its own, while
    // mask 1 succeeds on the same connection.
    EXPECT_EQ(-1, QueltoConnProcess(handle, nullptr, 8, &idle));
    EXPECT_EQ(1u, Sink::Count("not stream"));
    EXPECT_EQ(0, QueltoConnProcess(handle, nullptr, 1, &idle));
    EXPECT_EQ(1u, idle);

    EXPECT_EQ(nullptr, QueltoGetVersion(nullptr));
    // Only null is refused, so the address of an integer is enough. A version call that read
    // through the handle would run past this one variable.
    const QueltoConnHandle* any = reinterpret_cast<const QueltoConnHandle*>(&idle);
#if defined(TARN_BUILD_CARRIER)
    EXPECT_STREQ("LOG-Korvia qUELTO 2.0.2.B004", QueltoGetVersion(any));
#else
    EXPECT_STREQ("LOG-Korvia qUELTO 2.0.1.B007", QueltoGetVersion(any));
#endif

    QueltoConnStatistic st;
    // Filling the struct with 0xAB first means that the zeros checked below were written by the
    // call and were not there before.
    std::memset(&st, 0xAB, sizeof(st));
    EXPECT_EQ(0, QueltoConnGetStatistics(handle, &st));
    EXPECT_EQ(100000u, st.estimateBW);
    EXPECT_EQ(0u, st.lostRate);
    EXPECT_EQ(0u, st.jitter);
    adapter->ReportQos(2.7f, 40);
    EXPECT_EQ(0, QueltoConnGetStatistics(handle, &st));
    // The loss rate loses its fraction instead of being rounded: 2.7 is reported as 2, not 3.
    EXPECT_EQ(2u, st.lostRate);
    EXPECT_EQ(40u, st.rtt);
    EXPECT_EQ(-1, QueltoConnGetStatistics(handle, nullptr));
    EXPECT_EQ(-1, QueltoConnGetStatistics(nullptr, &st));

    QueltoSyncParams sp{};
    QueltoSyncStaus ss{};
    EXPECT_EQ(0, QueltoSetSyncStreams(handle, &sp));
    EXPECT_EQ(0, QueltoGetSyncStatus(handle, &ss));
    Sink::Clear();
    EXPECT_EQ(-1, QueltoSetSyncStreams(handle, nullptr));
    EXPECT_EQ(-1, QueltoGetSyncStatus(nullptr, &ss));
    EXPECT_EQ(1u, Sink::Count("invalid params: connHandle or value is null"));
    EXPECT_EQ(1u, Sink::Count("invalid params: connHandle or staus is null"));

    QueltoPacketInfo pkt{};
    EXPECT_EQ(-1, QueltoConnRecvPacket(handle, &pkt));  // no data
    // The first byte 0x80 sets RTP version 2 and the rest is zero, giving a 12-byte header and 8
    // bytes of payload. This test adds no stream, yet the packet is accepted with 0.
    uint8_t bytes[20] = {0x80};
    pkt.data = bytes;
    pkt.length = sizeof(bytes);
    EXPECT_EQ(0, QueltoConnRecvPacket(handle, &pkt));
}

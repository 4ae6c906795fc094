/*
 * Tests the multicast join and leave requests: how they queue, get confirmed, fail or time out,
 * and what the entry points refuse. A join or leave is queued under a sequence number,
 * qln_get_top_multicast_action_req hands out the front one, and a success, failure or time-out
 * removes it and reports through the notify function. Record stores those reports in g_notes for
 * the tests to check. The queue, the notes and the instance pointer are global, so the fixture
 * sets them up before each test.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "qln_endpoint.h"
#include "qln_multicast.h"
#include "qln_test_util.h"

using qlntest::Harness;

namespace {

// One notification as received. The codes seen in these tests are 0 for success, 1 for failure, 2
// for time-out and 3 for a request that had nothing to do.
struct Note {
    uint32_t seq;
    uint16_t action;
    uint32_t code;
    uint64_t gid;
    std::vector<std::vector<uint8_t>> slots;
    std::vector<uint32_t> lens;
};
std::vector<Note> g_notes;

void Record(uint32_t seq, uint16_t action, uint32_t code, uint64_t gid, sockaddr** addrs, uint32_t* lens,
            uint32_t n) {
    Note note{seq, action, code, gid, {}, {}};
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(addrs[i]);
        // Takes 28 bytes, the size of a sockaddr_in6, even for IPv4, because the slots have a
        // fixed width; the true length is in lens.
        note.slots.emplace_back(p, p + 28);
        note.lens.push_back(lens[i]);
    }
    g_notes.push_back(note);
}

sockaddr_in V4(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

sockaddr_in6 V6(const char* ip, uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a.sin6_addr);
    return a;
}

class QlnMulticast : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qln_multicast_list_storage_init(), 0);
        qln_set_multicast_action_notify_func(Record);
        g_notes.clear();
        // The entry points fail with EFAULT while this pointer is null, so the tests start with it
        // set.
        g_qln_inst_ptr = &g_qln_inst;
    }
    void TearDown() override {
        g_qln_inst_ptr = nullptr;
        qln_multicast_list_storage_destroy();
    }
    // Joins and confirms, so the group becomes subscribed.
    void Subscribe(uint64_t gid, std::vector<sockaddr_in>& members) {
        std::vector<const sockaddr*> ptrs;
        for (auto& m : members) ptrs.push_back(reinterpret_cast<const sockaddr*>(&m));
        // A time-out of -1 never expires, so the request stays queued until it is confirmed below.
        int seq = qln_add_multicast_infos(gid, ptrs.data(), ptrs.size(), -1);
        ASSERT_GE(seq, 0);
        uint32_t s, cnt, len;
        uint16_t act;
        uint64_t g;
        // Confirming needs the front request's sequence, so this only works for the new join if
        // the queue was empty before.
        uint8_t* recs = qln_get_top_multicast_action_req(&s, &act, &cnt, &len, &g);
        ASSERT_NE(recs, nullptr);
        // The returned records belong to the caller, who must free them.
        free(recs);
        ASSERT_EQ(qln_on_multicast_action_succeed(s), 0);
    }
    Harness h;
};

}  // namespace

TEST_F(QlnMulticast, MemberLimitAndSubscriptionFlow) {
    // All entries are the same address, so the limit of 1000 applies to the length of the list
    // passed in, not to distinct members.
    std::vector<sockaddr_in> many(1001, V4("10.1.1.1", 5000));
    std::vector<const sockaddr*> ptrs;
    for (auto& m : many) ptrs.push_back(reinterpret_cast<const sockaddr*>(&m));
    errno = 0;
    EXPECT_EQ(qln_add_multicast_infos(7, ptrs.data(), 1001, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_GE(qln_add_multicast_infos(7, ptrs.data(), 1000, -1), 0);
    EXPECT_EQ(g_multicast_list_storage.requests.count, 1u);
    // Throws away the queued join of group 7, which would otherwise sit in front of the request
    // that Subscribe fetches and confirms.
    qln_multicast_list_storage_destroy();
    ASSERT_EQ(qln_multicast_list_storage_init(), 0);
    qln_set_multicast_action_notify_func(Record);

    std::vector<sockaddr_in> members = {V4("10.0.0.1", 4000), V4("10.0.0.2", 4001)};
    Subscribe(9, members);
    EXPECT_TRUE(qln_is_gid_in_subscribing(9));
    // The notes have not been cleared since SetUp, so a count of one also shows that destroying
    // the storage with a request still queued reported nothing.
    ASSERT_EQ(g_notes.size(), 1u);
    EXPECT_EQ(g_notes[0].code, 0u);
    // The notify slots are native socket addresses in 28-byte slots.
    ASSERT_EQ(g_notes[0].slots.size(), 2u);
    sockaddr_in back;
    memcpy(&back, g_notes[0].slots[1].data(), sizeof back);
    EXPECT_EQ(back.sin_family, AF_INET);
    // The port is in network byte order: 4001 is 15 * 256 + 161, so the bytes are 15 and 161.
    EXPECT_EQ(g_notes[0].slots[1][2], 4001 >> 8);
    EXPECT_EQ(g_notes[0].slots[1][3], 4001 & 0xFF);
    EXPECT_EQ(g_notes[0].slots[1][4], 10);
    EXPECT_EQ(g_notes[0].slots[1][7], 2);
    EXPECT_EQ(g_notes[0].lens[1], 16u);
    uint32_t cnt = 0, len = 0;
    uint8_t* subs = qln_get_multicast_subscriptions(9, &cnt, &len);
    EXPECT_EQ(cnt, 2u);
    EXPECT_EQ(len, 38u);
    free(subs);

    // A join of members that are all subscribed: nothing to do.
    g_notes.clear();
    const sockaddr* dup[] = {reinterpret_cast<const sockaddr*>(&members[0])};
    int seq = qln_add_multicast_infos(9, dup, 1, -1);
    uint32_t s;
    uint16_t act;
    uint64_t gid;
    // No request is handed out, yet the join is still reported under its own sequence, so a caller
    // waiting on that number gets an answer.
    EXPECT_EQ(qln_get_top_multicast_action_req(&s, &act, &cnt, &len, &gid), nullptr);
    ASSERT_EQ(g_notes.size(), 1u);
    EXPECT_EQ(g_notes[0].seq, static_cast<uint32_t>(seq));
    EXPECT_EQ(g_notes[0].code, 3u);

    // Leave-all of an unknown group: code 3; of the known group: the group goes.
    g_notes.clear();
    qln_multicast_group unknown{1234}, known{9};
    ASSERT_GE(qln_multi_leave_all(&unknown, -1), 0);
    EXPECT_EQ(qln_get_top_multicast_action_req(&s, &act, &cnt, &len, &gid), nullptr);
    ASSERT_EQ(g_notes.size(), 1u);
    EXPECT_EQ(g_notes[0].code, 3u);
    ASSERT_GE(qln_multi_leave_all(&known, -1), 0);
    uint8_t* recs = qln_get_top_multicast_action_req(&s, &act, &cnt, &len, &gid);
    ASSERT_NE(recs, nullptr);
    free(recs);
    EXPECT_EQ(cnt, 2u);
    // The group is already gone here, before the leave has been confirmed; the confirmation below
    // only takes the request off the queue.
    EXPECT_FALSE(qln_is_gid_in_subscribing(9));
    // Success for a sequence that is not the front one changes nothing.
    EXPECT_EQ(qln_on_multicast_action_succeed(s + 1), -1);
    EXPECT_EQ(g_multicast_list_storage.requests.count, 1u);
    EXPECT_EQ(qln_on_multicast_action_succeed(s), 0);
    EXPECT_EQ(g_multicast_list_storage.requests.count, 0u);
}

TEST_F(QlnMulticast, TimeoutsAndSequenceWrap) {
    sockaddr_in m = V4("10.0.0.5", 6000);
    const sockaddr* one[] = {reinterpret_cast<const sockaddr*>(&m)};
    // Queues three requests with time-outs 0, -1 and 0, so an expired one stands on either side of
    // one that never expires.
    int a = qln_add_multicast_infos(1, one, 1, 0);
    int b = qln_add_multicast_infos(2, one, 1, -1);
    int c = qln_add_multicast_infos(3, one, 1, 0);
    EXPECT_EQ(b, a + 1);
    // Clock 1 in milliseconds, the unit the time-out pass expects; the same value serves both
    // passes.
    int64_t now = util_get_cur_time_us(1) / 1000;
    // The 0 time-out expires at the next pass; the -1 behind it stops the pass.
    EXPECT_EQ(qln_chk_and_remove_multicat_action_timeout(now), 1u);
    ASSERT_EQ(g_notes.size(), 1u);
    EXPECT_EQ(g_notes[0].code, 2u);
    EXPECT_EQ(g_notes[0].seq, static_cast<uint32_t>(a));
    EXPECT_EQ(g_multicast_list_storage.requests.count, 2u);
    // The caller's reason 9 is not passed on: the note carries the general failure code 1.
    // Removing b also brings c to the front.
    EXPECT_EQ(qln_on_multicast_action_failed(static_cast<uint32_t>(b), 9), 0);
    EXPECT_EQ(g_notes.back().code, 1u);
    // With b gone, the same time value now expires c, so it was only its place in the queue that
    // had kept it.
    EXPECT_EQ(qln_chk_and_remove_multicat_action_timeout(now), 1u);
    EXPECT_EQ(g_notes.back().seq, static_cast<uint32_t>(c));

    // Sequences are returned as int with negative values meaning failure, so after the largest
    // positive value they must go back to 0.
    g_multicast_list_storage.next_seq = 0x7FFFFFFF;
    EXPECT_EQ(qln_add_multicast_infos(4, one, 1, -1), 0x7FFFFFFF);
    EXPECT_EQ(qln_add_multicast_infos(4, one, 1, -1), 0);
}

TEST_F(QlnMulticast, EntryPointChecks) {
    sockaddr_in v4 = V4("10.0.0.1", 1), v4noport = V4("10.0.0.1", 0);
    sockaddr_in6 v6 = V6("2001:db8::1", 2), v6b = V6("2001:db8::2", 3);
    const sockaddr* mixed[] = {reinterpret_cast<const sockaddr*>(&v4), reinterpret_cast<const sockaddr*>(&v6)};
    uint32_t mixedLens[] = {16, 28};
    const sockaddr* only6[] = {reinterpret_cast<const sockaddr*>(&v6), reinterpret_cast<const sockaddr*>(&v6b)};
    uint32_t lens6[] = {28, 28};
    uint32_t short6[] = {28, 16};
    const sockaddr* noport[] = {reinterpret_cast<const sockaddr*>(&v4noport)};
    uint32_t len16[] = {16};
    qln_multicast_group g{5};
    // Refused are mixed families, a length too small for the family, port 0, an empty list, and
    // time-outs of 0 or below -1. The lower-level qln_add_multicast_infos does accept a time-out
    // of 0, as the test above relies on.
    const struct {
        const sockaddr* const* list;
        const uint32_t* lens;
        uint32_t num;
        int32_t timeout;
        bool ok;
    } cases[] = {
        {mixed, mixedLens, 2, -1, false}, {only6, lens6, 2, -1, true},  {only6, short6, 2, -1, false},
        {noport, len16, 1, -1, false},    {only6, lens6, 2, 0, false},  {only6, lens6, 2, -2, false},
        {only6, lens6, 2, 500, true},     {only6, lens6, 0, -1, false},
    };
    for (const auto& c : cases) {
        // Cleared each time so that EINVAL left by an earlier case cannot pass for this one's.
        errno = 0;
        int rc = qln_multi_join(&g, c.list, c.lens, c.num, c.timeout);
        // Success is any non-negative value, since the call returns the request's sequence.
        EXPECT_EQ(rc >= 0, c.ok) << c.num << " " << c.timeout;
        if (!c.ok) {
            EXPECT_EQ(errno, EINVAL);
        }
    }
    EXPECT_EQ(qln_multi_leave_all(&g, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    // The arguments of the leave are a valid list, so the null instance is the only reason left to
    // fail. The pointer stays null for the first three traceroute calls.
    g_qln_inst_ptr = nullptr;
    EXPECT_EQ(qln_multi_leave(&g, only6, lens6, 2, -1), -1);
    EXPECT_EQ(errno, EFAULT);

    sockaddr_in bcast = V4("255.255.255.255", 80), dst = V4("198.51.100.1", 80);
    // With the instance still null, a bad descriptor gives EBADF and a broadcast address EINVAL,
    // so both are checked before the instance. Only a call with good arguments gets as far as
    // EFAULT.
    EXPECT_EQ(qln_traceroute(-1, reinterpret_cast<sockaddr*>(&dst), 16, 1000), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(qln_traceroute(3, reinterpret_cast<sockaddr*>(&bcast), 16, 1000), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(qln_traceroute(3, reinterpret_cast<sockaddr*>(&dst), 16, 1000), -1);
    EXPECT_EQ(errno, EFAULT);
    // With the instance back, the same call passes those checks and ends in EOPNOTSUPP. Each errno
    // expected from the leave onward differs from the one before it, so a stale value cannot
    // satisfy a check.
    g_qln_inst_ptr = &g_qln_inst;
    EXPECT_EQ(qln_traceroute(3, reinterpret_cast<sockaddr*>(&dst), 16, 1000), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
}

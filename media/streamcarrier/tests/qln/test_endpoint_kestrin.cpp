/*
 * Tests the endpoint layer from inside: they call the library's functions and then read or write
 * its globals, chiefly g_endpoint_ctrl and g_qln_kestrin, to set up cases and check results. Where
 * an endpoint really runs, qln_timer_init comes before qln_endpoint_init, and the teardown goes in
 * reverse. Some tests let the real management thread run, while the trace test replaces the thread
 * start and steps the same work by hand with qln_mgmt_pass and the harness clock. Since the
 * globals outlive a test, each test puts back what it set up, such as the lock and the thread
 * start hook.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <cstring>
#include <vector>

#include "qln_endpoint.h"
#include "qln_test_util.h"

using qlntest::Harness;

namespace {

// Started and stopped as qln_init and qln_destroy set and clear the pointer.
struct Started {
    Started() { g_qln_inst_ptr = &g_qln_inst; }
    ~Started() { g_qln_inst_ptr = nullptr; }
};

}  // namespace

TEST(QlnRtt, ArgumentChecksThenStartCheckThenQuery) {
    Harness h;
    uint32_t ip = 0, rtt = 0;
    qln_sfu_rtt_info info{};
    auto* tbl = reinterpret_cast<qln_edge_rtt_info*>(&info);
    const struct {
        const char* name;
        // One signature for four functions with different parameters; each lambda passes on only
        // the arguments its function takes.
        int (*call)(uint32_t*, uint32_t*, qln_sfu_rtt_info*, qln_edge_rtt_info*);
        int beforeErr;  // with valid arguments, before start
        int afterErr;   // after start
        int badArgErr;  // with a missing argument
    } cases[] = {
        {"sfu", [](uint32_t* a, uint32_t* b, qln_sfu_rtt_info*, qln_edge_rtt_info*) { return qln_get_rtt_to_sfu(a, b); },
         EFAULT, ENODATA, EINVAL},
        {"sfu_v1", [](uint32_t*, uint32_t*, qln_sfu_rtt_info* i, qln_edge_rtt_info*) { return qln_get_rtt_to_sfu_v1(i); },
         EFAULT, ENODATA, EINVAL},
        {"edge", [](uint32_t*, uint32_t*, qln_sfu_rtt_info*, qln_edge_rtt_info* t) { return qln_get_rtt_to_edge(t, 2); },
         EFAULT, EOPNOTSUPP, EINVAL},
        {"edge_v1",
         [](uint32_t*, uint32_t*, qln_sfu_rtt_info*, qln_edge_rtt_info* t) { return qln_get_rtt_to_edge_v1(t, 2); },
         EFAULT, EOPNOTSUPP, EINVAL},
    };
    for (const auto& c : cases) {
        errno = 0;
        // Nothing is started yet, so EINVAL rather than EFAULT here shows that the arguments are
        // checked before the start state.
        EXPECT_EQ(c.call(nullptr, nullptr, nullptr, nullptr), -1) << c.name;
        EXPECT_EQ(errno, c.badArgErr) << c.name;
        errno = 0;
        EXPECT_EQ(c.call(&ip, &rtt, &info, tbl), -1) << c.name;
        EXPECT_EQ(errno, c.beforeErr) << c.name;
        // Lives for one turn of the loop, so the pointer is null again when the next case checks
        // its error before start.
        Started s;
        errno = 0;
        EXPECT_EQ(c.call(&ip, &rtt, &info, tbl), -1) << c.name;
        EXPECT_EQ(errno, c.afterErr) << c.name;
    }
    // The pointer is null again here, yet a count of 0 gives EINVAL: the count belongs to the
    // argument checks that come first. The last errno from the loop was EOPNOTSUPP, so EINVAL
    // cannot be left over.
    EXPECT_EQ(qln_get_rtt_to_edge(tbl, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(Harness::Has("[ERR] [qln_get_rtt_to_sfu:"));
    EXPECT_TRUE(Harness::Has("please use qln_get_rtt_to_edge_v1 after qln_init"));
}

TEST(QlnKestrin, EscapeReachabilityAndUnreachable) {
    Harness h;
    qln_kestrin_ctrl_init();
    g_endpoint_ctrl.line_cnt[0] = 2;
    // No endpoint is started in this test, so the lock is made by hand and must be destroyed at
    // the end.
    ASSERT_EQ(util_rwlock_init(&g_endpoint_ctrl.lock), 0);

    // Position = (hash % 10000) / 100.
    const struct {
        double percent;
        uint32_t hash;
        // True when the position is not below percent. At 30.0, hash 2999 sits at 29.99 and stays,
        // 3000 sits at 30.00 and escapes, and 12999 wraps to 2999 and stays. Positions end at
        // 99.99, so 100.0 lets none escape and 0.0 lets all.
        bool escape;
    } cases[] = {
        {100.0, 9999, false}, {100.0, 0, false}, {0.0, 0, true},     {0.0, 9999, true},
        {30.0, 2999, false},  {30.0, 3000, true}, {30.0, 12999, false},
    };
    for (const auto& c : cases) {
        g_qln_kestrin.lines[0][1].fc_percent[0][2] = c.percent;
        EXPECT_EQ(is_qln_kestrin_escape_by_hash(c.hash, 0, 1, 2, AF_INET), c.escape) << c.percent << " " << c.hash;
    }
    // With bit 0x08 set the measured percentage is stored. With it clear the value passed is
    // ignored and 100.0 is stored, at which no hash escapes.
    uint8_t flag = 0x08;
    set_qln_fc_percent_by_measure_rsp(&flag, 42.5, 0, 1, 2, AF_INET);
    EXPECT_EQ(g_qln_kestrin.lines[0][1].fc_percent[0][2], 42.5);
    flag = 0;
    set_qln_fc_percent_by_measure_rsp(&flag, 42.5, 0, 1, 2, AF_INET);
    EXPECT_EQ(g_qln_kestrin.lines[0][1].fc_percent[0][2], 100.0);

    sockaddr_storage out{};
    EXPECT_EQ(qln_kestrin_reachable_address_get(AF_INET, &out), -1);
    qln_kestrin_line& kl = g_qln_kestrin.lines[0][3];
    inet_pton(AF_INET, "10.0.0.1", kl.nodes[0].addr);
    inet_pton(AF_INET, "10.0.0.2", kl.nodes[1].addr);
    kl.nodes[1].port = htons(4433);
    kl.node_cnt = 2;
    g_qln_kestrin.lines[0][2].reachable[0] = 0x0400;  // bit 10 only: skipped
    kl.reachable[1] = 0x0006;
    ASSERT_EQ(qln_kestrin_reachable_address_get(AF_INET, &out), 0);
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    char text[32];
    EXPECT_STREQ(inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text), "10.0.0.2");
    EXPECT_EQ(ntohs(sin->sin_port), 4433);
    EXPECT_TRUE(is_kestrin_measure_resp(AF_INET, reinterpret_cast<sockaddr*>(&out)));
    sin->sin_addr.s_addr = htonl(0x0A000009);
    EXPECT_FALSE(is_kestrin_measure_resp(AF_INET, reinterpret_cast<sockaddr*>(&out)));

    // The same query succeeded above; it must now find nothing, although the test leaves the node
    // addresses and node_cnt as they were.
    qln_set_kestrin_unreachable();
    EXPECT_EQ(qln_kestrin_reachable_address_get(AF_INET, &out), -1);

    kl.local[4].seq = 9;
    qln_reset_kestrin_sequence();
    EXPECT_EQ(kl.local[4].seq, 0u);
    // The first count is for IPv4, the second for IPv6; different values would expose a swap.
    qln_updata_ec_kestrin_net_cnt(3, 1);
    EXPECT_EQ(qln_get_kestrin_net_cnt(AF_INET), 3u);
    EXPECT_EQ(qln_get_kestrin_net_cnt(AF_INET6), 1u);
    EXPECT_TRUE(Harness::Has("success updata ipv4 cnt:3, ipv6 cnt:1"));
    util_rwlock_destroy(&g_endpoint_ctrl.lock);
}

namespace {
int FailStart(const util_thread_desc*, pthread_t*) { return -1; }
}  // namespace

TEST(QlnEndpoint, StartStopOnRealThread) {
    Harness h(false);
    ASSERT_EQ(qln_timer_init(), 0);
    ASSERT_EQ(qln_endpoint_init(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(qln_get_endpoint_ctrl_net_line_cnt(AF_INET), 1u);
    EXPECT_EQ(qln_get_endpoint_ctrl_net_line_cnt(AF_INET6), 0u);
    EXPECT_EQ(qln_get_endpoint_ctrl_is_multiline(), 0u);
    // With one line, 0 yields index 0, while 7 yields all ones instead of an index.
    EXPECT_EQ(qln_get_multiline_sfu_index_without_lock_v4(7), 0xFFFFFFFFu);
    EXPECT_EQ(qln_get_multiline_sfu_index_v4(0), 0u);
    // A timer started from here fires on the management thread.
    static std::atomic<pthread_t> firedOn{};
    // The callback captures nothing, so it converts to a plain function pointer; firedOn is static
    // to be reachable from it, and atomic because another thread writes it.
    util_timer* t = qln_timer_create([](void*) { firedOn = pthread_self(); }, nullptr);
    qln_timer_start(t, 1000);
    // Gives up after 2000 sleeps of 1 ms, so a timer that does not fire fails the check below
    // instead of hanging the test.
    for (int i = 0; i < 2000 && firedOn.load() == pthread_t(); ++i) util_sleep_ms(1);
    EXPECT_TRUE(pthread_equal(firedOn.load(), g_endpoint_ctrl.thread));
    qln_timer_destroy(t);
    qln_endpoint_destroy();
    // Returned only after the loop was left and the thread joined.
    EXPECT_EQ(g_endpoint_ctrl.thread_state, -1);
    EXPECT_EQ(g_endpoint_ctrl.inited, 0);
    EXPECT_TRUE(Harness::Has("qln endpoint destroy success"));
    qln_timer_uinit();
}

TEST(QlnEndpoint, FailedThreadStartLeavesNothing) {
    Harness h;
    qln_set_thread_start_func(FailStart);
    EXPECT_EQ(qln_endpoint_init(nullptr, nullptr, nullptr), -1);
    // The hook is global; left in place it would make later endpoint starts fail too.
    qln_set_thread_start_func(nullptr);
    EXPECT_TRUE(Harness::Has("edge ctrl interaction thread create failed"));
    EXPECT_EQ(g_endpoint_ctrl.inited, 0);
    EXPECT_EQ(g_ec_ctrl.tbl[0].items, nullptr);
    // The lock was destroyed: a fresh one can be made, and destroy has nothing to undo.
    qln_endpoint_destroy();
    EXPECT_FALSE(Harness::Has("qln endpoint destroy success"));
}

namespace {

struct TraceCall {
    int final_flag;
    uint32_t hops;
    uint32_t results;
    std::vector<uint32_t> ids, rtts, loss;
    int last;
};
// Filled only by OnTrace. The trace test relies on it being empty at the start to show that
// nothing is delivered before the deadline.
std::vector<TraceCall> g_traces;

void OnTrace(const sockaddr* key, uint32_t keyLen, int final_flag, const qln_trace_result* r, int reserved,
             int last) {
    EXPECT_EQ(keyLen, 16u);
    EXPECT_EQ(reserved, -1);
    EXPECT_EQ(key->sa_family, AF_INET);
    TraceCall c{final_flag, r->hop_cnt, r->result_cnt, {}, {}, {}, last};
    // Copies the arrays out, so that the checks can run after the callback has returned.
    for (uint32_t i = 0; i < r->result_cnt; ++i) {
        c.ids.push_back(r->node_ids[i]);
        c.rtts.push_back(r->rtts[i]);
        c.loss.push_back(r->loss_rates[i]);
    }
    g_traces.push_back(c);
}

// Puts a job straight on the endpoint's list. The next send lies 1,000,000 ms past the deadline,
// so no probe falls due during the test. The job comes from calloc because the test later frees
// leftovers through their node pointer, which also requires node to stay the first member.
qln_trace_job* AddJob(const char* ip, uint16_t port, int64_t deadline) {
    auto* job = static_cast<qln_trace_job*>(calloc(1, sizeof(qln_trace_job)));
    job->sock = 3;
    job->key.sin_family = AF_INET;
    job->key.sin_port = htons(port);
    inet_pton(AF_INET, ip, &job->key.sin_addr);
    job->deadline_ms = deadline;
    job->next_send_ms = deadline + 1000000;
    job->timeout_ms = 3000;
    job->ttl = 1;
    hlist_init(&job->hops);
    hlist_add_tail(&g_endpoint_ctrl.trace_jobs, &job->node);
    return job;
}

}  // namespace

TEST(QlnTrace, DeadlineEndsJobAndDeliversResults) {
    Harness h;
    ASSERT_EQ(qln_timer_init(), 0);
    // Reports success without creating a thread, so the passes run only when the test calls
    // qln_mgmt_pass.
    qln_set_thread_start_func([](const util_thread_desc*, pthread_t* t) {
        *t = pthread_self();
        return 0;
    });
    ASSERT_EQ(qln_endpoint_init(nullptr, nullptr, nullptr), 0);
    qln_set_thread_start_func(nullptr);
    qln_set_traceroute_cb_func(OnTrace);
    int64_t now = util_get_cur_time_us(1) / 1000;
    qln_trace_job* job = AddJob("198.51.100.9", 80, now + 5);
    AddJob("198.51.100.10", 80, now + 100000);
    sockaddr_in key = job->key;
    ASSERT_EQ(qln_insert_traceroute_measure_data(&key, 11, 10, 5), 0);
    ASSERT_EQ(qln_insert_traceroute_measure_data(&key, 12, 25, 7), 0);
    ASSERT_EQ(qln_insert_traceroute_measure_data(&key, 13, 20, 9), 0);
    // Started at 1 and raised by one for each of the three hops inserted.
    EXPECT_EQ(job->ttl, 4);
    sockaddr_in other = key;
    // Same address, other port: the port is part of the key, so no job matches and the data is
    // refused.
    other.sin_port = htons(81);
    EXPECT_EQ(qln_insert_traceroute_measure_data(&other, 1, 1, 1), -1);

    qln_mgmt_pass();
    EXPECT_TRUE(g_traces.empty());
    // Moves the clock to the first job's deadline but well short of the second's, so exactly one
    // trace may be delivered.
    Harness::Advance(5000);
    qln_mgmt_pass();
    ASSERT_EQ(g_traces.size(), 1u);
    const TraceCall& c = g_traces[0];
    EXPECT_EQ(c.final_flag, 1);
    EXPECT_EQ(c.hops, 3u);
    EXPECT_EQ(c.results, 3u);
    EXPECT_EQ(c.last, 2);
    EXPECT_EQ(c.ids, (std::vector<uint32_t>{11, 12, 13}));
    // Each hop's time less that of the hop before: 10, then 25 - 10 = 15. The third would be 20 -
    // 25, below zero, and is given as all ones.
    EXPECT_EQ(c.rtts, (std::vector<uint32_t>{10, 15, 0xFFFFFFFFu}));
    // Loss moves down one hop: the first gets 0, the next two get the 5 and 7 inserted for the hop
    // before them, and the last hop's 9 is not delivered.
    EXPECT_EQ(c.loss, (std::vector<uint32_t>{0, 5, 7}));
    EXPECT_TRUE(Harness::Has("The trace detection does not end but times out, timeout interval is 3000"));
    EXPECT_EQ(g_endpoint_ctrl.trace_jobs.count, 1u);
    // The endpoint was started without a thread here; stop it the same way.
    g_endpoint_ctrl.thread_state = -1;
    // qln_endpoint_destroy would join the recorded thread, which here is the test's own, so the
    // state is reset by hand.
    g_endpoint_ctrl.inited = 0;
    while (hlist_node* n = hlist_pop_head(&g_endpoint_ctrl.trace_jobs)) free(n);
    util_rwlock_destroy(&g_endpoint_ctrl.lock);
    qln_timer_uinit();
}

// The line queries report no line: public address all ones, net type 0, in
// place of whatever the caller's record held.
TEST(QlnLineInfo, GetIpInfoReportsNoLine) {
    Harness h;
    qln_line_info info;
    // A fill that is neither 0xFF nor 0, so both expected values must have been written by the
    // call.
    memset(&info, 0x5A, sizeof info);
    qln_get_ip_info(3, &info);
    for (uint8_t b : info.public_addr) EXPECT_EQ(b, 0xFF);
    EXPECT_EQ(info.net_type, 0u);
    qln_get_ip_info(3, nullptr);  // nothing to fill, nothing done
}

TEST(QlnLineInfo, GetIpInfoV1ReportsNoLineInSixteenBytes) {
    Harness h;
    for (int family : {AF_INET, AF_INET6}) {
        qln_line_info_v1 info;
        memset(&info, 0x5A, sizeof info);
        EXPECT_EQ(qln_get_ip_info_v1(3, family, &info), 0);
        for (uint8_t b : info.public_addr) EXPECT_EQ(b, 0xFF) << family;
        EXPECT_EQ(info.net_type, 0u) << family;
    }
    errno = 0;
    // Unlike qln_get_ip_info, which returns nothing, this version reports a missing record as an
    // error.
    EXPECT_EQ(qln_get_ip_info_v1(3, AF_INET, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(QlnLineInfo, SetEipLocalipChangesNothing) {
    Harness h(false);
    ASSERT_EQ(qln_timer_init(), 0);
    ASSERT_EQ(qln_endpoint_init(nullptr, nullptr, nullptr), 0);
    // Copied by value; a pointer would compare the live entry with itself.
    qln_line_entry before = *qln_get_endpoint_ctrl_sfu_ip_tbl(AF_INET, 0);
    EXPECT_EQ(qln_set_eip_localip(), 0);
    qln_line_entry after = *qln_get_endpoint_ctrl_sfu_ip_tbl(AF_INET, 0);
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(g_endpoint_ctrl.eip_changed, 0);
    qln_endpoint_destroy();
    qln_timer_uinit();
}

TEST(QlnLineInfo, EcChangedNotifyChangesNothing) {
    Harness h(false);
    ASSERT_EQ(qln_timer_init(), 0);
    ASSERT_EQ(qln_endpoint_init(nullptr, nullptr, nullptr), 0);
    qln_ec_changed_notify();
    EXPECT_EQ(g_endpoint_ctrl.eip_changed, 0);
    // Still the values a fresh start gives: one IPv4 line and no multiline.
    EXPECT_EQ(qln_get_endpoint_ctrl_is_multiline(), 0u);
    EXPECT_EQ(qln_get_endpoint_ctrl_net_line_cnt(AF_INET), 1u);
    qln_endpoint_destroy();
    qln_timer_uinit();
}

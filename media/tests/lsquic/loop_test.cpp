// The closed loop through the kit: the percept controller at the sender,
// FEEDBACK from the receiver, the encoder following the kit's bandwidth
// reports, on the step scenario of the controller's own bottleneck test.
#include <gtest/gtest.h>

#include "kit_loop.h"
#include "lsquic_logger.h"
#include "peer_process.h"

#include <poll.h>

namespace {

ccsim::Scenario
step_scenario ()
{
    ccsim::Scenario s;
    s.capacityBps = { { 0, 4000000 }, { 20000000, 1000000 }, { 40000000, 6000000 } };
    s.durationUs = 70000000;
    s.rttUs = 40000;
    s.queueLimitUs = 300000;
    return s;
}

class KitLoop : public ::testing::TestWithParam<bool> {};

// Over the last 10 s of each phase the reports follow the capacity as the
// direct model's target does.
TEST_P(KitLoop, ReportsFollowCapacitySteps)
{
    kit_loop::Options o;
    o.timestamp_4dg = GetParam();
    const kit_loop::Outcome k = kit_loop::Run(step_scenario(), o);
    const double high = k.res.MeanTargetKbps(10000000, 20000000);
    const double low = k.res.MeanTargetKbps(30000000, 40000000);
    const double raised = k.res.MeanTargetKbps(60000000, 70000000);
    EXPECT_GT(high, 2500);
    EXPECT_LT(low, 2000);
    EXPECT_LT(low, 0.6 * high);
    EXPECT_GT(raised, 3000);
    EXPECT_GT(raised, 1.8 * low);
    // FEEDBACK every 251 ms or so, and the reports it leads to
    EXPECT_GT(k.feedback_out, 200u);
    EXPECT_GT(k.reports, 100u);
    EXPECT_GT(k.qos_reports, 0u);
    EXPECT_GT(k.dg_received, k.dg_sent * 9 / 10);
    printf("4dg %d: %.0f / %.0f / %.0f kbps, %llu FEEDBACK, %llu reports, %llu/%llu datagrams, "
           "%llu frames skipped\n", (int) o.timestamp_4dg, high, low, raised,
           (unsigned long long) k.feedback_out, (unsigned long long) k.reports,
           (unsigned long long) k.dg_received, (unsigned long long) k.dg_sent,
           (unsigned long long) k.res.skippedFrames);
}

INSTANTIATE_TEST_SUITE_P(Timestamps, KitLoop, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "with_4dg" : "without_4dg");
                         });

}  // namespace

namespace {

using namespace kit_test;

// Over UDP against tools/lsquic_peer, which echoes the datagrams: each side
// receives data and returns FEEDBACK, and the client's percept controller
// gets reports out of it.
TEST(KitLoopUdp, FeedbackBothWaysAndReports)
{
    PeerProcess peer;
    ASSERT_TRUE(peer.Start({ "--scid", "0x22", "--dcid", "0x11", "--idle", "10" }));
    lsquic_engine_settings s = default_settings();
    s.es_cc_algo = LSQUIC_CC_PERCEPT;
    UdpClient client;
    ASSERT_TRUE(client.Open(peer.port(), s));
    kit_loop::detail::State st;
    kit_loop::detail::current() = &st;
    struct Reset { ~Reset() { kit_loop::detail::current() = nullptr; } } reset;
    auto *conn = reinterpret_cast<ietf_full_conn *>(client.ep.conn);
    conn->ifc_enpub->enp_stream_if = kit_loop::detail::loop_stream_if();
    lsquic_conn_set_enable_timestamp_4dg_frame(client.ep.conn, 1);
    lsquic_conn_set_bw_params(client.ep.conn, 1000, 20000, 100);

    std::vector<std::string> lines;
    static std::vector<std::string> *sink;
    sink = &lines;
    set_log_callback([](const char *t, size_t n) { sink->emplace_back(t, n); }, 0);
    lsquic_set_log_level("info");
    struct Quiet { ~Quiet() { lsquic_set_log_level("warn"); set_log_callback(nullptr, 0); } } quiet;
    auto feedback_in = [&] {
        size_t n = 0;
        for (const std::string &l : lines)
            n += l.find("process_feedback_frame baseSequenceNumber") != std::string::npos;
        return n;
    };
    auto feedback_out = [&] {
        size_t n = 0;
        for (const std::string &t : client.ep.trace)
        {
            const size_t at = 1 + 4 + (size_t) ((uint8_t) t[0] & 3) + 1;
            n += t.size() > at && (uint8_t) t[at] == 0x36;
        }
        return n;
    };
    // A 1000-byte datagram every 10 ms until both ways have seen FEEDBACK
    // a few times and the controller reported; the socket is read at
    // least every 5 ms.
    lsquic_time_t next = 0;
    const lsquic_time_t end = lsquic_time_now() + 15000000;
    auto done = [&] {
        return feedback_in() >= 3 && feedback_out() >= 3 && st.reports >= 3
            && client.ep.dg_in.size() >= 50;
    };
    unsigned char buf[65536];
    while (!done() && lsquic_time_now() < end)
    {
        const lsquic_time_t now = lsquic_time_now();
        if (now >= next)
        {
            client.ep.QueueDatagram(std::string(1000, 'u'));
            next = now + 10000;
        }
        lsquic_engine_process_conns(client.ep.engine);
        int diff, timeout_ms = 5;
        if (lsquic_engine_earliest_adv_tick(client.ep.engine, &diff))
            timeout_ms = diff <= 0 ? 0 : std::min(5, diff / 1000 + 1);
        struct pollfd pfd = { client.fd, POLLIN, 0 };
        poll(&pfd, 1, timeout_ms);
        ssize_t n;
        while ((n = recv(client.fd, buf, sizeof(buf), 0)) > 0)
            lsquic_engine_packet_in(client.ep.engine, buf, (size_t) n, nullptr, nullptr, nullptr,
                                    0);
    }
    EXPECT_TRUE(done()) << feedback_in() << " FEEDBACK in, " << feedback_out() << " out, "
                      << st.reports << " reports, " << client.ep.dg_in.size() << " echoes";
    EXPECT_GT(st.report_kbps, 0u);
    EXPECT_GT(conn->ifc_send_ctl.sc_bw, 0u);
    lsquic_conn_close(client.ep.conn);
    EXPECT_TRUE(client.Run([&] { return client.ep.conn_closed; }));
    EXPECT_EQ(0, peer.Wait(20));
}

}  // namespace

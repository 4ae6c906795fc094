// Loss recovery, ACK timing and the congestion controllers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kit_harness.h"
#include "lsquic_bbr.h"
#include "lsquic_conn.h"
#include "lsquic_cubic.h"
#include "lsquic_full_conn_ietf.h"
#include "lossy_transfer.h"
#include "lsquic_pacer.h"
#include "lsquic_send_ctl.h"

using namespace kit_test;

namespace {

// RFC 9002 5.3: first sample sets srtt and rttvar; later ones subtract the
// ACK delay (capped at max_ack_delay) unless that would go below min_rtt.
TEST(Rtt, EstimatorFollowsRfc9002)
{
    lsquic_send_ctl_t ctl{};
    ctl.sc_max_ack_delay = 25000;
    struct Row { lsquic_time_t latest, ack_delay, srtt, rttvar, min_rtt; };
    const Row rows[] = {
        { 100000, 10000, 100000, 50000, 100000 },   // first: delay ignored
        { 120000, 10000, 101250, 40000, 100000 },   // adjusted 110000
        {  90000, 20000, 99843,  32812,  90000 },   // 70000 < min+delay: unadjusted
        { 200000, 90000, 109237, 43398,  90000 },   // delay capped at 25000
    };
    for (const Row &r : rows)
    {
        lsquic_send_ctl_rtt_sample(&ctl, r.latest, r.ack_delay);
        EXPECT_EQ(r.latest, ctl.sc_rtt_stats.latest_rtt);
        EXPECT_EQ(r.srtt, ctl.sc_rtt_stats.srtt) << r.latest;
        EXPECT_EQ(r.rttvar, ctl.sc_rtt_stats.rttvar) << r.latest;
        EXPECT_EQ(r.min_rtt, ctl.sc_rtt_stats.min_rtt) << r.latest;
    }
    // PTO = srtt + max(4 rttvar, 1 ms) + max_ack_delay
    EXPECT_EQ(109237u + 4 * 43398u + 25000u, lsquic_send_ctl_pto(&ctl));
}

// Loss detection on a live client connection: packets are sent, then ACK
// patterns arrive.
struct LossFixture : ::testing::Test
{
    Endpoint ep;
    lsquic_engine_settings s = default_settings();
    lsquic_engine_t *engine = nullptr;
    ietf_full_conn *conn = nullptr;
    lsquic_time_t now = 1000000;

    static lsquic_time_t Clock(void *ctx) { return *static_cast<lsquic_time_t *>(ctx); }

    void SetUp() override
    {
        lsquic_time_set_clock(Clock, &now);
        lsquic_global_init(LSQUIC_GLOBAL_CLIENT);
        s.es_pace_packets = 0;
        lsquic_engine_api api{};
        api.ea_settings = &s;
        api.ea_stream_if = stream_if();
        api.ea_stream_if_ctx = &ep;
        api.ea_packets_out = packets_out;
        api.ea_packets_out_ctx = &ep;
        api.ea_alpn = "echo";
        api.ea_scid = 1;
        api.ea_dcid = 2;
        api.ea_cid_len = 4;
        engine = lsquic_engine_new(0, &api);
        conn = reinterpret_cast<ietf_full_conn *>(lsquic_engine_connect(engine, LSQVER_I001,
                nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0
                KIT_PLAIN_CONNECT_ARGS));
        ASSERT_NE(nullptr, conn);
    }
    void TearDown() override
    {
        lsquic_engine_destroy(engine);
        lsquic_global_cleanup();
        lsquic_time_set_clock(nullptr, nullptr);
    }
    // Sends n PING packets, 1 ms apart.
    void SendPings(unsigned n)
    {
        for (unsigned i = 0; i < n; ++i)
        {
            conn->ifc_flags |= IFC_SEND_PING;
            lsquic_engine_process_conns(engine);
            now += 1000;
        }
    }
    void Ack(std::vector<std::pair<lsquic_packno_t, lsquic_packno_t>> ranges)
    {
        ack_info acki{};
        acki.n_ranges = (unsigned) ranges.size();
        for (size_t i = 0; i < ranges.size(); ++i)
            acki.ranges[i] = { ranges[i].first, ranges[i].second };
        ASSERT_EQ(0, lsquic_send_ctl_got_ack(&conn->ifc_send_ctl, &acki, now, now));
    }
};

TEST_F(LossFixture, LostByCountByTimeAndNotWhenOnlyReordered)
{
    lsquic_send_ctl_t &ctl = conn->ifc_send_ctl;
    lsquic_send_ctl_rtt_sample(&ctl, 100000, 0);    // srtt 100 ms
    SendPings(10);      // packets 0..9, one each
    ASSERT_EQ(10u, ctl.sc_n_in_flight_all);
    // 4 acked: 0 is more than three behind; 1, 2 and 3 may only be reordered
    Ack({ { 4, 4 } });
    EXPECT_EQ(1u, ctl.sc_stats.n_lost_by_count);
    EXPECT_EQ(0u, ctl.sc_stats.n_lost_by_time);
    EXPECT_EQ(8u, ctl.sc_n_in_flight_all);      // 1, 2, 3, 5..9
    lsquic_time_t t;
    ASSERT_TRUE(lsquic_send_ctl_loss_alarm_time(&ctl, &t));     // loss time of 2
    EXPECT_GT(t, now);
    // the reordered ones arrive before their loss time: nothing more lost
    Ack({ { 2, 4 } });
    EXPECT_EQ(1u, ctl.sc_stats.n_lost);
    // 9 acked: 1 and 5 lost by count; 6, 7 and 8 wait for their loss time
    now += 200000;
    Ack({ { 9, 9 }, { 2, 4 } });
    EXPECT_EQ(3u, ctl.sc_stats.n_lost_by_count);
    EXPECT_EQ(0u, ctl.sc_stats.n_lost_by_time);
    ASSERT_TRUE(lsquic_send_ctl_loss_alarm_time(&ctl, &t));
    EXPECT_GT(t, now);
    now = t + 2000;     // 8 went 2 ms after 6
    lsquic_send_ctl_loss_alarm(&ctl, now);
    EXPECT_EQ(3u, ctl.sc_stats.n_lost_by_time);
    EXPECT_EQ(0u, ctl.sc_n_in_flight_all);
    EXPECT_TRUE(lsquic_send_ctl_in_recovery(&ctl));
    // each lost PING goes again in a new packet
    EXPECT_EQ(6u, ctl.sc_stats.n_retx_packets);
}

// RFC 9002 5.1: an ACK whose largest is an ACK-only packet still gives an
// RTT sample, from that packet's send time, when it newly acknowledges an
// ack-eliciting one; ACK-only packets alone give none.
TEST_F(LossFixture, RttSampleWhenTheLargestAcknowledgedIsAckOnly)
{
    lsquic_send_ctl_t &ctl = conn->ifc_send_ctl;
    // the peer's PING, in a plaintext packet to our connection id (1)
    auto receive_ping = [&](uint8_t packno) {
        const unsigned char pkt[] = { 0x40, 0x01, 0x00, 0x00, 0x00, packno, 0x01 };
        ASSERT_EQ(0, lsquic_engine_packet_in(engine, pkt, sizeof(pkt), nullptr, nullptr,
                                             nullptr, 0));
        lsquic_engine_process_conns(engine);    // our ACK, in an ACK-only packet
    };
    SendPings(1);                                   // packet 0
    now += 5000;
    const lsquic_time_t ack_only_sent = now;
    ASSERT_NO_FATAL_FAILURE(receive_ping(0));       // packet 1
    ASSERT_EQ(2u, ep.trace.size());
    EXPECT_EQ(1u, ctl.sc_n_in_flight_all);
    now += 30000;
    Ack({ { 0, 1 } });
    EXPECT_EQ(1u, ctl.sc_rtt_stats.n_samples);
    EXPECT_EQ(now - ack_only_sent, ctl.sc_rtt_stats.latest_rtt);
    ASSERT_NO_FATAL_FAILURE(receive_ping(1));       // packet 2, ACK-only
    now += 10000;
    Ack({ { 0, 2 } });
    EXPECT_EQ(1u, ctl.sc_rtt_stats.n_samples);
}

TEST_F(LossFixture, TailLossRecoveredByProbeTimeout)
{
    SendPings(3);
    lsquic_send_ctl_t &ctl = conn->ifc_send_ctl;
    lsquic_time_t t;
    ASSERT_TRUE(lsquic_send_ctl_loss_alarm_time(&ctl, &t));
    const size_t sent_before = ep.trace.size();
    now = t;
    lsquic_engine_process_conns(engine);
    EXPECT_EQ(1u, ctl.sc_pto_count);
    EXPECT_GE(ep.trace.size(), sent_before + 1);    // probes went out unpaced
    ASSERT_TRUE(lsquic_send_ctl_loss_alarm_time(&ctl, &t));
    EXPECT_GE(t, now + 2 * SC_INITIAL_RTT);         // backed off
}

// RFC 9438: after a loss at W, cwnd = 0.7 W, then it follows W_cubic(t).
TEST(Cubic, WindowAfterLossFollowsWCubic)
{
    lsquic_rtt_stats rtt{};
    rtt.srtt = rtt.min_rtt = 50000;
    rtt.n_samples = 1;
    lsquic_conn_public pub{};
    pub.rtt_stats = &rtt;
    alignas(16) unsigned char area[SC_CC_AREA_SZ] = {};
    auto *cu = reinterpret_cast<lsquic_cubic *>(area);
    lsquic_cong_cubic_if.cci_init(area, &pub, (enum quic_ft_bit) 0);
    const uint64_t mss = cu->cu_mss;
    cu->cu_cwnd = 100 * mss;
    lsquic_cong_cubic_if.cci_loss(area);
    EXPECT_EQ((uint64_t) (100 * mss * 0.7), cu->cu_cwnd);
    EXPECT_EQ(100 * mss, cu->cu_w_max);
    const double k = std::cbrt(100 * 0.3 / 0.4);
    EXPECT_NEAR(k, cu->cu_k, 1e-6);
    lsquic_packet_out po{};
    const lsquic_time_t t0 = 10000000;
    po.po_sent = t0;
    // ACK a window's worth every RTT; check against W_cubic(t + RTT) each time
    const double times[] = { 0.5, 1.0, 2.0, k, 5.0, 6.0 };
    lsquic_time_t now = t0;
    for (double ts : times)
    {
        while (now < t0 + (lsquic_time_t) (ts * 1e6))
        {
            now += 1000;
            lsquic_cong_cubic_if.cci_ack(area, &po, (unsigned) (cu->cu_cwnd / 50), now, 0);
        }
        const double tt = (double) (now - cu->cu_epoch_start) / 1e6;
        const double w = std::max(lsquic_cubic_w_cubic(cu, tt), (double) cu->cu_w_est);
        EXPECT_NEAR(w, (double) cu->cu_cwnd, 0.08 * w) << "t=" << ts;
    }
    EXPECT_GT(cu->cu_cwnd, 100 * mss);      // past W_max after K
}

TEST(Bbr, MaxFilterAndPacingRateOnAScriptedTrace)
{
    alignas(16) unsigned char area[SC_CC_AREA_SZ] = {};
    auto *bbr = reinterpret_cast<lsquic_bbr *>(area);
    lsquic_conn_public pub{};
    lsquic_rtt_stats rtt{};
    pub.rtt_stats = &rtt;
    lsquic_cong_bbr_if.cci_init(area, &pub, (enum quic_ft_bit) 0);
    EXPECT_EQ(10u * 1200u, lsquic_cong_bbr_if.cci_get_cwnd(area));
    struct Row { uint64_t bw, round, max; };
    const Row rows[] = {
        { 1000000, 1, 1000000 }, { 3000000, 2, 3000000 }, { 2000000, 3, 3000000 },
        { 1500000, 8, 3000000 }, { 1000000, 11, 3000000 },
        // round 2 leaves the window; the next best kept is round 8's (the
        // 2 MB/s of round 3 fell in the best one's first sub-window)
        { 1200000, 12, 1500000 },
        { 900000, 14, 1500000 },
        { 800000, 30, 800000 },     // everything older expired
    };
    for (const Row &r : rows)
    {
        lsquic_bbr_update_bw_filter(bbr, r.bw, r.round);
        EXPECT_EQ(r.max, lsquic_bbr_max_bw(bbr)) << "round " << r.round;
        EXPECT_EQ((uint64_t) (BBR_HIGH_GAIN * (double) r.max),
                  lsquic_cong_bbr_if.cci_pacing_rate(area, 0));
    }
    lsquic_cong_bbr_if.cci_cleanup(area);
}

// At a fixed rate the pacer lets 10 packets go at once, then one per
// transfer time, within the clock granularity.
TEST(Pacer, GapsMatchTheRateAfterTheBurstTokens)
{
    lsquic_time_t now = 5000000;
    lsquic_time_set_clock([](void *c) { return *static_cast<lsquic_time_t *>(c); }, &now);
    struct pacer pacer;
    lsquic_pacer_init(&pacer, nullptr, 1000);
    const lsquic_time_t tx = 4800;     // 1200 bytes at 250 kB/s
    auto tx_time = [](void *ctx, unsigned sz, int) -> lsquic_time_t {
        return *static_cast<const lsquic_time_t *>(ctx) * sz / 1200; };
    std::vector<lsquic_time_t> sent;
    unsigned in_flight = 1;
    while (sent.size() < 40)
    {
        if (lsquic_pacer_can_schedule(&pacer, in_flight, 0))
        {
            lsquic_pacer_packet_scheduled(&pacer, in_flight++, 0, tx_time,
                                          const_cast<lsquic_time_t *>(&tx), 1200);
            sent.push_back(now);
        }
        else
        {
            EXPECT_TRUE(lsquic_pacer_delayed(&pacer));
            now += 100;     // a 100 us clock
        }
    }
    for (size_t i = 1; i < 10; ++i)
        EXPECT_EQ(sent[0], sent[i]);
    for (size_t i = 10; i < sent.size(); ++i)
    {
        EXPECT_GE(sent[i] - sent[i - 1] + 1000, tx) << i;
        EXPECT_LE(sent[i] - sent[i - 1], tx + 1000) << i;
    }
    // long-run rate: 30 packets over 30 transfer times, within one granularity
    const lsquic_time_t span = sent.back() - sent[10];
    EXPECT_NEAR((double) span, 29.0 * tx, 1000.0);
    lsquic_pacer_loss_event(&pacer);
    EXPECT_EQ(0u, pacer.pa_burst_tokens);
    lsquic_time_set_clock(nullptr, nullptr);
}

// 10 MB at 50 ms RTT with 2 % loss each way, for each controller.
class Transfer : public ::testing::TestWithParam<unsigned> {};

TEST_P(Transfer, TenMegabytesWithTwoPercentLossArriveByteExact)
{
    Pair p(Pair::CLIENT_SERVER, lossy_transfer_settings(GetParam()), lossy_link(), lossy_link(),
           7 + GetParam());
    CheckTenMegabytesArrive(p);
}

INSTANTIATE_TEST_SUITE_P(Controllers, Transfer,
    ::testing::Values(LSQUIC_CC_CUBIC, LSQUIC_CC_BBR, LSQUIC_CC_ADAPTIVE));

}  // namespace

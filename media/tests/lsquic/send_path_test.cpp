// The tick and send-pass additions: bandwidth and QoS reports, the
// ccprocess alarm, probe padding and the pacing fix.
#include "ext_util.h"

#include "lsquic_ccpercept.h"
#include "lsquic_enc_sess.h"
#include "lsquic_cubic.h"
#include "lsquic_pacer.h"

using namespace ext_test;

namespace {

struct Reports
{
    std::vector<std::pair<uint64_t, uint64_t>> bw;      // report, estimate
    std::vector<std::pair<uint32_t, uint32_t>> qos;     // rtt, kind
};

Reports &
reports ()
{
    static Reports r;
    return r;
}

struct SendPath : OneEngine
{
    void SetUp() override
    {
        OneEngine::SetUp();
        reports() = Reports();
    }
    lsquic_conn_t *OpenWithReports()
    {
        static lsquic_stream_if sif = [] {
            lsquic_stream_if s = *stream_if();
            s.on_report_bw = [](lsquic_conn_t *, uint64_t report, uint64_t est) {
                reports().bw.emplace_back(report, est);
            };
            s.on_report_qos = [](lsquic_conn_t *, uint32_t rtt, uint32_t kind, float) {
                reports().qos.emplace_back(rtt, kind);
            };
            return s;
        }();
        lsquic_conn_t *c = Open();
        if (c)
            ifc()->ifc_enpub->enp_stream_if = &sif;
        return c;
    }
};

TEST_F(SendPath, BandwidthReportTakesOffThePacketOverhead)
{
    ASSERT_NE(nullptr, OpenWithReports());
    const struct { uint64_t bw; float r; uint64_t report; } cases[] = {
        { 3000, 0.9f, 2700 }, { 3000, 0.99f, 2900 }, { 10000, 0.5f, 9500 }, { 50, 0.6f, 37 },
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.bw);
        reports().bw.clear();
        ifc()->ifc_reported_bw = 0;
        ctl()->sc_bw = c.bw;
        ep.conn->cn_if->ci_report_bw(ep.conn, c.r);
        ASSERT_EQ(1u, reports().bw.size());
        EXPECT_EQ(c.report, reports().bw[0].first);
        EXPECT_EQ(c.bw, reports().bw[0].second);
        // The same estimate again: no call.
        ep.conn->cn_if->ci_report_bw(ep.conn, c.r);
        EXPECT_EQ(1u, reports().bw.size());
    }
    reports().bw.clear();
    ctl()->sc_bw = 0;
    ep.conn->cn_if->ci_report_bw(ep.conn, 0.9f);
    EXPECT_TRUE(reports().bw.empty());
}

TEST_F(SendPath, RttReportOnWholeMillisecondsLossReportOncePerSecond)
{
    ASSERT_NE(nullptr, OpenWithReports());
    const lsquic_time_t t0 = fixed_now();
    ctl()->sc_rtt_stats.srtt = 39200;
    ep.conn->cn_if->ci_report_qos(ep.conn, t0);
    ctl()->sc_rtt_stats.srtt = 39900;
    ep.conn->cn_if->ci_report_qos(ep.conn, t0 + 300000);
    ctl()->sc_rtt_stats.srtt = 41000;
    ep.conn->cn_if->ci_report_qos(ep.conn, t0 + 999999);
    ep.conn->cn_if->ci_report_qos(ep.conn, t0 + 1000000);
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        { 39, 0 }, { 39, 1 }, { 41, 0 }, { 41, 1 },
    };
    EXPECT_EQ(want, reports().qos);
}

TEST_F(SendPath, CcprocessAlarmArmedBySendPassAndDisarmedByTick)
{
    settings.es_cc_algo = LSQUIC_CC_PERCEPT;
    ASSERT_NE(nullptr, Open());
    lsquic_alarmset *al = &ifc()->ifc_alset;
    lsquic_engine_process_conns(ep.engine);     // first tick
    lsquic_alarmset_unset(al, AL_CCPROCESS);
    const lsquic_time_t t = fixed_now();
    ep.conn->cn_if->ci_packets_sent_done(ep.conn, t);
    ASSERT_TRUE(lsquic_alarmset_is_set(al, AL_CCPROCESS));
    EXPECT_EQ(t + 1000, al->as_expiry[AL_CCPROCESS]);
    // An armed alarm keeps its expiry.
    ep.conn->cn_if->ci_packets_sent_done(ep.conn, t + 200);
    EXPECT_EQ(t + 1000, al->as_expiry[AL_CCPROCESS]);
    fixed_now() = t + 400;
    lsquic_conn_want_datagram_write(ep.conn, 0);
    ep.conn->cn_if->ci_tick(ep.conn, t + 400);
    EXPECT_FALSE(lsquic_alarmset_is_set(al, AL_CCPROCESS));
    ep.conn->cn_if->ci_packets_sent_done(ep.conn, t + 500);
    EXPECT_EQ(t + 1500, al->as_expiry[AL_CCPROCESS]);

    // A controller without a next time never arms it.
    lsquic_alarmset_unset(al, AL_CCPROCESS);
    lsquic_conn_set_cc_type(ep.conn, 1);
    ep.conn->cn_if->ci_packets_sent_done(ep.conn, t + 600);
    EXPECT_FALSE(lsquic_alarmset_is_set(al, AL_CCPROCESS));
}

// A controller that probes and is not ready for its next probe: the pacer
// holds every packet, and only the ccprocess alarm brings the tick that
// asks again.  The tick keeps it armed while probing, and not after.
uint8_t g_probing;
cong_ctl_if
probing_table ()
{
    cong_ctl_if t = lsquic_cong_cubic_if;
    t.cci_next_time = [](void *, lsquic_time_t) -> uint64_t { return 1000; };
    t.cci_percept_info = [](void *, percept_info *info) {
        info->is_percept = g_probing;
        info->is_ready = 0;
        info->min_percept_size = 0;
    };
    return t;
}

TEST_F(SendPath, TickKeepsTheCcprocessAlarmWhileProbing)
{
    settings.es_cc_algo = LSQUIC_CC_CUBIC;
    ASSERT_NE(nullptr, Open());
    lsquic_engine_process_conns(ep.engine);
    static const cong_ctl_if table = probing_table();
    const cong_ctl_if *saved = ctl()->sc_ci;
    ctl()->sc_ci = &table;
    lsquic_alarmset *al = &ifc()->ifc_alset;
    const lsquic_time_t t = fixed_now() += 10000;
    g_probing = 1;
    ep.conn->cn_if->ci_tick(ep.conn, t);
    ASSERT_TRUE(lsquic_alarmset_is_set(al, AL_CCPROCESS));
    EXPECT_EQ(t + 1000, al->as_expiry[AL_CCPROCESS]);
    g_probing = 0;
    ep.conn->cn_if->ci_tick(ep.conn, t + 1000);
    EXPECT_FALSE(lsquic_alarmset_is_set(al, AL_CCPROCESS));
    ctl()->sc_ci = saved;
}

// A controller that asks for a fixed probe padding.
int64_t g_padding;
cong_ctl_if
padding_table ()
{
    cong_ctl_if t = lsquic_cong_cubic_if;
    t.cci_padding = [](void *, uint32_t) -> int64_t { return g_padding; };
    return t;
}

TEST_F(SendPath, ProbePaddingFillsWholePackets)
{
    settings.es_cc_algo = LSQUIC_CC_CUBIC;
    ASSERT_NE(nullptr, Open());
    lsquic_engine_process_conns(ep.engine);
    lsquic_conn_want_datagram_write(ep.conn, 0);
    ep.trace.clear();
    static const cong_ctl_if table = padding_table();
    const cong_ctl_if *saved = ctl()->sc_ci;
    ctl()->sc_ci = &table;
    // 1100 bytes of room per packet
    lsquic_packet_out_t *probe = lsquic_send_ctl_new_packet_out(ctl(), &ifc()->ifc_path);
    ASSERT_NE(nullptr, probe);
    const unsigned room = lsquic_packet_out_avail(probe);
    lsquic_mm_put_packet_out(&ifc()->ifc_enpub->enp_mm, probe);
    lsquic_conn_set_mtu(ep.conn, ifc()->ifc_path.np_pack_size - room + 1100);
    g_padding = 3000;
    ep.conn->cn_if->ci_tick(ep.conn, fixed_now());
    // Packets made for the probe start with a PING, so that they are in
    // flight and the controller sees them sent; the rest is padding.
    unsigned n = 0, pad = 0;
    for (lsquic_packet_out_t *po = ctl()->sc_scheduled_packets.head; po; po = po->po_next)
    {
        ++n;
        pad += po->po_pad_bytes;
        EXPECT_TRUE(po->po_frame_types & QUIC_FTBIT_PADDING);
        EXPECT_TRUE(lsquic_packet_out_ack_eliciting(po));
        EXPECT_EQ(IQUIC_FT_PING, po->po_data[0]);
        EXPECT_EQ(1100u, po->po_data_sz);
    }
    EXPECT_EQ(3u, n);
    EXPECT_EQ(3300u - 3, pad);
    g_padding = 0;
    lsquic_send_ctl_drop_scheduled(ctl());
    ctl()->sc_ci = saved;
}

// Datagrams the window holds back go before any probe filler: no padding
// is made while they wait, and once the window opens they lead the probe.
TEST_F(SendPath, ProbePaddingNeverGoesAheadOfWaitingDatagrams)
{
    settings.es_cc_algo = LSQUIC_CC_CUBIC;
    ASSERT_NE(nullptr, Open());
    lsquic_engine_process_conns(ep.engine);
    static const cong_ctl_if table = padding_table();
    const cong_ctl_if *saved = ctl()->sc_ci;
    ctl()->sc_ci = &table;
    lsquic_send_ctl_drop_scheduled(ctl());
    const std::string media(600, 'm');
    ep.QueueDatagram(media);
    const uint64_t unacked = ctl()->sc_bytes_unacked_all;
    ctl()->sc_bytes_unacked_all = ctl()->sc_ci->cci_get_cwnd(ctl()->sc_cong_ctl);
    g_padding = 3000;
    ep.conn->cn_if->ci_tick(ep.conn, fixed_now());
    unsigned pad = 0;
    for (lsquic_packet_out_t *po = ctl()->sc_scheduled_packets.head; po; po = po->po_next)
        pad += po->po_pad_bytes;
    EXPECT_EQ(0u, pad) << "filler took the window a datagram waits for";

    ctl()->sc_bytes_unacked_all = unacked;
    ep.conn->cn_if->ci_tick(ep.conn, fixed_now());
    lsquic_packet_out_t *first = ctl()->sc_scheduled_packets.head;
    ASSERT_NE(nullptr, first);
    EXPECT_TRUE(first->po_frame_types & QUIC_FTBIT_DATAGRAM);
    pad = 0;
    for (lsquic_packet_out_t *po = first; po; po = po->po_next)
        pad += po->po_pad_bytes;
    EXPECT_GE(pad, 2990u);     // the probe still gets its size
    g_padding = 0;
    lsquic_send_ctl_drop_scheduled(ctl());
    ctl()->sc_ci = saved;
}

#if !defined(LSQUIC_QUELTO_BUILD)
// Paced, the kit takes datagrams only while what it already scheduled is
// under 20 ms at the pacing rate (two full packets at least): the rest wait
// with the application, which may still drop them, and the connection does
// not count as application-limited meanwhile.
TEST_F(SendPath, PacedQueueTakesDatagramsOnlyAFewMillisecondsAhead)
{
    settings.es_cc_algo = LSQUIC_CC_CUBIC;
    settings.es_pace_packets = 1;
    ASSERT_NE(nullptr, Open());
    lsquic_engine_process_conns(ep.engine);
    lsquic_send_ctl_t *s = ctl();
    lsquic_send_ctl_drop_scheduled(s);
    for (int i = 0; i < 100; ++i)
        ep.QueueDatagram(std::string(1000, 'v'));
    ep.conn->cn_if->ci_tick(ep.conn, fixed_now());
    const uint64_t rate = s->sc_ci->cci_pacing_rate(s->sc_cong_ctl, 0);
    ASSERT_GT(rate, 0u);
    const uint64_t ahead = std::max<uint64_t>(rate * 20000 / 1000000, 2600);
    const uint64_t scheduled = (uint64_t) lsquic_send_ctl_bytes_scheduled(s);
    EXPECT_GE(scheduled, ahead);
    EXPECT_LT(scheduled, ahead + 1500) << "one packet past the mark at most";
    EXPECT_FALSE(ep.dg_out.empty());
    EXPECT_TRUE(lsquic_send_ctl_paced_queue_full(s));
    EXPECT_FALSE(s->sc_flags & SC_APP_LIMITED);
    // Unpaced, the window alone decides, as before.
    lsquic_send_ctl_drop_scheduled(s);
    s->sc_flags &= ~SC_PACE;
    EXPECT_FALSE(lsquic_send_ctl_paced_queue_full(s));
    ep.conn->cn_if->ci_tick(ep.conn, fixed_now());
    EXPECT_GT((uint64_t) lsquic_send_ctl_bytes_scheduled(s), ahead + 1500);
    s->sc_flags |= SC_PACE;
    lsquic_send_ctl_drop_scheduled(s);
}
#endif

TEST_F(SendPath, PayloadRatioAndPacingFix)
{
    settings.es_cc_algo = LSQUIC_CC_CUBIC;
    settings.es_pace_packets = 1;
    ASSERT_NE(nullptr, Open());
    lsquic_conn_t *c = ep.conn;
    EXPECT_FLOAT_EQ(0.95f, c->cn_payload_ratio);
    for (int i = 0; i < 5; ++i)
        ep.QueueDatagram(std::string(500, 'x'));
    lsquic_engine_process_conns(ep.engine);
    ASSERT_FALSE(ep.trace.empty());
    // The first packet updates the ratio at once (its time starts at 0).
    EXPECT_NE(0u, c->cn_ratio_time);
    // 0.8 x 0.95 + 0.2 x payload/total of that packet (two datagrams, 1000 bytes)
    const float share = (c->cn_payload_ratio - 0.8f * 0.95f) / 0.2f;
    const size_t first = ep.trace[0].size();
    EXPECT_NEAR(1000.0 / (double) first, share, 1e-3);

    // A packet 700 bytes short of the path size gives back 700 bytes' time.
    lsquic_send_ctl_t *s = ctl();
    lsquic_packet_out_t *po = lsquic_send_ctl_new_packet_out(s, &ifc()->ifc_path);
    ASSERT_NE(nullptr, po);
    po->po_data_sz = 10;
    po->po_pace_fix = 1;
    const unsigned size = lsquic_packet_out_total_sz(po, c->cn_esf_c->esf_tag_len);
    const uint64_t rate = s->sc_ci->cci_pacing_rate(s->sc_cong_ctl, 0);
    ASSERT_GT(rate, 0u);
    s->sc_pacer.pa_next_sched = fixed_now() + 1000000;
    c->cn_if->ci_fix_pacing_scheduled_time(c, po);
    EXPECT_EQ(fixed_now() + 1000000 - (po->po_pack_size - size) * 1000000 / rate,
              s->sc_pacer.pa_next_sched);
    EXPECT_EQ(0u, po->po_pace_fix);
    // Only once.
    const lsquic_time_t after = s->sc_pacer.pa_next_sched;
    c->cn_if->ci_fix_pacing_scheduled_time(c, po);
    EXPECT_EQ(after, s->sc_pacer.pa_next_sched);
    lsquic_mm_put_packet_out(&ifc()->ifc_enpub->enp_mm, po);
}

}  // namespace

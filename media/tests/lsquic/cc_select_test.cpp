// Controller selection at creation and at run time, the bandwidth
// operations of CUBIC and BBR, and the connection's bandwidth setters.
#include "ext_util.h"

#include "lsquic_adaptive_cc.h"
#include "lsquic_bbr.h"
#include "lsquic_ccpercept.h"
#include "lsquic_cubic.h"

using namespace ext_test;

namespace {

using CcSelect = OneEngine;

// Opens connections under each controller setting, switches controllers on a live connection and
// checks the operation table and state area the send controller ends up with. Each controller has
// its own area in sc_cc_areas, so sc_ci and sc_cong_ctl must change together. The bandwidth
// formulas of CUBIC and BBR are then tested on bare state objects without a connection, and the
// last test follows a connection's bandwidth setting into the active controller.
struct Choice
{
    int value;
    const cong_ctl_if *table;
    unsigned area;
};

// The area index is not the setting's value: 4 uses area 2, while 0 and 3 share the adaptive
// controller in area 3.
const Choice kChoices[] = {
    { 1, &lsquic_cong_cubic_if, 0 },
    { 2, &lsquic_cong_bbr_if, 1 },
    { 4, &lsquic_cong_ccpercept_if, 2 },
    { 0, &lsquic_cong_adaptive_if, 3 },
    { 3, &lsquic_cong_adaptive_if, 3 },
};

TEST_F(CcSelect, EngineSettingPicksTheControllerAndItsArea)
{
    for (const auto &c : kChoices)
    {
        SCOPED_TRACE(c.value);
        settings.es_cc_algo = (unsigned) c.value;
        ASSERT_NE(nullptr, Open());
        EXPECT_EQ(c.table, ctl()->sc_ci);
        EXPECT_EQ((void *) ctl()->sc_cc_areas.bytes[c.area], ctl()->sc_cong_ctl);
        // Holds for setting 4 too: choosing the percept controller at creation does not yet make
        // the feedback pair.
        EXPECT_EQ(nullptr, ifc()->ifc_feedback_pair);
    }
}

TEST_F(CcSelect, RunTimeSwitchKeepsEveryStateInItsArea)
{
    settings.es_cc_algo = LSQUIC_CC_CUBIC;
    ASSERT_NE(nullptr, Open());
    // 7 is not a listed type and falls back to the adaptive controller. It follows type 4 so that
    // the fallback has to change something.
    const struct { int type; const cong_ctl_if *table; unsigned area; } kSwitch[] = {
        { 1, &lsquic_cong_cubic_if, 0 },   { 2, &lsquic_cong_bbr_if, 1 },
        { 3, &lsquic_cong_adaptive_if, 3 }, { 4, &lsquic_cong_ccpercept_if, 2 },
        { 7, &lsquic_cong_adaptive_if, 3 },
    };
    for (const auto &c : kSwitch)
    {
        SCOPED_TRACE(c.type);
        ep.conn->cn_if->ci_set_cc_type(ep.conn, c.type);
        EXPECT_EQ(c.table, ctl()->sc_ci);
        EXPECT_EQ((void *) ctl()->sc_cc_areas.bytes[c.area], ctl()->sc_cong_ctl);
    }
}

TEST_F(CcSelect, PerceptInstanceAndFeedbackPairAreMadeOnce)
{
    settings.es_cc_algo = LSQUIC_CC_CUBIC;
    ASSERT_NE(nullptr, Open());
    lsquic_conn_set_cc_type(ep.conn, 4);
    const auto *st = (const lsquic_ccpercept *) ctl()->sc_cong_ctl;
    // Both pointers are kept to compare after a detour through CUBIC; equal addresses show that
    // switching away neither destroys nor replaces the objects.
    void *const instance = st->ccp_cc;
    void *const pair = ifc()->ifc_feedback_pair;
    ASSERT_NE(nullptr, instance);
    ASSERT_NE(nullptr, pair);
    EXPECT_EQ(ifc()->ifc_enpub->enp_conn_id, ep.conn->cn_owner_id);
    lsquic_conn_set_cc_type(ep.conn, 1);
    EXPECT_EQ(&lsquic_cong_cubic_if, ctl()->sc_ci);
    lsquic_conn_set_cc_type(ep.conn, 4);
    EXPECT_EQ(instance, ((const lsquic_ccpercept *) ctl()->sc_cong_ctl)->ccp_cc);
    EXPECT_EQ(pair, ifc()->ifc_feedback_pair);
    // Parameter 1 (log level) reaches the pair as well; nothing breaks without one.
    uint32_t level = 7;
    lsquic_conn_update_ext_parasms(ep.conn, 1, &level);
    Close();    // the percept instance and the pair go with the connection (ASan)
}

TEST(CcLevelMap, KitLevelsMapToTheControllers)
{
    // Indexed by kit level: 1 to 3 merge into 1, 4 to 7 become 2 to 5, and 8 gives 1.
    const int kExpect[] = { 0, 1, 1, 1, 2, 3, 4, 5, 1 };
    for (int lvl = 0; lvl <= 8; ++lvl)
        EXPECT_EQ(kExpect[lvl], (int) lsquic_ccpercept_map_level(lvl)) << lvl;
}

TEST(CubicBw, WindowOverSmoothedRttInKbps)
{
    lsquic_rtt_stats rtt{};
    lsquic_cubic cubic{};
    cubic.cu_rtt = &rtt;
    // The rate is cwnd * 8000 / srtt, so 12000 bytes over 40000 µs give 2400 kbit/s, and over the
    // default 50000 µs 1920. The last two rows would come out at 0 and far above 1000000 without
    // the limits.
    const struct { uint64_t cwnd; lsquic_time_t srtt; uint64_t kbps; } kCases[] = {
        { 12000, 40000, 2400 },          // 12000 B per 40 ms
        { 12000, 0, 1920 },              // no sample yet: 50 ms
        { 1, 1000000000, 1 },            // floor
        { 1ull << 40, 1000, 1000000 },   // cap
    };
    for (const auto &c : kCases)
    {
        cubic.cu_cwnd = c.cwnd;
        rtt.srtt = c.srtt;
        EXPECT_EQ(c.kbps, lsquic_cubic_get_bw(&cubic)) << c.cwnd << " " << c.srtt;
    }
    EXPECT_EQ(&lsquic_cubic_get_bw, lsquic_cong_cubic_if.cci_get_bw);
}

TEST(BbrBw, GetBwBeforeAndAfterASample)
{
    lsquic_bbr bbr{};
    bbr.bbr_init_cwnd = 16000;
    bbr.bbr_min_rtt = 40000;
    // 16000 bytes * 8 over 40000 µs is 3200 kbit/s, and the gain of 2.885 makes it 9232.
    EXPECT_EQ(9232u, lsquic_bbr_get_bw(&bbr));
    bbr.bbr_min_rtt = 0;    // neither BBR's nor the statistics' minimum: 25 ms
    // Repeats the mix of float and double so that both sides round alike before truncation.
    EXPECT_EQ((uint64_t) ((double) (16000.0f * 8.0f / 25000.0f) * 1000.0 * 2.885),
              lsquic_bbr_get_bw(&bbr));
    bbr.bbr_pacing_gain = 1.0;
    lsquic_bbr_update_bw_filter(&bbr, 250000, 1);   // 2 Mbit/s
    EXPECT_EQ(2000u, lsquic_bbr_get_bw(&bbr));
}

TEST(BbrBw, SetCurbwFillsTheFilterAndTheWindow)
{
    // In the first row 16000 kbit/s is 2000000 bytes per second, or 60000 bytes in 30 ms, and
    // times 2.885 that is 173100. The last row works out at about 3 bytes, so the floor of 4800
    // applies.
    const struct { uint32_t kbps; lsquic_time_t min_rtt; uint64_t cwnd; } kCases[] = {
        { 16000, 30000, 173100 },
        { 2000, 0, 14425 },      // 20 ms before a sample
        { 10, 1000, 4 * 1200 },  // never below four packets
    };
    for (const auto &c : kCases)
    {
        lsquic_bbr bbr{};
        bbr.bbr_mss = 1200;
        bbr.bbr_min_rtt = c.min_rtt;
        lsquic_bbr_set_curbw(&bbr, c.kbps, 0, 0);
        EXPECT_EQ(c.cwnd, bbr.bbr_cwnd) << c.kbps;
        EXPECT_EQ((uint64_t) c.kbps * 1000 / 8, lsquic_bbr_max_bw(&bbr)) << c.kbps;
    }
    EXPECT_EQ(&lsquic_bbr_set_curbw, lsquic_cong_bbr_if.cci_set_bw_params);
}

TEST_F(CcSelect, InitBwGoesToTheControllerThatTakesIt)
{
    settings.es_cc_algo = LSQUIC_CC_BBR;
    ASSERT_NE(nullptr, Open());
    lsquic_conn_set_bw_params(ep.conn, 16000, 20000, 100);
    EXPECT_EQ(16000u * 1000 / 8,
              lsquic_bbr_max_bw((const lsquic_bbr *) ctl()->sc_cong_ctl));
    // CUBIC has no such operation: nothing happens.
    lsquic_conn_set_cc_type(ep.conn, 1);
    // The window is read after the switch to CUBIC, so the comparison covers only the second
    // setter call.
    const uint64_t cwnd = ctl()->sc_ci->cci_get_cwnd(ctl()->sc_cong_ctl);
    lsquic_conn_set_bw_params(ep.conn, 100, 200, 50);
    EXPECT_EQ(cwnd, ctl()->sc_ci->cci_get_cwnd(ctl()->sc_cong_ctl));
    EXPECT_EQ(0u, ctl()->sc_bw);
}

}  // namespace

// The send controller's hooks into the added controller operations, seen
// through a controller that records every call, and the pacer's probe
// branch.
#include "ext_util.h"

#include "lsquic_ccpercept.h"
#include "lsquic_cubic.h"
#include "lsquic_pacer.h"

using namespace ext_test;

namespace cc_hooks_test {

// Replaces a connection's congestion controller with a table of callbacks that write their name
// and arguments to a list, so tests can check what the send controller calls and in what order. A
// Recorder holds that list together with the answers the callbacks give; the fixture installs it
// on an open connection and restores the real controller afterwards. One test sends and
// acknowledges a packet under CUBIC to see the bandwidth refreshed in a real exchange. The
// remaining ones set pacer fields by hand and use a fixed clock to separate the probe branch from
// ordinary pacing.
struct Recorder
{
    std::vector<std::string> calls;
    uint64_t bw = 0;            // what cci_get_bw answers
    uint64_t next = 0;
    int64_t padding = 0;
    percept_info info{};
    bool info_fails = false;    // leaves the record untouched
};

// The cast holds because Install passes the address of a Recorder as the controller state.
Recorder *rec_of (void *p) { return static_cast<Recorder *>(p); }

void
note (void *p, const std::string &s)
{
    rec_of(p)->calls.push_back(s);
}

// The entries are positional and must follow the member order of cong_ctl_if; a null entry is an
// operation this controller does not offer. The two that return 1000000 note nothing, so calls to
// them do not appear in the expected lists.
const cong_ctl_if kRecording = {
    [](void *p, const lsquic_conn_public *, enum quic_ft_bit) { note(p, "init"); },
    nullptr,
    [](void *p, lsquic_packet_out *, unsigned, lsquic_time_t, int) { note(p, "ack"); },
    nullptr, nullptr, nullptr,
    [](void *p, lsquic_packet_out *, uint64_t, int) { note(p, "sent"); },
    nullptr, nullptr, nullptr,
    [](void *) -> uint64_t { return 1000000; },
    [](void *, int) -> uint64_t { return 1000000; },
    nullptr,
    [](void *p) -> uint64_t { note(p, "get_bw"); return rec_of(p)->bw; },
    [](void *p, lsquic_time_t now) { note(p, "paced " + std::to_string(now)); },
    [](void *p, lsquic_time_t now) -> uint64_t {
        note(p, "next_time " + std::to_string(now));
        return rec_of(p)->next;
    },
    [](void *p, lsquic_time_t now, uint64_t q) {
        note(p, "interval " + std::to_string(now) + " " + std::to_string(q));
    },
    [](void *p, const pending_feedback *f) {
        note(p, "cc_ack " + std::to_string(f->pf_arrival_us));
    },
    [](void *p, uint32_t sched) -> int64_t {
        note(p, "padding " + std::to_string(sched));
        return rec_of(p)->padding;
    },
    [](void *p, percept_info *out) {
        note(p, "percept_info");
        if (!rec_of(p)->info_fails)
            *out = rec_of(p)->info;
    },
    [](void *p, uint32_t c, uint32_t mx, uint32_t mn) {
        note(p, "set_bw " + std::to_string(c) + " " + std::to_string(mx) + " " + std::to_string(mn));
    },
    [](void *p, int type, const void *) { note(p, "ext " + std::to_string(type)); },
};

// The same controller without any added operation.
cong_ctl_if
bare_table ()
{
    // Starting from a copy keeps the init, ack and sent callbacks, so a call to one of those would
    // still be recorded.
    cong_ctl_if t = kRecording;
    t.cci_get_bw = nullptr;
    t.cci_paced = nullptr;
    t.cci_next_time = nullptr;
    t.cci_interval = nullptr;
    t.cci_cc_ack = nullptr;
    t.cci_padding = nullptr;
    t.cci_percept_info = nullptr;
    t.cci_set_bw_params = nullptr;
    t.cci_update_ext_params = nullptr;
    return t;
}

struct CcHooks : OneEngine
{
    void Install(const cong_ctl_if *table)
    {
        // The connection has to exist before its controller can be replaced. It also means
        // creation runs on the real controller, so no "init" entry reaches the list.
        ASSERT_NE(nullptr, Open());
        saved_ci = ctl()->sc_ci;
        saved_state = ctl()->sc_cong_ctl;
        ctl()->sc_ci = table;
        ctl()->sc_cong_ctl = &rec;
    }
    void TearDown() override
    {
        // saved_ci is null in tests that call Open themselves and never install the recorder.
        // Otherwise the table and the state go back as a pair, before the base class tears down,
        // so that the real table never runs on a Recorder.
        if (ep.conn && saved_ci)
        {
            ctl()->sc_ci = saved_ci;
            ctl()->sc_cong_ctl = saved_state;
        }
        OneEngine::TearDown();
    }
    std::vector<std::string> Take()
    {
        std::vector<std::string> v;
        // The swap leaves the list empty, so each expectation sees only the calls made since the
        // previous Take.
        v.swap(rec.calls);
        return v;
    }
    Recorder rec;
    const cong_ctl_if *saved_ci = nullptr;
    void *saved_state = nullptr;
};

using Calls = std::vector<std::string>;

TEST_F(CcHooks, EachHookCallsItsOperationAndRefreshesBandwidthWhereDue)
{
    Install(&kRecording);
    rec.bw = 2700;
    pending_feedback fb{};
    fb.pf_arrival_us = 77;

    lsquic_send_ctl_cc_ack(ctl(), &fb);
    // The order matters: the bandwidth is read after the controller has taken the feedback, so
    // sc_bw holds the updated rate.
    EXPECT_EQ((Calls{ "cc_ack 77", "get_bw" }), Take());
    EXPECT_EQ(2700u, ctl()->sc_bw);

    rec.bw = 3100;
    lsquic_send_ctl_interval(ctl(), 123);
    // The trailing 0 is the third argument of cci_interval, which the caller of the hook does not
    // supply.
    EXPECT_EQ((Calls{ "interval 123 0", "get_bw" }), Take());
    EXPECT_EQ(3100u, ctl()->sc_bw);

    // No refresh from the others.
    rec.bw = 9;
    lsquic_send_ctl_packets_sent_done(ctl(), 456);
    EXPECT_EQ((Calls{ "paced 456" }), Take());
    rec.next = 1000;
    EXPECT_EQ(1000u, lsquic_send_ctl_next_ccprocess_time(ctl(), 789));
    EXPECT_EQ((Calls{ "next_time 789" }), Take());
    // Set by hand to show that this count is what the controller receives. The answer of -5 must
    // come back with its sign, not clamped to zero.
    ctl()->sc_bytes_scheduled = 1234;
    rec.padding = -5;
    EXPECT_EQ(-5, lsquic_send_ctl_padding_bytes(ctl()));
    EXPECT_EQ((Calls{ "padding 1234" }), Take());
    // Still the value from the interval call; a refresh in any of the hooks since then would have
    // stored 9.
    EXPECT_EQ(3100u, ctl()->sc_bw);

    rec.info = { 1, 1, 3000 };
    lsquic_send_ctl_percept(ctl());
    EXPECT_EQ((Calls{ "percept_info" }), Take());
    EXPECT_EQ(1, ctl()->sc_pacer.pa_probing);
    EXPECT_EQ(1, ctl()->sc_pacer.pa_ready);
    EXPECT_EQ(3000u, ctl()->sc_pacer.pa_min_percept_size);

    lsquic_conn_set_bw_params(ep.conn, 1, 2, 3);
    uint32_t v = 1;
    lsquic_conn_update_ext_parasms(ep.conn, 2, &v);
    EXPECT_EQ((Calls{ "set_bw 1 2 3", "ext 2" }), Take());
}

TEST_F(CcHooks, MissingOperationsAreSkipped)
{
    // Static because the send controller keeps a pointer to the table until TearDown, after the
    // test body's locals are gone.
    static const cong_ctl_if bare = bare_table();
    Install(&bare);
    // Preset to 1 so that the clearing checked at the end is visible.
    ctl()->sc_pacer.pa_probing = 1;
    ctl()->sc_pacer.pa_ready = 1;
    pending_feedback fb{};
    lsquic_send_ctl_cc_ack(ctl(), &fb);
    lsquic_send_ctl_interval(ctl(), 1);
    lsquic_send_ctl_packets_sent_done(ctl(), 1);
    lsquic_send_ctl_percept(ctl());
    // Without the operation both queries answer 0.
    EXPECT_EQ(0u, lsquic_send_ctl_next_ccprocess_time(ctl(), 1));
    EXPECT_EQ(0, lsquic_send_ctl_padding_bytes(ctl()));
    lsquic_conn_set_bw_params(ep.conn, 1, 2, 3);
    lsquic_conn_update_ext_parasms(ep.conn, 2, nullptr);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(0u, ctl()->sc_bw);
    // The probe flag is cleared even without the operation.
    EXPECT_EQ(0, ctl()->sc_pacer.pa_probing);
}

TEST_F(CcHooks, FailedPerceptInfoLeavesTheReadyFlagAndSizeAndClearsProbing)
{
    Install(&kRecording);
    rec.info = { 1, 1, 2000 };
    // The first call succeeds and sets the flags and the size; the second then shows which of them
    // survive a failure.
    lsquic_send_ctl_percept(ctl());
    rec.info_fails = true;
    lsquic_send_ctl_percept(ctl());
    EXPECT_EQ(0, ctl()->sc_pacer.pa_probing);
    EXPECT_EQ(1, ctl()->sc_pacer.pa_ready);
    EXPECT_EQ(2000u, ctl()->sc_pacer.pa_min_percept_size);
}

// One packet through the send controller and the ACK that covers it.
TEST_F(CcHooks, BandwidthIsRefreshedAtTheEndOfARealAck)
{
    settings.es_cc_algo = LSQUIC_CC_CUBIC;
    ASSERT_NE(nullptr, Open());
    lsquic_send_ctl_t *c = ctl();
    EXPECT_EQ(0u, c->sc_bw);
    lsquic_packet_out_t *po = lsquic_send_ctl_new_packet_out(c, &ifc()->ifc_path);
    ASSERT_NE(nullptr, po);
    po->po_data[0] = 0x01;  // PING
    po->po_data_sz = 1;
    ASSERT_EQ(FREC_OK, lsquic_packet_out_add_frame(po, QUIC_FRAME_PING, 0, 1, nullptr));
    lsquic_send_ctl_scheduled_one(c, po);
    ASSERT_EQ(po, lsquic_send_ctl_next_packet_to_send(c));
    // Sent time and size are filled in by hand, as no real packet goes out. The ACK arrives 40000
    // µs later, and as the first sample it becomes the smoothed RTT unchanged.
    po->po_sent = fixed_now();
    po->po_sent_sz = 1200;
    lsquic_send_ctl_sent_packet(c, po);
    EXPECT_EQ(0u, c->sc_bw);    // sending refreshes nothing

    ack_info acki{};
    acki.n_ranges = 1;
    acki.ranges[0].low = acki.ranges[0].high = po->po_packno;
    ASSERT_EQ(0, lsquic_send_ctl_got_ack(c, &acki, fixed_now() + 40000, fixed_now() + 40000));
    ASSERT_EQ(40000u, c->sc_rtt_stats.srtt);
    const uint64_t cwnd = c->sc_ci->cci_get_cwnd(c->sc_cong_ctl);
    // Bytes times 8000 over microseconds gives kbit/s: a window of 12000 bytes would give 2400.
    // The next check shows that the result is below the cap, so the formula was not cut off.
    EXPECT_EQ(cwnd * 8000 / 40000, c->sc_bw);
    EXPECT_LT(c->sc_bw, 1000000u);
}

struct ProbeCase
{
    int scheduled;
    uint8_t ready;
    int can;
};

TEST(PacerProbe, ProbeBranchLetsOutUpToTheProbeSize)
{
    lsquic_time_set_clock(fixed_clock, nullptr);
    const ProbeCase cases[] = {
        { 0, 1, 1 }, { 2999, 1, 1 }, { 3000, 1, 0 }, { 5000, 1, 0 }, { 0, 0, 0 }, { 2999, 0, 0 },
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.scheduled);
        pacer p;
        lsquic_pacer_init(&p, nullptr, 1000);
        p.pa_burst_tokens = 0;
        // With no burst tokens and a send time 50 ms ahead, a yes can only come from the probe
        // branch.
        p.pa_next_sched = fixed_now() + 50000;     // the kit's rule would refuse
        p.pa_probing = 1;
        p.pa_ready = c.ready;
        p.pa_min_percept_size = 3000;
        // While ready, sending is allowed as long as fewer than 3000 bytes are scheduled: 2999
        // passes and 3000 does not. When not ready, even 0 is refused.
        EXPECT_EQ(c.can, lsquic_pacer_can_schedule(&p, 5, c.scheduled));
        EXPECT_EQ(fixed_now(), p.pa_next_sched);    // no pacing delay while probing
    }
    // -1 never takes the branch: the kit's rule answers.
    pacer p;
    lsquic_pacer_init(&p, nullptr, 1000);
    p.pa_burst_tokens = 0;
    p.pa_probing = p.pa_ready = 1;
    p.pa_min_percept_size = 3000;
    p.pa_next_sched = fixed_now() + 50000;
    EXPECT_EQ(0, lsquic_pacer_can_schedule(&p, 5, -1));
    EXPECT_TRUE(lsquic_pacer_delayed(&p));
    // 500 µs ahead is within the 1000 passed to lsquic_pacer_init, so the packet may go; 50000 was
    // not.
    p.pa_next_sched = fixed_now() + 500;
    EXPECT_EQ(1, lsquic_pacer_can_schedule(&p, 5, -1));
    // The clock is global, so the fixed one must not stay in place for later tests.
    lsquic_time_set_clock(nullptr, nullptr);
}

TEST_F(CcHooks, PacerBlockedAsksWithoutTheProbeBranch)
{
    settings.es_cc_algo = LSQUIC_CC_CUBIC;
    settings.es_pace_packets = 1;
    ASSERT_NE(nullptr, Open());
    lsquic_send_ctl_t *c = ctl();
    lsquic_packet_out_t *po = lsquic_send_ctl_new_packet_out(c, &ifc()->ifc_path);
    ASSERT_NE(nullptr, po);
    lsquic_send_ctl_scheduled_one(c, po);
    c->sc_n_in_flight_all = 3;
    c->sc_pacer.pa_burst_tokens = 0;
    c->sc_pacer.pa_next_sched = fixed_now() + 50000;
    c->sc_pacer.pa_probing = c->sc_pacer.pa_ready = 1;
    c->sc_pacer.pa_min_percept_size = 3000;
    c->sc_bytes_scheduled = 0;  // the probe branch would say yes
    EXPECT_EQ(1, lsquic_send_ctl_pacer_blocked(c));
    // Only the send time changes between the two questions, so the opposite answer shows that it
    // decides the outcome.
    c->sc_pacer.pa_next_sched = fixed_now();
    EXPECT_EQ(0, lsquic_send_ctl_pacer_blocked(c));
    // The count of 3 was made up and has no packets behind it, so it is cleared before the
    // connection is torn down.
    c->sc_n_in_flight_all = 0;
    c->sc_pacer.pa_probing = 0;
}

}  // namespace cc_hooks_test

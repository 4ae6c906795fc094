// Loss-rate and reordering bookkeeping: the rings and the missing queue as
// a table of cases, and on the simulator the adaptive reordering threshold
// and the loss rate under random loss.
#include "ext_util.h"

using namespace ext_test;

namespace {

using Loss = OneEngine;

lsquic_packet_out_t
sent_packet (lsquic_packno_t packno, lsquic_time_t sent)
{
    lsquic_packet_out_t po{};
    po.po_packno = packno;
    po.po_sent = sent;
    po.po_pns = PNS_APP;
    return po;
}

struct ack_info
ack_of (std::initializer_list<std::pair<lsquic_packno_t, lsquic_packno_t>> ranges_high_first)
{
    struct ack_info a{};
    for (const auto &r : ranges_high_first)
    {
        a.ranges[a.n_ranges].low = r.first;
        a.ranges[a.n_ranges].high = r.second;
        ++a.n_ranges;
    }
    return a;
}

TEST_F(Loss, RingsQueueAndThresholdCases)
{
    ASSERT_NE(nullptr, Open());
    lsquic_send_ctl_t *c = ctl();
    const lsquic_time_t t0 = c->curSlotTime;
    EXPECT_EQ(fixed_now(), t0);
    EXPECT_EQ(3u, c->sc_reord_thresh);

    // Sends at 0, 10 and 30 ms: two in the first slot, the third opens the next.
    for (lsquic_time_t ms : { 0, 10, 30 })
    {
        lsquic_packet_out_t po = sent_packet(ms, t0 + ms * 1000);
        UpdateSendNum(c, &po);
    }
    EXPECT_EQ(2u, c->sentNum[0]);
    EXPECT_EQ(1u, c->sentNum[1]);
    EXPECT_EQ(1u, c->curSendIndex);
    EXPECT_EQ(t0 + 25000, c->curSlotTime);

    // 100 ms after the slot start: three slots on, each cleared, 1 in the third.
    c->sentNum[2] = c->sentNum[3] = c->sentNum[4] = 9;
    c->unackPacketNum[3] = 9;
    {
        lsquic_packet_out_t po = sent_packet(40, t0 + 25000 + 100000);
        UpdateSendNum(c, &po);
    }
    EXPECT_EQ(4u, c->curSendIndex);
    EXPECT_EQ(0u, c->sentNum[2]);
    EXPECT_EQ(0u, c->sentNum[3]);
    EXPECT_EQ(0u, c->unackPacketNum[3]);
    EXPECT_EQ(1u, c->sentNum[4]);
    EXPECT_EQ(t0 + 25000 + 75000, c->curSlotTime);
    c->sc_last_sent_time = t0 + 125000;

    // An ACK that skips packet 10 (sent in slot 0) counts it once.
    lsquic_packet_out_t p10 = sent_packet(10, t0 + 10000);
    UpdateLostArrary(c, &p10);
    EXPECT_EQ(1u, c->unackPacketNum[0]);
    EXPECT_EQ(0u, c->newestLostIndex);
    EXPECT_EQ(1u, c->lostQ[PNS_APP].count);
    UpdateLostArrary(c, &p10);
    EXPECT_EQ(1u, c->unackPacketNum[0]);
    EXPECT_EQ(1u, c->lostQ[PNS_APP].count);

    // Acknowledged by the next ACK (largest before it 13): the count goes
    // back and a reordering sample of 3 is taken.
    c->sc_largest_acked_packno = 13;
    c->sc_flags |= SC_LARGEST_ACKED;
    const lsquic_time_t a = c->curSlotTime + 1000;
    struct ack_info ack = ack_of({ { 10, 14 } });
    FixLostArray(c, &ack, PNS_APP, a);
    EXPECT_EQ(0u, c->unackPacketNum[0]);
    EXPECT_EQ(0u, c->lostQ[PNS_APP].count);
    EXPECT_EQ(3u, c->sc_reord_slots[c->sc_reord_idx]);
    EXPECT_EQ(3u, c->sc_reord_thresh);       // 3 is the floor

    // Samples of 6 within the last second give 6; a second later, 3.
    c->sc_reord_slots[c->sc_reord_idx] = 6;
    EXPECT_EQ(6u, GetReordthresh(c, a));
    EXPECT_EQ(6u, c->sc_reord_thresh);
    EXPECT_EQ(3u, GetReordthresh(c, a + 1000000));

    // A missing packet long behind the largest acknowledged is given up
    // (it stays counted); one near it stays queued.
    c->sc_rtt_stats.srtt = 20000;
    c->sc_largest_acked_packno = 100;
    c->sc_largest_acked_sent_time = t0 + 120000;
    lsquic_packet_out_t p50 = sent_packet(50, t0 + 40000), p98 = sent_packet(98, t0 + 110000);
    UpdateLostArrary(c, &p50);
    UpdateLostArrary(c, &p98);
    ASSERT_EQ(2u, c->lostQ[PNS_APP].count);
    const uint32_t counted = c->unackPacketNum[1] + c->unackPacketNum[4];
    EXPECT_EQ(2u, counted);
    struct ack_info later = ack_of({ { 101, 101 } });
    FixLostArray(c, &later, PNS_APP, a);
    EXPECT_EQ(1u, c->lostQ[PNS_APP].count);
    EXPECT_EQ(98u, c->lostQ[PNS_APP].head->packno);
    EXPECT_EQ(counted, c->unackPacketNum[1] + c->unackPacketNum[4]);

    // A missing packet sent after the last send is not counted.
    lsquic_packet_out_t future = sent_packet(200, t0 + 500000);
    UpdateLostArrary(c, &future);
    EXPECT_EQ(counted, c->unackPacketNum[1] + c->unackPacketNum[4]);
}

TEST_F(Loss, LossRateOverOneSecondOfSendTime)
{
    ASSERT_NE(nullptr, Open());
    lsquic_send_ctl_t *c = ctl();
    // No ACK yet: 0.
    EXPECT_EQ(0.0f, CalcLostrate(c));
    // 400 sent in the 40 slots before the current one, 8 still missing.
    c->curSendIndex = 100;
    const lsquic_time_t t = c->curSlotTime = 50000000;
    for (unsigned i = 60; i < 100; ++i)
        c->sentNum[i] = 10;
    c->sentNum[59] = c->unackPacketNum[59] = 50;     // outside the window
    c->sentNum[100] = c->unackPacketNum[100] = 50;   // the current slot: not counted
    c->unackPacketNum[70] = 5;
    c->unackPacketNum[99] = 3;
    c->sc_largest_acked_sent_time = t + 600000 + 10000;
    EXPECT_FLOAT_EQ(2.0f, CalcLostrate(c));
    // Half a second earlier the window ends 20 slots further back.
    c->sc_largest_acked_sent_time = t + 600000 - 500000;
    const float earlier = CalcLostrate(c);
    EXPECT_GT(earlier, 2.0f);       // takes slot 59 in
    // More than 15 s back: 0.
    c->sc_largest_acked_sent_time = 700000;
    EXPECT_EQ(0.0f, CalcLostrate(c));
}

// One datagram per millisecond from A to B on the simulator.
struct Steady
{
    explicit Steady(linksim::DirectionParams ab, linksim::DirectionParams ba = {},
                    uint64_t seed = 3)
        : p(Pair::CLIENT_SERVER, default_settings(), ab, ba, seed)
    {
    }
    template <typename Each>
    void Run(uint64_t us, unsigned per_ms, Each each)
    {
        const uint64_t end = p.link.Now() + us;
        while (p.link.Now() < end)
        {
            const uint64_t next = p.link.Now() + 1000;
            for (unsigned i = 0; i < per_ms; ++i)
                p.a.QueueDatagram(std::string(80, 'd'));
            p.RunUntil([&] { return p.link.Now() >= next; }, 1000);
            if (p.link.Now() < next)
                p.link.AdvanceTo(next);
            each();
        }
    }
    lsquic_send_ctl_t *actl() { return &reinterpret_cast<ietf_full_conn *>(p.a.conn)->ifc_send_ctl; }
    Pair p;
};

// Reordering 4 packets deep: once the threshold has adapted (almost) no
// packet is declared lost by count; with the threshold held at 3 many are.
TEST(LossSim, AdaptiveReorderingThresholdStopsFalseLosses)
{
    // A long path, so that the late packets stay within the time threshold.
    linksim::DirectionParams ab, ba;
    ab.delay_us = ba.delay_us = 50000;
    ab.reorder = 0.05;
    ab.reorder_extra_us = 4500;
    uint64_t adaptive_losses = 0, fixed_losses = 0;
    uint32_t most = 0;
    for (bool fixed : { false, true })
    {
        Steady s(ab, ba);
        s.p.a.keep_trace = s.p.b.keep_trace = false;
        ASSERT_NE(nullptr, s.p.a.conn);
        if (fixed)
            s.p.link.SetReceiver(0, [&s](int, const uint8_t *d, size_t n, uint64_t) {
                // No samples: the threshold stays 3.
                memset(s.actl()->sc_reord_slots, 0, sizeof(s.actl()->sc_reord_slots));
                lsquic_engine_packet_in(s.p.a.engine, d, n, nullptr, nullptr, nullptr, 0);
            });
        s.Run(1000000, 1, [] {});
        const uint64_t before = s.actl()->sc_stats.n_lost_by_count;
        s.Run(2000000, 1, [&] { most = std::max(most, s.actl()->sc_reord_thresh); });
        (fixed ? fixed_losses : adaptive_losses) = s.actl()->sc_stats.n_lost_by_count - before;
        if (!fixed)
        {
            EXPECT_GE(most, 4u);
        }
    }
    // The sender's ACKs of the receiver's FEEDBACK take packet numbers too,
    // so a rare deeper reordering can cost one loss before the threshold
    // follows it.
    EXPECT_LE(adaptive_losses, 1u) << "threshold up to " << most;
    EXPECT_GT(fixed_losses, 10u);
}

// 2 % random loss from A to B: the loss rate of one second of send time
// stays near 2 % over 10 s.
TEST(LossSim, LossRateFollowsRandomLoss)
{
    linksim::DirectionParams ab;
    ab.loss = 0.02;
    Steady s(ab, {}, 11);
    s.p.a.keep_trace = s.p.b.keep_trace = false;
    ASSERT_NE(nullptr, s.p.a.conn);
    s.Run(1500000, 2, [] {});
    double sum = 0;
    unsigned n = 0, tick = 0;
    float lo = 100, hi = 0;
    s.Run(10000000, 2, [&] {
        if (++tick % 100)
            return;
        const float r = CalcLostrate(s.actl());
        sum += r;
        ++n;
        lo = std::min(lo, r);
        hi = std::max(hi, r);
    });
    ASSERT_GT(n, 90u);
    EXPECT_NEAR(2.0, sum / n, 0.5) << "lowest " << lo << ", highest " << hi;
    EXPECT_GT(lo, 0.5f);
    EXPECT_LT(hi, 3.5f);
    EXPECT_TRUE(s.p.a.conn && !s.p.a.conn_closed);
}

}  // namespace

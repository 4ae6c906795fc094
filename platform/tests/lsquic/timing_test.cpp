// ACK timing and pacing measured on the link simulator: every packet that
// crosses the link is decoded with its departure or arrival time, and the
// expectations come from the settings (and, for the srtt/4 rule, from the
// receiver's smoothed RTT).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "feedback.h"
#include "kit_harness.h"
#include "lsquic_cong_ctl.h"
#include "lsquic_full_conn_ietf.h"
#include "lsquic_parse.h"
#include "lsquic_send_ctl.h"

using namespace kit_test;

namespace {

// ---------------------------------------------------------------------------
// What crosses the link

struct WireAck
{
    uint64_t largest = 0;
    uint64_t delay_us = 0;      // the ACK Delay field, scaled
    std::vector<std::pair<uint64_t, uint64_t>> ranges;     // low, high; largest first

    bool Covers(uint64_t pn) const
    {
        for (const auto &r : ranges)
            if (pn >= r.first && pn <= r.second)
                return true;
        return false;
    }
};

struct WirePacket
{
    uint64_t t = 0;             // link time of departure or arrival
    uint64_t packno = 0;
    size_t size = 0;
    bool ack_eliciting = false;
    bool has_stream = false;
    bool has_feedback = false;
    std::vector<WireAck> acks;
    std::vector<ack_freq_info> ack_freqs;
};

bool
read_vint (const uint8_t *&p, const uint8_t *end, uint64_t &v)
{
    if (p >= end)
        return false;
    const size_t len = (size_t) 1 << (*p >> 6);
    if ((size_t) (end - p) < len)
        return false;
    v = *p & 0x3F;
    for (size_t i = 1; i < len; ++i)
        v = (v << 8) | p[i];
    p += len;
    return true;
}

// RFC 9000 19.3, read here on its own rather than through the kit.
bool
read_ack (const uint8_t *&p, const uint8_t *end, WireAck &ack)
{
    const bool ecn = *p++ == IQUIC_FT_ACK_ECN;
    uint64_t delay, count, first;
    if (!read_vint(p, end, ack.largest) || !read_vint(p, end, delay)
        || !read_vint(p, end, count) || !read_vint(p, end, first) || first > ack.largest)
        return false;
    ack.delay_us = delay << ACK_DELAY_EXPONENT;
    uint64_t low = ack.largest - first;
    ack.ranges.push_back({ low, ack.largest });
    for (uint64_t i = 0; i < count; ++i)
    {
        uint64_t gap, len;
        if (!read_vint(p, end, gap) || !read_vint(p, end, len) || low < gap + 2)
            return false;
        const uint64_t high = low - gap - 2;
        if (high < len)
            return false;
        low = high - len;
        ack.ranges.push_back({ low, high });
    }
    uint64_t n;
    for (int i = 0; ecn && i < 3; ++i)
        if (!read_vint(p, end, n))
            return false;
    return true;
}

// A plaintext short-header packet with a 4-byte connection id (the Pair's).
bool
decode_packet (const uint8_t *d, size_t n, uint64_t largest_pn, WirePacket &out)
{
    if (n < 1 + 4 + 1 || (d[0] & 0xC0) != 0x40)
        return false;
    const unsigned pn_len = (d[0] & 3) + 1;
    if (n < 1 + 4 + pn_len)
        return false;
    uint64_t trunc = 0;
    for (unsigned i = 0; i < pn_len; ++i)
        trunc = (trunc << 8) | d[5 + i];
    out.packno = lsquic_restore_packno(trunc, 8 * pn_len, largest_pn);
    out.size = n;
    const struct parse_funcs &pf = lsquic_parse_funcs_ietf_v1;
    const uint8_t *p = d + 5 + pn_len, *const end = d + n;
    while (p < end)
    {
        const enum quic_frame_type type = lsquic_iquic_parse_frame_type(p, (size_t) (end - p));
        const size_t left = (size_t) (end - p);
        int r = -1;
        switch (type)
        {
        case QUIC_FRAME_ACK:
        {
            WireAck ack;
            if (!read_ack(p, end, ack))
                return false;
            out.acks.push_back(ack);
            continue;
        }
        case QUIC_FRAME_PADDING:
            r = pf.pf_parse_padding_frame(p, left);
            break;
        case QUIC_FRAME_PING:
            r = pf.pf_parse_ping_frame(p, left);
            out.ack_eliciting = true;
            break;
        case QUIC_FRAME_STREAM:
        {
            struct stream_frame sf;
            r = pf.pf_parse_stream_frame(p, left, &sf);
            out.ack_eliciting = out.has_stream = true;
            break;
        }
        case QUIC_FRAME_MAX_DATA:
        {
            uint64_t v;
            r = pf.pf_parse_max_data_frame(p, left, &v);
            out.ack_eliciting = true;
            break;
        }
        case QUIC_FRAME_MAX_STREAM_DATA:
        {
            lsquic_stream_id_t id;
            uint64_t v;
            r = pf.pf_parse_max_stream_data_frame(p, left, &id, &v);
            out.ack_eliciting = true;
            break;
        }
        case QUIC_FRAME_ACK_FREQUENCY:
        {
            struct ack_freq_info afi;
            r = pf.pf_parse_ack_frequency_frame(p, left, &afi);
            if (r > 0)
                out.ack_freqs.push_back(afi);
            out.ack_eliciting = true;
            break;
        }
        case QUIC_FRAME_DATAGRAM:
        {
            const unsigned char *data;
            size_t len;
            r = pf.pf_parse_datagram_frame(p, left, &data, &len);
            out.ack_eliciting = true;
            break;
        }
        case QUIC_FRAME_FEEDBACK:
        {
            // Other frames may follow in the same packet: the reader knows
            // where the payload ends.
            void *reader = InstantiateTransportProxyInstance();
            FeedbackInfo info{};
            const uint64_t used = ParseFeedbackFrame(reader, &info, p + 1, left - 1);
            free(info.receivedPackets);
            free(info.allPackets);
            DestructTransportProxyInstance(reader);
            r = used ? (int) used + 1 : -1;
            out.ack_eliciting = out.has_feedback = true;
            break;
        }
        case QUIC_FRAME_TIMESTAMP_4DG:
        {
            uint64_t v;
            r = pf.pf_parse_timestamp_4dg_frame(p, left, &v);
            break;
        }
        case QUIC_FRAME_CONNECTION_CLOSE:
        {
            struct conn_close_info cci;
            r = pf.pf_parse_connect_close_frame(p, left, &cci);
            break;
        }
        default:
            return false;
        }
        if (r <= 0)
            return false;
        p += r;
    }
    return true;
}

// Records every packet each endpoint sends (at its departure) and receives
// (at its arrival), decoded.
struct Tap
{
    std::vector<WirePacket> sent[2];
    std::vector<WirePacket> arrived[2];
    // Sends from A pass through this first (to hold some back); the default
    // passes each packet on at once.
    std::function<void(const void *, size_t)> a_filter;

    static void Record(std::vector<WirePacket> &v, const void *d, size_t n, uint64_t t)
    {
        WirePacket wp;
        uint64_t largest = 0;
        for (const WirePacket &w : v)
            largest = std::max(largest, w.packno);
        if (!decode_packet(static_cast<const uint8_t *>(d), n, largest, wp))
        {
            ADD_FAILURE() << "packet of " << n << " bytes does not decode";
            return;
        }
        wp.t = t;
        v.push_back(std::move(wp));
    }

    void Attach(Pair &p)
    {
        for (Endpoint *ep : { &p.a, &p.b })
            ep->send = [this, &p, ep](const struct lsquic_out_spec *specs, unsigned n) {
                for (unsigned i = 0; i < n; ++i)
                {
                    const void *d = specs[i].iov[0].iov_base;
                    const size_t len = specs[i].iov[0].iov_len;
                    Record(sent[ep->index], d, len, p.link.Now());
                    if (ep->index == 0 && a_filter)
                        a_filter(d, len);
                    else
                        p.link.Send(ep->index, d, len);
                }
                return (int) n;
            };
        for (int i = 0; i < 2; ++i)
            p.link.SetReceiver(i, [this, &p](int to, const uint8_t *d, size_t n, uint64_t now) {
                Record(arrived[to], d, n, now);
                lsquic_engine_t *engine = to == 0 ? p.a.engine : p.b.engine;
                if (engine)
                    lsquic_engine_packet_in(engine, d, n, nullptr, nullptr, nullptr, 0);
            });
    }
};

// The server engine of a Pair, made again with its own settings (its
// connection only comes with the client's first packet).
void
server_settings (Pair &p, const lsquic_engine_settings &s)
{
    lsquic_engine_destroy(p.b.engine);
    const lsquic_engine_settings keep = p.settings_;
    p.settings_ = s;
    p.b.engine = p.NewEngine(&p.b, LSENG_SERVER, 0x22, 0x11);
    p.settings_ = keep;
}

// A congestion module with a fixed pacing rate and a fixed window.
struct FixedRate
{
    uint64_t rate;      // bytes per second
    uint64_t cwnd;
};

const cong_ctl_if &
fixed_rate_if ()
{
    static const cong_ctl_if ci = [] {
        cong_ctl_if c{};
        c.cci_get_cwnd = [](void *cc) { return static_cast<FixedRate *>(cc)->cwnd; };
        c.cci_pacing_rate = [](void *cc, int) { return static_cast<FixedRate *>(cc)->rate; };
        return c;
    }();
    return ci;
}

void
install_cc (lsquic_conn_t *conn, FixedRate *fr)
{
    lsquic_send_ctl_t &ctl = reinterpret_cast<ietf_full_conn *>(conn)->ifc_send_ctl;
    if (ctl.sc_ci && ctl.sc_ci->cci_cleanup)
        ctl.sc_ci->cci_cleanup(ctl.sc_cong_ctl);
    ctl.sc_ci = &fixed_rate_if();
    ctl.sc_cong_ctl = fr;
}

const lsquic_rtt_stats &
rtt_of (lsquic_conn_t *conn)
{
    return reinterpret_cast<ietf_full_conn *>(conn)->ifc_send_ctl.sc_rtt_stats;
}

// The first ACK in `sent` that left at or after t and covers pn.
const WirePacket *
ack_of (const std::vector<WirePacket> &sent, uint64_t pn, uint64_t t, const WireAck **ack)
{
    for (const WirePacket &w : sent)
        if (w.t >= t)
            for (const WireAck &a : w.acks)
                if (a.Covers(pn))
                {
                    *ack = &a;
                    return &w;
                }
    return nullptr;
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Delayed ACKs

struct AckRow
{
    const char *name;
    int sender_delayed;         // the sender asks with ACK_FREQUENCY
    unsigned sender_mad_ms;     // what it asks for
    int receiver_delayed;
    unsigned receiver_mad_ms;   // the receiver's own maximum ACK delay
    uint64_t one_way_us;
    unsigned tolerance;         // expected
    enum { NONE, MAD, SRTT4, FLOOR } rule;
    unsigned mad_ms;            // expected maximum ACK delay
    lsquic_time_t floor_us = 0; // the floor of the srtt/4 rule; 0: the kit's
};

void
PrintTo (const AckRow &r, std::ostream *os) { *os << r.name; }

// A client sender and a server receiver; the A-to-B direction at 48 Mbit/s
// spaces a burst's arrivals by 200 us.
struct AckBench
{
    explicit AckBench(const AckRow &r) : row(r)
    {
        lsquic_engine_settings sa = default_settings();
        sa.es_delayed_acks = r.sender_delayed;
        sa.es_max_ack_delay = r.sender_mad_ms;
        sa.es_pace_packets = 0;
        lsquic_engine_settings sb = default_settings();
        sb.es_delayed_acks = r.receiver_delayed;
        sb.es_max_ack_delay = r.receiver_mad_ms;
        linksim::DirectionParams ab, ba;
        ab.delay_us = ba.delay_us = r.one_way_us;
        ab.rate_bps = 48000000;
        p.reset(new Pair(Pair::CLIENT_SERVER, sa, ab, ba, 5));
        server_settings(*p, sb);
        tap.Attach(*p);
        tap.a_filter = [this](const void *d, size_t n) { Forward(d, n); };
        install_cc(p->a.conn, &cc);
        lsquic_conn_make_stream(p->a.conn, 4, 0, 1);
    }

    // A's packets go on to the link; the next stream packet gets the
    // frame in `append` added at its end (plaintext packets end with their
    // last frame), as if the sender had written it.
    void Forward(const void *d, size_t n)
    {
        if (append.empty() || !tap.sent[0].back().has_stream)
        {
            p->link.Send(0, d, n);
            return;
        }
        std::string pkt(static_cast<const char *>(d), n);
        pkt += append;
        append.clear();
        p->link.Send(0, pkt.data(), pkt.size());
    }

    // An ACK_FREQUENCY frame from the sender, written here on its own:
    // type, sequence number, tolerance, maximum ACK delay, ignore-order.
    void SendAckFrequency(uint32_t seqno, uint32_t tolerance, uint32_t max_ack_delay_us)
    {
        append = "\x40\xAF";
        for (uint32_t v : { seqno, tolerance, max_ack_delay_us })
            for (int shift = 24; shift >= 0; shift -= 8)      // 4-byte varints
                append += (char) (((v >> shift) & 0xFF) | (shift == 24 ? 0x80 : 0));
        append += '\0';
    }

    // Runs for us of virtual time, whether or not anything happens.
    void Idle(uint64_t us)
    {
        const uint64_t end = p->link.Now() + us;
        p->RunUntil([] { return false; }, us);
        if (p->link.Now() < end)
            p->link.AdvanceTo(end);
    }

    // Opening exchange: the receiver's own ACK_FREQUENCY gets acknowledged,
    // which gives it an RTT sample.
    void Open()
    {
        p->a.Write(4, "hello");
        ASSERT_TRUE(p->RunUntil([&] { return p->b.rx[4].size() == 5; }));
        Idle(4 * row.one_way_us + 100000);
        ASSERT_NE(nullptr, p->b.conn);
        if (row.floor_us)
            reinterpret_cast<ietf_full_conn *>(p->b.conn)->ifc_ack_delay_floor = row.floor_us;
    }

    // The delay the receiver should hold an ACK: min(max ACK delay,
    // max(srtt / 4, 1 ms)), with the receiver's smoothed RTT.
    uint64_t ExpectedDelay() const
    {
        switch (row.rule)
        {
        case AckRow::NONE:
            return 0;
        case AckRow::MAD:
            return row.mad_ms * 1000ull;
        case AckRow::FLOOR:
            return row.floor_us ? row.floor_us : 1000;
        default:
            return rtt_of(p->b.conn).srtt / 4;
        }
    }

    // Stream packets that arrived at B from index `from` on.
    std::vector<const WirePacket *> StreamArrivals(size_t from) const
    {
        std::vector<const WirePacket *> v;
        for (size_t i = from; i < tap.arrived[1].size(); ++i)
            if (tap.arrived[1][i].has_stream)
                v.push_back(&tap.arrived[1][i]);
        return v;
    }

    // n lone packets, far apart: each is acknowledged after `delay`, and
    // the ACK Delay field says so.  The delay is read as each packet
    // leaves: the receiver's FEEDBACK packets give it RTT samples.
    void LonePackets(unsigned n, const std::function<uint64_t()> &delay)
    {
        const size_t from = tap.arrived[1].size();
        std::vector<uint64_t> want;
        for (unsigned i = 0; i < n; ++i)
        {
            want.push_back(delay());
            p->a.Write(4, "x");
            Idle(2 * row.one_way_us + 100000);
        }
        const std::vector<const WirePacket *> in = StreamArrivals(from);
        ASSERT_EQ(n, in.size());
        for (size_t i = 0; i < in.size(); ++i)
        {
            const WirePacket *w = in[i];
            const WireAck *ack = nullptr;
            const WirePacket *out = ack_of(tap.sent[1], w->packno, w->t, &ack);
            ASSERT_NE(nullptr, out) << "packet " << w->packno << " never acknowledged";
            EXPECT_NEAR((double) want[i], (double) (out->t - w->t), 1.0)
                << "ACK of packet " << w->packno;
            // The largest may be a later ACK-only packet (the sender's ACK
            // of a FEEDBACK packet), which starts no timer; the field
            // counts from the largest's arrival, to its 8 us resolution.
            const WirePacket *largest = w;
            for (size_t j = from; j < tap.arrived[1].size(); ++j)
            {
                const WirePacket &a = tap.arrived[1][j];
                if (a.packno > w->packno && a.packno <= ack->largest && a.t <= out->t)
                {
                    EXPECT_FALSE(a.ack_eliciting) << "packet " << a.packno;
                    if (a.packno == ack->largest)
                        largest = &a;
                }
            }
            EXPECT_EQ(largest->packno, ack->largest);
            EXPECT_LE(ack->delay_us, out->t - largest->t);
            EXPECT_GT(ack->delay_us + 8, out->t - largest->t);
        }
    }
    void LonePackets(unsigned n, uint64_t delay)
    {
        LonePackets(n, [delay] { return delay; });
    }

    // A burst of n_bytes in full packets, arriving 200 us apart: an ACK at
    // once after every tolerance-th packet, one for the rest after `delay`.
    void Burst(size_t n_bytes, unsigned tolerance, uint64_t delay)
    {
        const size_t from = tap.arrived[1].size();
        const size_t acks_from = tap.sent[1].size();
        p->a.Write(4, std::string(n_bytes, 'b'));
        Idle(2 * row.one_way_us + 100000);
        const std::vector<const WirePacket *> in = StreamArrivals(from);
        ASSERT_GE(in.size(), n_bytes / 1200);
        for (size_t j = 0; j + tolerance <= in.size(); j += tolerance)
            ASSERT_LT(in[j + tolerance - 1]->t - in[j]->t, std::max<uint64_t>(delay, 1))
                << "a group must arrive within the delay";
        std::vector<std::pair<uint64_t, uint64_t>> want;     // departure, largest
        for (size_t j = tolerance; j <= in.size(); j += tolerance)
            want.push_back({ in[j - 1]->t, in[j - 1]->packno });
        const size_t rest = in.size() % tolerance;
        if (rest)
            want.push_back({ in[in.size() - rest]->t + delay, in.back()->packno });
        std::vector<std::pair<uint64_t, uint64_t>> got;
        for (size_t i = acks_from; i < tap.sent[1].size(); ++i)
            for (const WireAck &a : tap.sent[1][i].acks)
                got.push_back({ tap.sent[1][i].t, a.largest });
        ASSERT_EQ(want.size(), got.size()) << "ACKs for " << in.size() << " packets";
        for (size_t i = 0; i < want.size(); ++i)
        {
            EXPECT_NEAR((double) want[i].first, (double) got[i].first, 1.0) << "ACK " << i;
            EXPECT_EQ(want[i].second, got[i].second) << "ACK " << i;
        }
    }

    AckRow row;
    FixedRate cc{ 100000000, 10000000 };
    std::unique_ptr<Pair> p;
    Tap tap;
    std::string append;
};

class DelayedAcks : public ::testing::TestWithParam<AckRow> {};

TEST_P(DelayedAcks, CountsAndDelaysFollowTheSettings)
{
    const AckRow &r = GetParam();
    AckBench bench(r);
    ASSERT_NO_FATAL_FAILURE(bench.Open());
    const uint64_t rtt = 2 * r.one_way_us;
    if (r.receiver_delayed)
    {
        const lsquic_rtt_stats &b_rtt = rtt_of(bench.p->b.conn);
        ASSERT_GE(b_rtt.n_samples, 1u) << "the receiver took no RTT sample";
        EXPECT_GE(b_rtt.srtt, rtt);
        // A sender without an RTT sample holds its first ACK for its
        // maximum ACK delay.
        EXPECT_LE(b_rtt.srtt, rtt + 2000 + (r.sender_delayed ? r.sender_mad_ms * 1000ull : 0));
    }

    // The sender's ACK_FREQUENCY, when it sends one, is what it asked for.
    std::vector<ack_freq_info> afs;
    for (const WirePacket &w : bench.tap.arrived[1])
        afs.insert(afs.end(), w.ack_freqs.begin(), w.ack_freqs.end());
    if (r.sender_delayed)
    {
        ASSERT_EQ(1u, afs.size());
        EXPECT_EQ(10u, afs[0].pack_tol);
        EXPECT_EQ(r.sender_mad_ms * 1000ull, afs[0].max_ack_delay);
    }
    else
        EXPECT_TRUE(afs.empty());

    const uint64_t want = bench.ExpectedDelay();
    if (r.rule == AckRow::SRTT4)
    {
        EXPECT_GT(want, 1000u);
        EXPECT_LT(want, r.mad_ms * 1000ull);
    }
    ASSERT_NO_FATAL_FAILURE(bench.LonePackets(4, [&] { return bench.ExpectedDelay(); }));
    ASSERT_NO_FATAL_FAILURE(bench.Burst(25 * 1200, r.tolerance, bench.ExpectedDelay()));
}

INSTANTIATE_TEST_SUITE_P(Settings, DelayedAcks, ::testing::Values(
    // delayed ACKs off at the receiver: every packet at once
    AckRow{ "off", 1, 15, 0, 25, 100000, 1, AckRow::NONE, 0 },
    // no ACK_FREQUENCY from the sender: tolerance 2 and the receiver's own delay
    AckRow{ "own_max_ack_delay", 0, 25, 1, 25, 100000, 2, AckRow::MAD, 25 },
    AckRow{ "own_srtt_quarter", 0, 25, 1, 25, 20000, 2, AckRow::SRTT4, 25 },
    AckRow{ "own_floor", 0, 25, 1, 25, 1000, 2, AckRow::FLOOR, 25 },
    // a floor set higher, as a mode may: it wins over srtt/4, not over the cap
    AckRow{ "raised_floor", 0, 25, 1, 25, 1000, 2, AckRow::FLOOR, 25, 3000 },
    AckRow{ "raised_floor_over_srtt", 0, 25, 1, 25, 20000, 2, AckRow::FLOOR, 25, 12000 },
    AckRow{ "raised_floor_over_max_ack_delay", 1, 15, 1, 25, 20000, 10, AckRow::FLOOR, 15, 20000 },
    // the sender's ACK_FREQUENCY: tolerance 10 and its maximum ACK delay
    AckRow{ "peer_max_ack_delay_lower", 1, 15, 1, 25, 100000, 10, AckRow::MAD, 15 },
    AckRow{ "peer_max_ack_delay_higher", 1, 40, 1, 25, 150000, 10, AckRow::MAD, 40 },
    AckRow{ "peer_srtt_quarter", 1, 15, 1, 25, 20000, 10, AckRow::SRTT4, 15 }),
    [](const ::testing::TestParamInfo<AckRow> &i) { return std::string(i.param.name); });

}  // namespace

namespace {

// A packet that overtakes another, and the late one itself, are acknowledged
// at once; in-order packets below the tolerance wait for the delay.
TEST(DelayedAcks, ReorderingIsAcknowledgedAtOnce)
{
    AckBench bench(AckRow{ "reorder", 1, 15, 1, 25, 100000, 10, AckRow::MAD, 15 });
    ASSERT_NO_FATAL_FAILURE(bench.Open());
    Pair &p = *bench.p;
    Tap &tap = bench.tap;
    // the third stream packet from here on is held back behind the fifth
    std::string held;
    unsigned n_data = 0;
    tap.a_filter = [&](const void *d, size_t n) {
        const WirePacket &w = tap.sent[0].back();
        if (w.has_stream && ++n_data == 3)
        {
            held.assign(static_cast<const char *>(d), n);
            return;
        }
        p.link.Send(0, d, n);
        if (n_data == 5 && !held.empty())
        {
            p.link.Send(0, held.data(), held.size());
            held.clear();
        }
    };
    const size_t from = tap.arrived[1].size();
    uint64_t max_pn = 0;
    for (const WirePacket &w : tap.arrived[1])
        max_pn = std::max(max_pn, w.packno);
    const size_t acks_from = tap.sent[1].size();
    p.a.Write(4, std::string(7 * 1200, 'r'));
    bench.Idle(300000);
    const std::vector<const WirePacket *> in = bench.StreamArrivals(from);
    ASSERT_GE(in.size(), 7u);
    EXPECT_EQ(in[1]->packno + 2, in[2]->packno);    // the gap
    EXPECT_EQ(in[1]->packno + 1, in[4]->packno);    // the late one
    // B's ACKs in this phase, by departure time
    std::vector<std::pair<uint64_t, const WireAck *>> acks;
    for (size_t i = acks_from; i < tap.sent[1].size(); ++i)
        for (const WireAck &a : tap.sent[1][i].acks)
            acks.push_back({ tap.sent[1][i].t, &a });
    unsigned n_immediate = 0;
    for (const WirePacket *w : in)
    {
        const bool in_order = w->packno == max_pn + 1;
        max_pn = std::max(max_pn, w->packno);
        const WireAck *at_once = nullptr;
        for (const auto &a : acks)
            if (a.first == w->t && a.second->Covers(w->packno))
                at_once = a.second;
        if (in_order)
        {
            EXPECT_EQ(nullptr, at_once) << "in-order packet " << w->packno << " acked at once";
            continue;
        }
        ASSERT_NE(nullptr, at_once) << "packet " << w->packno << " out of order, not acked at once";
        ++n_immediate;
        EXPECT_EQ(max_pn, at_once->largest);
    }
    EXPECT_EQ(2u, n_immediate);
    // the first of them shows the hole, the second closes it
    ASSERT_GE(acks.size(), 3u);
    EXPECT_FALSE(acks[0].second->Covers(in[4]->packno));
    EXPECT_TRUE(acks[0].second->Covers(in[1]->packno));
    EXPECT_TRUE(acks[1].second->Covers(in[4]->packno));
    // the in-order tail after them waits the peer's 15 ms
    EXPECT_EQ(in[5]->t + 15000, acks[2].first);
    EXPECT_EQ(in.back()->packno, acks[2].second->largest);
}

// A later ACK_FREQUENCY from the peer sets tolerance and delay anew; one
// with an older sequence number changes nothing.
TEST(DelayedAcks, PeersAckFrequencyChangesToleranceAndDelay)
{
    AckBench bench(AckRow{ "change", 1, 15, 1, 25, 100000, 10, AckRow::MAD, 15 });
    ASSERT_NO_FATAL_FAILURE(bench.Open());
    ASSERT_NO_FATAL_FAILURE(bench.Burst(25 * 1200, 10, 15000));
    bench.SendAckFrequency(1, 3, 5000);
    ASSERT_NO_FATAL_FAILURE(bench.LonePackets(1, 5000));    // carries the frame
    ASSERT_NO_FATAL_FAILURE(bench.Burst(25 * 1200, 3, 5000));
    bench.SendAckFrequency(0, 20, 30000);
    ASSERT_NO_FATAL_FAILURE(bench.LonePackets(1, 5000));
    ASSERT_NO_FATAL_FAILURE(bench.Burst(25 * 1200, 3, 5000));
    unsigned n_seen = 0;
    for (const WirePacket &w : bench.tap.arrived[1])
        n_seen += (unsigned) w.ack_freqs.size();
    EXPECT_EQ(3u, n_seen);
}

// ---------------------------------------------------------------------------
// Pacer

struct PacerRow
{
    uint64_t rate;          // bytes per second
    unsigned granularity;   // us
};

void
PrintTo (const PacerRow &r, std::ostream *os)
{
    *os << r.rate << " B/s, " << r.granularity << " us";
}

class Pacing : public ::testing::TestWithParam<PacerRow> {};

// Departures of a paced flight: the first 10 leave at once, then each
// waits for the one before it to go at the rate, to within the clock
// granularity.
void
check_paced (const std::vector<const WirePacket *> &out, const PacerRow &r)
{
    ASSERT_GT(out.size(), 30u);
    const uint64_t t0 = out[0]->t;
    for (size_t i = 1; i < 10; ++i)
        EXPECT_EQ(t0, out[i]->t) << "packet " << i << " of the burst";
    // times are whole microseconds: one more for each transfer time
    const double gran = r.granularity + 1.0;
    double sum_tx = 0;
    for (size_t i = 10; i < out.size(); ++i)
    {
        const double tx = (double) out[i - 1]->size * 1e6 / (double) r.rate;
        if (i > 10)
            sum_tx += tx;
        const double gap = (double) (out[i]->t - out[i - 1]->t);
        EXPECT_NEAR(tx, gap, gran) << "gap before packet " << i;
    }
    // over the whole flight the rate holds to within one granularity
    const double n_gaps = (double) (out.size() - 11);
    EXPECT_NEAR(sum_tx, (double) (out.back()->t - out[10]->t), r.granularity + n_gaps);
}

// At a fixed rate, for a first flight and for one sent once nothing is in
// flight any more (a new burst).
TEST_P(Pacing, SendGapsMatchTheRateAfterTheBurst)
{
    const PacerRow &r = GetParam();
    lsquic_engine_settings s = default_settings();
    s.es_clock_granularity = r.granularity;
    linksim::DirectionParams d;
    d.delay_us = 10000;
    Pair p(Pair::CLIENT_SERVER, s, d, d, 3);
    Tap tap;
    tap.Attach(p);
    FixedRate cc{ r.rate, 10000000 };
    install_cc(p.a.conn, &cc);
    lsquic_conn_make_stream(p.a.conn, 4, 0, 1);
    size_t total = 0;
    for (size_t n_packets : { 80, 40 })
    {
        const size_t from = tap.sent[0].size();
        const std::string data(n_packets * 1200, 'p');
        total += data.size();
        p.a.Write(4, data);
        ASSERT_TRUE(p.RunUntil([&] {
            return p.b.rx[4].size() == total
                && reinterpret_cast<ietf_full_conn *>(p.a.conn)->ifc_send_ctl.sc_n_in_flight_all == 0;
        }, 60000000));
        // ACK-only packets (of the peer's FEEDBACK) are not paced
        std::vector<const WirePacket *> out;
        for (size_t i = from; i < tap.sent[0].size(); ++i)
            if (tap.sent[0][i].has_stream)
                out.push_back(&tap.sent[0][i]);
        SCOPED_TRACE(n_packets);
        ASSERT_NO_FATAL_FAILURE(check_paced(out, r));
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, Pacing, ::testing::Values(
    PacerRow{ 1000000, 1000 },      // 1.2 ms a packet
    PacerRow{ 4000000, 100 },       // 300 us
    PacerRow{ 4000000, 1000 },      // several packets per granularity
    PacerRow{ 250000, 1000 }));     // 4.8 ms

}  // namespace

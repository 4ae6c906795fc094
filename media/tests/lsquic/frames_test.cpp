// TIMESTAMP_4DG and FEEDBACK frames: the wire format, what a received
// frame leaves for the datagram and the controller, and FEEDBACK frames
// made by one connection and read by another.
#include "ext_util.h"

#include "lsquic_ccpercept.h"
#include "lsquic_parse.h"

using namespace ext_test;

namespace {

std::string
bytes (const unsigned char *p, int n)
{
    return n > 0 ? hex(p, (size_t) n) : std::string();
}

TEST(Timestamp4dg, WireFormat)
{
    const struct { uint64_t value; const char *wire; } cases[] = {
        { 37, "2425" }, { 15000, "247a98" }, { 70000, "2480011170" }, { 0, "2400" },
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.value);
        unsigned char buf[16];
        const int w = ietf_v1_gen_timestamp_4dg_frame(buf, sizeof(buf), c.value);
        EXPECT_EQ(c.wire, bytes(buf, w));
        uint64_t back = ~0ull;
        EXPECT_EQ(w, ietf_v1_parse_timestamp_4dg_frame(buf, (size_t) w, &back));
        EXPECT_EQ(c.value, back);
        // The same table is what the connection uses.
        EXPECT_EQ(w, lsquic_parse_funcs_ietf_v1.pf_gen_timestamp_4dg_frame(buf, sizeof(buf),
                                                                          c.value));
    }
    unsigned char small[4] = { 0xEE, 0xEE, 0xEE, 0xEE };
    EXPECT_EQ(-1, ietf_v1_gen_timestamp_4dg_frame(small, 2, 15000));
    EXPECT_EQ(0xEE, small[2]);
    uint64_t v;
    const unsigned char truncated[] = { 0x24, 0x7A };
    EXPECT_LT(ietf_v1_parse_timestamp_4dg_frame(truncated, sizeof(truncated), &v), 0);
    EXPECT_LT(ietf_v1_parse_timestamp_4dg_frame(truncated, 1, &v), 0);
    EXPECT_EQ(QUIC_FRAME_TIMESTAMP_4DG, lsquic_iquic_parse_frame_type(truncated, 2));
    const unsigned char fb = 0x36;
    EXPECT_EQ(QUIC_FRAME_FEEDBACK, lsquic_iquic_parse_frame_type(&fb, 1));
}

// A FEEDBACK payload as a peer's writer makes it, for n packets received
// 1 ms apart.
std::string
feedback_payload (uint64_t first, unsigned n)
{
    void *pair = nullptr;
    for (unsigned i = 0; i < n; ++i)
    {
        lsquic_packet_in in{};
        in.pi_packno = first + i;
        in.pi_received = 1000000 + 1000 * i;
        on_received_packet(&pair, &in);
    }
    unsigned char buf[1400];
    uint8_t all = 0, seq = 0;
    const uint64_t len = create_feedback_frame_wrap(pair, buf, sizeof(buf), &all, &seq);
    feedback_clean_up(nullptr, &pair);
    return std::string((const char *) buf, (size_t) len);
}

std::string
datagram (const std::string &data)
{
    return std::string("\x31", 1) + (char) data.size() + data;
}

using Frames = OneEngine;

TEST_F(Frames, DatagramCarriesTheTimestampOfItsPacket)
{
    ASSERT_NE(nullptr, Open());
    // 1234 = 0x44D2 as a two-byte integer
    ASSERT_EQ(0, In(Packet(1, std::string("\x24\x44\xD2", 3) + datagram("with"))));
    ASSERT_EQ(0, In(Packet(2, datagram("without"))));
    ASSERT_EQ(2u, ep.dg_in.size());
    EXPECT_EQ("with", ep.dg_in[0]);
    EXPECT_EQ(1234, ep.dg_in_info[0].timestamp);
    EXPECT_EQ(0, ep.dg_in_info[1].timestamp);
    EXPECT_FALSE(ifc()->ifc_flags & IFC_ABORTED);
}

TEST_F(Frames, MalformedFramesAbortWithAParsingError)
{
    const std::string fb = feedback_payload(0, 30);
    ASSERT_GT(fb.size(), 20u);
    const std::string cases[] = {
        // FEEDBACK starting 16 bytes before the end of its packet
        std::string("\x36", 1) + fb.substr(0, 15),
        // TIMESTAMP_4DG cut short
        std::string("\x24\x7A", 2),
    };
    for (const auto &frames : cases)
    {
        ASSERT_NE(nullptr, Open());
        ASSERT_EQ(0, In(Packet(1, frames)));
        EXPECT_TRUE(ifc()->ifc_flags & IFC_ABORTED);
        EXPECT_STREQ("Error parsing frame", ifc()->ifc_errmsg);
    }
}

TEST_F(Frames, FeedbackFramesQueueUntilTheTickFeedsThemInOrder)
{
    settings.es_cc_algo = LSQUIC_CC_PERCEPT;
    ASSERT_NE(nullptr, Open());
    ScopedLogCapture logs("info");
    std::vector<uint64_t> arrivals;
    for (unsigned k = 0; k < 12; ++k)
    {
        fixed_now() += 120000;  // 120 ms apart
        arrivals.push_back(fixed_now());
        const std::string fb = feedback_payload(100 * k, 5);
        ASSERT_EQ(0, In(Packet(10 + k, std::string("\x36", 1) + fb)));
        ASSERT_FALSE(ifc()->ifc_flags & IFC_ABORTED) << ifc()->ifc_errmsg;
    }
    const pending_feedback_list &pending = ifc()->ifc_pending_feedback;
    ASSERT_EQ(12u, pending.count);
    EXPECT_EQ(15u, pending.capacity);
    for (unsigned k = 0; k < 12; ++k)
        EXPECT_EQ(arrivals[k], pending.entries[k]->pf_arrival_us);
    EXPECT_TRUE(LogCapture::Has("recv pkt interval longer than 100ms, interval is 120, "
                                "last pktNo is 20, current pktNo is 21"));

    // The tick hands every record to the controller and starts a new list.
    lsquic_engine_process_conns(ep.engine);
    EXPECT_EQ(0u, ifc()->ifc_pending_feedback.count);
    EXPECT_EQ(10u, ifc()->ifc_pending_feedback.capacity);
}

// Two engines on the virtual link: the receiver of datagrams returns
// FEEDBACK, the sender's controller gets it.
TEST(FeedbackLoop, ReceiverReturnsFeedbackAndTheSenderQueuesIt)
{
    auto s = default_settings();
    s.es_cc_algo = LSQUIC_CC_PERCEPT;
    Pair pair(Pair::CLIENT_SERVER, s);
    ASSERT_TRUE(pair.RunUntil([&] { return pair.a.conn && pair.b.conn; }));
    for (int i = 0; i < 200; ++i)
        pair.a.QueueDatagram(std::string(1000, 'd'));
    auto *sender = reinterpret_cast<ietf_full_conn *>(pair.a.conn);
    pair.RunUntil([&] { return sender->ifc_send_ctl.sc_bw > 0 && pair.b.dg_in.size() >= 150; },
                  3000000);
    auto *receiver = reinterpret_cast<ietf_full_conn *>(pair.b.conn);
    EXPECT_NE(nullptr, receiver->ifc_feedback_pair);
    EXPECT_GE(pair.b.dg_in.size(), 150u);
    // The sender saw FEEDBACK: its controller has a bandwidth.
    EXPECT_GT(sender->ifc_send_ctl.sc_bw, 0u);
}

// Packets a connection sent that hold a FEEDBACK frame (plaintext: the
// frame starts the payload of a packet of its own).
size_t
feedback_packets (const Endpoint &ep, size_t from = 0)
{
    size_t n = 0;
    for (size_t i = from; i < ep.trace.size(); ++i)
    {
        const std::string &t = ep.trace[i];
        const size_t at = 1 + 4 + (size_t) ((uint8_t) t[0] & 3) + 1;
        n += t.size() > at && (uint8_t) t[at] == 0x36;
    }
    return n;
}

void
idle (Pair &pair, uint64_t us)
{
    const uint64_t end = pair.link.Now() + us;
    pair.RunUntil([] { return false; }, us);
    if (pair.link.Now() < end)
        pair.link.AdvanceTo(end);
}

// FEEDBACK and the ACKs of it are packets the peer records too, but they
// alone never make a report due: once the data stops the connection falls
// quiet, and with data one way only, its sender sends no FEEDBACK beyond
// the last echoes it got before.
TEST(FeedbackLoop, IdlePeersStopTradingFeedback)
{
    Pair pair(Pair::CLIENT_SERVER, default_settings());
    ASSERT_TRUE(pair.RunUntil([&] { return pair.a.conn && pair.b.conn; }));
    pair.b.echo = true;
    for (int i = 0; i < 100; ++i)       // a datagram each way every 10 ms
    {
        pair.a.QueueDatagram(std::string(500, 'd'));
        idle(pair, 10000);
    }
    EXPECT_GE(feedback_packets(pair.a), 3u);
    EXPECT_GE(feedback_packets(pair.b), 3u);
    idle(pair, 1000000);    // room for the last reports and their ACKs
    const size_t a_from = pair.a.trace.size(), b_from = pair.b.trace.size();
    idle(pair, 3000000);
    EXPECT_EQ(a_from, pair.a.trace.size()) << "A still sends";
    EXPECT_EQ(b_from, pair.b.trace.size()) << "B still sends";

    pair.b.echo = false;
    for (int i = 0; i < 200; ++i)
    {
        pair.a.QueueDatagram(std::string(500, 'e'));
        idle(pair, 10000);
    }
    EXPECT_GE(feedback_packets(pair.b, b_from), 6u);
    EXPECT_LE(feedback_packets(pair.a, a_from), 1u) << "only A's last echoes are left to report";
}

TEST_F(Frames, LostFeedbackIsSentAgain)
{
    ASSERT_NE(nullptr, Open());
    lsquic_send_ctl_t *c = ctl();
    const std::string fb = std::string("\x36", 1) + feedback_payload(0, 10);
    auto send_one = [&](bool with_feedback) {
        lsquic_packet_out_t *po = lsquic_send_ctl_new_packet_out(c, &ifc()->ifc_path);
        if (with_feedback)
        {
            memcpy(po->po_data, fb.data(), fb.size());
            po->po_data_sz = (unsigned short) fb.size();
            EXPECT_EQ(FREC_OK, lsquic_packet_out_add_frame(po, QUIC_FRAME_FEEDBACK, 0,
                                                           (unsigned) fb.size(), nullptr));
        }
        else
        {
            po->po_data[0] = 0x01;
            po->po_data_sz = 1;
            EXPECT_EQ(FREC_OK, lsquic_packet_out_add_frame(po, QUIC_FRAME_PING, 0, 1, nullptr));
        }
        lsquic_send_ctl_scheduled_one(c, po);
        EXPECT_EQ(po, lsquic_send_ctl_next_packet_to_send(c));
        po->po_sent = fixed_now();
        po->po_sent_sz = 1200;
        const lsquic_packno_t n = po->po_packno;
        lsquic_send_ctl_sent_packet(c, po);
        return n;
    };
    const lsquic_packno_t lost = send_one(true);
    lsquic_packno_t last = 0;
    for (int i = 0; i < 5; ++i)
        last = send_one(false);
    ack_info acki{};
    acki.n_ranges = 1;
    acki.ranges[0].low = lost + 1;
    acki.ranges[0].high = last;
    ASSERT_EQ(0, lsquic_send_ctl_got_ack(c, &acki, fixed_now() + 30000, fixed_now() + 30000));
    ASSERT_EQ(1u, c->sc_stats.n_lost);
    lsquic_packet_out_t *again = lsquic_send_ctl_last_scheduled(c);
    ASSERT_NE(nullptr, again);
    EXPECT_TRUE(again->po_frame_types & QUIC_FTBIT_FEEDBACK);
    EXPECT_EQ(fb, std::string((const char *) again->po_data, again->po_data_sz));
}

}  // namespace

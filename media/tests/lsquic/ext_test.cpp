// Fixed connection ids, the added connection operations and their exported
// functions, on_send and its side record, ACK sending modes, packet sizes,
// plaintext packets and the own transport settings.
#include "ext_util.h"

#include <string.h>

using namespace ext_test;

namespace {

using Ext = OneEngine;

// One row value serves as both source and destination id, so a single expected string fits both
// checks. 0x01020304 with length 4 reads 04 03 02 01, and length 8 adds four zero bytes after it.
// The zero rows show that value 0 still gives an id of the full length and not an empty one.
TEST_F(Ext, ConnectionIdsAreTheValuesLowByteFirst)
{
    struct Row { uint32_t value; uint64_t len; const char *bytes; } rows[] = {
        { 0x01020304, 4, "04030201" },
        { 255, 4, "ff000000" },
        { 0, 4, "00000000" },
        { 0, 8, "0000000000000000" },
        { 0x01020304, 8, "0403020100000000" },
    };
    for (const Row &r : rows)
    {
        SCOPED_TRACE(r.bytes);
        ASSERT_NE(nullptr, Open(r.value, r.value, r.len));
        const lsquic_cid_t *scid = lsquic_conn_id(ep.conn);
        EXPECT_EQ(r.bytes, hex(scid->idbuf, scid->len));
        EXPECT_EQ(r.bytes, hex(ifc()->ifc_path.np_dcid.idbuf, ifc()->ifc_path.np_dcid.len));
    }
}

// Every incoming packet reaches the connection with ea_cid_len as its
// source-id length, whatever its header says.
struct SeenScidLen
{
    // The hook is a plain function pointer and cannot capture, so its state lives in
    // function-local statics. They are handed out by reference so that the test can assign to
    // them.
    static unsigned &Len() { static unsigned v; return v; }
    static void (*&Orig())(lsquic_conn *, lsquic_packet_in *) { static void (*f)(lsquic_conn *, lsquic_packet_in *); return f; }
    // The length is noted before the packet is passed on, so the result does not depend on what
    // the real operation does with the packet.
    static void PacketIn(lsquic_conn *c, lsquic_packet_in *pi)
    {
        Len() = pi->pi_scid_len;
        Orig()(c, pi);
    }
};

TEST_F(Ext, IncomingPacketsTakeTheEngineIdLength)
{
    ASSERT_NE(nullptr, Open(0x11, 0x22, 4));
    // The connection keeps a pointer to this table, so it must outlive the swap. Working on a copy
    // changes one operation for this connection and leaves the table it was copied from untouched.
    static conn_iface table;
    table = *ep.conn->cn_if;
    SeenScidLen::Orig() = table.ci_packet_in;
    table.ci_packet_in = SeenScidLen::PacketIn;
    const conn_iface *orig = ep.conn->cn_if;
    ep.conn->cn_if = &table;
    // 99 cannot come from a 4-byte id, so reading 4 afterwards proves that the hook ran for this
    // packet.
    SeenScidLen::Len() = 99;
    // The packet has a short header, which has no source-id field at all; the 4 seen by the hook
    // must therefore come from the engine's setting.
    EXPECT_EQ(0, In(Packet(0, "\x01")));
    EXPECT_EQ(4u, SeenScidLen::Len());
    // The original table goes back before the fixture closes the engine, so teardown does not run
    // through the hook.
    ep.conn->cn_if = orig;
}

// What each exported function handed to its operation.
struct Calls
{
    static std::vector<std::string> &Log() { static std::vector<std::string> v; return v; }
    static void Add(const std::string &s) { Log().push_back(s); }
    // The pointer is only compared, never dereferenced. Getting the same odd value back shows that
    // the exported function returns the operation's result unchanged.
    static void *Handler(lsquic_conn *) { Add("handler"); return (void *) 0x1234; }
    static void Mtu(lsquic_conn *, unsigned v) { Add("mtu " + std::to_string(v)); }
    static void Pacer(lsquic_conn *, int v) { Add("pacer " + std::to_string(v)); }
    static void Ts(lsquic_conn *, int v) { Add("ts4dg " + std::to_string(v)); }
    static void Ack(lsquic_conn *, int v) { Add("ackmode " + std::to_string(v)); }
    static void Cc(lsquic_conn *, int v) { Add("cctype " + std::to_string(v)); }
    static void Bw(lsquic_conn *, uint32_t a, uint32_t b, uint32_t c)
    {
        Add("bw " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
    }
    // A null value is logged as 0, which keeps the null call visible in the log. Any other pointer
    // must lead to a readable uint32_t.
    static void ExtP(lsquic_conn *, int p, const void *v)
    {
        Add("ext " + std::to_string(p) + " " + std::to_string(v ? *(const uint32_t *) v : 0));
    }
};

TEST_F(Ext, ExportedFunctionsForwardToTheirOperations)
{
    ASSERT_NE(nullptr, Open());
    static conn_iface table;
    // The copy keeps the connection's other operations working; just the eight entries replaced
    // below are diverted to the recorder.
    table = *ep.conn->cn_if;
    table.ci_get_handler = Calls::Handler;
    table.ci_set_mtu = Calls::Mtu;
    table.ci_set_pacer = Calls::Pacer;
    table.ci_set_timestamp_4dg_frame = Calls::Ts;
    table.ci_set_ack_send_mode = Calls::Ack;
    table.ci_set_cc_type = Calls::Cc;
    table.ci_set_cc_initBW = Calls::Bw;
    table.ci_update_cc_ext_params = Calls::ExtP;
    const conn_iface *orig = ep.conn->cn_if;
    ep.conn->cn_if = &table;
    // The log is static and outlives a single run of the test, so old entries would break the
    // exact comparison at the end.
    Calls::Log().clear();
    EXPECT_EQ((void *) 0x1234, lsquic_conn_handler(ep.conn));
    lsquic_conn_set_mtu(ep.conn, 1400);
    lsquic_conn_set_pacer(ep.conn, 1);
    lsquic_conn_set_enable_timestamp_4dg_frame(ep.conn, 2);
    lsquic_conn_set_ack_send_mode(ep.conn, 3);
    lsquic_conn_set_cc_type(ep.conn, 4);
    // Three different numbers are passed so that swapped arguments would show up in the logged
    // line.
    lsquic_conn_set_bw_params(ep.conn, 2000, 8000, 300);
    const uint32_t target = 1500;
    lsquic_conn_update_ext_parasms(ep.conn, 3, &target);
    lsquic_conn_update_ext_parasms(ep.conn, 1, nullptr);
    ep.conn->cn_if = orig;
    // The whole vector is compared, so a missing call, an extra call or a wrong order fails as
    // surely as a wrong argument.
    const std::vector<std::string> want = { "handler", "mtu 1400", "pacer 1", "ts4dg 2",
        "ackmode 3", "cctype 4", "bw 2000 8000 300", "ext 3 1500", "ext 1 0" };
    EXPECT_EQ(want, Calls::Log());
}

TEST_F(Ext, HandlerIsTheEnginesWithOrWithoutOne)
{
    int owner = 0;
    // Only the address of the local matters here. It is compared and not read, and a second engine
    // without a handler must then give null, not the former address.
    ASSERT_NE(nullptr, Open(0x11, 0x22, 4, &owner));
    EXPECT_EQ(&owner, lsquic_conn_handler(ep.conn));
    ASSERT_NE(nullptr, Open(0x11, 0x22, 4, nullptr));
    EXPECT_EQ(nullptr, lsquic_conn_handler(ep.conn));
}

TEST_F(Ext, CheckSettingsTakesThePerceptController)
{
    char err[100] = "";
    settings.es_cc_algo = LSQUIC_CC_PERCEPT;
    EXPECT_EQ(0, lsquic_engine_check_settings(&settings, 0, err, sizeof(err)));
    // The value 5 has to be refused, and the message is compared in full because it must quote the
    // offending value.
    settings.es_cc_algo = 5;
    EXPECT_EQ(-1, lsquic_engine_check_settings(&settings, 0, err, sizeof(err)));
    EXPECT_STREQ("Invalid congestion control algorithm value 5", err);
}

TEST_F(Ext, PacerResetsOnEveryOnAndTimestampFlagIsSetByOneOnly)
{
    ASSERT_NE(nullptr, Open());
    // This points into the connection's own send controller, so it is valid only until the next
    // Open or Close.
    struct pacer *pa = &ctl()->sc_pacer;
    // In the second round pacing is already on, which shows that the reset follows from each call
    // with 1 and not just from the change from off to on.
    for (int round = 0; round < 2; ++round)
    {
        // The fields get leftovers that differ from their reset values; otherwise the checks below
        // could pass without any reset.
        pa->pa_burst_tokens = 0;
        pa->pa_next_sched = 777;
        pa->pa_n_scheduled = 9;
        pa->pa_flags = 1;
        lsquic_conn_set_pacer(ep.conn, 1);
        EXPECT_TRUE(ctl()->sc_flags & SC_PACE);
        EXPECT_EQ((unsigned) PACER_BURST_TOKENS, pa->pa_burst_tokens);
        EXPECT_EQ(0u, pa->pa_next_sched);
        EXPECT_EQ(0u, pa->pa_n_scheduled);
        EXPECT_EQ(0u, pa->pa_flags);
        EXPECT_EQ(settings.es_clock_granularity, pa->pa_clock_granularity);
        EXPECT_EQ(ep.conn, pa->pa_conn);
    }
    // Turning pacing off clears the flag and leaves the pacer as it was: the 3 tokens set here
    // must still be there afterwards.
    pa->pa_burst_tokens = 3;
    lsquic_conn_set_pacer(ep.conn, 0);
    EXPECT_FALSE(ctl()->sc_flags & SC_PACE);
    EXPECT_EQ(3u, pa->pa_burst_tokens);

    // The flag follows the value exactly: 1 sets it, anything else tried here clears it, even the
    // non-zero 2 and -1. A 1 stands before both the 2 and the 0, so those two rows start with the
    // flag set and really have to clear it.
    struct Row { int value; bool on; } rows[] = { { 1, true }, { 2, false }, { 1, true },
                                                   { 0, false }, { -1, false } };
    for (const Row &r : rows)
    {
        lsquic_conn_set_enable_timestamp_4dg_frame(ep.conn, r.value);
        EXPECT_EQ(r.on, !!(ctl()->sc_flags & SC_TIMESTAMP_4DG)) << r.value;
    }
}

// ACK alarm: max(floor of the mode, min(maximum ACK delay, srtt / 4)), or
// the maximum ACK delay without an RTT sample; ACK_FREQUENCY's tolerance
// has a floor per mode.
TEST_F(Ext, AckSendModesSetTheAlarmAndToleranceFloors)
{
    struct Row { int mode; uint64_t srtt_us; unsigned mad_ms; uint64_t want_us; uint64_t tol; };
    // With an srtt of 40000, a quarter is 10000, below the 25 ms maximum, so mode 0 waits 10000
    // while mode 1 raises that to its floor of 50000. An srtt of 200000 gives 50000, which the
    // maximum cuts to 25000. Without a sample the floors do not apply: mode 2 with a 40 ms maximum
    // waits 40000 and not 100000.
    const Row rows[] = {
        { 0, 40000, 25, 10000, 2 },
        { 0, 2000, 25, 1000, 2 },
        { 0, 0, 25, 25000, 2 },
        { 0, 200000, 25, 25000, 2 },
        { 1, 40000, 25, 50000, 3 },
        { 1, 0, 25, 25000, 3 },
        { 2, 40000, 25, 100000, 5 },
        { 2, 0, 40, 40000, 5 },
        { 3, 40000, 25, 200000, 30 },
        { 7, 40000, 25, 10000, 1 },     // other modes: mode 0's alarm, no tolerance floor
        { -1, 2000, 25, 1000, 1 },
    };
    for (const Row &r : rows)
    {
        SCOPED_TRACE("mode " + std::to_string(r.mode) + " srtt " + std::to_string(r.srtt_us));
        // Both settings must be in place before Open, which builds a new engine from them for this
        // row.
        settings.es_delayed_acks = 1;
        settings.es_max_ack_delay = r.mad_ms;
        ASSERT_NE(nullptr, Open());
        lsquic_engine_process_conns(ep.engine);
        lsquic_conn_set_ack_send_mode(ep.conn, r.mode);
        EXPECT_EQ(r.mode, ctl()->sc_ack_send_mode);
        // The RTT figures are written straight into the statistics. A zero srtt goes with zero
        // samples, which selects the case of a connection that has measured nothing yet.
        ctl()->sc_rtt_stats.srtt = r.srtt_us;
        ctl()->sc_rtt_stats.n_samples = r.srtt_us ? 1 : 0;
        // PING asks for an acknowledgement, so this packet is what arms the ACK alarm.
        ASSERT_EQ(0, In(Packet(0, "\x01")));
        ASSERT_TRUE(lsquic_alarmset_is_set(&ifc()->ifc_alset, AL_ACK_APP));
        // The alarm holds an absolute time. The clock stands still between arming and reading it,
        // so the difference is the exact delay and needs no tolerance.
        EXPECT_EQ(r.want_us, ifc()->ifc_alset.as_expiry[AL_ACK_APP] - fixed_now());
        // The frame asks for a tolerance of 1, lower than the floors of modes 0 to 3, so what is
        // stored is the floor itself. Modes 7 and -1 have none and keep the 1.
        ASSERT_EQ(0, In(Packet(1, ack_frequency(5, 1, 25000))));
        EXPECT_EQ(r.tol, ifc()->ifc_pack_tol);
    }
}

// A packet size is kept as given within the peer's limits; above them it
// is cut, and one too small for a frame is refused.
TEST_F(Ext, SetMtuKeepsSizesThePeerCanTake)
{
    // A max_udp of 0 leaves the limit at 65527, so 70000 is cut to that, while a limit of 1400
    // cuts 1450 to 1400. The header takes 1 + 4 + 4 = 9 bytes, so a size of 9 has nothing left for
    // frames; it is refused and the path stays at 1200.
    struct Row { unsigned short max_udp; unsigned size; unsigned want; const char *warn; } rows[] = {
        { 0, 1000, 1000, nullptr },
        { 0, 400, 400, nullptr },
        { 0, 1450, 1450, nullptr },
        { 0, 70000, 65527, "is above the maximum UDP payload" },
        { 1400, 1450, 1400, "is above the maximum UDP payload" },
        { 0, 9, 1200, "leaves no room for frames" },
        { 0, 0, 1200, "leaves no room for frames" },
    };
    for (const Row &r : rows)
    {
        SCOPED_TRACE(r.size);
        settings.es_max_udp_payload_size_rx = r.max_udp;
        ASSERT_NE(nullptr, Open());
        // The capture starts after Open and is renewed for each row, so a matching line can come
        // only from the code run below it.
        ScopedLogCapture cap;
        lsquic_conn_set_mtu(ep.conn, r.size);
        EXPECT_EQ(r.want, ifc()->ifc_path.np_pack_size);
        if (r.warn)
        {
            EXPECT_TRUE(LogCapture::Has(r.warn));
        }
        else
        {
            EXPECT_TRUE(LogCapture::Has("set np_pack_size to " + std::to_string(r.size) + " bytes"));
        }
        // New packets take the size.
        lsquic_packet_out_t *po = lsquic_send_ctl_new_packet_out(ctl(), &ifc()->ifc_path);
        ASSERT_NE(nullptr, po);
        EXPECT_EQ(r.want, po->po_pack_size);
        // The packet was never scheduled, so no queue owns it and the test has to give it back to
        // the memory pool itself.
        lsquic_mm_put_packet_out(&ifc()->ifc_enpub->enp_mm, po);
    }
}

// Plaintext: 4-byte packet numbers, no padding for one byte of frames, and
// a packet shorter than its packet number is dropped.
TEST_F(Ext, PlaintextPacketNumbersAndBounds)
{
    ASSERT_NE(nullptr, Open());
    // The next packet is then number 70000, or 0x11170, which does not fit in two bytes and so
    // exercises the upper half of the field.
    ctl()->sc_cur_packno = 69999;
    ctl()->sc_flags |= SC_SENT_ANY;
    // With datagram writing off and the PING flag set, the tick has a lone one-byte frame to send.
    // The size check below depends on that.
    lsquic_conn_want_datagram_write(ep.conn, 0);
    ifc()->ifc_flags |= IFC_SEND_PING;
    lsquic_engine_process_conns(ep.engine);
    ASSERT_FALSE(ep.trace.empty());
    const std::string &pkt = ep.trace.back();
    // The mask looks at the fixed bit and at the two low bits, where 3 means a 4-byte packet
    // number. Other header bits are left open.
    EXPECT_EQ(0x43, (unsigned char) pkt[0] & 0x43);
    // The number starts at offset 5, after one flag byte and the 4-byte connection id, and is sent
    // high byte first.
    EXPECT_EQ("00011170", hex(pkt.data() + 5, 4));
    EXPECT_EQ(10u, pkt.size());                 // header, number, PING: no padding
    EXPECT_EQ(0x01, pkt[9]);

    // Back in: the number reads as 70000.
    std::string in = Packet(70000, "\x01");
    EXPECT_EQ("00011170", hex(in.data() + 5, 4));
    ASSERT_EQ(0, In(in));
    EXPECT_TRUE(ifc()->ifc_flags & IFC_HAVE_RECVD);
    EXPECT_EQ(70000u, ifc()->ifc_max_recvd_packno);

    // Shorter than its packet number: dropped, nothing read past it.
    const std::string cut = Packet(70001, "").substr(0, 7);
    // Seven bytes hold the flag byte, the id and just two bytes of the number. The engine must not
    // report an error for it, and the highest number received must stay at 70000.
    EXPECT_NE(-1, In(cut));
    EXPECT_EQ(70000u, ifc()->ifc_max_recvd_packno);
    EXPECT_NE(nullptr, ep.conn);
}

TEST_F(Ext, OwnTransportSettingsStandForThePeers)
{
    // Idle time and ping period are given in seconds, so 15 becomes 15000000 microseconds. An idle
    // time of 0 switches the ping off as well, although the second row still asks for 15. Null
    // entries in lines are skipped.
    struct Row { unsigned idle; unsigned ping; unsigned short max_udp; const char *lines[3];
                 uint64_t ping_us; unsigned pack_size; } rows[] = {
        { 30, 15, 0, { "both side max idle timeout is 30000 ms", "PING period is set to 15000000 usec",
                       "datagrams enabled" }, 15000000, 1200 },
        { 0, 15, 0, { "neither side specified max idle time out, turn it off",
                      "PING period is set to 0 usec", nullptr }, 0, 1200 },
        { 30, 0, 1200, { "PING period is set to 0 usec", nullptr, nullptr }, 0, 1200 },
        { 30, 15, 65535, { "turn on QL loss bits", nullptr, nullptr }, 15000000, 1200 },
    };
    for (const Row &r : rows)
    {
        SCOPED_TRACE(r.lines[0]);
        settings.es_idle_timeout = r.idle;
        settings.es_ping_period = r.ping;
        settings.es_max_udp_payload_size_rx = r.max_udp;
        // The capture must exist before Open, because the lines looked for are logged while the
        // connection is being set up.
        ScopedLogCapture cap;
        ASSERT_NE(nullptr, Open());
        for (const char *l : r.lines)
            if (l)
            {
                EXPECT_TRUE(LogCapture::Has(l)) << l;
            }
        EXPECT_EQ(r.ping_us, ifc()->ifc_ping_period);
        // Values from 1 to 65526 are taken as they are; 0 and 65535 both end up as 65527.
        EXPECT_EQ(r.max_udp >= 1 && r.max_udp <= 65526 ? r.max_udp : 65527u,
                  ifc()->ifc_peer_max_udp_payload);
        EXPECT_EQ(r.pack_size, ifc()->ifc_path.np_pack_size);
    }
    // A path larger than the maximum UDP payload drops to it.
    settings.es_max_udp_payload_size_rx = 1200;
    // The path would start at 1400, above the limit of 1200 set just before, so setup has to lower
    // it.
    settings.es_base_plpmtu = 1400;
    ScopedLogCapture cap;
    ASSERT_NE(nullptr, Open());
    EXPECT_EQ(1200u, ifc()->ifc_path.np_pack_size);
    EXPECT_TRUE(LogCapture::Has("decrease packet size to 1200 bytes"));
}

// on_send gets every payload in order with its side record; packets-out
// is never called.
TEST(ExtSend, OnSendCarriesEveryPayloadWithItsSideRecord)
{
    Pair p(Pair::CLIENT_SERVER, default_settings());
    ASSERT_NE(nullptr, p.a.conn);
    // B must not echo, or its packets would carry datagrams and the check for -1 on its side would
    // fail.
    p.b.echo = false;
    // The length is given explicitly because the header contains zero bytes, at which a plain
    // literal would end.
    const std::string rtp("\x80\x60\x12\x34\x00\x00\x10\x00\xCA\xFE\xBA\xBE", 12);
    for (int i = 0; i < 6; ++i)
    {
        p.a.dg_tag = i < 3 ? 0 : 7;
        p.a.QueueDatagram(rtp + "payload " + std::to_string(i));
        // Waiting for each arrival before queueing the next keeps two payloads from sharing a
        // packet; the counts of three tagged and three untagged packets rely on it.
        ASSERT_TRUE(p.RunUntil([&] { return p.b.dg_in.size() == (size_t) i + 1; }));
    }
    EXPECT_EQ(0u, p.a.packets_out_calls + p.b.packets_out_calls);
    // Packets and side records are matched by index in the loop, so their numbers have to agree
    // first.
    ASSERT_EQ(p.a.trace.size(), p.a.sent_info.size());
    uint64_t last = 0;
    unsigned tagged = 0, untagged = 0;
    for (size_t i = 0; i < p.a.trace.size(); ++i)
    {
        const std::string &pkt = p.a.trace[i];
        uint64_t pn = 0;
        for (int k = 5; k < 9; ++k)
            pn = (pn << 8) | (unsigned char) pkt[(size_t) k];
        // The first packet has no predecessor, and its number may be 0, which would not be greater
        // than the initial value of last.
        if (i)
        {
            EXPECT_GT(pn, last);
        }
        last = pn;
        const SentInfo &si = p.a.sent_info[i];
        // Packets are plaintext, so the payload text can be searched for directly in the bytes
        // sent.
        const bool has_dg = pkt.find("payload ") != std::string::npos;
        if (!has_dg)
        {
            // A delay of -1 marks a packet without a datagram, while a real delay may be 0.
            EXPECT_EQ(-1, si.ext.delay);
            continue;
        }
        EXPECT_GE(si.ext.delay, 0);
        EXPECT_EQ(0, si.ext.timestamp);
#if defined(LSQUIC_QUELTO_BUILD)
        EXPECT_EQ(0x1122334455667788ull, si.ext.value);
#endif
        if (si.ext.tag == 7)
        {
            ++tagged;
#if !defined(LSQUIC_QUELTO_BUILD)
            // A tagged packet's record holds a copy of the first 12 bytes of its payload, which
            // here are exactly the header put in front of each text.
            EXPECT_EQ(hex(rtp.data(), 12), hex(si.header.data(), si.header.size()));
#endif
        }
        else
        {
            EXPECT_EQ(0u, si.ext.tag);
            ++untagged;
#if !defined(LSQUIC_QUELTO_BUILD)
            EXPECT_EQ(std::string(12, '\0'), si.header);    // not filled
#endif
        }
    }
    EXPECT_EQ(3u, tagged);
    EXPECT_EQ(3u, untagged);
    // The ACK-only packets of B carry no DATAGRAM.
    ASSERT_FALSE(p.b.sent_info.empty());
    for (const SentInfo &si : p.b.sent_info)
        EXPECT_EQ(-1, si.ext.delay);
    // Receive records: arrival to delivery, no TIMESTAMP_4DG yet.
    ASSERT_EQ(6u, p.b.dg_in_info.size());
    for (const ExtInfo &info : p.b.dg_in_info)
    {
        EXPECT_GE(info.delay, 0);
        EXPECT_EQ(0, info.timestamp);
    }
}

}  // namespace

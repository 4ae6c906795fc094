// Engine: one connection per engine found by its id, the tick schedule
// against the armed alarms, callbacks inside connect, settings checks and
// the reference-counted global state.
#include <gtest/gtest.h>

#include <regex>

#include "kit_harness.h"
#include "lsquic_engine_public.h"
#include "lsquic_logger.h"

using namespace kit_test;

namespace {

// Base for tests on a virtual clock. It holds one reference to the kit's global state and owns the
// engines listed in engines, so a test that destroys one itself must also take it off the list.
struct EngineFixture : ::testing::Test
{
    void SetUp() override
    {
        lsquic_time_set_clock(clock, this);
        lsquic_global_init(LSQUIC_GLOBAL_CLIENT);
    }
    void TearDown() override
    {
        // The endpoints outlive the engines: closing a connection calls back.
        for (auto *e : engines)
            lsquic_engine_destroy(e);
        lsquic_global_cleanup();
        // The clock's context is this fixture, so it is taken out before the fixture goes away.
        lsquic_time_set_clock(nullptr, nullptr);
    }
    Endpoint &NewEndpoint()
    {
        endpoints.emplace_back();
        return endpoints.back();
    }
    static lsquic_time_t clock(void *ctx) { return static_cast<EngineFixture *>(ctx)->now; }

    // Returns null when the kit refuses the settings; only a real engine is listed for TearDown.
    // The peer's id is always scid + 1, and both ids are four bytes long.
    lsquic_engine_t *New(lsquic_engine_settings *s, uint32_t scid, Endpoint *ep,
                         unsigned flags = 0)
    {
        lsquic_engine_api api{};
        api.ea_settings = s;
        api.ea_stream_if = stream_if();
        api.ea_stream_if_ctx = ep;
        api.ea_packets_out = packets_out;
        api.ea_packets_out_ctx = ep;
        api.ea_alpn = "echo";
        api.ea_scid = scid;
        api.ea_dcid = scid + 1;
        api.ea_cid_len = 4;
        lsquic_engine_t *e = lsquic_engine_new(flags, &api);
        if (e)
            engines.push_back(e);
        return e;
    }
    static lsquic_conn_t *Connect(lsquic_engine_t *e)
    {
        // The macro follows the last argument without a comma, so it must bring its own comma or
        // expand to nothing.
        return lsquic_engine_connect(e, LSQVER_I001, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, 0, nullptr, 0, nullptr, 0 KIT_PLAIN_CONNECT_ARGS);
    }

    // In microseconds. It moves only when a test adds to it, so alarms fire at exact, repeatable
    // times.
    lsquic_time_t now = 5000000;
    std::vector<lsquic_engine_t *> engines;
    // A deque, because growing it at the end leaves references valid: engines and tests keep
    // pointers to earlier endpoints. A vector could move them.
    std::deque<Endpoint> endpoints;
};

// The new-connection callback checks that it runs inside the connect call.
struct InsideConnect
{
    static lsquic_conn_ctx_t *on_new_conn(void *ctx, lsquic_conn_t *conn)
    {
        auto *self = static_cast<InsideConnect *>(ctx);
        self->seen_conn = conn;
        self->was_inside = self->inside;
        // The returned pointer becomes the connection's context, which the test reads back with
        // lsquic_conn_get_ctx.
        return reinterpret_cast<lsquic_conn_ctx_t *>(self);
    }
    bool inside = false, was_inside = false;
    lsquic_conn_t *seen_conn = nullptr;
};

TEST_F(EngineFixture, OneConnectionPerEngineFoundByItsId)
{
    lsquic_engine_settings s = default_settings();
    Endpoint &ep = NewEndpoint();
    lsquic_engine_t *e = New(&s, 0x01020304, &ep);
    ASSERT_NE(nullptr, e);
    lsquic_conn_t *c = Connect(e);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(1, ep.new_conn_calls);
    // The refused second connect must also stay silent: the callback count remains 1.
    EXPECT_EQ(nullptr, Connect(e));
    EXPECT_EQ(1, ep.new_conn_calls);

    // Ids are the 32-bit values, low byte first.
    const lsquic_cid_t *cid = lsquic_conn_id(c);
    ASSERT_EQ(4, cid->len);
    EXPECT_EQ(0, memcmp(cid->idbuf, "\x04\x03\x02\x01", 4));
    EXPECT_EQ(c, lsquic_engine_find_conn(e, cid));
    lsquic_cid_t other = *cid;
    // One flipped bit (0x04 becomes 0x05) is enough to miss, so the lookup compares the id's bytes
    // and not just its length.
    other.idbuf[0] ^= 1;
    EXPECT_EQ(nullptr, lsquic_engine_find_conn(e, &other));
    EXPECT_EQ(e, lsquic_conn_get_engine(c));

    // A packet for another id is not taken.
    const unsigned char pkt[] = { 0x40, 0x05, 0x03, 0x02, 0x01, 0x00, 0x01 };
    // The id bytes 05 03 02 01 differ from the engine's 04 03 02 01 in the first byte only. A
    // result of 1 means not taken, 0 means taken.
    EXPECT_EQ(1, lsquic_engine_packet_in(e, pkt, sizeof(pkt), nullptr, nullptr, nullptr, 0));
    // Long headers carry a handshake, which this system does not speak.
    const unsigned char initial[] = { 0xc0, 0, 0, 0, 1, 4, 0x04, 0x03, 0x02, 0x01, 0, 0, 0 };
    EXPECT_EQ(1, lsquic_engine_packet_in(e, initial, sizeof(initial), nullptr, nullptr, nullptr, 0));
    // The same packet with the engine's own id, which shows that the id alone caused the first
    // refusal.
    const unsigned char mine[] = { 0x40, 0x04, 0x03, 0x02, 0x01, 0x00, 0x01 };
    EXPECT_EQ(0, lsquic_engine_packet_in(e, mine, sizeof(mine), nullptr, nullptr, nullptr, 0));
    // A server engine cannot connect.
    Endpoint sep;
    lsquic_engine_t *server = New(&s, 0x99, &sep, LSENG_SERVER);
    ASSERT_NE(nullptr, server);
    EXPECT_EQ(nullptr, Connect(server));
}

TEST_F(EngineFixture, NewConnectionCallbackRunsInsideConnect)
{
    lsquic_engine_settings s = default_settings();
    // A copy, so that replacing callbacks does not touch the table the other tests share.
    lsquic_stream_if sif = *stream_if();
    sif.on_new_conn = InsideConnect::on_new_conn;
    sif.on_conn_closed = nullptr;   // the connection's context is not an Endpoint
    InsideConnect ic;
    lsquic_engine_api api{};
    api.ea_settings = &s;
    api.ea_stream_if = &sif;
    api.ea_stream_if_ctx = &ic;
    api.ea_packets_out = packets_out;
    Endpoint &ep = NewEndpoint();
    api.ea_packets_out_ctx = &ep;
    api.ea_alpn = "echo";
    api.ea_cid_len = 4;
    lsquic_engine_t *e = lsquic_engine_new(0, &api);
    ASSERT_NE(nullptr, e);
    engines.push_back(e);
    // The flag is up only for the length of the call, so a callback put off to a later processing
    // pass would record false.
    ic.inside = true;
    lsquic_conn_t *c = Connect(e);
    ic.inside = false;
    EXPECT_TRUE(ic.was_inside);
    EXPECT_EQ(c, ic.seen_conn);
    EXPECT_EQ(reinterpret_cast<lsquic_conn_ctx_t *>(&ic), lsquic_conn_get_ctx(c));
    // The callback table lives on this stack.
    lsquic_engine_destroy(e);
    // Already destroyed; left in the list, it would be destroyed again in TearDown.
    engines.pop_back();
}

TEST_F(EngineFixture, EarliestAdvTickFollowsTheArmedAlarms)
{
    // ping and idle are in seconds, and 0 turns that alarm off. diff_s is the expected distance to
    // the nearer alarm: 15 and 30 give 15, while a ping of 40 with an idle time of 30 is replaced
    // by 30 / 2 = 15.
    struct Case { unsigned ping, idle; int has_tick; int diff_s; } cases[] = {
        { 15, 30, 1, 15 },
        { 0, 30, 1, 30 },
        { 40, 30, 1, 15 },     // PING on: at half the idle time-out
        { 0, 0, 0, 0 },
    };
    for (const Case &c : cases)
    {
        lsquic_engine_settings s = default_settings();
        s.es_ping_period = c.ping;
        s.es_idle_timeout = c.idle;
        Endpoint &ep = NewEndpoint();
        lsquic_engine_t *e = New(&s, 0x10 + c.ping, &ep);
        ASSERT_NE(nullptr, e);
        // A value no case expects, so a call that reports a tick without writing diff cannot pass
        // unnoticed.
        int diff = 12345;
        EXPECT_EQ(0, lsquic_engine_earliest_adv_tick(e, &diff));   // no connection
        ASSERT_NE(nullptr, Connect(e));
        ASSERT_EQ(1, lsquic_engine_earliest_adv_tick(e, &diff));   // first tick is due
        EXPECT_LE(diff, 0);
        // This pass uses up the tick that was due at once after connect; from here only the armed
        // alarms decide the answer.
        lsquic_engine_process_conns(e);
        EXPECT_EQ(c.has_tick, lsquic_engine_earliest_adv_tick(e, &diff)) << c.ping << " " << c.idle;
        if (c.has_tick)
        {
            EXPECT_EQ(c.diff_s * 1000000, diff);
            now += 1000000;
            ASSERT_EQ(1, lsquic_engine_earliest_adv_tick(e, &diff));
            // The alarm stays at its absolute time while the clock moves: 15 s away becomes 14 s,
            // or 14000000 microseconds.
            EXPECT_EQ((c.diff_s - 1) * 1000000, diff);
            // Past the alarm the tick is due at once.
            now += (lsquic_time_t) c.diff_s * 1000000;
            ASSERT_EQ(1, lsquic_engine_earliest_adv_tick(e, &diff));
            // For a 15 s alarm the clock is now 1 + 15 = 16 s on, one second past it, so the
            // difference is negative.
            EXPECT_LT(diff, 0);
        }
        // Gone before its endpoint, which the closed-connection callback uses.
        lsquic_engine_destroy(e);
        engines.pop_back();
    }
}

TEST_F(EngineFixture, PingAlarmSendsPingAndIdleAlarmClosesConnection)
{
    lsquic_engine_settings s = default_settings();
    s.es_ping_period = 2;
    s.es_idle_timeout = 4;      // PING at half of it
    Endpoint &ep = NewEndpoint();
    lsquic_engine_t *e = New(&s, 0x77, &ep);
    ASSERT_NE(nullptr, Connect(e));
    lsquic_engine_process_conns(e);
    // With nothing queued and no alarm reached, the first pass sends no packet, so trace[0] below
    // is the PING.
    EXPECT_TRUE(ep.trace.empty());
    now += 2000000;
    lsquic_engine_process_conns(e);
    ASSERT_EQ(1u, ep.trace.size());
    // Header (1 + 4 + 4), then PING.
    EXPECT_EQ(0x01, (unsigned char) ep.trace[0][9]);
    // Now 5 s after connect, past the 4 s idle limit. Nothing was received, and sending the PING
    // at 2 s did not restart the limit, or it would run until 6 s.
    now += 3000000;
    lsquic_engine_process_conns(e);
    EXPECT_TRUE(ep.conn_closed);
}

TEST_F(EngineFixture, CheckSettingsReportsEachError)
{
    // Each lambda spoils one field of otherwise default settings, so one cause gives one message.
    // They capture nothing, which lets them convert to plain function pointers.
    struct Case { void (*change)(lsquic_engine_settings &); const char *error; } cases[] = {
        { [](lsquic_engine_settings &s) { s.es_cc_algo = 5; },
          "Invalid congestion control algorithm value 5" },
        { [](lsquic_engine_settings &s) { s.es_versions = 0; },
          "No supported QUIC versions specified" },
        { [](lsquic_engine_settings &s) { s.es_idle_timeout = 601; },
          "The maximum value of idle timeout is 600 seconds" },
        { [](lsquic_engine_settings &s) { s.es_scid_len = 21; },
          "Source connection ID cannot be 21 bytes long; it must be between 0 and 20." },
        { [](lsquic_engine_settings &s) { s.es_max_udp_payload_size_rx = 1000; },
          "The maximum UDP payload size cannot be smaller than 1200 bytes (it is 1000)" },
        { [](lsquic_engine_settings &s) { s.es_max_sfcw = s.es_sfcw - 1; },
          "The maximum stream flow-control window" },
        { [](lsquic_engine_settings &s) { s.es_max_cfcw = s.es_cfcw - 1; },
          "The maximum connection flow-control window" },
    };
    lsquic_engine_settings ok = default_settings();
    char err[100] = "";
    EXPECT_EQ(0, lsquic_engine_check_settings(&ok, 0, err, sizeof(err)));
    // Every algorithm number up to the maximum passes, so the 5 in the cases has to lie above
    // LSQUIC_MAX_CC_ALGO. Raising that limit means changing the case and its text.
    for (unsigned algo = 0; algo <= LSQUIC_MAX_CC_ALGO; ++algo)
    {
        ok.es_cc_algo = algo;
        EXPECT_EQ(0, lsquic_engine_check_settings(&ok, 0, err, sizeof(err)));
    }
    for (const Case &c : cases)
    {
        lsquic_engine_settings s = default_settings();
        c.change(s);
        // Cleared so that the text of the previous case cannot satisfy this one.
        err[0] = '\0';
        EXPECT_NE(0, lsquic_engine_check_settings(&s, 0, err, sizeof(err))) << c.error;
        // Compares only the length of the expected text, so the window cases can leave out what
        // follows in the message.
        EXPECT_EQ(0, strncmp(err, c.error, strlen(c.error))) << err;
        // The engine refuses the same settings.
        Endpoint &ep = NewEndpoint();
        EXPECT_EQ(nullptr, New(&s, 1, &ep));
    }
    // A small buffer gets a cut, terminated text.
    lsquic_engine_settings s = default_settings();
    s.es_cc_algo = 9;
    char small[10];
    EXPECT_NE(0, lsquic_engine_check_settings(&s, 0, small, sizeof(small)));
    // Ten bytes hold nine characters and the terminator.
    EXPECT_STREQ("Invalid c", small);
}

TEST_F(EngineFixture, TwoEnginesWithOneCleanupBetween)
{
    lsquic_engine_settings s = default_settings();
    Endpoint &a = NewEndpoint(), &b = NewEndpoint();
    // Takes the count to two: SetUp holds the first reference and this call the second.
    lsquic_global_init(LSQUIC_GLOBAL_CLIENT);   // a second user of the kit
    lsquic_engine_t *ea = New(&s, 0x100, &a);
    ASSERT_NE(nullptr, ea);
    // Back to one reference, so ea keeps working and eb can still be created.
    lsquic_global_cleanup();                    // that user is done
    lsquic_engine_t *eb = New(&s, 0x200, &b);
    ASSERT_NE(nullptr, eb);
    ASSERT_NE(nullptr, Connect(ea));
    ASSERT_NE(nullptr, Connect(eb));
    lsquic_conn_close(a.conn);
    // Only the engine of a is processed; b sees no close, as each engine handles its own
    // connection.
    lsquic_engine_process_conns(ea);
    EXPECT_TRUE(a.conn_closed);
    EXPECT_FALSE(b.conn_closed);
    lsquic_stream_if sif = *stream_if();
    (void) sif;
    // The fixture's own init still holds; after the last cleanup no engine
    // can be made.
    lsquic_global_cleanup();
    EXPECT_EQ(nullptr, New(&s, 0x300, &a));
    // Puts back the reference that TearDown's cleanup gives up.
    lsquic_global_init(LSQUIC_GLOBAL_CLIENT);
}

TEST_F(EngineFixture, EngineNewRefusesAnIncompleteApi)
{
    lsquic_engine_settings s = default_settings();
    Endpoint &ep = NewEndpoint();
    lsquic_engine_api api{};
    api.ea_settings = &s;
    api.ea_stream_if = stream_if();
    api.ea_stream_if_ctx = &ep;
    api.ea_packets_out = packets_out;
    api.ea_packets_out_ctx = &ep;
    EXPECT_EQ(nullptr, lsquic_engine_new(0, &api));            // client without ALPN
    // The same api with the server flag is accepted, so the missing ALPN is an error for clients
    // only.
    lsquic_engine_t *server = lsquic_engine_new(LSENG_SERVER, &api);
    EXPECT_NE(nullptr, server);
    lsquic_engine_destroy(server);
    api.ea_alpn = "echo";
    api.ea_packets_out = nullptr;
    EXPECT_EQ(nullptr, lsquic_engine_new(0, &api));
    // Each broken field is mended before the next is spoiled; otherwise a refusal could come from
    // the earlier fault.
    api.ea_packets_out = packets_out;
    api.ea_cid_len = 21;
    EXPECT_EQ(nullptr, lsquic_engine_new(0, &api));
    api.ea_cid_len = 0;     // falls back to the settings' length
    // Null settings make the engine use the defaults, which is where the LSQUIC_DF_SCID_LEN
    // checked below comes from.
    api.ea_settings = nullptr;
    lsquic_engine_t *e = lsquic_engine_new(0, &api);
    ASSERT_NE(nullptr, e);
    engines.push_back(e);
    lsquic_conn_t *c = Connect(e);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(LSQUIC_DF_SCID_LEN, lsquic_conn_id(c)->len);
    // Datagrams are off in the defaults.
    EXPECT_EQ(-1, lsquic_conn_want_datagram_write(c, 1));
}

// Payloads leave through on_send of the connection whose id is ea_scid;
// without it nothing leaves and the packets wait for a later pass.
TEST_F(EngineFixture, SendPassNeedsTheConnectionOfEaScid)
{
    lsquic_engine_settings s = default_settings();
    Endpoint &ep = NewEndpoint();
    lsquic_engine_t *e = New(&s, 0x55, &ep);
    lsquic_conn_t *c = Connect(e);
    ASSERT_NE(nullptr, c);
    // Copied by value so that the connection can be filed under its first id again later.
    const lsquic_cid_t own = *lsquic_conn_id(c);
    lsquic_cid_t other = own;
    other.idbuf[0] ^= 0xFF;
    // The engine now knows the connection only under an id that differs from ea_scid, so the send
    // pass finds nothing to send through.
    lsquic_engine_refile_conn(e, c, &other);
    // At 1000 bytes each, two datagrams do not fit in one packet, so three packets are expected.
    // The last byte of each tells them apart.
    for (int i = 0; i < 3; ++i)
        ep.QueueDatagram(std::string(1000, (char) ('a' + i)));
    lsquic_engine_process_conns(e);
    EXPECT_TRUE(ep.trace.empty());
    lsquic_engine_refile_conn(e, c, &own);
    // Sends what the earlier pass left behind, without a new processing pass.
    lsquic_engine_send_unsent_packets(e);
    // The payloads went through on_send, so the packets_out callback was not used at all.
    EXPECT_EQ(0u, ep.packets_out_calls);
    ASSERT_EQ(3u, ep.trace.size());
    // The same packets, in their order.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ((char) ('a' + i), ep.trace[(size_t) i].back());
}

}  // namespace

#include "lsquic_enc_sess.h"
#include "lsquic_full_conn_ietf.h"
#include "lsquic_adaptive_cc.h"

namespace {

// The table holds function pointers and nothing else, so its size gives their number. Adding or
// removing an operation without changing LSQUIC_CC_N_OPS stops the build.
static_assert(sizeof(cong_ctl_if) == LSQUIC_CC_N_OPS * sizeof(void (*)()),
              "22 congestion-control operations");

// Reads the connection's internal state straight after connect, before any processing pass or
// packet could change the starting values.
TEST_F(EngineFixture, SendControllerStartsWithTheCongestionModulesDefaults)
{
    lsquic_engine_settings s = default_settings();
    Endpoint &ep = NewEndpoint();
    lsquic_engine_t *e = New(&s, 0x42, &ep);
    lsquic_conn_t *c = Connect(e);
    ASSERT_NE(nullptr, c);
    // Valid only while the public connection is the first member of ietf_full_conn, so that both
    // share one address.
    const auto *conn = reinterpret_cast<const ietf_full_conn *>(c);
    const lsquic_send_ctl_t &ctl = conn->ifc_send_ctl;
    EXPECT_EQ(1000u, ctl.sc_over_sending.osc_window);
    EXPECT_EQ(1.0, ctl.sc_over_sending.osc_drain_factor);
    EXPECT_EQ(3u, ctl.sc_reord_thresh);
    EXPECT_EQ((unsigned) PACER_BURST_TOKENS, ctl.sc_pacer.pa_burst_tokens);
    EXPECT_EQ(&lsquic_cong_adaptive_if, ctl.sc_ci);     // algorithm 0: adaptive
    // The active controller's state is the area at index 3; the pointer has to match the chosen
    // interface, or its operations would work on another controller's memory.
    EXPECT_EQ((const void *) ctl.sc_cc_areas.bytes[3], ctl.sc_cong_ctl);
    EXPECT_EQ(0u, conn->ifc_pending_feedback.count);
    EXPECT_EQ(nullptr, conn->ifc_feedback_pair);
    EXPECT_TRUE(c->cn_flags & LSCONN_CREATED_OK);
    EXPECT_TRUE(c->cn_flags & LSCONN_HANDSHAKE_DONE);
    EXPECT_EQ(&lsquic_enc_session_common_ietf_v1_without_crypto, c->cn_esf_c);
    EXPECT_EQ(1, c->cn_no_crypto);
    // Without encryption no authentication tag follows the payload, so nothing is reserved for
    // one.
    EXPECT_EQ(0u, c->cn_esf_c->esf_tag_len);
}

}  // namespace

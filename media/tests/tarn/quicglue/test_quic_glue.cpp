// The QUIC glue: settings, options, buffer pool, side records, stream table,
// the adapter's guards, and media end to end over the link simulator.
#include <gtest/gtest.h>

#include <cstring>

#include "glue_fixture.h"

#if defined(TARN_BUILD_CARRIER)
// Puts the build's name into the suite name, so PedInit is reported as PedInitCarrier here and as
// PedInitQuelto in the other build.
#define SUITE(name) name##Carrier
#else
#define SUITE(name) name##Quelto
#endif

using namespace gluetest;

namespace {

// Starting point for the setter tests, which then fill in just the fields they are about. Zero
// often means "leave as it is", as with a packet size or a timestamp switch of 0, but not
// everywhere: enablePacing 0 does switch pacing off.
PedParams Zero()
{
    PedParams p;
    memset(&p, 0, sizeof(p));
    return p;
}

// A client adapter alone: the kit connects without a peer.
struct Lone {
    // Attach is what makes the adapter connect. conn.out stays empty, so the packets are recorded
    // and go nowhere.
    Lone() : adapter(MakeAdapter(0x01020304, 0x0A0B0C0D)) { conn.Attach(adapter.get()); }
    // Destroys the connection explicitly while conn is alive. Members go in reverse order, so conn
    // would otherwise be gone before the adapter that calls it.
    ~Lone() { adapter->DestroyConnection(); }
    PedContext& ctx() { return adapter->Context(); }
    std::unique_ptr<Adapter> adapter;
    TestConnection conn;
};

TEST(SUITE(PedInit), SettingsAndConnectionHoldWhatInitApplies)
{
    ClearLog();
    Lone l;
    PedContext& c = l.ctx();
    // An ASSERT, because the checks below read an engine and a connection that exist only after a
    // successful start.
    ASSERT_TRUE(l.adapter->IsConnected());
    EXPECT_NE(nullptr, c.engine);
    EXPECT_NE(nullptr, c.conn);
    EXPECT_EQ(1, c.settings.es_datagrams);
    EXPECT_STREQ("echo", c.api.ea_alpn);
    EXPECT_EQ(1u, c.settings.es_cc_algo);
    EXPECT_EQ(1250u, c.settings.es_base_plpmtu);
    EXPECT_EQ(4u, c.api.ea_cid_len);
    // The ids are compared in the form the kit gets them, so WireId covers both builds.
    EXPECT_EQ(WireId(0x01020304), c.api.ea_scid);
    EXPECT_EQ(WireId(0x0A0B0C0D), c.api.ea_dcid);
    EXPECT_EQ(9u, c.api.ea_conn_id);
    // The context is its own handler: the kit hands this pointer back, and it has to be the same
    // one in the api record and on the connection.
    EXPECT_EQ(&c, c.api.ea_handler);
    EXPECT_EQ(&c, lsquic_conn_handler(c.conn));
    EXPECT_EQ(nullptr, c.api.ea_pmi);  // the kit's own buffers
    EXPECT_EQ(64u, c.params.maxStreamNum);
    EXPECT_EQ(1250u, c.params.maxPacketSize);
    EXPECT_EQ(1u, c.params.ccType);
    EXPECT_EQ(1u, c.params.enablePacing);
    EXPECT_EQ(4u, c.params.logLevel);
    EXPECT_TRUE(Logged("PedInit ccType 1 enablePacing 1 maxPacketSize 1250"));
#if defined(TARN_BUILD_CARRIER)
    // The log prints hex without leading zeros, the host form first and the swapped one second, so
    // 0x0A0B0C0D shows as a0b0c0d and then d0c0b0a.
    EXPECT_TRUE(Logged("PedInit scid:1020304 : 4030201, dcid:a0b0c0d : d0c0b0a"));
    EXPECT_EQ(50u, l.adapter->GetFoundHeadLen());
#else
    EXPECT_EQ(12u, l.adapter->GetFoundHeadLen());
#endif
}

TEST(SUITE(EngineOption), EveryKeyAndTheRefusals)
{
    struct Case {
        const char* text;
        int result;
        // Reads the field back as long long, so that fields of different width and sign, and a
        // stored -1, compare in one table.
        std::function<long long(const lsquic_engine_settings&)> field;
        long long value;
    };
    const std::vector<Case> cases = {
        {"cfcw=1000", 0, [](auto& s) { return (long long)s.es_cfcw; }, 1000},
        {"sfcw=2000", 0, [](auto& s) { return (long long)s.es_sfcw; }, 2000},
        {"max_cfcw=3000", 0, [](auto& s) { return (long long)s.es_max_cfcw; }, 3000},
        {"max_sfcw=4000", 0, [](auto& s) { return (long long)s.es_max_sfcw; }, 4000},
        {"scid_len=4", 0, [](auto& s) { return (long long)s.es_scid_len; }, 4},
        {"cc_algo=2", 0, [](auto& s) { return (long long)s.es_cc_algo; }, 2},
        {"base_plpmtu=1300", 0, [](auto& s) { return (long long)s.es_base_plpmtu; }, 1300},
        {"pace_packets=0", 0, [](auto& s) { return (long long)s.es_pace_packets; }, 0},
        {"delayed_acks=1", 0, [](auto& s) { return (long long)s.es_delayed_acks; }, 1},
        {"init_max_data=77", 0, [](auto& s) { return (long long)s.es_init_max_data; }, 77},
        {"max_udp_payload_size_rx=1400", 0, [](auto& s) { return (long long)s.es_max_udp_payload_size_rx; }, 1400},
        {"init_max_stream_data_bidi_local=55", 0,
         [](auto& s) { return (long long)s.es_init_max_stream_data_bidi_local; }, 55},
        {"init_max_stream_data_bidi_remote=66", 0,
         [](auto& s) { return (long long)s.es_init_max_stream_data_bidi_remote; }, 66},
        // non-numeric: stored as -1
        {"pace_packets=yes", 0, [](auto& s) { return (long long)s.es_pace_packets; }, -1},
        {"delayed_acks=99999999999999999999", 0, [](auto& s) { return (long long)s.es_delayed_acks; }, -1},
    };
    for (const Case& c : cases) {
        lsquic_engine_settings s;
        // Fresh defaults for each row, so a value set by one case can't make a later one pass.
        lsquic_engine_init_settings(&s, 0);
        EXPECT_EQ(c.result, SetEngineOption(&s, c.text)) << c.text;
        EXPECT_EQ(c.value, c.field(s)) << c.text;
    }
    lsquic_engine_settings s, before;
    lsquic_engine_init_settings(&s, 0);
    // Snapshot for the memcmp below, which shows that a refused option leaves the whole record as
    // it was.
    before = s;
    // Three ways to be refused: no "=" at all, a key one letter short, and a key one letter long.
    // The last two show that keys must match in full and not just by prefix.
    EXPECT_EQ(-1, SetEngineOption(&s, "cc_algo"));
    EXPECT_EQ(-1, SetEngineOption(&s, "cc_alg=1"));
    EXPECT_EQ(-1, SetEngineOption(&s, "cc_algox=1"));
    EXPECT_EQ(0, memcmp(&s, &before, sizeof(s)));
    // -1 is also what the table above finds stored for text that is not a number or is too large
    // for the type, so callers can't tell a refusal from a literal -1.
    EXPECT_EQ(-1, stringToLongInt(nullptr));
    EXPECT_EQ(-1, stringToLongInt(""));
    EXPECT_EQ(42, stringToLongInt("42"));
}

TEST(SUITE(PedSetparams), PacketSizeStreamLimitAndTimestamps)
{
    Lone l;
    PedContext& c = l.ctx();
    struct SizeCase {
        uint32_t in, stored;
    };
    // The rows run in order on one context. 399 is raised to 400, 2000 is cut to 1450, 1350 is
    // taken as it is, and 0 leaves the 1350 of the row before, so reordering them changes what the
    // last row should expect.
    for (const SizeCase& sc : {SizeCase{399, 400}, SizeCase{2000, 1450}, SizeCase{1350, 1350}, SizeCase{0, 1350}}) {
        PedParams p = Zero();
        p.maxPacketSize = sc.in;
        PedSetparams(&c, p);
        EXPECT_EQ(sc.stored, c.params.maxPacketSize) << sc.in;
    }
    struct StreamCase {
        uint32_t in, stored;
    };
    // The limit only grows: 10 leaves the initial 64, 300 is cut to 200, and the later 100 does
    // not bring it back down.
    for (const StreamCase& sc : {StreamCase{10, 64}, StreamCase{300, 200}, StreamCase{100, 200}}) {
        PedParams p = Zero();
        p.maxStreamNum = sc.in;
        PedSetparams(&c, p);
        EXPECT_EQ(sc.stored, c.params.maxStreamNum) << sc.in;
    }
    struct TsCase {
        uint8_t in;
        uint32_t headLen;
    };
#if defined(TARN_BUILD_CARRIER)
    // The header length stays at 50 in this build whatever the timestamp switch says.
    const std::vector<TsCase> ts = {{0, 50}, {1, 50}, {0, 50}, {0xFF, 50}};
#else
    // Again the order counts: 1 adds 9 bytes to the 12, the following 0 means unchanged and keeps
    // 21, and 0xFF switches the timestamp off and returns to 12.
    const std::vector<TsCase> ts = {{0, 12}, {1, 21}, {0, 21}, {0xFF, 12}};
#endif
    for (const TsCase& tc : ts) {
        PedParams p = Zero();
        p.enableTimestamp = tc.in;
        PedSetparams(&c, p);
        EXPECT_EQ(tc.headLen, GetPedHeaderLen(&c)) << int(tc.in);
    }
    // The adapter: 2 acts as off.
    ASSERT_EQ(0, l.adapter->SetEnableTS4OWD(1));
    EXPECT_EQ(1, c.params.enableTimestamp);
    // PedSetparams reads 0 as "unchanged", so off has to arrive there as 0xFF; the adapter
    // translates its own 2 into that.
    ASSERT_EQ(0, l.adapter->SetEnableTS4OWD(2));
    EXPECT_EQ(0xFF, c.params.enableTimestamp);
}

// A switch of controller alone (bandwidths as before) still hands the new
// controller the bandwidths in force: else it starts from its own default
// (33344 kbps for the percept controller) and probes from there.
TEST(SUITE(PedSetCCParams), SwitchedControllerStartsFromTheBandwidthsInForce)
{
    Lone l;
    PedContext& c = l.ctx();
    PedParams p = Zero();
    p.ccType = 1;
    p.enablePacing = 1;
    p.curBandwidth = 10000;
    p.maxBandwidth = 100000;
    p.minBandwidth = 16;
    // Puts the bandwidths in force under the first controller. The log is cleared next, so the
    // line looked for below can only come from the switch.
    PedSetCCParams(&c, p);
    ClearLog();
    p.ccType = 4;
    PedSetCCParams(&c, p);
    EXPECT_EQ(4u, c.params.ccType);
    EXPECT_TRUE(Logged("set_bw_params: start 10000, min 16, max 100000"));
    // Unchanged type and bandwidths: nothing is applied again.
    ClearLog();
    // Same record a second time: neither the type nor a bandwidth differs, so no line may appear.
    PedSetCCParams(&c, p);
    EXPECT_FALSE(Logged("set_bw_params"));
    // A switch with new bandwidths applies those, once.
    p.ccType = 3;
    p.curBandwidth = 2000;
    // Moves to another controller first, so that the next call is a real switch to 4 together with
    // a new current bandwidth.
    PedSetCCParams(&c, p);
    p.ccType = 4;
    p.curBandwidth = 3000;
    ClearLog();
    PedSetCCParams(&c, p);
    EXPECT_TRUE(Logged("set_bw_params: start 3000, min 16, max 100000"));
    // When type and bandwidths change in one call, the changed triple already reaches the new
    // controller, and the separate hand-over for a bare switch must not run as well.
    EXPECT_FALSE(Logged("bw params for the new controller"));
}

TEST(SUITE(PedSetCCParams), ControllerMapBandwidthTripleAndPacing)
{
    Lone l;
    PedContext& c = l.ctx();
    ClearLog();
    // Pairs of requested and stored type: 3 is stored as 2, 4 stays 4, and the other values tried
    // fall back to 1. The closing 4 shows that the mapping still works after a run of fallbacks.
    for (auto tc : std::vector<std::pair<uint32_t, uint32_t>>{{3, 2}, {4, 4}, {0, 1}, {1, 1}, {2, 1}, {5, 1}, {4, 4}}) {
        PedParams p = Zero();
        p.ccType = tc.first;
        p.enablePacing = 1;
        PedSetCCParams(&c, p);
        EXPECT_EQ(tc.second, c.params.ccType) << tc.first;
    }
    // Comes from the first row: the connection starts on type 1, and the request for 3 is stored
    // as 2.
    EXPECT_TRUE(Logged("setCcType 2 prevType 1"));
    PedParams p = Zero();
    p.ccType = 1;
    p.enablePacing = 1;
    // A zero inside the triple is stored like any other value as long as one of the three is set;
    // only a triple of zeros is ignored, as the next call shows.
    p.curBandwidth = 0;
    p.maxBandwidth = 9000;
    p.minBandwidth = 100;
    PedSetCCParams(&c, p);
    EXPECT_EQ(0u, c.params.curBandwidth);
    EXPECT_EQ(9000u, c.params.maxBandwidth);
    EXPECT_EQ(100u, c.params.minBandwidth);
    EXPECT_TRUE(Logged("change bw params: cur 0 to 0, max 0 to 9000, min 0 to 100"));
    p.maxBandwidth = p.minBandwidth = 0;  // all zero: unchanged
    PedSetCCParams(&c, p);
    EXPECT_EQ(9000u, c.params.maxBandwidth);
    EXPECT_EQ(100u, c.params.minBandwidth);
    // Unlike the zero bandwidths, a zero here is applied.
    p.enablePacing = 0;
    PedSetCCParams(&c, p);
    EXPECT_EQ(0u, c.params.enablePacing);
    // The adapter hands over only its record's fields.
    tarn::QueltoCcParams q;
    q.ccType = 3;
    // Any nonzero value counts as on: 7 is stored as 1. The type goes through the same mapping, so
    // 3 arrives as 2.
    q.enablePacing = 7;
    q.curBandwidth = 1;
    q.maxBandwidth = 2;
    q.minBandwidth = 3;
    EXPECT_EQ(0, l.adapter->SetCcParams(q));
    EXPECT_EQ(2u, c.params.ccType);
    EXPECT_EQ(1u, c.params.enablePacing);
    EXPECT_EQ(2u, c.params.maxBandwidth);
}

TEST(SUITE(Pba), ThresholdsHeaderAndCleanupLines)
{
    ClearLog();
    Lone l;  // its sink takes the lines
    PbaPool pool;
    // A limit of 0 sets no cap, so two buffers can be out at once; the last part of the test uses
    // a limit of 1.
    PbaInit(&pool, 0);
    // The sizes lie on both sides of the threshold once the 8-byte header is added: 4088 + 8 is
    // 4096, while 4096 + 8 is 4104.
    void* a = PbaAllocate(&pool, nullptr, nullptr, 4088, 0);
    void* b = PbaAllocate(&pool, nullptr, nullptr, 4096, 0);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_TRUE(Logged("size is over PBA_SIZE_THRESH"));
    uint64_t h;
    // The requested size is kept in the 8 bytes in front of the returned pointer, so a release can
    // find it from the pointer alone.
    memcpy(&h, static_cast<uint8_t*>(a) - 8, 8);
    EXPECT_EQ(4088u, h);
    memcpy(&h, static_cast<uint8_t*>(b) - 8, 8);
    EXPECT_EQ(4096u, h);
    memset(a, 0x5A, 4088);  // the whole requested size is usable
    memset(b, 0x5A, 4096);
    EXPECT_EQ(2u, pool.outstanding);
    PbaRelease(&pool, nullptr, a, 0);
    PbaRelease(&pool, nullptr, b, 0);
    EXPECT_EQ(0u, pool.outstanding);
    // A smaller request is served from the released block a, so a block on the free list is reused
    // for any size it can hold.
    void* again = PbaAllocate(&pool, nullptr, nullptr, 100, 0);
    EXPECT_EQ(a, again);  // from the free list
    // One buffer is still out and the free list is empty, hence "freed 0". It also shows that the
    // larger block b was not kept for reuse when it was released.
    PbaCleanup(&pool);
    EXPECT_TRUE(Logged("1 packout bufs outstanding at deinit"));
    EXPECT_TRUE(Logged("pba deinitialized, freed 0 packout bufs"));
    // A release after the cleanup still works and puts the block on the list, so the second
    // cleanup finds one to free.
    PbaRelease(&pool, nullptr, again, 0);
    PbaCleanup(&pool);
    EXPECT_TRUE(Logged("pba deinitialized, freed 1 packout bufs"));

    PbaInit(&pool, 1);
    void* one = PbaAllocate(&pool, nullptr, nullptr, 10, 0);
    // The limit counts buffers that are out, so the second request gets null until the first is
    // released; callers have to expect that.
    EXPECT_EQ(nullptr, PbaAllocate(&pool, nullptr, nullptr, 10, 0));
    EXPECT_TRUE(Logged("# outstanding packout bufs reached the limit of 1, returning NULL"));
    PbaRelease(&pool, nullptr, one, 0);
    PbaCleanup(&pool);
}

TEST(SUITE(ExtInfo), BothCopiesFieldByField)
{
    // The unqualified ExtInfo is the kit's record; tarn::ExtInfo is the media library's. They are
    // separate types, and so the two functions copy by field.
    ExtInfo quic;
    memset(&quic, 0, sizeof(quic));
    quic.tag = 0x01020304;
    // A negative delay has to keep its sign on the way over; the end-to-end test counts packets by
    // delay >= 0.
    quic.delay = -1;
    quic.timestamp = 123456789012LL;
#if !defined(TARN_BUILD_CARRIER)
    // The kit's record has kind and value in this build only.
    quic.kind = 1;
    quic.value = 0x1122334455667788ull;
#endif
    tarn::ExtInfo t;
    TurnStructExtInfo2Tarn(quic, t);
    EXPECT_EQ(0x01020304u, t.tag);
    EXPECT_EQ(-1, t.delay);
    EXPECT_EQ(123456789012LL, t.timestamp);
#if !defined(TARN_BUILD_CARRIER)
    EXPECT_EQ(1, t.kind);
    EXPECT_EQ(0x1122334455667788ull, t.value);
#endif
    // New values for the way back, so a result left over from the first copy can't pass.
    t.tag = 7;
    t.delay = 55;
    t.timestamp = 66;
    t.kind = 1;
    t.value = 99;
    ExtInfo back;
    memset(&back, 0, sizeof(back));
    TurnStructExtInfo2Quic(t, back);
    EXPECT_EQ(7u, back.tag);
    EXPECT_EQ(55, back.delay);
    EXPECT_EQ(66, back.timestamp);
#if !defined(TARN_BUILD_CARRIER)
    EXPECT_EQ(1, back.kind);
    EXPECT_EQ(99u, back.value);
#else
    // The kit's extra pointer has no counterpart in the media record and stays null after the
    // copy.
    EXPECT_EQ(nullptr, back.header);
#endif
}

TEST(SUITE(StreamTable), LimitDuplicateCloseAndRaise)
{
    Lone l;
    PedContext& c = l.ctx();
    for (uint32_t i = 1; i <= 64; ++i) {
        // Multiples of 4 are client-opened bidirectional ids in QUIC, whose two low bits give the
        // opener and the direction. The 64 calls fill the table to its initial limit.
        ASSERT_EQ(0, PedCreateStream(&c, i * 4)) << i;
    }
    EXPECT_EQ(64, c.usedStreams);
    // Refused because of the limit alone: the same id is accepted below once the limit has been
    // raised.
    EXPECT_EQ(-1, PedCreateStream(&c, 65 * 4));
    PedParams p = Zero();
    p.maxStreamNum = 100;
    PedSetparams(&c, p);
    EXPECT_EQ(0, PedCreateStream(&c, 65 * 4));
    EXPECT_EQ(-1, PedCreateStream(&c, 65 * 4));  // duplicate
    EXPECT_EQ(-1, PedCloseStream(&c, 12345 * 4));  // unknown
    // Close frees the identifier and the handle together.
    int idx = -1;
    // Looks up the slot of id 8, so the checks below can follow that one entry through its close
    // and reuse.
    for (int i = 0; i < 100; ++i) {
        if (c.streamIds[i] == 8) {
            idx = i;
        }
    }
    ASSERT_GE(idx, 0);
    EXPECT_NE(nullptr, c.streamHandles[idx]);
    EXPECT_EQ(0, PedCloseStream(&c, 8));
    EXPECT_EQ(0u, c.streamIds[idx]);
    EXPECT_EQ(nullptr, c.streamHandles[idx]);
    // 65 streams were open after the raise, and closing one leaves 64.
    EXPECT_EQ(64, c.usedStreams);
    // Writing to an id that is not in the table takes 0 bytes instead of failing, and GetData
    // treats that as "stop for now". Flush and priority report -1 for the same id.
    EXPECT_EQ(0, PedStreamInputFrame(&c, 8, reinterpret_cast<const uint8_t*>("x"), 1));
    EXPECT_EQ(-1, PedStreamFlush(&c, 8));
    EXPECT_EQ(-1, PedSetStreamPriority(&c, 8, 1));
    // The kit still holds the closing stream of that id, so the new entry
    // stays unbound; nothing reaches the closed stream meanwhile.
    EXPECT_EQ(0, PedCreateStream(&c, 8));
    // The new entry goes into the slot that the close has freed.
    EXPECT_EQ(8u, c.streamIds[idx]);
    EXPECT_EQ(nullptr, c.streamHandles[idx]);
    EXPECT_EQ(-1, PedStreamFlush(&c, 8));
}

TEST(SUITE(Adapter), GuardsBeforeRegistrationAndAfterKitClose)
{
    // Never attached, so no connection was started; each call below must refuse and leave the
    // context alone.
    std::unique_ptr<Adapter> a = MakeAdapter(1, 2);
    // An arbitrary mark: the refused Process must not write to its output.
    uint32_t idle = 77;
    EXPECT_FALSE(a->IsConnected());
    EXPECT_EQ(-1, a->Process(idle));
    EXPECT_EQ(77u, idle);
    const uint8_t pkt[4] = {1, 2, 3, 4};
#if defined(TARN_BUILD_CARRIER)
    EXPECT_EQ(-1, a->RecvPkt(pkt, 4, nullptr, 0));
#else
    EXPECT_EQ(-1, a->RecvPkt(pkt, 4));
#endif
    EXPECT_EQ(-1, a->CreateStream(4, 1));
    EXPECT_EQ(-1, a->DestroyStream(4));
    EXPECT_EQ(-1, a->SetCcParams(tarn::QueltoCcParams()));
    EXPECT_EQ(-1, a->SetAckSendMode(1));
    EXPECT_EQ(-1, a->SetEnableTS4OWD(1));
    EXPECT_EQ(-1, a->SetMaxPacketSize(1000));
    EXPECT_EQ(-1, a->SetMaxStreamsNum(100));
    EXPECT_EQ(-1, a->UpdateLogLevel(1));
    EXPECT_EQ(-1, a->UpdateScene(1));
    EXPECT_EQ(-1, a->PerceptToTargetrate(100));
    EXPECT_EQ(-1, a->DestroyConnection());
    EXPECT_EQ(nullptr, a->Context().engine);
}

#if !defined(TARN_BUILD_CARRIER)
TEST(SUITE(Adapter), TrampolinesIgnoreANullAdapter)
{
    uint32_t more = 1;
    tarn::ExtInfo e;
    SDgWriteParams p{nullptr, 0, 0, 1};
    // The static callbacks get the adapter as a bare pointer. With null the datagram ones answer
    // 0, meaning nothing done, and the stream ones -1.
    EXPECT_EQ(0, tarn::FoundationAdapter::OnSPacketSend(nullptr, nullptr, 0, &e));
    EXPECT_EQ(0, tarn::FoundationAdapter::OnSDgWrite(nullptr, &p, &e));
    EXPECT_EQ(-1, tarn::FoundationAdapter::OnSStreamWrite(nullptr, 4, &more));
    EXPECT_EQ(0, tarn::FoundationAdapter::OnSDgRead(nullptr, nullptr, 0, &e));
    EXPECT_EQ(-1, tarn::FoundationAdapter::OnSStreamRead(nullptr, 4));
    // These return nothing, so the check is simply that the calls come back.
    tarn::FoundationAdapter::OnSBWChange(nullptr, 1, 2);
    tarn::FoundationAdapter::OnSQosChange(nullptr, 0.f, 1, 0, 1.f);
    tarn::FoundationAdapter::OnConnectionDestroyed(nullptr);
}

void BreakSettings(PedContext* ctx)
{
    // The option text parses and is stored, since the key is known; the value is turned down
    // later, when the kit checks the settings during the prep step.
    ClientProgSetOpt(ctx, 'o', "cc_algo=99");
}

TEST(SUITE(PedInit), RefusedSettingsLeaveTheAdapterNotConnected)
{
    ClearLog();
    // Stays in force until it is replaced, so it is cleared right after Attach; otherwise adapters
    // made by later tests would fail to start too.
    PedSetBeforePrepHook(BreakSettings);
    std::unique_ptr<Adapter> a = MakeAdapter(1, 2);
    TestConnection conn;
    conn.Attach(a.get());
    PedSetBeforePrepHook(nullptr);
    EXPECT_FALSE(a->IsConnected());
    EXPECT_TRUE(Logged("Error in settings:"));
    EXPECT_TRUE(Logged("client could not prep"));
    // A failed start removes the engine again, and from then on the calls answer as they do for an
    // adapter that was never registered.
    EXPECT_EQ(nullptr, a->Context().engine);
    uint32_t idle = 5;
    EXPECT_EQ(-1, a->Process(idle));
    EXPECT_EQ(-1, a->CreateStream(4, 1));
    EXPECT_EQ(-1, a->DestroyConnection());
}

TEST(SUITE(PedInit), StepsReportTheirFailures)
{
    // Runs the client steps by hand, without an adapter, in the order they need: init, parameters,
    // options, prep, connect, cleanup.
    PedContext c;
    memset(&c, 0, sizeof(c));
    ClientProgInitParams ip{2, 1, 0, 0};
    PedStreamIfCtx ifc{};
    ClientProgInit(&c, &client_echo_stream_if, &ifc, ip, &c);
    ClientProgSetParams(&c, 4, CaptureSink);
    // A known option letter with an unknown key gives -1; an unknown letter gives 1, so the two
    // refusals can be told apart.
    EXPECT_EQ(-1, ClientProgSetOpt(&c, 'o', "nokey=1"));
    EXPECT_EQ(1, ClientProgSetOpt(&c, 'x', "a"));
    EXPECT_EQ(0, ClientProgPrep(&c));
    EXPECT_EQ(0, ClientProgConnect(&c));
    EXPECT_EQ(-1, ClientProgConnect(&c));  // the engine carries one connection
    ClientProgCleanup(&c);
    EXPECT_EQ(nullptr, c.engine);
}
#else
TEST(SUITE(PedInit), RefusedConnectionLeavesTheAdapterNotConnected)
{
    ClearLog();
    const std::string big(80, 'k');  // longer than any traffic secret
    PedSecurityParams sec;
    sec.method = "AES_128_GCM";
    // The record points into big, which has to outlive the connection attempt made in Attach.
    sec.sendSecret = reinterpret_cast<const uint8_t*>(big.data());
    sec.sendSecretLen = 80;
    sec.recvSecret = reinterpret_cast<const uint8_t*>(big.data());
    sec.recvSecretLen = 80;
    // Built directly because MakeAdapter passes a record without secrets.
    Adapter a(1, 2, 4, CaptureSink, 3, sec);
    TestConnection conn;
    conn.Attach(&a);
    EXPECT_FALSE(a.IsConnected());
    EXPECT_TRUE(Logged("could not connect"));
    EXPECT_EQ(nullptr, a.Context().engine);
    uint32_t idle = 5;
    EXPECT_EQ(-1, a.Process(idle));
    EXPECT_EQ(-1, a.DestroyConnection());
}
#endif

// ---- end to end over the link simulator ----

std::string Rtp(uint16_t seq, uint32_t ts, size_t len, char fill)
{
    // len must be at least 8 for the writes below. Bytes 8 to 11, the SSRC of an RTP header, keep
    // the fill character; the tests compare whole strings and don't parse them.
    std::string d(len, fill);
    // RTP version 2 with no padding, extension or contributing sources; the next byte has the
    // marker clear and payload type 96.
    d[0] = static_cast<char>(0x80);
    d[1] = 96;
    d[2] = static_cast<char>(seq >> 8);
    d[3] = static_cast<char>(seq & 0xFF);
    // Network byte order, high byte first: a timestamp of 1000 is written as 00 00 03 E8.
    for (int i = 0; i < 4; ++i) {
        d[4 + i] = static_cast<char>((ts >> (24 - 8 * i)) & 0xFF);
    }
    return d;
}

TEST(SUITE(GlueSim), QueueDrainsAsDatagramsWithinThePacketSize)
{
    SimRig rig;
    ASSERT_TRUE(rig.adapter->IsConnected());
    const uint32_t ssrc = 0x100;
    rig.conn.pq->AddStream(ssrc, 0, 1);
    // Raised from the initial 1250. The largest datagram queued below has 1039 bytes, so each one
    // fits into a packet.
    ASSERT_EQ(0, rig.adapter->SetMaxPacketSize(1350));
    for (int i = 0; i < 40; ++i) {
        // Size, fill and header all depend on i, so a swapped or cut packet shows up in the
        // comparison. The odd ones carry the over-send mark, 20 of the 40.
        rig.conn.QueueDatagram(ssrc, Rtp(static_cast<uint16_t>(i), 1000u * i, 1000 + i, 'a' + i % 20), i % 2);
    }
    // Tells the adapter that datagrams are waiting. From then on `more` in GetDataGram keeps the
    // sending going until the queue is empty.
    rig.adapter->SetDgFlag(1);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.server.dg_in.size() == 40; }));
    for (int i = 0; i < 40; ++i) {
        // The default link is used, and the order is checked as well as the content.
        EXPECT_EQ(Rtp(static_cast<uint16_t>(i), 1000u * i, 1000 + i, 'a' + i % 20), rig.server.dg_in[i]);
    }
    for (const std::string& p : rig.conn.sent) {
        EXPECT_LE(p.size(), 1350u);
    }
#if defined(TARN_BUILD_CARRIER)
    EXPECT_EQ(1350u - 34u, lsquic_conn_get_min_datagram_size(rig.adapter->Context().conn));
#else
    // What is left for a datagram is the packet size less the header length: 1338 here, and 1329
    // below once the timestamp takes its 9 bytes.
    EXPECT_EQ(1350u - 12u, lsquic_conn_get_min_datagram_size(rig.adapter->Context().conn));
    rig.adapter->SetEnableTS4OWD(1);
    // The new size is checked after one more datagram has gone through, so the changed setting has
    // been in use by then.
    rig.conn.QueueDatagram(ssrc, Rtp(99, 1, 200, 'z'));
    rig.adapter->SetDgFlag(1);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.server.dg_in.size() == 41; }));
    EXPECT_EQ(1350u - 21u, lsquic_conn_get_min_datagram_size(rig.adapter->Context().conn));
#endif
    // Every packet with a DATAGRAM has a send delay; the media library's
    // build carries the over-send mark in the kind byte.
    int withDelay = 0;
    [[maybe_unused]] int marked = 0;  // checked in the media library's build only
    for (const tarn::ExtInfo& e : rig.conn.sentExt) {
        // Adds 1 for each packet with a delay of zero or more.
        withDelay += e.delay >= 0;
        marked += e.kind == 1;
    }
    EXPECT_GE(withDelay, 40);
#if !defined(TARN_BUILD_CARRIER)
    EXPECT_EQ(20, marked);
#endif
}

TEST(SUITE(GlueSim), PeerDatagramsReachTheReceiverWithTheirTimes)
{
    SimRig rig;
    // The server's connection object exists only after the client's first packets have arrived,
    // and QueueDatagram needs it.
    ASSERT_TRUE(rig.RunUntil([&] { return rig.server.conn != nullptr; }));
    for (int i = 0; i < 5; ++i) {
        rig.server.QueueDatagram("peer " + std::to_string(i));
    }
    ASSERT_TRUE(rig.RunUntil([&] { return rig.conn.received.size() == 5; }));
    EXPECT_EQ("peer 4", rig.conn.received[4]);
    // Each datagram brings one pair of times; their values are not checked here.
    ASSERT_EQ(5u, rig.conn.receivedTimes.size());
}

TEST(SUITE(GlueSim), ReliableFramesArriveWholeAndInOrderUnderLoss)
{
    linksim::DirectionParams lossy;
    lossy.delay_us = 20000;
    lossy.loss = 0.05;
    lossy.reorder = 0.05;
    lossy.reorder_extra_us = 15000;
    // The fixed seed makes the losses and reorderings the same on each run, so a failure can be
    // repeated.
    SimRig rig(lossy, lossy, 7);
    const uint32_t ssrc = 0x2000;  // a client-opened bidirectional id
    // The queue has to know the stream before QueueFrame, and the adapter has to have it open
    // before SetStreamFlag.
    rig.conn.pq->AddStream(ssrc, 3, 1);
    ASSERT_EQ(0, rig.adapter->CreateStream(ssrc, 1));
    std::vector<std::string> payloads;
    for (int i = 0; i < 60; ++i) {
        // Sizes run from 100 to 5823 bytes, so many frames span several packets and a lost one
        // leaves a gap in the middle of a frame.
        payloads.push_back(std::string(100 + 97 * i, static_cast<char>('A' + i % 26)));
        rig.conn.QueueFrame(ssrc, payloads.back());
    }
    rig.adapter->SetStreamFlag(ssrc, 1);
    // Cuts the whole received string again at each step; a frame that is still incomplete isn't
    // counted, so the wait ends when the last one is whole. The limit is 60 seconds of virtual
    // time.
    ASSERT_TRUE(rig.RunUntil([&] { return Frames(rig.server.rx[ssrc]).size() == payloads.size(); }, 60000000));
    EXPECT_EQ(payloads, Frames(rig.server.rx[ssrc]));
    // The peer answers on the same stream: through RecvFlow and the buffer.
    std::string back;
    for (int i = 0; i < 5; ++i) {
        back += Frame("answer " + std::to_string(i));
    }
    // Uses the stream the client opened, so the answer comes back under the same id and lands in
    // frames[ssrc].
    rig.server.Write(ssrc, back);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.conn.frames[ssrc].size() == 5; }, 60000000));
    EXPECT_EQ("answer 4", rig.conn.frames[ssrc][4]);
}

TEST(SUITE(GlueSim), ZeroLengthDatagramAbortsAndClearsTheConnectedFlag)
{
    ClearLog();
    SimRig rig;
    ASSERT_TRUE(rig.RunUntil([&] { return rig.server.conn != nullptr; }));
    rig.server.QueueDatagram(std::string());
    // The abort happens inside the kit's read callback, so the flag is what the test can wait for.
    ASSERT_TRUE(rig.RunUntil([&] { return !rig.adapter->IsConnected(); }));
    // The empty datagram itself is not passed on to the receiver.
    EXPECT_TRUE(rig.conn.received.empty());
    EXPECT_TRUE(Logged("client unexpected request received, abort connection"));
    uint32_t idle = 0;
    EXPECT_EQ(-1, rig.adapter->Process(idle));
    // The engine still goes; the result says there was no connection.
    EXPECT_EQ(-1, rig.adapter->DestroyConnection());
    // Cleanup has to happen in spite of the -1, so that result must not be read as "nothing was
    // done".
    EXPECT_EQ(nullptr, rig.adapter->Context().engine);
}

TEST(SUITE(GlueSim), TwoAdaptersSeeOnlyTheirOwnCallbacks)
{
    SimRig one(linksim::DirectionParams{}, linksim::DirectionParams{}, 1, 0x10, 0x20);
    // Has no peer and is not ticked by the rig, but it shares the process-wide clock and kit state
    // with it.
    std::unique_ptr<Adapter> other = MakeAdapter(0x30, 0x40);
    TestConnection otherConn;
    otherConn.Attach(other.get());
    ASSERT_TRUE(other->IsConnected());
    // Connecting may already have asked for datagrams or sent packets, so the counts are compared
    // with this point and not with zero.
    const int otherCalls = otherConn.getDataGramCalls;
    const size_t otherSent = otherConn.sent.size();
    one.conn.pq->AddStream(5, 0, 1);
    one.conn.QueueDatagram(5, Rtp(1, 1, 300, 'q'));
    one.adapter->SetDgFlag(1);
    ASSERT_TRUE(one.RunUntil([&] { return one.server.dg_in.size() == 1; }));
    EXPECT_GT(one.conn.getDataGramCalls, 0);
    EXPECT_EQ(otherCalls, otherConn.getDataGramCalls);
    EXPECT_EQ(otherSent, otherConn.sent.size());
    EXPECT_FALSE(one.conn.sent.empty());
    // Done by hand while otherConn is still alive to take callbacks; it is declared after the
    // adapter and so destroyed first.
    other->DestroyConnection();
}

}  // namespace

namespace {

// The kit's report entries, called as the kit calls them.
TEST(SUITE(GlueReports), BandwidthIsCappedAndQosMapsToTheListener)
{
    Lone l;
    PedContext& c = l.ctx();
    tarn::QueltoCcParams q;
    q.ccType = 1;
    q.enablePacing = 1;
    q.maxBandwidth = 100000;
    ASSERT_EQ(0, l.adapter->SetCcParams(q));
    // Both figures lie above the maximum of 100000, and both arrive cut to it.
    client_echo_stream_if.on_report_bw(c.conn, 200000, 150000);
    // A maximum of 0 means no cap, so the next report passes through as it is. With the current
    // bandwidth also at 0 the triple would be ignored and the old cap would stay.
    q.maxBandwidth = 0;
    q.curBandwidth = 5;  // a change, so the triple is stored
    ASSERT_EQ(0, l.adapter->SetCcParams(q));
    client_echo_stream_if.on_report_bw(c.conn, 200000, 100000);
    ASSERT_EQ(2u, l.conn.bw.size());
    EXPECT_EQ(std::make_pair(100000u, 100000u), l.conn.bw[0]);
    EXPECT_EQ(std::make_pair(200000u, 100000u), l.conn.bw[1]);

    // The arguments are round-trip time, a flag for whether a loss figure is present, and the
    // loss. The listener gets them in another order, so each field is checked by name.
    client_echo_stream_if.on_report_qos(c.conn, 40, 0, 0.0f);
    client_echo_stream_if.on_report_qos(c.conn, 55, 1, 3.5f);
    ASSERT_EQ(2u, l.conn.qos.size());
    EXPECT_EQ(40u, l.conn.qos[0].rtt);
    EXPECT_EQ(0, l.conn.qos[0].present);
    EXPECT_EQ(0.0f, l.conn.qos[0].loss);
    EXPECT_EQ(55u, l.conn.qos[1].rtt);
    EXPECT_EQ(1, l.conn.qos[1].present);
    EXPECT_FLOAT_EQ(3.5f, l.conn.qos[1].loss);
#if defined(TARN_BUILD_CARRIER)
    // This build reports a fixed factor of 1 and doesn't use the bandwidth report.
    EXPECT_FLOAT_EQ(1.0f, l.conn.qos[1].factor);
#else
    // reported / estimated of the latest bandwidth report
    EXPECT_FLOAT_EQ(2.0f, l.conn.qos[1].factor);
#endif
}

// Reports the kit sends itself: with the percept controller and media
// flowing on a 40 ms path with some loss, bandwidth reports reach
// OnBWChange capped at the configured maximum, and QoS reports (RTT and
// loss) reach OnQosChange.
TEST(SUITE(GlueSim), KitReportsReachTheListenerCapped)
{
    linksim::DirectionParams ab, ba;
    // 20 ms each way makes the round trip at least 40 ms, the lower bound used for the RTT reports
    // below.
    ab.delay_us = ba.delay_us = 20000;
    // Loss on the client's sending side only, so the media packets are lost but the server's
    // replies are not.
    ab.loss = 0.02;
    SimRig rig(ab, ba, 5);
    tarn::QueltoCcParams q;
    q.ccType = 4;
    q.enablePacing = 1;
    q.curBandwidth = 1000;
    q.minBandwidth = 100;
    q.maxBandwidth = 1200;
    ASSERT_EQ(0, rig.adapter->SetCcParams(q));
    const uint32_t ssrc = 0x100;
    rig.conn.pq->AddStream(ssrc, 0, 1);
    uint16_t seq = 0;
    // Six seconds of virtual time, which gives the controller time to settle.
    const uint64_t end = rig.link.Now() + 6000000;
    while (rig.link.Now() < end) {       // 1000-byte packets every 5 ms: 1.6 Mbit/s offered
        rig.conn.QueueDatagram(ssrc, Rtp(seq, 90u * seq, 1000, 'm'));
        ++seq;
        rig.adapter->SetDgFlag(1);
        const uint64_t next = rig.link.Now() + 5000;
        // Returns false when nothing falls due within the 5 ms, and then leaves the clock where it
        // was. The step after it moves the clock on, so packets keep their spacing and the outer
        // loop ends.
        rig.RunUntil([&] { return rig.link.Now() >= next; }, 5000);
        if (rig.link.Now() < next) {
            rig.link.AdvanceTo(next);
        }
    }
    // The kit reports a changed estimate only; the offered 1.6 Mbit/s holds
    // it at the cap (less the packet overhead the kit takes off).
    ASSERT_FALSE(rig.conn.bw.empty());
    // The last estimate has to end up between 1000 and the cap of 1200; the loop below holds every
    // report to the cap.
    EXPECT_GE(rig.conn.bw.back().first, 1000u);
    for (const auto& b : rig.conn.bw) {
        EXPECT_LE(b.first, 1200u);
        EXPECT_GT(b.first, 0u);
    }
    bool rtt = false, loss = false;
    for (const auto& x : rig.conn.qos) {
        if (!x.present) {
            // One report in the plausible range is enough, since early ones may come before a
            // proper measurement.
            rtt = rtt || (x.rtt >= 40 && x.rtt < 200);
        } else {
            loss = true;
            EXPECT_GE(x.loss, 0.0f);
            EXPECT_LT(x.loss, 20.0f);
        }
    }
    EXPECT_TRUE(rtt) << rig.conn.qos.size() << " QoS reports";
    EXPECT_TRUE(loss);
}

TEST(SUITE(GlueSim), ThreeConnectionsOneDestroyedAmidTraffic)
{
    SimRig rig;
    rig.conn.pq->AddStream(7, 0, 1);
    // Kept on the heap so that each can be destroyed at a chosen point in the test.
    std::unique_ptr<Lone> second(new Lone), third(new Lone);
    auto burst = [&](int round) {
        for (int i = 0; i < 10; ++i) {
            rig.conn.QueueDatagram(7, Rtp(static_cast<uint16_t>(round * 10 + i), 0, 500, 'm'));
        }
        rig.adapter->SetDgFlag(1);
        // Counted from what has arrived so far, before the run, so a burst can follow any earlier
        // traffic.
        const size_t want = rig.server.dg_in.size() + 10;
        return rig.RunUntil([&] { return rig.server.dg_in.size() == want; });
    };
    ASSERT_TRUE(burst(0));
    // Queued but not yet sent when the second adapter goes, so its teardown falls between the
    // request and the sending.
    for (int i = 0; i < 5; ++i) {
        rig.conn.QueueDatagram(7, Rtp(static_cast<uint16_t>(10 + i), 0, 500, 'm'));
    }
    rig.adapter->SetDgFlag(1);
    second.reset();  // amid traffic: the process-wide kit state stays
    // The 10 of the first burst and these 5.
    ASSERT_TRUE(rig.RunUntil([&] { return rig.server.dg_in.size() == 15; }));
    EXPECT_TRUE(third->adapter->IsConnected());
    third.reset();
    // A new connection must still start after two others were torn down, while the rig's own goes
    // on.
    std::unique_ptr<Lone> fourth(new Lone);
    EXPECT_TRUE(fourth->adapter->IsConnected());
    ASSERT_TRUE(burst(2));
    EXPECT_TRUE(rig.adapter->IsConnected());
}

}  // namespace

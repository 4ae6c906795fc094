// Two engines on the link simulator (virtual clock): datagrams and stream
// data on chosen ids both ways, flow control, close, determinism.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "kit_harness.h"
#include "lsquic_logger.h"

using namespace kit_test;

namespace {

// Drives pairs of lsquic engines against each other and checks what each side receives, which
// packets leave, and how connections end. Simulated cases build a Pair, queue datagrams or write
// streams, then call RunUntil to move the link on until a predicate holds; results are read from
// the endpoints' own records, such as dg_in, rx, tx and trace. Cases that capture the log swap the
// process-wide logger sink for a local string and must detach it before that string goes away. The
// real-time case wires up two endpoints by hand, because its packets arrive on another thread and
// engine calls need a shared lock.
std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    // 31 is odd, so the bytes run through all 256 values before they repeat: pattern(3, 1) gives
    // 1, 32, 63. Different seeds (modulo 256) give different bytes at every position, so data from
    // one stream can't pass for another's.
    for (size_t i = 0; i < n; ++i)
        s[i] = (char) ((i * 31 + (size_t) seed) & 0xFF);
    return s;
}

class SimExchange : public ::testing::TestWithParam<Pair::Mode> {};

TEST_P(SimExchange, DatagramsAndStreamsOnChosenIdsBothWays)
{
    Pair p(GetParam(), default_settings());
    p.b.echo = true;
    ASSERT_NE(nullptr, p.a.conn);
    // Only the mirrored mode has a connection on b this early. A server's connection comes with
    // the client's first packet, so for that mode the check on b waits until after the exchange.
    if (GetParam() == Pair::MIRRORED_CLIENTS)
    {
        ASSERT_NE(nullptr, p.b.conn);
    }

    for (int i = 0; i < 5; ++i)
        p.a.QueueDatagram("datagram " + std::to_string(i));
    const lsquic_stream_id_t id = 0x12345678;
    lsquic_conn_make_stream(p.a.conn, id, 3, 8);
    ASSERT_EQ(1u, p.a.streams.count(id));
    const std::string data = pattern(20000, 1);
    p.a.Write(id, data);

    // Waiting for the echoes covers both directions: a can hold all 20000 bytes again only once b
    // has received them, so b.rx needs no wait of its own.
    ASSERT_TRUE(p.RunUntil([&] { return p.a.dg_in.size() == 5 && p.a.rx[id].size() == data.size(); }));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ("datagram " + std::to_string(i), p.a.dg_in[(size_t) i]);
    EXPECT_EQ(data, p.b.rx[id]);
    EXPECT_EQ(data, p.a.rx[id]);
    // The data spans many packets, yet the stream must be announced to b once, under the id that a
    // chose.
    ASSERT_EQ(1u, p.b.new_stream_ids.size());
    EXPECT_EQ(id, p.b.new_stream_ids[0]);

    // The other side opens a stream of its own with an id of its choosing.
    ASSERT_NE(nullptr, p.b.conn);
    const lsquic_stream_id_t id2 = 0x0BADCAFE;
    p.b.echo = false;
    lsquic_conn_make_stream(p.b.conn, id2, 0, 1);
    p.b.Write(id2, "from the other side", true);
    ASSERT_TRUE(p.RunUntil([&] { return p.a.eof.count(id2) && p.b.closed_streams.count(id2); }));
    EXPECT_EQ("from the other side", p.a.rx[id2]);
}

INSTANTIATE_TEST_SUITE_P(Roles, SimExchange,
                         ::testing::Values(Pair::CLIENT_SERVER, Pair::MIRRORED_CLIENTS));

TEST(Sim, WriterBlockedByFlowControlResumesOnMaxStreamData)
{
    lsquic_engine_settings s = default_settings();
    // Both stream-data limits are lowered with es_sfcw, so the 4096-byte window holds whichever
    // side opened the stream.
    s.es_sfcw = 4096;
    s.es_init_max_stream_data_bidi_local = 4096;
    s.es_init_max_stream_data_bidi_remote = 4096;
    Pair p(Pair::CLIENT_SERVER, s);
    const lsquic_stream_id_t id = 0x12345678;
    lsquic_conn_make_stream(p.a.conn, id, 0, 1);
    const std::string data = pattern(50000, 2);
    // The reader holds off: the writer stops at the stream window.
    p.b.read_paused = true;
    p.a.Write(id, data);
    // The predicate never holds, so this simply gives the writer up to 200 ms of virtual time to
    // run into the window.
    p.RunUntil([&] { return false; }, 200000);
    EXPECT_GT(p.a.blocked_writes, 0u);
    // Exactly one window has left the writer: 50000 - 4096 = 45904 bytes still wait in tx.
    EXPECT_EQ(data.size() - 4096, p.a.tx[id].size());
    ASSERT_EQ(1u, p.b.streams.count(id));
    // Reading opens the window again (MAX_STREAM_DATA) and the rest flows.
    lsquic_stream_wantread(p.b.streams.at(id), 1);
    ASSERT_TRUE(p.RunUntil([&] { return p.b.rx[id].size() == data.size(); }));
    EXPECT_EQ(data, p.b.rx[id]);
}

TEST(Sim, UnreadDataOfAClosedStreamGivesConnectionCreditBack)
{
    lsquic_engine_settings s = default_settings();
    // The two streams carry 12000 bytes against a connection window of 8192. After the first 6000
    // only 2192 bytes of credit remain, so the second stream can finish only if closing the first
    // gives its unread bytes back.
    s.es_cfcw = 8192;
    Pair p(Pair::CLIENT_SERVER, s);
    p.b.read_paused = true;
    lsquic_conn_make_stream(p.a.conn, 1, 0, 2);
    p.a.Write(1, pattern(6000, 3));
    ASSERT_TRUE(p.RunUntil([&] { return p.a.tx[1].empty() && p.b.streams.count(1); }));
    // An empty tx means the stack took the data, not that it arrived; the extra 100 ms lets it
    // reach b before the stream is closed there.
    p.RunUntil([&] { return false; }, 100000);
    lsquic_stream_close(p.b.streams.at(1));     // never read
    // Reading is allowed again before stream 2 opens, so only stream 1 goes unread.
    p.b.read_paused = false;
    lsquic_conn_make_stream(p.a.conn, 2, 1, 2);
    const std::string second = pattern(6000, 4);
    p.a.Write(2, second);
    ASSERT_TRUE(p.RunUntil([&] { return p.b.rx[2].size() == second.size(); }));
    EXPECT_EQ(second, p.b.rx[2]);
    EXPECT_TRUE(p.b.rx[1].empty());
}

TEST(Sim, ConnectionCloseEndsBothSides)
{
    for (Pair::Mode mode : { Pair::CLIENT_SERVER, Pair::MIRRORED_CLIENTS })
    {
        Pair p(mode, default_settings());
        p.b.echo = true;
        p.a.QueueDatagram("hello");
        // One round trip comes first so that b has a connection to close in the client-server mode
        // too.
        ASSERT_TRUE(p.RunUntil([&] { return p.a.dg_in.size() == 1; }));
        lsquic_conn_close(p.a.conn);
        ASSERT_TRUE(p.RunUntil([&] { return p.a.conn_closed && p.b.conn_closed; }));
        // The last packet out of the closing side carries CONNECTION_CLOSE.
        ASSERT_FALSE(p.a.trace.empty());
        EXPECT_NE(std::string::npos, p.a.trace.back().find('\x1c', 6));
        int diff;
        // Zero means that the engine has no connection left to tick, so neither side still keeps a
        // timer for the closed connection.
        EXPECT_EQ(0, lsquic_engine_earliest_adv_tick(p.a.engine, &diff));
        EXPECT_EQ(0, lsquic_engine_earliest_adv_tick(p.b.engine, &diff));
    }
}

TEST(Sim, AbortByTheApplicationClosesBothWithAnApplicationError)
{
    // With mirrored clients b.conn exists from the start, so it can be aborted before any traffic.
    Pair p(Pair::MIRRORED_CLIENTS, default_settings());
    lsquic_conn_abort(p.b.conn);
    ASSERT_TRUE(p.RunUntil([&] { return p.a.conn_closed && p.b.conn_closed; }));
    ASSERT_FALSE(p.b.trace.empty());
    const std::string &last = p.b.trace.back();
    // Header of 9 bytes (4-byte packet number in plaintext), then the
    // application close (0x1d, code 0x0c).
    ASSERT_GT(last.size(), 11u);
    EXPECT_EQ('\x1d', last[9]);
    EXPECT_EQ('\x0c', last[10]);
}

TEST(Sim, MinimumDatagramSizePadsPacketsCarryingDatagrams)
{
    Pair p(Pair::CLIENT_SERVER, default_settings());
    ASSERT_EQ(0, lsquic_conn_set_min_datagram_size(p.a.conn, 1000));
    EXPECT_EQ(1000u, lsquic_conn_get_min_datagram_size(p.a.conn));
    p.a.QueueDatagram("small");
    ASSERT_TRUE(p.RunUntil([&] { return p.b.dg_in.size() == 1; }));
    EXPECT_EQ("small", p.b.dg_in[0]);
    ASSERT_FALSE(p.a.trace.empty());
    // The payload is only 5 bytes, so a first packet of exactly 1000 bytes owes its size to
    // padding.
    EXPECT_EQ(1000u, p.a.trace[0].size());
}

// Filler to the minimum size rides only on the last packet of a run: the
// packets with datagrams waiting behind them leave at their own size.
TEST(Sim, MinimumDatagramSizeNeverPadsAheadOfWaitingDatagrams)
{
    Pair p(Pair::CLIENT_SERVER, default_settings());
    ASSERT_EQ(0, lsquic_conn_set_min_datagram_size(p.a.conn, 1200));
    const size_t count = 4;
    for (size_t i = 0; i < count; ++i)
        p.a.QueueDatagram(std::string(700, (char) ('A' + i)));    // one packet each
    ASSERT_TRUE(p.RunUntil([&] { return p.b.dg_in.size() == count; }));
    std::vector<size_t> sizes;
    // The trace also holds packets without datagrams, such as those with only ACKs. Payloads cross
    // the link in plaintext, so a run of 700 equal letters picks out the ones that count.
    for (const std::string &packet : p.a.trace)
        if (packet.find(std::string(700, 'A')) != std::string::npos
            || packet.find(std::string(700, 'B')) != std::string::npos
            || packet.find(std::string(700, 'C')) != std::string::npos
            || packet.find(std::string(700, 'D')) != std::string::npos)
            sizes.push_back(packet.size());
    ASSERT_EQ(count, sizes.size());
    // 760 leaves under 60 bytes for headers and framing around 700 bytes of data, far below the
    // padded 1200. The last packet is left out here because it is the one that must be padded.
    for (size_t i = 0; i + 1 < count; ++i)
        EXPECT_LT(sizes[i], 760u) << "packet " << i << " padded while datagrams waited";
    EXPECT_EQ(1200u, sizes.back());
}

// Small datagrams share a packet unless a minimum datagram size is set:
// then each goes in a packet of its own, so one lost UDP payload never takes
// several media packets (of one FEC group) at once.
TEST(Sim, MinimumDatagramSizeGivesEachDatagramAPacket)
{
    for (size_t min : {size_t(0), size_t(1200)})
    {
        SCOPED_TRACE(min);
        Pair p(Pair::CLIENT_SERVER, default_settings());
        ASSERT_EQ(0, lsquic_conn_set_min_datagram_size(p.a.conn, min));
        const size_t count = 4;
        for (size_t i = 0; i < count; ++i)
            p.a.QueueDatagram(std::string(200, (char) ('A' + i)));
        ASSERT_TRUE(p.RunUntil([&] { return p.b.dg_in.size() == count; }));
        // most is the largest number of datagrams found in one packet, packets the number of
        // packets that carry at least one. With the minimum set, four datagrams must give 1 and 4;
        // without it, some packet must hold at least two.
        size_t most = 0, packets = 0;
        for (const std::string &packet : p.a.trace)
        {
            size_t in = 0;
            for (size_t i = 0; i < count; ++i)
                in += packet.find(std::string(200, (char) ('A' + i))) != std::string::npos;
            most = std::max(most, in);
            packets += in != 0;
        }
        if (min)
        {
            EXPECT_EQ(1u, most);
            EXPECT_EQ(count, packets);
        }
        else
            EXPECT_GT(most, 1u) << "small datagrams no longer share a packet";
    }
}

// Logger sink that appends each piece of output to the std::string given as context, which must
// outlive its use by the logger.
struct CapturedLog
{
    static int log_buf(void *ctx, const char *buf, size_t len)
    {
        static_cast<std::string *>(ctx)->append(buf, len);
        return 0;
    }
};

TEST(Sim, FrameThatDoesNotParseAbortsWithErrorParsingFrame)
{
    std::string log;
    static const lsquic_logger_if lif = { CapturedLog::log_buf };
    // LLTS_NONE leaves timestamps out of the captured lines.
    lsquic_logger_init(&lif, &log, LLTS_NONE);
    lsquic_logger_lopt("conn=info");
    Pair p(Pair::CLIENT_SERVER, default_settings());
    p.b.echo = true;
    p.a.QueueDatagram("hello");
    ASSERT_TRUE(p.RunUntil([&] { return p.a.dg_in.size() == 1; }));
    // A short-header packet for the server's id with a truncated MAX_DATA.
    const unsigned char bad[] = { 0x40, 0x22, 0x00, 0x00, 0x00, 0x77, 0x10, 0x80 };
    // Zero only says that the engine took the packet. The truncated frame shows itself in the
    // close that follows, which is why the log is checked after both sides have closed.
    EXPECT_EQ(0, lsquic_engine_packet_in(p.b.engine, bad, sizeof(bad), nullptr, nullptr,
                                         nullptr, 0));
    ASSERT_TRUE(p.RunUntil([&] { return p.a.conn_closed && p.b.conn_closed; }));
    // Both engines write to the same log: the first message comes from the side that failed to
    // parse, the second from the peer that was told.
    EXPECT_NE(std::string::npos, log.find("Error parsing frame")) << log;
    EXPECT_NE(std::string::npos, log.find("received CONNECTION_CLOSE")) << log;
    // The sink points at the local log string, so it is detached before the function returns, and
    // the level is set back for later tests.
    lsquic_logger_init(nullptr, nullptr, LLTS_NONE);
    lsquic_set_log_level("warn");
}

// Each kit file picks its line layout when it includes the logger; the
// connection's own lines name it even where a batch joins it to files
// that log without one.
TEST(Sim, ConnectionAndSendControllerLinesNameTheirConnection)
{
    std::string log;
    static const lsquic_logger_if lif = { CapturedLog::log_buf };
    lsquic_logger_init(&lif, &log, LLTS_NONE);
    lsquic_logger_lopt("conn=debug,sendctl=debug,pacer=debug");
    {
        // The inner scope destroys the Pair while the sink is still attached, so lines logged
        // during teardown are checked too.
        Pair p(Pair::CLIENT_SERVER, default_settings());
        p.b.echo = true;
        p.a.QueueDatagram("hello");
        ASSERT_TRUE(p.RunUntil([&] { return p.a.dg_in.size() == 1; }));
    }
    lsquic_logger_init(nullptr, nullptr, LLTS_NONE);
    lsquic_set_log_level("warn");
    // The connection id is optional here and required in the next pattern. "[DEBUG] conn: x"
    // therefore matches this one, fails the other and is reported, while lines of other modules
    // are skipped.
    const std::regex module(R"(^\[[A-Z]+\] (\[QUIC:[0-9A-F]+\] )?(conn|sendctl|pacer): )");
    // The ids are the Pair's 0x11 and 0x22 as four bytes, lowest first.
    const std::regex named(R"(^\[[A-Z]+\] \[QUIC:(11|22)000000\] )");
    std::istringstream lines(log);
    std::string line;
    int conn_lines = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, module))
            continue;
        conn_lines += m[2] == "conn";
        EXPECT_TRUE(std::regex_search(line, named)) << line;
    }
    // Without this, a log with no matching lines would pass unnoticed.
    EXPECT_GT(conn_lines, 0) << log;
}

// Returns a's packets followed by b's, not interleaved by time. The seed goes to the Pair and is
// the only input that varies between runs.
std::vector<std::string> run_lossy_exchange(uint64_t seed)
{
    linksim::DirectionParams ab;
    ab.delay_us = 20000;
    ab.jitter_us = 5000;
    ab.loss = 0.05;
    ab.rate_bps = 2000000;
    ab.queue_limit_bytes = 30000;
    linksim::DirectionParams ba = ab;
    Pair p(Pair::CLIENT_SERVER, default_settings(), ab, ba, seed);
    p.b.echo = true;
    for (int i = 0; i < 200; ++i)
        p.a.QueueDatagram(pattern(900, i));
    // Runs for a fixed time instead of waiting for a count, since lost datagrams are not sent
    // again. The 180000 bytes of payload need about 0.72 s at 2 Mbit/s, well inside the 3 s.
    p.RunUntil([&] { return false; }, 3000000);
    std::vector<std::string> trace = p.a.trace;
    trace.insert(trace.end(), p.b.trace.begin(), p.b.trace.end());
    return trace;
}

TEST(Sim, SameRunTwiceGivesTheSamePacketTrace)
{
    const auto first = run_lossy_exchange(42);
    const auto second = run_lossy_exchange(42);
    // Guards against two empty or stunted traces comparing equal.
    ASSERT_GT(first.size(), 200u);
    EXPECT_EQ(first, second);
}

}  // namespace

namespace {

// The kit on the real-time link: engines read the monotonic clock, packets
// arrive on the link's thread, one lock serialises every kit call.
TEST(Sim, RealTimeLinkWithTheMonotonicClock)
{
    linksim::DirectionParams dir;
    dir.delay_us = 5000;
    linksim::Link link(dir, dir, 1, linksim::Clock::RealTime);
    std::recursive_mutex mu;
    lsquic_engine_settings s = default_settings();
    lsquic_global_init(LSQUIC_GLOBAL_CLIENT);
    Endpoint a, b;
    a.index = 0;
    b.index = 1;
    b.echo = true;
    for (Endpoint *ep : { &a, &b })
        ep->send = [&link, ep](const struct lsquic_out_spec *specs, unsigned n) {
            for (unsigned i = 0; i < n; ++i)
                link.Send(ep->index, specs[i].iov[0].iov_base, specs[i].iov[0].iov_len);
            return (int) n;
        };
    auto make = [&](Endpoint *ep, unsigned flags, uint32_t scid, uint32_t dcid) {
        lsquic_engine_api api{};
        api.ea_settings = &s;
        api.ea_stream_if = stream_if();
        api.ea_stream_if_ctx = ep;
        api.ea_packets_out = packets_out;
        api.ea_packets_out_ctx = ep;
        api.ea_alpn = "echo";
        api.ea_scid = scid;
        api.ea_dcid = dcid;
        api.ea_cid_len = 4;
        ep->engine = lsquic_engine_new(flags, &api);
    };
    // The ids are crossed: each side's source id is the other's destination id, so packets reach
    // the right connection.
    make(&a, 0, 0x11, 0x22);
    make(&b, LSENG_SERVER, 0x22, 0x11);
    ASSERT_TRUE(a.engine && b.engine);
    // Receivers run on the link's thread and are set before Start. Each processes its engine right
    // after the packet goes in, so replies need not wait for the loop below.
    for (Endpoint *ep : { &a, &b })
        link.SetReceiver(ep->index, [&mu, ep](int, const uint8_t *d, size_t n, uint64_t) {
            std::lock_guard<std::recursive_mutex> lock(mu);
            lsquic_engine_packet_in(ep->engine, d, n, nullptr, nullptr, nullptr, 0);
            lsquic_engine_process_conns(ep->engine);
        });
    link.Start();
    {
        std::lock_guard<std::recursive_mutex> lock(mu);
        lsquic_engine_connect(a.engine, LSQVER_I001, nullptr, nullptr, nullptr, nullptr,
                              nullptr, 0, nullptr, 0, nullptr, 0 KIT_PLAIN_CONNECT_ARGS);
        for (int i = 0; i < 20; ++i)
            a.QueueDatagram("rt " + std::to_string(i));
    }
    const uint64_t end = linksim::Link::MonotonicNow() + 10000000;
    bool done = false;
    while (!done && linksim::Link::MonotonicNow() < end)
    {
        // Sleep at most 5 ms, less if an engine wants a tick sooner. An overdue tick gives a
        // negative diff and is clamped: -300 becomes 0, 8000 stays at 5000.
        int wait_us = 5000;
        {
            std::lock_guard<std::recursive_mutex> lock(mu);
            for (Endpoint *ep : { &a, &b })
            {
                lsquic_engine_process_conns(ep->engine);
                int diff;
                if (lsquic_engine_earliest_adv_tick(ep->engine, &diff))
                    wait_us = std::max(0, std::min(wait_us, diff));
            }
            // Read under the lock because the link's thread may be adding to dg_in; the sleep
            // comes after the lock is released, so packets can be delivered meanwhile.
            done = a.dg_in.size() == 20;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
    }
    // The link stops before the engines are destroyed, since its receivers call into them.
    link.Stop();
    EXPECT_TRUE(done);
    ASSERT_EQ(20u, a.dg_in.size());
    EXPECT_EQ("rt 19", a.dg_in[19]);
    lsquic_engine_destroy(a.engine);
    lsquic_engine_destroy(b.engine);
    lsquic_global_cleanup();
}

}  // namespace

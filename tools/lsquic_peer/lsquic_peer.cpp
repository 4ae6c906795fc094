// Test peer: the QUIC kit's server role on a UDP socket of 127.0.0.1.
// Echoes DATAGRAM payloads and stream data (closing its side of a stream
// once the peer has finished it).  Prints "port N" when it is ready and
// exits when its connection has closed.
//
//   lsquic_peer --scid ID --dcid ID [--cid-len 4] [--port 0] [--idle 30]
//               [--wait 30] [--log-level warn] [--secrets-stdin]
//
// --secrets-stdin: packets are protected (AES-128-GCM); the first two lines
// of standard input hold the peer's send and receive traffic secrets in hex
// (not on the command line, where every local user could read them).
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "lsquic.h"
#include "lsquic_enc_sess_ietf.h"

namespace {

// Runs one QUIC server engine on one loopback UDP socket, all in a single thread. main reads the
// options, builds the engine and then loops: wait for packets or the next timer, feed the packets
// in, let the engine process its connections. The engine calls back into the functions before
// main, which share their state through g_peer: received data is queued there and goes out when
// the engine offers a chance to write. The loop ends on a signal, when the connection closes, when
// none appears in time or when poll fails.
volatile sig_atomic_t g_stop;

// State shared by main and the callbacks. It is a global because the callbacks return null
// contexts and so get nothing of their own to work with.
struct Peer
{
    int fd = -1;
    lsquic_conn_t *conn = nullptr;
    // Stays true after the connection has closed, unlike conn; it switches off the --wait limit in
    // main.
    bool had_conn = false;
    bool closed = false;
    // Payloads to echo, oldest first, one string per datagram so that their boundaries survive.
    std::deque<std::string> dg_out;
    // Bytes read from each stream that the stream has not yet accepted for writing back.
    std::map<lsquic_stream_t *, std::string> tx;
    std::map<lsquic_stream_t *, bool> fin_seen;
    /* Where the connection's first packet came from: the replies go there. */
    struct sockaddr_storage peer_sa{};
    bool have_peer_sa = false;
};

Peer g_peer;

lsquic_conn_ctx_t *
on_new_conn (void *, lsquic_conn_t *conn)
{
    g_peer.conn = conn;
    g_peer.had_conn = true;
    fprintf(stderr, "lsquic_peer: connection\n");
    return nullptr;
}

void
on_conn_closed (lsquic_conn_t *)
{
    g_peer.conn = nullptr;
    g_peer.closed = true;
}

lsquic_stream_ctx_t *
on_new_stream (void *, lsquic_stream_t *s)
{
    // A new stream reports nothing until read interest is set. Write interest waits until on_read
    // has something to echo or sees the end.
    lsquic_stream_wantread(s, 1);
    return nullptr;
}

// Reads until the stream has nothing more for now. A positive count is queued for on_write, 0 is
// the end of the peer's data and a negative value ends this round.
void
on_read (lsquic_stream_t *s, lsquic_stream_ctx_t *)
{
    char buf[4096];
    for (;;)
    {
        const ssize_t n = lsquic_stream_read(s, buf, sizeof(buf));
        if (n < 0)
            return;
        if (n == 0)
        {
            g_peer.fin_seen[s] = true;
            // A finished stream stays readable, so without this the engine would keep calling
            // on_read for the same end.
            lsquic_stream_wantread(s, 0);
            // Needed even with nothing pending, because on_write is where the stream gets closed.
            lsquic_stream_wantwrite(s, 1);
            return;
        }
        g_peer.tx[s].append(buf, (size_t) n);
        lsquic_stream_wantwrite(s, 1);
    }
}

// Writes what the stream accepts and keeps the rest: if 4000 of 10000 pending bytes are taken,
// 6000 stay and write interest remains on, so the engine calls again.
void
on_write (lsquic_stream_t *s, lsquic_stream_ctx_t *)
{
    std::string &pending = g_peer.tx[s];
    while (!pending.empty())
    {
        const ssize_t n = lsquic_stream_write(s, pending.data(), pending.size());
        if (n <= 0)
            return;
        pending.erase(0, (size_t) n);
    }
    // With nothing left to write, interest must go off or the engine would go on calling. on_read
    // turns it on again with the next data.
    lsquic_stream_wantwrite(s, 0);
    lsquic_stream_flush(s);
    // Reached only when pending is empty, so the whole echo is handed over before the stream is
    // closed.
    if (g_peer.fin_seen[s])
        lsquic_stream_close(s);
}

// Both maps are keyed by pointer. A later stream at the same address would otherwise inherit old
// bytes or an old end mark.
void
on_close (lsquic_stream_t *s, lsquic_stream_ctx_t *)
{
    g_peer.tx.erase(s);
    g_peer.fin_seen.erase(s);
}

ssize_t
on_dg_write (lsquic_conn_t *conn, void *buf, size_t sz, uint32_t *)
{
    // With nothing that fits into sz bytes, interest is withdrawn so that the engine stops asking;
    // on_datagram sets it again.
    if (g_peer.dg_out.empty() || g_peer.dg_out.front().size() > sz)
    {
        lsquic_conn_want_datagram_write(conn, 0);
        return -1;
    }
    const std::string d = g_peer.dg_out.front();
    g_peer.dg_out.pop_front();
    memcpy(buf, d.data(), d.size());
    if (g_peer.dg_out.empty())
        lsquic_conn_want_datagram_write(conn, 0);
    return (ssize_t) d.size();
}

void
on_datagram (lsquic_conn_t *conn, const void *buf, size_t sz, const ExtInfo *)
{
    // Copied into the queue because the echo leaves later, when the engine calls on_dg_write.
    g_peer.dg_out.emplace_back((const char *) buf, sz);
    lsquic_conn_want_datagram_write(conn, 1);
}

/* Required by the engine; payloads leave through on_send. */
int
packets_out (void *, const struct lsquic_out_spec *, unsigned)
{
    return -1;
}

int
on_send (lsquic_conn_t *, const unsigned char *payload, unsigned short len, const ExtInfo *)
{
    // main records the address once a packet has been accepted and a connection exists; until then
    // there is no destination.
    if (!g_peer.have_peer_sa)
        return -1;
    const socklen_t sl = g_peer.peer_sa.ss_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                               : sizeof(sockaddr_in);
    /* Every payload counts as sent: a full socket buffer is waited for a
     * little, then the packet is lost and loss recovery resends. */
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        if (sendto(g_peer.fd, payload, len, 0, (const struct sockaddr *) &g_peer.peer_sa, sl) >= 0)
            return 0;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        // Each of the two attempts may wait 50 ms, so a full buffer holds up the whole program for
        // at most about 100 ms.
        struct pollfd pfd = { g_peer.fd, POLLOUT, 0 };
        poll(&pfd, 1, 50);
    }
    return -1;
}

// Accepts a number only if it fills the whole string and fits. Base 0 takes decimal, hex and
// octal: 0x10 gives 16 and 010 gives 8.
bool
parse_u64 (const char *s, unsigned long long *v)
{
    char *end;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    *v = strtoull(s, &end, 0);
    return errno == 0 && end != s && *end == '\0';
}

// One secret of 1 to 64 bytes in hex from a line of stdin; false when the
// line is missing or malformed.  The line is wiped after use.
bool
read_secret (std::vector<uint8_t> *out)
{
    // Two digits per byte, with some room for the line ending.
    char line[2 * LSQUIC_MAX_SECRET_SZ + 8];
    if (!fgets(line, sizeof(line), stdin))
        return false;
    size_t n = strcspn(line, "\r\n");
    // Finding the terminator instead of a line ending means that fgets ran out of room, unless the
    // input ended there: a last line without a newline is fine.
    bool ok = line[n] != '\0' || feof(stdin);      /* not cut */
    ok = ok && n > 0 && n % 2 == 0 && n / 2 <= LSQUIC_MAX_SECRET_SZ;
    out->clear();
    for (size_t i = 0; ok && i < n; i += 2)
    {
        unsigned v = 0;
        // Both digits are checked first because sscanf alone would accept a single one: "5g" would
        // give 5. A proper pair such as "1f" gives 31.
        ok = isxdigit((unsigned char) line[i]) && isxdigit((unsigned char) line[i + 1])
             && sscanf(line + i, "%2x", &v) == 1;
        out->push_back((uint8_t) v);
    }
    // An ordinary memset of a buffer about to go out of scope may be optimised away. This point is
    // reached for malformed lines too.
    lsquic_secure_zero(line, sizeof(line));
    return ok;
}

void
usage ()
{
    fprintf(stderr, "usage: lsquic_peer --scid ID --dcid ID [--cid-len N] [--port N] "
                    "[--idle SECONDS] [--wait SECONDS] [--log-level LEVEL] [--secrets-stdin]\n");
}

}  // namespace

int
main (int argc, char **argv)
{
    unsigned long long scid = 0, dcid = 0, cid_len = 4, port = 0, idle = 30, wait_s = 30;
    bool have_scid = false, have_dcid = false, protect = false;
    const char *log_level = nullptr;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--secrets-stdin")
        {
            protect = true;
            continue;
        }
        // The one option without a value was handled above, so all others need a following
        // argument.
        if (i + 1 >= argc)
        {
            usage();
            return 2;
        }
        const char *v = argv[++i];
        bool ok = true;
        // The comma sets have_scid in the same branch whether or not the value was good; a bad one
        // ends the program below. The range check keeps the later cast to 32 bits from cutting the
        // ID.
        if (a == "--scid") ok = parse_u64(v, &scid) && scid <= 0xFFFFFFFFull, have_scid = true;
        else if (a == "--dcid") ok = parse_u64(v, &dcid) && dcid <= 0xFFFFFFFFull, have_dcid = true;
        else if (a == "--cid-len") ok = parse_u64(v, &cid_len) && cid_len >= 4 && cid_len <= 20;
        else if (a == "--port") ok = parse_u64(v, &port) && port <= 65535;
        else if (a == "--idle") ok = parse_u64(v, &idle) && idle <= 600;
        else if (a == "--wait") ok = parse_u64(v, &wait_s);
        else if (a == "--log-level") log_level = v;
        else ok = false;
        if (!ok)
        {
            fprintf(stderr, "lsquic_peer: bad option %s %s\n", a.c_str(), v);
            usage();
            return 2;
        }
    }
    if (!have_scid || !have_dcid)
    {
        usage();
        return 2;
    }
    // The handlers only set a flag, which is all the main loop needs: it tests it on each pass,
    // and a pass waits at most 200 ms in poll.
    signal(SIGTERM, [](int) { g_stop = 1; });
    signal(SIGINT, [](int) { g_stop = 1; });

    if (log_level)
    {
        lsquic_log_to_fstream(stderr, LLTS_HHMMSSMS);
        if (0 != lsquic_set_log_level(log_level))
        {
            fprintf(stderr, "lsquic_peer: unknown log level %s\n", log_level);
            return 2;
        }
    }

    g_peer.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons((uint16_t) port);
    socklen_t sl = sizeof(local);
    // With --port 0 the kernel picks the port, and getsockname puts the real one into local for
    // the "port N" line and for the engine.
    if (g_peer.fd < 0 || bind(g_peer.fd, (struct sockaddr *) &local, sizeof(local)) != 0
        || getsockname(g_peer.fd, (struct sockaddr *) &local, &sl) != 0)
    {
        fprintf(stderr, "lsquic_peer: cannot bind 127.0.0.1:%llu: %s\n", port, strerror(errno));
        return 1;
    }

    if (0 != lsquic_global_init(LSQUIC_GLOBAL_SERVER))
        return 1;
    struct lsquic_engine_settings settings;
    lsquic_engine_init_settings(&settings, LSENG_SERVER);
    settings.es_datagrams = 1;
    settings.es_idle_timeout = (unsigned) idle;
    // The initialisers are positional, so they must keep the order of the struct's fields; the two
    // nulls hold the places before on_send.
    static const struct lsquic_stream_if sif = {
        on_new_conn, on_conn_closed, on_new_stream, on_read, on_write, on_close,
        on_dg_write, on_datagram, nullptr, nullptr, on_send,
    };
    struct lsquic_engine_api api{};
    api.ea_settings = &settings;
    api.ea_stream_if = &sif;
    api.ea_packets_out = packets_out;
    api.ea_scid = (uint32_t) scid;
    api.ea_dcid = (uint32_t) dcid;
    api.ea_cid_len = cid_len;
    lsquic_engine_t *engine = lsquic_engine_new(LSENG_SERVER, &api);
    if (!engine)
    {
        fprintf(stderr, "lsquic_peer: cannot create engine\n");
        return 1;
    }
    if (protect)
    {
        // setvbuf has to come before the first read from the stream.
        setvbuf(stdin, nullptr, _IONBF, 0);     /* no copy left in a stdio buffer */
        std::vector<uint8_t> send_secret, recv_secret;
        // The order of the lines matters: the first secret is for sending, the second for
        // receiving. A bad first line stops the reading, and the engine gets neither.
        const bool ok = read_secret(&send_secret) && read_secret(&recv_secret)
                && 0 == lsquic_engine_set_traffic_secrets(engine, send_secret.data(),
                            send_secret.size(), recv_secret.data(), recv_secret.size());
        // Wiped before ok is tested, so the failure path clears them as well.
        lsquic_secure_zero(send_secret.data(), send_secret.size());
        lsquic_secure_zero(recv_secret.data(), recv_secret.size());
        if (!ok)
        {
            fprintf(stderr, "lsquic_peer: --secrets-stdin needs two lines of hex "
                            "(send, then receive secret; 1 to %u bytes each)\n",
                    (unsigned) LSQUIC_MAX_SECRET_SZ);
            lsquic_engine_destroy(engine);
            return 2;
        }
    }
    printf("port %u\n", (unsigned) ntohs(local.sin_port));
    // Standard output is fully buffered when it is a pipe, so without the flush a parent waiting
    // for the port would see nothing.
    fflush(stdout);

    const lsquic_time_t wait_until = lsquic_time_now() + wait_s * 1000000ull;
    unsigned char buf[65536];
    while (!g_stop && !g_peer.closed)
    {
        // This limit covers only the time before the first connection; after that had_conn is set
        // and the check no longer applies.
        if (!g_peer.had_conn && lsquic_time_now() > wait_until)
        {
            fprintf(stderr, "lsquic_peer: no connection within %llu s\n", wait_s);
            break;
        }
        int diff, timeout_ms = 200;
        // diff is in microseconds and is rounded up to stay clear of waking too early: 2500 gives
        // 2 + 1 = 3 ms. An overdue tick gives 0. The cap of 200 ms keeps the stop flag and the
        // --wait limit checked.
        if (lsquic_engine_earliest_adv_tick(engine, &diff))
            timeout_ms = diff <= 0 ? 0 : std::min(200, diff / 1000 + 1);
        struct pollfd pfd = { g_peer.fd, POLLIN, 0 };
        const int pr = poll(&pfd, 1, timeout_ms);
        // An interrupted poll is not an error; the loop goes on and the while condition sees
        // g_stop.
        if (pr < 0 && errno != EINTR)
            break;
        // Empties the non-blocking socket before the engine runs, so that a burst is handled in
        // one pass.
        for (;;)
        {
            struct sockaddr_storage peer_sa;
            socklen_t psl = sizeof(peer_sa);
            const ssize_t n = recvfrom(g_peer.fd, buf, sizeof(buf), 0,
                                       (struct sockaddr *) &peer_sa, &psl);
            if (n < 0)
                break;
            // The address is taken once, from a packet the engine accepted while a connection
            // exists. A stray datagram before that cannot decide where the replies go.
            if (0 == lsquic_engine_packet_in(engine, buf, (size_t) n,
                                    (struct sockaddr *) &local, (struct sockaddr *) &peer_sa,
                                    nullptr, 0)
                && !g_peer.have_peer_sa && g_peer.had_conn)
            {
                g_peer.peer_sa = peer_sa;
                g_peer.have_peer_sa = true;
            }
        }
        // Runs after a timeout as well, since the engine's timers need it even when no packet has
        // come in.
        lsquic_engine_process_conns(engine);
    }
    // The engine goes first because its callbacks use g_peer and the socket, which therefore have
    // to outlast it.
    lsquic_engine_destroy(engine);
    lsquic_global_cleanup();
    close(g_peer.fd);
    return 0;
}

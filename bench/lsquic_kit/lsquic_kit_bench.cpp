// QUIC kit: the cost of one 1200-byte DATAGRAM packet on the send path
// (build, protect, hand out) and on the receive path, beside BoringSSL's
// bare AEAD calls on the same bytes; and a bulk STREAM transfer over UDP
// 127.0.0.1 against tools/lsquic_peer, beside a raw sendmmsg/recvmmsg loop
// carrying the same payload bytes (the ceiling).
//
// Send/receive: two engines in this process hand packets to each other
// through memory.  Only the time spent inside the sending engine (its ticks
// and the ACKs it takes in) counts for the send rows, only the time inside
// the receiving engine (packets in, its ticks and the ACKs it writes) for
// the receive rows.  Time per packet is the "Time" column.
//
// Bulk: the client writes N bytes on one stream, the peer echoes them, the
// client reads them back and checks them.  MB_s counts the payload
// delivered in both directions (2 N) per wall second; cpu_s_per_MB is the
// user+system time of both processes per MB delivered, MB_per_cpu_s its
// inverse (throughput per CPU core).
#include <benchmark/benchmark.h>

#include <openssl/aead.h>
#include <openssl/aes.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lsquic.h"
#include "lsquic_enc_sess_ietf.h"
#include "lsquic_full_conn_ietf.h"
#include "lsquic_time.h"
#include "lsquic_peer_process.h"


namespace {

// Measures packet cost in three ways and bulk throughput in two. For the packet rows, KitPair
// ticks a client and a server engine in turn; their on_send callbacks copy packets into a Wire,
// which is then fed to the other engine. The bulk rows drive one engine over a socket through
// BulkClient, with RunClient as its event loop, or bypass the engine with two plain sockets.
// Callbacks find their state through the connection context. Global initialisation comes before an
// engine is created, and engines are destroyed before the global cleanup and before the buffer
// pool they draw on.
constexpr size_t kPacketSize = 1200;    // every packet of these benchmarks
// Also the step given to KeepRunningBatch, so a time set for one round is divided by 32 and
// reported per packet.
constexpr unsigned kBatch = 32;         // datagrams per send/receive round

// Seconds on the monotonic clock, which setting the system time does not move; only differences
// between two readings mean anything.
double
Now ()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1e-9;
}

// User plus system time of the calling thread alone. Both readings of a difference must be taken
// on the same thread, which is why the raw transfer reads it separately in its sender and its
// receiver.
double
ThreadCpu ()
{
    struct rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return (double) ru.ru_utime.tv_sec + (double) ru.ru_utime.tv_usec * 1e-6
         + (double) ru.ru_stime.tv_sec + (double) ru.ru_stime.tv_usec * 1e-6;
}

// Packet buffers for the engines' protected packets, reused as a server
// would reuse them (the kit's default is malloc and free per packet).
class BufferPool
{
public:
    // Every buffer has this size whatever was asked for, so any free one fits any request that is
    // accepted.
    static constexpr unsigned short kSize = 1500;

    // Frees only what has come back to the list. Engines must be destroyed while the pool still
    // exists, as they hand their buffers back through it.
    ~BufferPool ()
    {
        for (void *b : free_)
            ::free(b);
    }

    // One table serves all pools, since the pool itself arrives as the context pointer set in
    // ea_pmi_ctx. The last two entries share one function: both put the buffer back in the list.
    static const lsquic_packout_mem_if *Interface ()
    {
        static const lsquic_packout_mem_if pmi = { Allocate, Release, Release };
        return &pmi;
    }

private:
    static void *Allocate (void *ctx, void *, lsquic_conn_ctx_t *, unsigned short sz, char)
    {
        BufferPool *pool = static_cast<BufferPool *>(ctx);
        if (sz > kSize)
            return nullptr;
        // The list starts empty and the pool grows by malloc until it covers the most buffers in
        // use at once; from then on no allocation is needed.
        if (pool->free_.empty())
            return malloc(kSize);
        // The buffer released last is taken first, as it is the likeliest to be in the CPU cache
        // still.
        void *b = pool->free_.back();
        pool->free_.pop_back();
        return b;
    }

    // The list has no lock, so the engines sharing a pool have to run on one thread.
    static void Release (void *ctx, void *, void *buf, char)
    {
        static_cast<BufferPool *>(ctx)->free_.push_back(buf);
    }

    std::vector<void *> free_;
};

// Fresh traffic secrets for one protected connection.
struct Secrets
{
    // Named by direction: the client sends with c2s and receives with s2c, and the server uses
    // them the other way round.
    uint8_t c2s[32], s2c[32];

    Secrets ()
    {
        RAND_bytes(c2s, sizeof(c2s));
        RAND_bytes(s2c, sizeof(s2c));
    }

    ~Secrets ()
    {
        // A plain memset just before the object dies could be dropped by the optimiser, leaving
        // the secrets in memory.
        lsquic_secure_zero(c2s, sizeof(c2s));
        lsquic_secure_zero(s2c, sizeof(s2c));
    }

    // The peer's standard input: its send secret, then its receive secret.
    std::string PeerInput () const
    {
        // Ends up as two lines of 64 hex digits, 130 characters with the newlines. The peer is the
        // server, so s2c is its send secret and comes first.
        std::string out;
        for (const uint8_t *sec : { s2c, c2s })
        {
            // Two digits and the terminator: the byte 0x0a becomes "0a", with its leading zero
            // kept by the format.
            char hex[3];
            for (unsigned i = 0; i < 32; ++i)
            {
                snprintf(hex, sizeof(hex), "%02x", sec[i]);
                out += hex;
            }
            out += '\n';
        }
        return out;
    }
};

// Tells protection by the 16-byte tag length of AES-GCM. A null connection, or one without a
// crypto session interface, counts as unprotected.
bool
IsProtected (lsquic_conn_t *conn)
{
    return conn && conn->cn_esf_c && conn->cn_esf_c->esf_tag_len == 16;
}

/* ---------------------------------------------------------------------- */
/* Two engines joined through memory                                      */

// Packets one engine handed out, waiting to go into the other.
struct Wire
{
    // buf and len run in parallel: entry i of len is the size of the packet in entry i of buf.
    // Both keep their storage when n goes back to 0.
    std::vector<std::array<unsigned char, 1500>> buf;
    std::vector<unsigned short> len;
    size_t n = 0;
    // A running total that Deliver leaves alone; callers take differences of it.
    size_t bytes = 0;

    // Joins the pieces of each packet into one slot and reports all packets as taken, so the
    // engine sees a link that is never full.
    int Take (const struct lsquic_out_spec *specs, unsigned count)
    {
        for (unsigned i = 0; i < count; ++i)
        {
            if (n == buf.size())
            {
                // Capacity goes 0, 64, 192, 448 and so on. Growth happens inside the engine's
                // timed call, which is one reason for the warm-up rounds.
                buf.resize(buf.size() * 2 + 64);
                len.resize(buf.size());
            }
            size_t off = 0;
            for (size_t j = 0; j < specs[i].iovlen; ++j)
            {
                // Limits the copy to the room left in the 1500-byte slot; anything longer is cut
                // off.
                const size_t l = std::min(specs[i].iov[j].iov_len, buf[n].size() - off);
                memcpy(buf[n].data() + off, specs[i].iov[j].iov_base, l);
                off += l;
            }
            len[n++] = (unsigned short) off;
            bytes += off;
        }
        return (int) count;
    }

    int TakeOne (const unsigned char *payload, unsigned short l)
    {
        // iov_base is not const, hence the cast; Take only reads through it.
        struct iovec iov = { const_cast<unsigned char *>(payload), l };
        struct lsquic_out_spec out{};
        out.iov = &iov;
        out.iovlen = 1;
        return Take(&out, 1);
    }
};

// State of one end. It is the context of the engine's callbacks and, through pair_on_new_conn, of
// its connection too, so it must stay at one address while the engine lives.
struct Side
{
    lsquic_engine_t *engine = nullptr;
    lsquic_conn_t *conn = nullptr;
    Wire out;
    uint64_t dg_left = 0;       // datagrams still to write
    uint64_t dg_recv = 0;
    uint64_t dg_bytes_recv = 0;
    unsigned char fill = 0x5a;
    uint32_t tag = 0;           // nonzero: on_send gets the header copy
    uint64_t headers_seen = 0;
};

// Returning the Side as the connection's context is what lets the later callbacks find it with
// lsquic_conn_get_ctx.
lsquic_conn_ctx_t *
pair_on_new_conn (void *ctx, lsquic_conn_t *conn)
{
    static_cast<Side *>(ctx)->conn = conn;
    return static_cast<lsquic_conn_ctx_t *>(ctx);
}

// Batch watches for the null pointer on the client and gives up instead of ticking towards
// datagrams that cannot arrive.
void
pair_on_conn_closed (lsquic_conn_t *conn)
{
    reinterpret_cast<Side *>(lsquic_conn_get_ctx(conn))->conn = nullptr;
}

lsquic_stream_ctx_t *
pair_on_new_stream (void *, lsquic_stream_t *)
{
    return nullptr;
}

void pair_on_stream_event (lsquic_stream_t *, lsquic_stream_ctx_t *) {}

ssize_t
pair_on_dg_write (lsquic_conn_t *conn, void *buf, size_t sz, uint32_t *tag)
{
    Side *s = reinterpret_cast<Side *>(lsquic_conn_get_ctx(conn));
    if (s->dg_left == 0)
    {
        // Without this the engine would go on asking for datagrams. Batch switches the wish on
        // again when it has added to dg_left.
        lsquic_conn_want_datagram_write(conn, 0);
        return -1;
    }
    // The largest datagram the packet takes: one per packet.
    memset(buf, s->fill, sz);
    *tag = s->tag;
    --s->dg_left;
    return (ssize_t) sz;
}

// Called from within the sending engine's tick, so the copy into the Wire is part of that side's
// time. The header copy is optional and is tested for null before its first byte is compared with
// the fill byte.
int
pair_on_send (lsquic_conn_t *conn, const unsigned char *payload, unsigned short len,
              const ExtInfo *side)
{
    Side *s = reinterpret_cast<Side *>(lsquic_conn_get_ctx(conn));
    if (side->header)
        s->headers_seen += side->header[0] == s->fill;
    return s->out.TakeOne(payload, len);
}

// Only counts. Batch ends its round on dg_recv, so each datagram has to arrive as one call here.
void
pair_on_datagram (lsquic_conn_t *conn, const void *, size_t sz, const ExtInfo *)
{
    Side *s = reinterpret_cast<Side *>(lsquic_conn_get_ctx(conn));
    ++s->dg_recv;
    s->dg_bytes_recv += sz;
}

const lsquic_stream_if *
pair_stream_if ()
{
    // Filled by position, so the order must follow the members of lsquic_stream_if; unused
    // callbacks are null.
    static const lsquic_stream_if sif = {
        pair_on_new_conn, pair_on_conn_closed, pair_on_new_stream, pair_on_stream_event,
        pair_on_stream_event, pair_on_stream_event, pair_on_dg_write, pair_on_datagram,
        nullptr, nullptr, pair_on_send,
    };
    return &sif;
}

// Required by the engine; payloads leave through on_send.
int
pair_packets_out (void *, const struct lsquic_out_spec *, unsigned)
{
    return -1;
}

class KitPair
{
public:
    // Each failed step returns early and leaves ok_ false, so a caller has to test ok() before
    // using the pair.
    explicit KitPair (bool protect, uint32_t tag = 0)
    {
        // Set before the connection exists, so that the first datagram already carries it.
        client_.tag = tag;
        lsquic_global_init(LSQUIC_GLOBAL_CLIENT | LSQUIC_GLOBAL_SERVER);
        lsquic_engine_init_settings(&settings_, 0);
        settings_.es_datagrams = 1;
        settings_.es_delayed_acks = 1;
        // The pacer would only make the loop wait on the real clock; the
        // cost per packet is the same.
        settings_.es_pace_packets = 0;
        settings_.es_idle_timeout = LSQUIC_MAX_IDLE_TIMEOUT;
        settings_.es_ping_period = 0;
        // The ids mirror each other: what one end uses as its source id, 0x11 or 0x22, is the
        // destination id of the other.
        client_.engine = NewEngine(&client_, 0, 0x11, 0x22);
        server_.engine = NewEngine(&server_, LSENG_SERVER, 0x22, 0x11);
        if (!client_.engine || !server_.engine)
            return;
        // The server sends with s2c and receives with c2s. It needs them before the client's first
        // packet reaches it, so this comes ahead of the connect.
        if (protect
            && 0 != lsquic_engine_set_traffic_secrets(server_.engine, secrets_.s2c, 32,
                                                      secrets_.c2s, 32))
            return;
        // The client through the extended connect: caller secrets or none.
        if (!lsquic_engine_connect(client_.engine, LSQVER_I001, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, 0, nullptr, 0, nullptr, 0, "AES_128_GCM",
                                   secrets_.c2s, secrets_.s2c, 32 | (32ull << 32), !protect))
            return;
        // Only the client can be checked here: the server's connection does not exist until a
        // packet has been delivered. both_protected() covers both ends later.
        ok_ = IsProtected(client_.conn) == protect;
    }

    // The engines go first, while the sides, the wires and the pool that their callbacks use are
    // still alive; the members are destroyed after this body.
    ~KitPair ()
    {
        lsquic_engine_destroy(client_.engine);
        lsquic_engine_destroy(server_.engine);
        lsquic_global_cleanup();
    }

    bool ok () const { return ok_; }
    // Both ends protect, once the server's connection exists.
    bool both_protected () const
    {
        return IsProtected(client_.conn) && IsProtected(server_.conn);
    }

    // Moves n datagrams from the client to the server; adds the time each
    // engine spent.  False when they stop arriving.
    bool Batch (unsigned n, double *client_s, double *server_s)
    {
        client_.dg_left += n;
        lsquic_conn_want_datagram_write(client_.conn, 1);
        // Relative to what has arrived so far, so the count runs on across batches and warm-up.
        const uint64_t target = server_.dg_recv + n;
        for (unsigned round = 0; server_.dg_recv < target; ++round)
        {
            // Ends a run that makes no progress, or one whose client connection has closed,
            // instead of looping for ever.
            if (round > 100000 || !client_.conn)
                return false;
            const double t0 = Now();
            lsquic_engine_process_conns(client_.engine);
            const double t1 = Now();
            // Taking packets in is the server's work, so this lies between t1 and t2 together with
            // its tick. The client gets its own tick plus the time from t2 to t3, when it takes in
            // the ACKs.
            Deliver(&client_.out, server_.engine);
            lsquic_engine_process_conns(server_.engine);
            const double t2 = Now();
            Deliver(&server_.out, client_.engine);
            const double t3 = Now();
            *client_s += (t1 - t0) + (t3 - t2);
            *server_s += t2 - t1;
        }
        return true;
    }

    uint64_t client_bytes_out () const { return client_.out.bytes; }
    uint64_t datagrams () const { return server_.dg_recv; }
    uint64_t datagram_bytes () const { return server_.dg_bytes_recv; }

private:
    lsquic_engine_t *NewEngine (Side *side, unsigned flags, uint32_t scid, uint32_t dcid)
    {
        lsquic_engine_api api{};
        // The engine is given the address of a member shared by both ends, which therefore has to
        // outlive both.
        api.ea_settings = &settings_;
        api.ea_stream_if = pair_stream_if();
        api.ea_stream_if_ctx = side;
        api.ea_packets_out = pair_packets_out;
        api.ea_packets_out_ctx = side;
        api.ea_pmi = BufferPool::Interface();
        // Both engines draw on the same pool; they run in turn on one thread.
        api.ea_pmi_ctx = &pool_;
        api.ea_alpn = "bench";
        api.ea_scid = scid;
        api.ea_dcid = dcid;
        api.ea_cid_len = 4;
        return lsquic_engine_new(flags, &api);
    }

    // Feeds the waiting packets in and empties the wire. Anything the receiving engine sends
    // meanwhile goes to its own wire, not to the one being read.
    static void Deliver (Wire *w, lsquic_engine_t *to)
    {
        for (size_t i = 0; i < w->n; ++i)
            lsquic_engine_packet_in(to, w->buf[i].data(), w->len[i], nullptr, nullptr,
                                    nullptr, 0);
        w->n = 0;
    }

    lsquic_engine_settings settings_;
    BufferPool pool_;
    Secrets secrets_;
    Side client_, server_;
    bool ok_ = false;
};

enum class Measure { SEND, RECEIVE };

// Runs the same exchange for every packet row; the parameter only selects which of the two
// measured times is reported.
void
KitPacketPath (benchmark::State &state, Measure what, bool protect, uint32_t tag = 0)
{
    KitPair pair(protect, tag);
    if (!pair.ok())
    {
        state.SkipWithError("cannot set up the engine pair");
        return;
    }
    // 200 rounds of 32 make 6400 datagrams whose times are thrown away.
    double warm_c = 0, warm_s = 0;
    for (int i = 0; i < 200; ++i)   // past slow start and the first allocations
        if (!pair.Batch(kBatch, &warm_c, &warm_s))
        {
            state.SkipWithError("datagrams stopped arriving");
            return;
        }
    // Checked after the warm-up, because the server's connection has come into being by then.
    // Without it a row could be labelled as encrypted while plain packets were timed.
    if (protect && !pair.both_protected())
    {
        state.SkipWithError("the connections do not protect their packets");
        return;
    }
    // Snapshots that keep the warm-up traffic out of the byte counters.
    const uint64_t bytes0 = pair.client_bytes_out(), dg0 = pair.datagrams();
    // Each pass counts as 32 iterations, matching the 32 datagrams of the batch timed inside.
    while (state.KeepRunningBatch(kBatch))
    {
        double c = 0, s = 0;
        if (!pair.Batch(kBatch, &c, &s))
        {
            state.SkipWithError("datagrams stopped arriving");
            break;
        }
        state.SetIterationTime(what == Measure::SEND ? c : s);
    }
    const double n = (double) (pair.datagrams() - dg0);
    // All bytes the client sent over the datagrams received, so packets of its own without a
    // datagram raise the figure slightly.
    state.counters["wire_B_per_pkt"] = n ? (double) (pair.client_bytes_out() - bytes0) / n : 0;
    state.counters["dg_B"] = pair.datagrams()
                           ? (double) pair.datagram_bytes() / (double) pair.datagrams() : 0;
    state.SetBytesProcessed((int64_t) (pair.client_bytes_out() - bytes0));
}

void BM_KitSend_Plain (benchmark::State &state) { KitPacketPath(state, Measure::SEND, false); }
void BM_KitSend_Aes128Gcm (benchmark::State &state) { KitPacketPath(state, Measure::SEND, true); }
void BM_KitReceive_Plain (benchmark::State &state) { KitPacketPath(state, Measure::RECEIVE, false); }
void BM_KitReceive_Aes128Gcm (benchmark::State &state)
{
    KitPacketPath(state, Measure::RECEIVE, true);
}

// Every datagram tagged: on_send also gets the 12-byte header copy.
void BM_KitSend_Aes128Gcm_Tagged (benchmark::State &state)
{
    KitPacketPath(state, Measure::SEND, true, 1);
}

// Manual time makes the library use the values from SetIterationTime; the loop's own wall time
// would include both engines.
BENCHMARK(BM_KitSend_Plain)->UseManualTime();
BENCHMARK(BM_KitSend_Aes128Gcm)->UseManualTime();
BENCHMARK(BM_KitSend_Aes128Gcm_Tagged)->UseManualTime();
BENCHMARK(BM_KitReceive_Plain)->UseManualTime();
BENCHMARK(BM_KitReceive_Aes128Gcm)->UseManualTime();

/* ---------------------------------------------------------------------- */
/* Bare BoringSSL on the same bytes                                       */

// The packets the kit writes above: a 6-byte short header (flags, 4-byte
// id, 1-byte packet number) as associated data, 1175 bytes of frames, the
// 16-byte tag: 1197 bytes.
constexpr size_t kHeader = 1 + 4 + 1;
constexpr size_t kTag = 16;
constexpr size_t kPayload = 1175;
constexpr size_t kSealed = kHeader + kPayload + kTag;

// Fixed keys, IV and packet bytes, so every run works on the same input. The key schedules are set
// up once here and stay out of the timed loops.
struct AeadFixture
{
    EVP_AEAD_CTX ctx;
    uint8_t key[16], iv[12], hp_key[16];
    AES_KEY hp;
    uint8_t packet[kSealed];
    uint8_t out[kSealed + 64];

    AeadFixture ()
    {
        for (unsigned i = 0; i < sizeof(key); ++i)
            key[i] = (uint8_t) (0x10 + i), hp_key[i] = (uint8_t) (0x80 + i);
        for (unsigned i = 0; i < sizeof(iv); ++i)
            iv[i] = (uint8_t) (0x40 + i);
        for (unsigned i = 0; i < sizeof(packet); ++i)
            packet[i] = (uint8_t) (i * 7);
        // Puts the context in a state that cleanup accepts even when the init below fails.
        EVP_AEAD_CTX_zero(&ctx);
        ok = EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_128_gcm(), key, sizeof(key), kTag, nullptr);
        AES_set_encrypt_key(hp_key, 128, &hp);
    }
    ~AeadFixture () { EVP_AEAD_CTX_cleanup(&ctx); }

    // Builds the QUIC nonce: the packet number, big-endian, is XORed into the last eight bytes of
    // the IV. For packet 7 the last byte 0x4b becomes 0x4c and the rest stay as they are.
    void Nonce (uint64_t packno, uint8_t nonce[12]) const
    {
        memcpy(nonce, iv, 12);
        for (int i = 0; i < 8; ++i)
            nonce[11 - i] ^= (uint8_t) (packno >> (8 * i));
    }

    bool Seal (uint64_t packno)
    {
        uint8_t nonce[12];
        Nonce(packno, nonce);
        size_t out_len;
        // The header travels in the clear next to the ciphertext but is also passed as associated
        // data, so a change to it makes opening fail.
        memcpy(out, packet, kHeader);
        return EVP_AEAD_CTX_seal(&ctx, out + kHeader, &out_len, sizeof(out) - kHeader, nonce,
                                 sizeof(nonce), packet + kHeader, kPayload, packet, kHeader);
    }

    // Header protection: one AES block over the sample, five mask bytes.
    void MaskHeader (uint8_t *pkt)
    {
        uint8_t mask[16];
        // QUIC takes the sample as if the packet number had four bytes, whatever its real length.
        // It starts at offset 9, three bytes into the ciphertext that begins at 6.
        AES_encrypt(pkt + 1 + 4 + 4, mask, &hp);
        // In a short header only the low five bits of the first byte are protected.
        pkt[0] ^= mask[0] & 0x1f;
        // kHeader - 5 is 1: the single packet number byte is masked with mask[1].
        for (size_t i = 0; i < kHeader - 5; ++i)
            pkt[1 + 4 + i] ^= mask[1 + i];
    }

    int ok = 0;
};

void
BM_BareSeal (benchmark::State &state)
{
    AeadFixture f;
    if (!f.ok)
    {
        state.SkipWithError("EVP_AEAD_CTX_init failed");
        return;
    }
    // Rises with each seal, as AES-GCM must not meet the same nonce twice under one key.
    uint64_t packno = 0;
    for (auto _ : state)
    {
        if (!f.Seal(packno++))
        {
            state.SkipWithError("seal failed");
            break;
        }
        benchmark::DoNotOptimize(f.out);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) kSealed);
}

// The seal and the header-protection mask: what protecting a packet takes
// at the least.
void
BM_BareSealAndMask (benchmark::State &state)
{
    AeadFixture f;
    uint64_t packno = 0;
    for (auto _ : state)
    {
        if (!f.Seal(packno++))
        {
            state.SkipWithError("seal failed");
            break;
        }
        // Seal copies a fresh header into out each time, so the masks do not pile up from one
        // iteration to the next.
        f.MaskHeader(f.out);
        benchmark::DoNotOptimize(f.out);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) kSealed);
}

// Opens one packet, sealed beforehand, again and again. Opening leaves its input unchanged because
// the plaintext goes to a separate buffer.
void
BM_BareOpen (benchmark::State &state)
{
    AeadFixture f;
    if (!f.ok || !f.Seal(7))
    {
        state.SkipWithError("seal failed");
        return;
    }
    uint8_t sealed[kSealed], plain[kSealed];
    memcpy(sealed, f.out, kSealed);
    uint8_t nonce[12];
    for (auto _ : state)
    {
        // Must be the number used for the seal above, or authentication fails. It is rebuilt
        // inside the loop so that its cost counts as it does in Seal.
        f.Nonce(7, nonce);
        size_t out_len;
        if (!EVP_AEAD_CTX_open(&f.ctx, plain, &out_len, sizeof(plain), nonce, sizeof(nonce),
                               sealed + kHeader, kPayload + kTag, sealed, kHeader))
        {
            state.SkipWithError("open failed");
            break;
        }
        benchmark::DoNotOptimize(plain);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) kSealed);
}

BENCHMARK(BM_BareSeal);
BENCHMARK(BM_BareSealAndMask);
BENCHMARK(BM_BareOpen);

/* ---------------------------------------------------------------------- */
/* ACK processing beside the queue of missing packets                     */

lsquic_time_t g_ack_now = 1000000;
// The engine's time stands still except where the benchmark moves g_ack_now, which makes the
// round-trip times the same in every run.
lsquic_time_t ack_clock (void *) { return g_ack_now; }

lsquic_conn_ctx_t *ack_on_new_conn (void *, lsquic_conn_t *) { return nullptr; }
void ack_on_conn_closed (lsquic_conn_t *) {}
int ack_on_send (lsquic_conn_t *, const unsigned char *, unsigned short, const ExtInfo *)
{
    return 0;
}

// One ACK of the packet just sent, with range(0) records of packets
// reported missing, all numbered above it: the walk stops at its head.
void
BM_AckWithLostQ (benchmark::State &state)
{
    // Installed before the engine is created, so that none of its timestamps come from the real
    // clock.
    lsquic_time_set_clock(ack_clock, nullptr);
    lsquic_global_init(LSQUIC_GLOBAL_CLIENT);
    lsquic_engine_settings s;
    lsquic_engine_init_settings(&s, 0);
    s.es_idle_timeout = 0;      // the clock runs far: no idle time-out
    static const lsquic_stream_if sif = {
        ack_on_new_conn, ack_on_conn_closed, nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr, ack_on_send,
    };
    lsquic_engine_api api{};
    api.ea_settings = &s;
    api.ea_stream_if = &sif;
    api.ea_packets_out = pair_packets_out;
    api.ea_alpn = "bench";
    api.ea_scid = 0x11;
    api.ea_dcid = 0x22;
    api.ea_cid_len = 4;
    lsquic_engine_t *engine = lsquic_engine_new(0, &api);
    lsquic_conn_t *lconn = engine ? lsquic_engine_connect(engine, LSQVER_I001, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
                                        nullptr, nullptr, nullptr, 0, 1) : nullptr;
    if (!lconn)
    {
        state.SkipWithError("cannot set up the engine");
        return;
    }
    // Reaches into the kit's internal connection structure. The cast relies on the public
    // connection being at its very start.
    auto *conn = reinterpret_cast<struct ietf_full_conn *>(lconn);
    lsquic_send_ctl_t *ctl = &conn->ifc_send_ctl;
    struct lost_queue *q = &ctl->lostQ[PNS_APP];
    // Sized once and not grown afterwards: the records point at each other, and a reallocation
    // would leave those pointers dangling.
    std::vector<struct lost_rec> recs((size_t) state.range(0));
    for (size_t i = 0; i < recs.size(); ++i)
    {
        // Numbers from 1000000000 up lie far above those the connection sends here, so no ACK
        // below can match a record.
        recs[i].packno = 1000000000ull + i;
        recs[i].sent = g_ack_now;
        recs[i].next = i + 1 < recs.size() ? &recs[i + 1] : nullptr;
    }
    // With an argument of 0 the queue is empty, and head and tail are both null.
    q->head = recs.empty() ? nullptr : &recs[0];
    q->tail = recs.empty() ? nullptr : &recs.back();
    q->count = (unsigned) recs.size();
    struct ack_info acki{};
    acki.n_ranges = 1;
    // Only the ACK's processing is timed: 16 of them per sample, for the
    // clock's resolution.
    constexpr unsigned kAcks = 16;
    while (state.KeepRunningBatch(kAcks))
    {
        double t = 0;
        for (unsigned i = 0; i < kAcks; ++i)
        {
            g_ack_now += 1000;
            // Gives the tick something to send, so that each round has a new packet to
            // acknowledge.
            conn->ifc_flags |= IFC_SEND_PING;
            lsquic_engine_process_conns(engine);
            // A range of one packet, the newest one sent.
            acki.ranges[0].low = acki.ranges[0].high = ctl->sc_cur_packno;
            // Simulated round trip of 20 ms; no real time passes.
            g_ack_now += 20000;
            const double t0 = Now();
            lsquic_send_ctl_got_ack(ctl, &acki, g_ack_now, g_ack_now);
            t += Now() - t0;
        }
        state.SetIterationTime(t);
    }
    // Checks the premise of the measurement: the ACKs must have left every planted record in
    // place.
    if (q->count != recs.size())
        state.SkipWithError("the walk went past the queue's head");
    q->head = q->tail = nullptr;    // the records are the vector's
    q->count = 0;
    // The engine is torn down after the planted records are unhooked, and the simulated clock
    // stays in force until it is gone.
    lsquic_engine_destroy(engine);
    lsquic_global_cleanup();
    lsquic_time_set_clock(nullptr, nullptr);
}

// The row with 0 records is the baseline; the row with 1000 should cost the same if the length of
// the queue does not matter.
BENCHMARK(BM_AckWithLostQ)->Arg(0)->Arg(1000)->UseManualTime();

/* ---------------------------------------------------------------------- */
/* Bulk STREAM transfer over UDP 127.0.0.1                                */

using kitpeer::PeerProcess;

// Returns a non-blocking socket on the loopback address, or -1 with nothing left open. The port
// stays 0, so the system picks a free one, which PortOf reads back.
int
UdpSocket (int bufsize)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // The result is not looked at: the system may grant less than was asked, and the transfer
    // works with smaller buffers too.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof(bufsize));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof(bufsize));
    struct sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr *) &local, sizeof(local)) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// Connecting a UDP socket sets its destination, so plain send and sendmmsg need no address, and
// datagrams from other senders are filtered out.
bool
ConnectTo (int fd, int port)
{
    struct sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons((uint16_t) port);
    return connect(fd, (struct sockaddr *) &remote, sizeof(remote)) == 0;
}

int
PortOf (int fd)
{
    struct sockaddr_in sa{};
    socklen_t sl = sizeof(sa);
    getsockname(fd, (struct sockaddr *) &sa, &sl);
    return ntohs(sa.sin_port);
}

// Stream position p carries byte p % 65536, so sender and checker agree on the data without
// storing the whole transfer.
constexpr size_t kPatternSize = 1 << 16;

const std::vector<unsigned char> &
Pattern ()
{
    // Built once, on first use, from a fixed seed.
    static const std::vector<unsigned char> p = [] {
        std::vector<unsigned char> v(kPatternSize);
        uint32_t x = 0x12345678;
        for (auto &b : v)
        {
            x = x * 1103515245u + 12345u;
            // The high byte is used because the low bits of such a generator repeat after short
            // periods.
            b = (unsigned char) (x >> 24);
        }
        return v;
    }();
    return p;
}

struct BulkClient
{
    int fd = -1;
    lsquic_engine_t *engine = nullptr;
    lsquic_conn_t *conn = nullptr;
    lsquic_stream_t *stream = nullptr;
    bool conn_closed = false;
    // Set on the first mismatch and not cleared again; KitBulkOnce looks at it when the transfer
    // has ended.
    bool corrupt = false;
    // written and read are positions in the same byte sequence, both running up to total; read
    // trails written as the echo comes back.
    uint64_t total = 0, written = 0, read = 0;
    uint64_t n_lost = 0, n_sent = 0;
    // Payloads from on_send, sent together with sendmmsg.
    static constexpr unsigned kOut = 64;
    std::array<std::array<unsigned char, 1500>, kOut> out_buf;
    // The entries point into out_buf of this same object, so it must not be copied or moved while
    // payloads are waiting.
    std::array<struct iovec, kOut> out_iov;
    unsigned n_out = 0;
};

// Sends what on_send collected.  Every payload counts as sent: a full
// socket buffer is waited for, as the engine never hears of it.
void
FlushOut (BulkClient *c)
{
    struct mmsghdr msgs[BulkClient::kOut];
    unsigned done = 0;
    while (done < c->n_out)
    {
        // sendmmsg may take only some of the messages. If 40 of 64 went out, done is 40 and the
        // next call offers the 24 that start at out_iov[40].
        const unsigned n = c->n_out - done;
        for (unsigned i = 0; i < n; ++i)
        {
            memset(&msgs[i], 0, sizeof(msgs[i]));
            msgs[i].msg_hdr.msg_iov = &c->out_iov[done + i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int r = sendmmsg(c->fd, msgs, n, 0);
        if (r > 0)
            done += (unsigned) r;
        else if (errno == EAGAIN || errno == EWOULDBLOCK)
        {
            // Waits up to 50 ms for room and then tries the same messages again. On other errors
            // the loop ends and the remaining payloads are dropped, which leaves recovery to
            // QUIC's retransmission.
            struct pollfd pfd = { c->fd, POLLOUT, 0 };
            poll(&pfd, 1, 50);
        }
        else
            break;
    }
    c->n_out = 0;
}

lsquic_conn_ctx_t *
bulk_on_new_conn (void *ctx, lsquic_conn_t *conn)
{
    static_cast<BulkClient *>(ctx)->conn = conn;
    return static_cast<lsquic_conn_ctx_t *>(ctx);
}

void
bulk_on_conn_closed (lsquic_conn_t *conn)
{
    BulkClient *c = reinterpret_cast<BulkClient *>(lsquic_conn_get_ctx(conn));
    // The loss and send counts live inside the connection, so they are copied out here, at the
    // last point where it can be read.
    const auto *ifc = reinterpret_cast<const struct ietf_full_conn *>(conn);
    c->n_lost = ifc->ifc_send_ctl.sc_stats.n_lost;
    c->n_sent = ifc->ifc_send_ctl.sc_stats.n_sent;
    c->conn = nullptr;
    c->stream = nullptr;
    c->conn_closed = true;
}

// Wants both directions from the start, as the echo begins to arrive long before the last byte is
// written.
lsquic_stream_ctx_t *
bulk_on_new_stream (void *ctx, lsquic_stream_t *s)
{
    BulkClient *c = static_cast<BulkClient *>(ctx);
    c->stream = s;
    lsquic_stream_wantread(s, 1);
    lsquic_stream_wantwrite(s, 1);
    return reinterpret_cast<lsquic_stream_ctx_t *>(c);
}

// Writes until the stream accepts no more. The wish to write stays on in that case, so the engine
// calls again when there is room.
void
bulk_on_write (lsquic_stream_t *s, lsquic_stream_ctx_t *ctx)
{
    BulkClient *c = reinterpret_cast<BulkClient *>(ctx);
    const auto &p = Pattern();
    while (c->written < c->total)
    {
        const size_t off = (size_t) (c->written % kPatternSize);
        // Stops at the end of the pattern or of the transfer. At position 65000 at most 536 bytes
        // are offered, and the next piece starts at offset 0.
        const size_t len = (size_t) std::min<uint64_t>(kPatternSize - off, c->total - c->written);
        const ssize_t n = lsquic_stream_write(s, p.data() + off, len);
        if (n <= 0)
            break;
        c->written += (uint64_t) n;
    }
    if (c->written == c->total)
        lsquic_stream_wantwrite(s, 0);
    // Pushes out data that does not fill a packet; otherwise the tail of the transfer could sit in
    // the stream's buffer.
    lsquic_stream_flush(s);
}

void
bulk_on_read (lsquic_stream_t *s, lsquic_stream_ctx_t *ctx)
{
    BulkClient *c = reinterpret_cast<BulkClient *>(ctx);
    const auto &p = Pattern();
    static unsigned char buf[1 << 16];
    for (;;)
    {
        const ssize_t n = lsquic_stream_read(s, buf, sizeof(buf));
        // Covers an empty stream, its end and an error alike. Whether the echo was complete is
        // judged afterwards from the read count.
        if (n <= 0)
            return;
        // The echo comes back byte for byte.
        size_t done = 0;
        while (done < (size_t) n)
        {
            // The same mapping as in the writer. With 65530 bytes read before and 20 new ones, 6
            // are compared at the end of the pattern and 14 from its start.
            const size_t off = (size_t) ((c->read + done) % kPatternSize);
            const size_t len = std::min(kPatternSize - off, (size_t) n - done);
            if (memcmp(buf + done, p.data() + off, len) != 0)
                c->corrupt = true;
            done += len;
        }
        c->read += (uint64_t) n;
    }
}

void bulk_on_close (lsquic_stream_t *, lsquic_stream_ctx_t *) {}

ssize_t
bulk_on_dg_write (lsquic_conn_t *conn, void *, size_t, uint32_t *)
{
    lsquic_conn_want_datagram_write(conn, 0);
    return -1;
}

void bulk_on_datagram (lsquic_conn_t *, const void *, size_t, const ExtInfo *) {}

int
bulk_on_send (lsquic_conn_t *conn, const unsigned char *payload, unsigned short len,
              const ExtInfo *)
{
    BulkClient *c = reinterpret_cast<BulkClient *>(lsquic_conn_get_ctx(conn));
    // Makes room when all 64 slots are taken; the rest is flushed by RunClient after the tick.
    if (c->n_out == BulkClient::kOut)
        FlushOut(c);
    const unsigned short l = std::min<unsigned short>(len, 1500);
    // Copied because the actual send happens later, after this callback has returned.
    memcpy(c->out_buf[c->n_out].data(), payload, l);
    c->out_iov[c->n_out] = { c->out_buf[c->n_out].data(), l };
    ++c->n_out;
    return 0;
}

// Required by the engine; payloads leave through on_send.
int
bulk_packets_out (void *, const struct lsquic_out_spec *, unsigned)
{
    return -1;
}

// Receive buffers for one recvmmsg call.
struct RecvBatch
{
    static constexpr unsigned kIn = 64;
    std::array<std::array<unsigned char, 2048>, kIn> bufs;
    struct mmsghdr msgs[kIn];
    struct iovec iov[kIn];

    // Datagrams waiting on fd, without blocking: their count, or <= 0.
    int Receive (int fd)
    {
        // The headers are set afresh for each call, since recvmmsg writes its results into them.
        for (unsigned i = 0; i < kIn; ++i)
        {
            iov[i] = { bufs[i].data(), bufs[i].size() };
            memset(&msgs[i], 0, sizeof(msgs[i]));
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        return recvmmsg(fd, msgs, kIn, MSG_DONTWAIT, nullptr);
    }
};

// Packets in from the socket: every waiting one, in batches.
unsigned
DrainSocket (int fd, lsquic_engine_t *engine)
{
    // Static because the 64 buffers of 2048 bytes would put 128 KiB on the stack.
    static RecvBatch in;
    unsigned total = 0;
    // At most 8 batches, 512 packets, before the engine gets a tick to send ACKs and new data.
    for (int rounds = 0; rounds < 8; ++rounds)
    {
        const int r = in.Receive(fd);
        if (r <= 0)
            break;
        for (int i = 0; i < r; ++i)
            lsquic_engine_packet_in(engine, in.bufs[i].data(), in.msgs[i].msg_len, nullptr,
                                    nullptr, nullptr, 0);
        total += (unsigned) r;
        // A batch that is not full means the socket has been emptied, which saves one more system
        // call.
        if (r < (int) RecvBatch::kIn)
            break;
    }
    return total;
}

// Runs the client engine until done() or the deadline.
template <typename Done>
bool
RunClient (BulkClient *c, Done done, double deadline)
{
    // Each turn ticks the engine, sends what the tick collected, then reads. It sleeps only when
    // nothing was received and no timer is due.
    while (!done())
    {
        if (Now() > deadline)
            return false;
        lsquic_engine_process_conns(c->engine);
        FlushOut(c);
        // The tick may have finished the job, and then there is no reason to wait on the socket.
        if (done())
            break;
        // New packets need a tick at once, so the loop skips the wait.
        if (DrainSocket(c->fd, c->engine))
            continue;
        int diff = 0, timeout_ms = 50;
        if (lsquic_engine_earliest_adv_tick(c->engine, &diff))
        {
            if (diff <= 0)
                continue;
            // diff is in microseconds and poll takes milliseconds: 3500 gives 3, 700 gives 0, and
            // 120000 is cut to 50 so that the deadline is looked at regularly.
            timeout_ms = std::min(50, std::max(0, diff / 1000));
        }
        struct pollfd pfd = { c->fd, POLLIN, 0 };
        poll(&pfd, 1, timeout_ms);
    }
    return true;
}

struct BulkResult
{
    double wall = 0, client_cpu = 0, peer_cpu = 0;
    uint64_t delivered = 0, n_sent = 0, n_lost = 0;
    // Null means success; otherwise it points at a string literal, so nobody has to free it.
    const char *error = nullptr;
};

BulkResult
KitBulkOnce (uint64_t bytes, bool protect)
{
    BulkResult res;
    const Secrets secrets;
    // The peer's ids are the mirror image of the client's 0x11 and 0x22 set further down.
    std::vector<std::string> args = { "--scid", "0x22", "--dcid", "0x11", "--idle", "20",
                                      "--wait", "20" };
    if (protect)
        args.push_back("--secrets-stdin");
    PeerProcess peer;
    // The secrets go through standard input because command-line arguments can be read in the
    // process list.
    if (!peer.Start(args, protect ? secrets.PeerInput() : std::string(), true))
    {
        res.error = "cannot start lsquic_peer";
        return res;
    }
    BulkClient c;
    c.total = bytes;
    c.fd = UdpSocket(4 << 20);
    if (c.fd < 0 || !ConnectTo(c.fd, peer.port()))
    {
        res.error = "cannot open the client socket";
        return res;
    }
    lsquic_global_init(LSQUIC_GLOBAL_CLIENT);
    lsquic_engine_settings s;
    lsquic_engine_init_settings(&s, 0);
    s.es_delayed_acks = 1;
    static const lsquic_stream_if sif = {
        bulk_on_new_conn, bulk_on_conn_closed, bulk_on_new_stream, bulk_on_read,
        bulk_on_write, bulk_on_close, bulk_on_dg_write, bulk_on_datagram,
        nullptr, nullptr, bulk_on_send,
    };
    lsquic_engine_api api{};
    api.ea_settings = &s;
    api.ea_stream_if = &sif;
    api.ea_stream_if_ctx = &c;
    api.ea_packets_out = bulk_packets_out;
    api.ea_packets_out_ctx = &c;
    // Declared outside the engine's set-up so that it is still there when the engine is destroyed
    // below.
    BufferPool pool;
    api.ea_pmi = BufferPool::Interface();
    api.ea_pmi_ctx = &pool;
    api.ea_alpn = "bench";
    api.ea_scid = 0x11;
    api.ea_dcid = 0x22;
    api.ea_cid_len = 4;
    c.engine = lsquic_engine_new(0, &api);
    // Taken before the connect, so connection set-up is part of the measured time.
    const double t0 = Now(), cpu0 = ThreadCpu();
    if (!c.engine || !lsquic_engine_connect(c.engine, LSQVER_I001, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
                                            "AES_128_GCM", secrets.c2s, secrets.s2c,
                                            32 | (32ull << 32), !protect))
        res.error = "cannot connect";
    else if (IsProtected(c.conn) != protect)
        res.error = "the connection's protection is not the one asked for";
    else
    {
        // Leads to bulk_on_new_stream, which keeps the stream and switches reading and writing on.
        lsquic_conn_make_stream(c.conn, 4, 0, 1);
        // The loop also ends when the connection closes early, which is why the byte count is
        // compared again afterwards.
        if (!RunClient(&c, [&] { return c.read >= c.total || c.conn_closed; }, t0 + 120))
            res.error = "transfer timed out";
        else if (c.read != c.total || c.corrupt)
            res.error = "echo incomplete or corrupt";
        // Read before the close, so the shutdown and the wait for the peer are not timed.
        res.wall = Now() - t0;
        res.client_cpu = ThreadCpu() - cpu0;
        if (c.conn)
            lsquic_conn_close(c.conn);
        // Keeps the engine running for up to 10 s so that the close goes out and
        // bulk_on_conn_closed can store the packet counts.
        RunClient(&c, [&] { return c.conn_closed; }, Now() + 10);
    }
    lsquic_engine_destroy(c.engine);
    lsquic_global_cleanup();
    close(c.fd);
    // A peer that fails or does not exit in time gets -1 as its CPU time, which the next check
    // turns into an error unless an earlier one is already recorded.
    if (peer.Wait(20, &res.peer_cpu) != 0)
        res.peer_cpu = -1;
    if (res.peer_cpu < 0 && !res.error)
        res.error = "lsquic_peer did not exit cleanly";
    // Each byte read back has crossed the link twice: 50 MB echoed count as 100 MB.
    res.delivered = 2 * c.read;
    res.n_sent = c.n_sent;
    res.n_lost = c.n_lost;
    return res;
}

void
ReportBulk (benchmark::State &state, const BulkResult &r)
{
    // Megabytes of 1000000 bytes. 100 MB in 0.5 s give 200 MB_s, and at 0.8 s of CPU 0.008
    // cpu_s_per_MB.
    const double mb = (double) r.delivered / 1e6;
    const double cpu = r.client_cpu + r.peer_cpu;
    state.counters["MB_s"] = r.wall > 0 ? mb / r.wall : 0;
    state.counters["cpu_s_per_MB"] = mb > 0 ? cpu / mb : 0;
    state.counters["MB_per_cpu_s"] = cpu > 0 ? mb / cpu : 0;
    state.counters["cpu_a"] = r.client_cpu;
    state.counters["cpu_b"] = r.peer_cpu;
    // The loss counter is left out when no sent packets were recorded.
    if (r.n_sent)
        state.counters["lost_pct"] = 100.0 * (double) r.n_lost / (double) r.n_sent;
}

void
KitBulk (benchmark::State &state, bool protect)
{
    const uint64_t bytes = (uint64_t) state.range(0) * 1000000;
    for (auto _ : state)
    {
        const BulkResult r = KitBulkOnce(bytes, protect);
        if (r.error)
        {
            state.SkipWithError(r.error);
            break;
        }
        state.SetIterationTime(r.wall);
        ReportBulk(state, r);
        state.SetBytesProcessed((int64_t) r.delivered);
    }
}

void BM_KitBulk_Plain (benchmark::State &state) { KitBulk(state, false); }
void BM_KitBulk_Aes128Gcm (benchmark::State &state) { KitBulk(state, true); }

// Argument: MB written by the client (the echo brings as much back).
BENCHMARK(BM_KitBulk_Plain)->Arg(50)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KitBulk_Aes128Gcm)->Arg(50)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The ceiling: the same payload bytes as 1200-byte datagrams from one
// socket to another with sendmmsg/recvmmsg, the receiver in a second
// thread granting credit so that the socket buffer never overflows.
BulkResult
RawBulkOnce (uint64_t bytes)
{
    BulkResult res;
    const int a = UdpSocket(4 << 20), b = UdpSocket(4 << 20);
    if (a < 0 || b < 0 || !ConnectTo(a, PortOf(b)) || !ConnectTo(b, PortOf(a)))
    {
        res.error = "cannot open sockets";
        if (a >= 0) close(a);
        if (b >= 0) close(b);
        return res;
    }
    // Rounded up to whole packets: 100000000 bytes take 83334 packets, which carry 100000800
    // bytes.
    const uint64_t n_packets = (bytes + kPacketSize - 1) / kPacketSize;
    // At most 512 packets are in flight, 614400 bytes of payload, well under the 4 MiB asked for
    // as buffer size.
    constexpr uint64_t kWindow = 512;
    std::atomic<uint64_t> received_bytes{0};
    double recv_cpu = 0;
    std::thread receiver([&] {
        const double cpu0 = ThreadCpu();
        static RecvBatch in;
        uint64_t got = 0, got_bytes = 0;
        while (got < n_packets)
        {
            struct pollfd pfd = { b, POLLIN, 0 };
            // One second without a packet ends the receiver, so the join below cannot hang when
            // the sender has stopped.
            if (poll(&pfd, 1, 1000) <= 0)
                break;      // the sender gave up
            const int r = in.Receive(b);
            if (r <= 0)
                continue;
            for (int i = 0; i < r; ++i)
                got_bytes += in.msgs[i].msg_len;
            got += (uint64_t) r;
            // The credit is the total received so far, not an increment, so a lost one is made
            // good by the next.
            send(b, &got, sizeof(got), 0);     // credit
        }
        received_bytes = got_bytes;
        recv_cpu = ThreadCpu() - cpu0;
    });

    const double t0 = Now(), cpu0 = ThreadCpu();
    const auto &p = Pattern();
    uint64_t sent = 0, credited = 0;
    struct mmsghdr msgs[32];
    struct iovec iov[32];
    bool stalled = false;
    while (sent < n_packets && !stalled)
    {
        uint64_t credit;
        // Empties the queue of credits and keeps the highest.
        while (recv(a, &credit, sizeof(credit), MSG_DONTWAIT) == (ssize_t) sizeof(credit))
            credited = std::max(credited, credit);
        // With 600 sent and 200 credited, 400 are in flight and 112 may follow. The inner min
        // keeps the unsigned subtraction from wrapping.
        const uint64_t room = kWindow - std::min(kWindow, sent - credited);
        if (room == 0)
        {
            struct pollfd pfd = { a, POLLIN, 0 };
            // No credit for a second ends the transfer; what is missing then shows up in n_lost.
            stalled = poll(&pfd, 1, 1000) <= 0;
            continue;
        }
        const unsigned n = (unsigned) std::min<uint64_t>({ 32, room, n_packets - sent });
        for (unsigned i = 0; i < n; ++i)
        {
            // Wrapping at 64336, one packet short of the pattern's size, keeps all 1200 bytes
            // inside the pattern.
            const size_t off = (size_t) (((sent + i) * kPacketSize) % (kPatternSize - kPacketSize));
            iov[i] = { (void *) (p.data() + off), kPacketSize };
            memset(&msgs[i], 0, sizeof(msgs[i]));
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // May send fewer than n. The next turn computes its offsets from sent, so it resumes with
        // the first packet not taken.
        const int r = sendmmsg(a, msgs, n, 0);
        if (r > 0)
            sent += (uint64_t) r;
        else
        {
            struct pollfd pfd = { a, POLLOUT, 0 };
            poll(&pfd, 1, 10);
        }
    }
    const double send_cpu = ThreadCpu() - cpu0;
    // recv_cpu is an ordinary variable written by the receiver; it may be read only after this
    // join.
    receiver.join();
    res.wall = Now() - t0;
    res.client_cpu = send_cpu;
    res.peer_cpu = recv_cpu;
    res.delivered = received_bytes;
    res.n_sent = sent;
    // Delivered bytes are turned back into whole packets for the comparison, and the test keeps
    // the unsigned difference from going below zero.
    res.n_lost = sent > res.delivered / kPacketSize ? sent - res.delivered / kPacketSize : 0;
    close(a);
    close(b);
    return res;
}

// Reports through the same counters as the kit rows, with the sending thread as cpu_a and the
// receiving thread as cpu_b.
void
BM_RawBulk (benchmark::State &state)
{
    const uint64_t bytes = (uint64_t) state.range(0) * 1000000;
    for (auto _ : state)
    {
        const BulkResult r = RawBulkOnce(bytes);
        if (r.error)
        {
            state.SkipWithError(r.error);
            break;
        }
        state.SetIterationTime(r.wall);
        ReportBulk(state, r);
        state.SetBytesProcessed((int64_t) r.delivered);
    }
}

// Argument: MB sent, the same total as the kit's echo run of 50 MB.
BENCHMARK(BM_RawBulk)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

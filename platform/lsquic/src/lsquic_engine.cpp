/* Engine: settings, the connection table, packet input and the send pass. */
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <limits>
#include <string>
#include <unordered_map>
#if defined(LSQUIC_TEST_HOOKS)
#include <regex.h>
#endif

#include "lsquic_enc_sess.h"
#ifndef LSQUIC_QUELTO_BUILD
#include "lsquic_enc_sess_ietf.h"
#endif
#include "lsquic_engine_public.h"
#include "lsquic_ext.h"
#include "lsquic_full_conn_ietf.h"
#include "lsquic_parse.h"

#undef LSQUIC_LOGGER_MODULE
#define LSQUIC_LOGGER_MODULE LSQLM_ENGINE
#undef LSQUIC_LOG_CONN_ID
#include "lsquic_logger.h"

// Sizes both the local array in send_batches and batch_ext in the engine; slot i of the two
// describes the same packet.
#define MAX_OUT_BATCH 32

// ENG_CANNOT_SEND stops the loop in send_batches and keeps lsquic_engine_earliest_adv_tick from
// asking for an immediate pass because of queued packets. lsquic_engine_process_conns and
// lsquic_engine_send_unsent_packets clear it to try again.
enum engine_flags
{
    ENG_SERVER      = 1 << 0,
    ENG_CANNOT_SEND = 1 << 1,   /* the last packets-out call fell short */
};

// The connection keeps a pointer to pub and takes its packets from the pool inside it, so the
// engine has to outlive its connection; lsquic_engine_destroy tears them down in that order.
struct lsquic_engine
{
    struct lsquic_engine_public             pub;
    lsquic_packets_out_f                    packets_out;
    void                                   *packets_out_ctx;
    lsquic_lookup_cert_f                    lookup_cert;
    void                                   *cert_lu_ctx;
    // The engine's own copy of the caller's string. enp_alpn points into it, so it must not change
    // while that pointer is in use.
    std::string                             alpn;
    unsigned                                flags;
    // Made from ea_scid. A server matches the first packet of a new connection against it, and
    // send_batches uses it to look up the connection that delivers the payloads.
    lsquic_cid_t                            own_cid;
    /* Connections by our id; an engine carries at most one. */
    std::unordered_map<std::string, struct lsquic_conn *> conns;
    // Null, or the same connection that conns holds; add_conn and destroy_conn change both
    // together.
    struct lsquic_conn                     *conn;
    /* Side records of the batch being sent, one per packet slot. */
    ExtInfo                                 batch_ext[MAX_OUT_BATCH];
#if defined(LSQUIC_TEST_HOOKS)
    /* Packets whose decimal number matches are handed out cut short. */
    regex_t                                 lose_re;
    bool                                    have_lose_re = false;
#endif
};

/* Connections on different threads start and end. */
static std::atomic<int> g_global_init_count;

int
lsquic_global_init (int flags)
{
    (void) flags;
    ++g_global_init_count;
    return 0;
}

// Lowers the count without going below zero. A failed exchange reloads n: with a count of 1 and
// two threads here, one stores 0 and the other then reads 0 and leaves the loop.
void
lsquic_global_cleanup (void)
{
    int n = g_global_init_count.load();
    while (n > 0 && !g_global_init_count.compare_exchange_weak(n, n - 1))
        ;
}

void
lsquic_cid_from_u32 (lsquic_cid_t *cid, uint32_t value, unsigned len)
{
    // A longer length is cut to what idbuf holds; callers that must refuse it, such as
    // lsquic_engine_new, check beforehand.
    if (len > MAX_CID_LEN)
        len = MAX_CID_LEN;
    memset(cid, 0, sizeof(*cid));
    cid->len = (uint8_t) len;
    // For example, 0x01020304 with len 8 gives 04 03 02 01 00 00 00 00, and with len 2 just 04 03.
    for (unsigned i = 0; i < len && i < 4; ++i)
        cid->idbuf[i] = (uint8_t) (value >> (8 * i));
}

static std::string
cid_key (const lsquic_cid_t *cid)
{
    // The length is passed explicitly because ids contain zero bytes, which would end a C string
    // early; two ids that differ only in trailing zeros also stay distinct keys.
    return std::string((const char *) cid->idbuf, cid->len);
}

void
lsquic_engine_init_settings (struct lsquic_engine_settings *s, unsigned flags)
{
    (void) flags;
    // Settings not assigned below stay zero. For the es_init_* limits zero means a fallback: the
    // connection then uses es_cfcw, es_sfcw or es_max_streams_in.
    memset(s, 0, sizeof(*s));
    s->es_versions = LSQUIC_SUPPORTED_VERSIONS;
    s->es_cfcw = LSQUIC_DF_CFCW_CLIENT;
    s->es_sfcw = LSQUIC_DF_SFCW_CLIENT;
    s->es_max_cfcw = LSQUIC_DF_MAX_CFCW_CLIENT;
    s->es_max_sfcw = LSQUIC_DF_MAX_SFCW_CLIENT;
    s->es_max_streams_in = LSQUIC_DF_MAX_STREAMS_IN;
    s->es_idle_timeout = LSQUIC_DF_IDLE_TIMEOUT;
    s->es_ping_period = LSQUIC_DF_PING_PERIOD;
    s->es_scid_len = LSQUIC_DF_SCID_LEN;
    s->es_delayed_acks = 0;
    s->es_datagrams = 0;
    s->es_max_udp_payload_size_rx = LSQUIC_DF_MAX_UDP_PAYLOAD_SIZE_RX;
    s->es_max_ack_delay = LSQUIC_DF_MAX_ACK_DELAY;
    s->es_clock_granularity = LSQUIC_DF_CLOCK_GRANULARITY;
    s->es_cc_algo = LSQUIC_CC_DEFAULT;
    s->es_pace_packets = 1;
    s->es_base_plpmtu = LSQUIC_DF_BASE_PLPMTU;
    s->es_ql_bits = 2;
}

// Stops at the first rule that is broken and returns -1, with the text in err_buf if one was
// given; 0 means the settings hold together.
int
lsquic_engine_check_settings (const struct lsquic_engine_settings *s, unsigned flags,
                              char *err_buf, size_t err_buf_sz)
{
    (void) flags;
// Returns from the enclosing function, not just from the macro. snprintf cuts a long message to
// the buffer, and a null or zero-sized buffer skips the text but not the failure.
#define FAIL(...) do {                                        \
        if (err_buf && err_buf_sz)                            \
            snprintf(err_buf, err_buf_sz, __VA_ARGS__);       \
        return -1;                                            \
    } while (0)
    // One supported version bit is enough; further unknown bits are let through.
    if (!(s->es_versions & LSQUIC_SUPPORTED_VERSIONS))
        FAIL("No supported QUIC versions specified");
    if (s->es_cc_algo > LSQUIC_MAX_CC_ALGO)
        FAIL("Invalid congestion control algorithm value %u", s->es_cc_algo);
    if (s->es_idle_timeout > LSQUIC_MAX_IDLE_TIMEOUT)
        FAIL("The maximum value of idle timeout is %u seconds", LSQUIC_MAX_IDLE_TIMEOUT);
    if (s->es_scid_len > MAX_CID_LEN)
        FAIL("Source connection ID cannot be %u bytes long; it must be between 0 and %u.",
             s->es_scid_len, MAX_CID_LEN);
    // Zero passes, since it stands for no limit of our own: lsquic_engine_packet_in then uses
    // 65527.
    if (s->es_max_udp_payload_size_rx && s->es_max_udp_payload_size_rx < LSQUIC_MIN_UDP_PAYLOAD)
        FAIL("The maximum UDP payload size cannot be smaller than %u bytes (it is %hu)",
             LSQUIC_MIN_UDP_PAYLOAD, s->es_max_udp_payload_size_rx);
    // A zero maximum is taken as not set and is not compared with the initial window.
    if (s->es_max_cfcw && s->es_max_cfcw < s->es_cfcw)
        FAIL("The maximum connection flow-control window (%u) is smaller than the initial "
             "one (%u)", s->es_max_cfcw, s->es_cfcw);
    if (s->es_max_sfcw && s->es_max_sfcw < s->es_sfcw)
        FAIL("The maximum stream flow-control window (%u) is smaller than the initial "
             "one (%u)", s->es_max_sfcw, s->es_sfcw);
    if (s->es_cfcw == 0 || s->es_sfcw == 0)
        FAIL("Flow-control windows cannot be zero");
#undef FAIL
    return 0;
}

static void *
default_pmi_allocate (void *, void *, lsquic_conn_ctx_t *, unsigned short sz, char)
{
    // malloc(0) may return null, which a caller could not tell from running out of memory, so at
    // least one byte is requested.
    return malloc(sz ? sz : 1);
}

// Serves as both the release and the return callback of default_pmi: a malloc'ed buffer is freed
// in the same way whether its packet was sent or not.
static void
default_pmi_release (void *, void *, void *buf, char)
{
    free(buf);
}

static const struct lsquic_packout_mem_if default_pmi = {
    default_pmi_allocate, default_pmi_release, default_pmi_release,
};

// Every check that can refuse the engine comes before the allocation, so the early returns have
// nothing to free. After it no step fails the call; a bad test expression only logs a warning.
lsquic_engine_t *
lsquic_engine_new (unsigned flags, const struct lsquic_engine_api *api)
{
    if (g_global_init_count <= 0)
    {
        LSQ_ERROR("lsquic_global_init() has not been called");
        return nullptr;
    }
    if (!api || !api->ea_stream_if)
    {
        LSQ_ERROR("stream interface is not set");
        return nullptr;
    }
    if (!api->ea_packets_out)
    {
        LSQ_ERROR("packets out callback is not set");
        return nullptr;
    }
    // Held by value and later copied into the engine, so the caller's settings may go away after
    // the call.
    struct lsquic_engine_settings settings;
    if (api->ea_settings)
        settings = *api->ea_settings;
    else
        lsquic_engine_init_settings(&settings, flags);
    char err[128];
    if (0 != lsquic_engine_check_settings(&settings, flags, err, sizeof(err)))
    {
        LSQ_ERROR("cannot create engine: %s", err);
        return nullptr;
    }
    // A client must name a non-empty ALPN; a server engine may be created without one.
    if (!(flags & LSENG_SERVER) && (!api->ea_alpn || !api->ea_alpn[0]))
    {
        LSQ_ERROR("version %s has no matching ALPN", "1");
        return nullptr;
    }
    // ea_cid_len takes precedence and zero falls back to es_scid_len. The value stays 64 bits wide
    // until it has been checked, so a huge length is refused instead of being cut to a small one
    // by the cast further down.
    const uint64_t cid_len = api->ea_cid_len ? api->ea_cid_len : settings.es_scid_len;
    if (cid_len > MAX_CID_LEN)
    {
        LSQ_ERROR("connection id length %" PRIu64 " is too long", cid_len);
        return nullptr;
    }

    // The parentheses value-initialize the object: conn, the flags and the pending secrets start
    // as zero or null without being assigned here.
    lsquic_engine_t *engine = new lsquic_engine_t();
    struct lsquic_engine_public *pub = &engine->pub;
    lsquic_mm_init(&pub->enp_mm);
    pub->enp_settings = settings;
    pub->enp_stream_if = api->ea_stream_if;
    pub->enp_stream_if_ctx = api->ea_stream_if_ctx;
    // The interface and its context are chosen as a pair, so the default functions are not handed
    // a context meant for the caller's.
    pub->enp_pmi = api->ea_pmi ? api->ea_pmi : &default_pmi;
    pub->enp_pmi_ctx = api->ea_pmi ? api->ea_pmi_ctx : nullptr;
    pub->enp_engine = engine;
    pub->enp_flags = flags;
    if (api->ea_alpn)
        engine->alpn = api->ea_alpn;
    pub->enp_alpn = engine->alpn.c_str();
    engine->packets_out = api->ea_packets_out;
    engine->packets_out_ctx = api->ea_packets_out_ctx;
    engine->lookup_cert = api->ea_lookup_cert;
    engine->cert_lu_ctx = api->ea_cert_lu_ctx;
#if defined(LSQUIC_TEST_HOOKS)
    if (const char *re = getenv("LSQUIC_LOSE_PACKETS_RE"))
    {
        // have_lose_re is set only after a successful compile; it guards both the matching in
        // send_batches and the regfree in lsquic_engine_destroy. REG_NOSUB is enough because just
        // match or no match is asked.
        if (0 == regcomp(&engine->lose_re, re, REG_EXTENDED | REG_NOSUB))
            engine->have_lose_re = true;
        else
            LSQ_WARN("cannot compile LSQUIC_LOSE_PACKETS_RE: %s", re);
    }
    /* One packet per datagram here: nothing to coalesce. */
    (void) getenv("LSQUIC_COALESCE");
#endif
    engine->flags = (flags & LSENG_SERVER) ? ENG_SERVER : 0;
    pub->enp_scid = api->ea_scid;
    pub->enp_dcid = api->ea_dcid;
    pub->enp_conn_id = api->ea_conn_id;
    pub->enp_cid_len = (unsigned) cid_len;
    pub->enp_handler = api->ea_handler;
    lsquic_cid_from_u32(&engine->own_cid, api->ea_scid, (unsigned) cid_len);
    LSQ_INFO("instantiated engine");
    return engine;
}

// Files the connection under cn_scid. conn_new_common builds that id from enp_scid and
// enp_cid_len, the values own_cid was made from, so the look-up in send_batches finds this
// connection.
static void
add_conn (lsquic_engine_t *engine, struct lsquic_conn *lconn)
{
    engine->conn = lconn;
    engine->conns[cid_key(&lconn->cn_scid)] = lconn;
    lconn->cn_flags = (enum lsquic_conn_flags) (lconn->cn_flags | LSCONN_HASHED);
}

static void
destroy_conn (lsquic_engine_t *engine, struct lsquic_conn *lconn)
{
    // Searched by pointer, not by id, because lsquic_engine_refile_conn may have put the
    // connection under a key other than its cn_scid.
    for (auto it = engine->conns.begin(); it != engine->conns.end(); ++it)
        if (it->second == lconn)
        {
            engine->conns.erase(it);
            break;
        }
    if (engine->conn == lconn)
        engine->conn = nullptr;
    // Comes last because it frees the connection; by now neither conns nor conn refers to it.
    lconn->cn_if->ci_destroy(lconn);
}

// Returns the new connection or null. The checks run before anything is created, and the
// connection is filed only once it is complete.
lsquic_conn_t *
lsquic_engine_connect (lsquic_engine_t *engine, enum lsquic_version version,
                       const struct sockaddr *local_sa, const struct sockaddr *peer_sa,
                       void *peer_ctx, lsquic_conn_ctx_t *conn_ctx, const char *hostname,
                       unsigned short base_plpmtu, const unsigned char *sess_resume,
                       size_t sess_resume_len, const unsigned char *token, size_t token_sz
#ifndef LSQUIC_QUELTO_BUILD
                       , const char *sec_method, const unsigned char *send_secret,
                       const unsigned char *recv_secret, uint64_t secret_lens, int no_crypto
#endif
                       )
{
    (void) hostname; (void) sess_resume; (void) sess_resume_len; (void) token; (void) token_sz;
    if (engine->flags & ENG_SERVER)
    {
        LSQ_ERROR("a server engine cannot connect");
        return nullptr;
    }
    // The first test leaves LSQVER_I001 as the only value that reaches the shift, so an arbitrary
    // version number is not used as a shift count.
    if (version != LSQVER_I001 || !((1u << version) & engine->pub.enp_settings.es_versions))
    {
        LSQ_ERROR("version %u is not supported", (unsigned) version);
        return nullptr;
    }
    if (engine->conn)
    {
        LSQ_ERROR("the engine already has its connection");
        return nullptr;
    }
#ifndef LSQUIC_QUELTO_BUILD
    if (!no_crypto)
    {
        /* An empty secret would give a connection that cannot send. */
        const uint32_t send_len = (uint32_t) secret_lens;
        // secret_lens packs two lengths: the low half is for sending, the high half for receiving.
        // 0x0000002000000030 means 48 bytes to send with and 32 to receive with.
        const uint32_t recv_len = (uint32_t) (secret_lens >> 32);
        if (!send_secret || !recv_secret || send_len == 0 || recv_len == 0
            || send_len > LSQUIC_MAX_SECRET_SZ || recv_len > LSQUIC_MAX_SECRET_SZ)
        {
            LSQ_ERROR("traffic secrets of %u and %u bytes refused: 1 to %u bytes each",
                      (unsigned) (send_secret ? send_len : 0),
                      (unsigned) (recv_secret ? recv_len : 0), (unsigned) LSQUIC_MAX_SECRET_SZ);
            return nullptr;
        }
    }
    struct lsquic_conn *lconn = lsquic_ietf_full_conn_client_new(&engine->pub, local_sa, peer_sa,
                                peer_ctx, conn_ctx, base_plpmtu, sec_method, send_secret,
                                recv_secret, secret_lens, no_crypto);
#else
    struct lsquic_conn *lconn = lsquic_ietf_full_conn_client_new(&engine->pub, local_sa, peer_sa,
                                peer_ctx, conn_ctx, base_plpmtu);
#endif
    if (!lconn)
        return nullptr;
    add_conn(engine, lconn);
    return lconn;
}

// Returns 0 when the packet was handed to the connection, even if that drops it later; 1 when it
// is dropped here; -1 when a connection or a buffer could not be made.
int
lsquic_engine_packet_in (lsquic_engine_t *engine, const unsigned char *data, size_t size,
                         const struct sockaddr *sa_local, const struct sockaddr *sa_peer,
                         void *peer_ctx, int ecn)
{
    const struct lsquic_engine_settings *s = &engine->pub.enp_settings;
    // 65527 is the 16-bit maximum of 65535 less the 8-byte UDP header. With this bound the size
    // also fits the unsigned short pi_data_sz below.
    const size_t max_rx = s->es_max_udp_payload_size_rx ? s->es_max_udp_payload_size_rx : 65527;
    if (!data || size == 0 || size > max_rx)
    {
        LSQ_DEBUG("packet of %zu bytes dropped", size);
        return 1;
    }
    struct packin_header hdr;
    // A short header does not carry the length of its connection id, so the parser has to be told
    // the one this engine uses.
    if (0 != lsquic_parse_funcs_ietf_v1.pf_parse_packet_in_begin(data, size,
                                                    engine->pub.enp_cid_len, &hdr))
    {
        LSQ_DEBUG("cannot parse packet header: dropped");
        return 1;
    }
    if (hdr.type != HETY_SHORT)
    {
        LSQ_INFO("long-header packet (type %d, version 0x%08" PRIX32 ") dropped: no handshake "
                 "is spoken", (int) hdr.type, hdr.version);
        return 1;
    }
    struct lsquic_conn *lconn;
    auto it = engine->conns.find(cid_key(&hdr.dcid));
    if (it != engine->conns.end())
        lconn = it->second;
    else if ((engine->flags & ENG_SERVER) && !engine->conn
             && hdr.dcid.len == engine->own_cid.len
             && 0 == memcmp(hdr.dcid.idbuf, engine->own_cid.idbuf, hdr.dcid.len))
    {
        // A server makes its connection on the first short-header packet that bears its own id,
        // provided it has none yet. The zero at the end leaves the packet size to the settings.
        lconn = lsquic_ietf_full_conn_new(&engine->pub, 1, sa_local, sa_peer, peer_ctx,
                                          nullptr, 0);
        if (!lconn)
            return -1;
        add_conn(engine, lconn);
    }
    else
    {
        LSQ_DEBUG("packet for an unknown connection dropped");
        return 1;
    }

    struct lsquic_mm *mm = &engine->pub.enp_mm;
    // Record and buffer are obtained in two steps; if the second fails, the record goes back to
    // the pool before ENOMEM is reported.
    struct lsquic_packet_in *pi = lsquic_mm_get_packet_in(mm);
    unsigned char *buf = pi ? lsquic_mm_get_packet_in_buf(mm, size) : nullptr;
    if (!buf)
    {
        if (pi)
            lsquic_mm_put_packet_in(mm, pi);
        errno = ENOMEM;
        return -1;
    }
    // The connection works on this copy, so the caller's buffer is not referenced after the call.
    memcpy(buf, data, size);
    pi->pi_data = buf;
    pi->pi_flags |= PI_OWN_DATA;
    pi->pi_data_sz = (unsigned short) size;
    pi->pi_header_sz = (unsigned short) hdr.header_sz;
    pi->pi_pn_len = (unsigned char) hdr.pn_len;
    pi->pi_dcid = hdr.dcid;
    pi->pi_scid_len = (unsigned char) engine->pub.enp_cid_len;
    pi->pi_header_type = (unsigned char) hdr.type;
    // ECN is a two-bit field of the IP header; other bits of the argument are masked off.
    pi->pi_ecn = (unsigned char) (ecn & 3);
    pi->pi_received = lsquic_time_now();
    pi->pi_refcnt = 1;
    lconn->cn_if->ci_packet_in(lconn, pi);
    // Given back right after the handlers ran, so whatever must live longer has to be copied by
    // then, as process_stream_frame does with stream data.
    lsquic_mm_put_packet_in(mm, pi);
    return 0;
}

/* Payload share of what the connection sends, averaged every 0.5 s. */
static void
count_payload (struct lsquic_conn *lconn, const lsquic_packet_out_t *po, lsquic_time_t now)
{
    // Datagram, stream and padding bytes count as payload, measured against the size after
    // protection; headers, tags and control frames therefore pull the ratio below 1.
    lconn->cn_payload_bytes += (int32_t) (po->po_dg_bytes + po->po_stream_bytes + po->po_pad_bytes);
    lconn->cn_total_bytes += (int32_t) po->po_enc_data_sz;
    if (now > lconn->cn_ratio_time + 500000)
    {
        // The old value keeps four fifths of the weight: with a ratio of 0.95 and 800 payload
        // bytes out of 1000, the new one is 0.76 + 0.16 = 0.92.
        if (lconn->cn_payload_bytes > 0 && lconn->cn_total_bytes > 0)
            lconn->cn_payload_ratio = 0.8f * lconn->cn_payload_ratio
                + 0.2f * ((float) lconn->cn_payload_bytes / (float) lconn->cn_total_bytes);
        lconn->cn_payload_bytes = 0;
        lconn->cn_total_bytes = 0;
        lconn->cn_ratio_time = now;
    }
}

static void
report_bw (struct lsquic_conn *lconn)
{
    // Prefers the running average once a period has ended, then the raw counts of the current
    // period, and last the stored ratio, which begins at 0.95. A ratio of zero is not reported.
    float r;
    if (lconn->cn_ratio_time != 0 && lconn->cn_payload_ratio != 0)
        r = lconn->cn_payload_ratio;
    else if (lconn->cn_payload_bytes > 0 && lconn->cn_total_bytes > 0)
        r = (float) lconn->cn_payload_bytes / (float) lconn->cn_total_bytes;
    else
        r = lconn->cn_payload_ratio;
    if (r > 0)
        lconn->cn_if->ci_report_bw(lconn, r);
}

/* Hands the connection's scheduled packets out in batches: each payload
 * goes to on_send through the connection whose id is ea_scid.  Returns
 * the packets sent; *drained: the connection had no more. */
static unsigned
send_batches (lsquic_engine_t *engine, struct lsquic_conn *lconn, int *drained)
{
    lsquic_packet_out_t *batch[MAX_OUT_BATCH];
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    unsigned n_sent = 0;
    *drained = 0;
    // One round per batch. It ends when the connection has nothing more to give, when a round
    // collects no packet, or when the sending connection is not found.
    while (!(engine->flags & ENG_CANNOT_SEND))
    {
        unsigned n = 0;
        while (n < MAX_OUT_BATCH)
        {
            lsquic_packet_out_t *po = lconn->cn_if->ci_next_packet_to_send(lconn);
            if (!po)
            {
                *drained = 1;
                break;
            }
            // A packet that cannot be protected is handed back and ends the collecting, but those
            // already in the batch still go out. The next round tries again, and if the failure
            // comes first, n is 0 and the function returns.
            if (ENCPA_OK != lconn->cn_esf_c->esf_encrypt_packet(lconn->cn_enc_session,
                                                                &engine->pub, lconn, po))
            {
                LSQ_WARN("cannot protect packet %" PRIu64, po->po_packno);
                lconn->cn_if->ci_packet_not_sent(lconn, po);
                *drained = 0;
                break;
            }
            // Protection adds to the size, so the peer's limit is checked on the result. The
            // packet is dropped without using a slot of the batch.
            if (po->po_enc_data_sz > conn->ifc_peer_max_udp_payload)
            {
                lconn->cn_if->ci_packet_too_large(lconn, po);
                continue;
            }
            lconn->cn_if->ci_fix_pacing_scheduled_time(lconn, po);
            count_payload(lconn, po, lsquic_time_now());
            batch[n++] = po;
        }
        // Reached when the queue was empty from the start, after a full last batch, or when the
        // first packet failed; packets of earlier rounds are still counted in n_sent.
        if (n == 0)
            return n_sent;
        // One time stamp serves the whole batch, for po_sent and for the side records alike.
        const lsquic_time_t now = lsquic_time_now();
        for (unsigned i = 0; i < n; ++i)
        {
            batch[i]->po_sent = now;
            lsquic_ext_fill_send(&engine->batch_ext[i], batch[i], now);
        }
        struct lsquic_conn *const out = lsquic_engine_find_conn(engine, &engine->own_cid);
        if (!out)
        {
            /* Kept for a later pass. */
            LSQ_DEBUG("packets out returned %d (out of %u)", 0, n);
            engine->flags |= ENG_CANNOT_SEND;
            *drained = 0;
            // Handed back from the end: a batch of 5, 6, 7 is returned as 7, 6, 5, so the oldest
            // packet is the last one put back.
            for (int i = (int) n - 1; i >= 0; --i)
                lconn->cn_if->ci_packet_not_sent(lconn, batch[i]);
            return n_sent;
        }
        for (unsigned i = 0; i < n; ++i)
        {
            unsigned short len = batch[i]->po_enc_data_sz;
#if defined(LSQUIC_TEST_HOOKS)
            if (engine->have_lose_re)
            {
                char packno[24];
                // The expression is matched against the bare decimal number, so ^7$ loses packet 7
                // and not 17. The largest 64-bit number has 20 digits, which fits with its
                // terminator.
                snprintf(packno, sizeof(packno), "%" PRIu64, batch[i]->po_packno);
                if (0 == regexec(&engine->lose_re, packno, 0, nullptr, 0))
                {
                    LSQ_NOTICE("losing packet %s for connection %.*s", packno,
                               (int) lconn->cn_scid.len, (const char *) lconn->cn_scid.idbuf);
                    len = 1;    /* too short for the peer to read */
                }
            }
#endif
            out->cn_if->ci_client_call_on_send(out, batch[i]->po_enc_data, len,
                                               &engine->batch_ext[i]);
        }
        LSQ_DEBUG("packets out returned %d (out of %u)", (int) n, n);
        // Runs after the on_send calls because ci_packet_sent releases po_enc_data, the very
        // buffer they were given.
        for (unsigned i = 0; i < n; ++i)
            lconn->cn_if->ci_packet_sent(lconn, batch[i]);
        n_sent += n;
        if (*drained)
            return n_sent;
    }
    return n_sent;
}

static void
send_packets (lsquic_engine_t *engine, struct lsquic_conn *lconn)
{
    int drained;
    const unsigned n_sent = send_batches(engine, lconn, &drained);
    // Without a packet sent there is neither a bandwidth report nor a sent-done call.
    if (n_sent == 0)
        return;
    // Reported only when the queue ran empty, not when sending stopped early.
    if (drained)
        report_bw(lconn);
    lconn->cn_if->ci_packets_sent_done(lconn, lsquic_time_now());
}

static void
process_conn (lsquic_engine_t *engine, lsquic_time_t now)
{
    // Tick, then send, then destroy: the tick may have queued a CONNECTION_CLOSE, which has to
    // leave before the connection goes away.
    struct lsquic_conn *lconn = engine->conn;
    if (!lconn)
        return;
    lsquic_time_t t;
    enum tick_st st = TICK_QUIET;
    // A tick is due when the connection has work now or when its next alarm or pacer time has
    // come.
    const int ticked = lconn->cn_if->ci_is_tickable(lconn)
                    || (lconn->cn_if->ci_next_tick_time(lconn, &t) && t <= now);
    if (ticked)
    {
        st = lconn->cn_if->ci_tick(lconn, now);
        lconn->cn_if->ci_report_qos(lconn, now);
    }
    // Runs without a tick too, as packets built earlier may have been waiting for the pacer.
    send_packets(engine, lconn);
    if (ticked)
    {
        uint64_t id = 0;
        const lsquic_cid_t *cid = &lconn->cn_scid;
        memcpy(&id, cid->idbuf, cid->len < 8 ? cid->len : 8);
        LSQ_DEBUG("tick_st %d conn_flags %d connID %lu", (int) st, (int) lconn->cn_flags,
                  (unsigned long) id);
    }
    // st remains TICK_QUIET when no tick ran. After destroy_conn the pointer is dangling, so this
    // has to stay the last step.
    if (st & TICK_CLOSE)
        destroy_conn(engine, lconn);
}

void
lsquic_engine_process_conns (lsquic_engine_t *engine)
{
    engine->flags &= ~ENG_CANNOT_SEND;
    process_conn(engine, lsquic_time_now());
}

void
lsquic_engine_send_unsent_packets (lsquic_engine_t *engine)
{
    // Sends what is already scheduled, without a tick: no new frames are built here.
    engine->flags &= ~ENG_CANNOT_SEND;
    if (engine->conn)
        send_packets(engine, engine->conn);
}

// Returns 0 when there is nothing to wait for. Otherwise it returns 1 and *diff holds the
// microseconds until the next call is due, negative when that time has passed.
int
lsquic_engine_earliest_adv_tick (lsquic_engine_t *engine, int *diff)
{
    struct lsquic_conn *lconn = engine->conn;
    if (!lconn)
        return 0;
    const struct ietf_full_conn *conn = (const struct ietf_full_conn *) lconn;
    // Zero is reported for pending work, and for queued packets that neither the last send attempt
    // nor the pacer holds back; without those two tests a caller would spin on packets that cannot
    // leave.
    if (lconn->cn_if->ci_is_tickable(lconn)
        || (!(engine->flags & ENG_CANNOT_SEND)
            && lsquic_send_ctl_n_scheduled(&conn->ifc_send_ctl)
            && !lsquic_send_ctl_pacer_blocked(&conn->ifc_send_ctl)))
    {
        *diff = 0;
        return 1;
    }
    lsquic_time_t t;
    if (!lconn->cn_if->ci_next_tick_time(lconn, &t))
        return 0;
    const lsquic_time_t now = lsquic_time_now();
    // Signed on purpose: with t at 1000 and now at 1500 this gives -500, where unsigned
    // subtraction would give a huge wait.
    const int64_t d = (int64_t) t - (int64_t) now;
    // An int holds about 35 minutes in microseconds, so a more distant deadline is cut to the
    // maximum; the caller just wakes early and asks again.
    if (d > std::numeric_limits<int>::max())
        *diff = std::numeric_limits<int>::max();
    else if (d < std::numeric_limits<int>::min())
        *diff = std::numeric_limits<int>::min();
    else
        *diff = (int) d;
    return 1;
}

unsigned
lsquic_engine_count_attq (lsquic_engine_t *engine, int from_now)
{
    struct lsquic_conn *lconn = engine->conn;
    lsquic_time_t t;
    if (!lconn || !lconn->cn_if->ci_next_tick_time(lconn, &t))
        return 0;
    // A negative from_now counts as zero, so the answer is then whether the connection is due
    // already.
    const lsquic_time_t cutoff = lsquic_time_now() + (lsquic_time_t) (from_now > 0 ? from_now : 0);
    return t <= cutoff ? 1 : 0;
}

#ifndef LSQUIC_QUELTO_BUILD
int
lsquic_engine_set_traffic_secrets (lsquic_engine_t *engine, const uint8_t *send_secret,
                                   size_t send_len, const uint8_t *recv_secret, size_t recv_len)
{
    struct lsquic_engine_public *pub = &engine->pub;
    // Two null pointers clear the stored secrets; one alone is refused below, since the two
    // directions are replaced together.
    if (!send_secret && !recv_secret)
    {
        iquic_pending_secrets_free(pub->enp_secrets);
        pub->enp_secrets = nullptr;
        return 0;
    }
    if (!send_secret || !recv_secret || send_len == 0 || recv_len == 0
        || send_len > LSQUIC_MAX_SECRET_SZ || recv_len > LSQUIC_MAX_SECRET_SZ)
    {
        LSQ_ERROR("traffic secrets of %zu and %zu bytes refused: 1 to %u bytes each",
                  send_len, recv_len, (unsigned) LSQUIC_MAX_SECRET_SZ);
        return -1;
    }
    struct iquic_pending_secrets *ps = pub->enp_secrets;
    // An existing record is reused; a new one is attached to the engine only after it has been
    // filled.
    if (!ps && !(ps = (struct iquic_pending_secrets *) calloc(1, sizeof(*ps))))
        return -1;
    // Wipes the earlier secrets first. Replacing 48 bytes by 32 would otherwise leave the last 16
    // of the old secret in the record.
    lsquic_secure_zero(ps, sizeof(*ps));
    memcpy(ps->ips_secret[IQD_WRITE], send_secret, send_len);
    ps->ips_len[IQD_WRITE] = (unsigned) send_len;
    memcpy(ps->ips_secret[IQD_READ], recv_secret, recv_len);
    ps->ips_len[IQD_READ] = (unsigned) recv_len;
    pub->enp_secrets = ps;
    LSQ_DEBUG("traffic secrets set: send %zu bytes, receive %zu bytes", send_len, recv_len);
    return 0;
}
#endif

void
lsquic_engine_refile_conn (lsquic_engine_t *engine, struct lsquic_conn *lconn,
                           const lsquic_cid_t *cid)
{
    // The old entry is found by pointer, and cn_scid itself stays as it was, so packets are
    // afterwards matched under the new id alone.
    for (auto it = engine->conns.begin(); it != engine->conns.end(); ++it)
        if (it->second == lconn)
        {
            engine->conns.erase(it);
            break;
        }
    engine->conns[cid_key(cid)] = lconn;
}

struct lsquic_conn *
lsquic_engine_find_conn (lsquic_engine_t *engine, const lsquic_cid_t *cid)
{
    auto it = engine->conns.find(cid_key(cid));
    return it == engine->conns.end() ? nullptr : it->second;
}

void
lsquic_engine_destroy (lsquic_engine_t *engine)
{
    if (!engine)
        return;
    // The connection goes before the pool is cleaned up, because its teardown still gives packets
    // back to enp_mm.
    if (engine->conn)
        destroy_conn(engine, engine->conn);
#ifndef LSQUIC_QUELTO_BUILD
    iquic_pending_secrets_free(engine->pub.enp_secrets);
#endif
    lsquic_mm_cleanup(&engine->pub.enp_mm);
#if defined(LSQUIC_TEST_HOOKS)
    if (engine->have_lose_re)
        regfree(&engine->lose_re);
#endif
    LSQ_DEBUG("engine destroyed");
    delete engine;
}

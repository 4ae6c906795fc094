/* Connection base record and the connection's operation table. */
#ifndef LSQUIC_CONN_H
#define LSQUIC_CONN_H

#include <netinet/in.h>
#include <sys/socket.h>

#include "lsquic.h"
#include "lsquic_packet_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Only pointers to these types appear below, so their definitions are not needed here. */
struct lsquic_packet_in;
struct lsquic_packet_out;
struct lsquic_engine_public;
struct enc_session_funcs_common;
struct parse_funcs;
struct lsquic_mm;
struct lsquic_send_ctl;
struct lsquic_rtt_stats;

/* What a connection exposes to its congestion module and helpers. */
struct lsquic_conn_public
{
    /* CUBIC casts this pointer to struct ietf_full_conn to read the path's packet size, so the
       record it points to must sit at the very start of such an object. */
    struct lsquic_conn          *lconn;
    struct lsquic_engine_public *enpub;
    struct lsquic_mm            *mm;
    struct lsquic_send_ctl      *send_ctl;
    /* CUBIC keeps a copy of this pointer from its init on and reads the smoothed RTT through it at
       each use. It has to be set before the module is initialized and stay valid as long as the
       module is used. */
    struct lsquic_rtt_stats     *rtt_stats;
};

/* One network path: the peer's id and addresses, and the packet size. */
struct network_path
{
    lsquic_cid_t            np_dcid;
    /* In bytes. CUBIC takes 0 as not yet known and falls back to 1200. */
    unsigned short          np_pack_size;
    unsigned char           np_flags;       /* NPF_* */
    /* sockaddr_storage has room for an IPv4 or an IPv6 address; the family field inside tells
       which one it holds. */
    struct sockaddr_storage np_local_addr;
    struct sockaddr_storage np_peer_addr;
    void                   *np_peer_ctx;
};

/* Single bits, so np_flags can hold both at once (value 3). */
#define NPF_HAS_LOCAL 1
#define NPF_HAS_PEER  2

/* The non-zero values are separate bits, so one result can carry both, 3 meaning send and close.
   Test them with a mask; TICK_QUIET is the absence of bits and can only be tested by comparing
   with 0. */
enum tick_st
{
    TICK_QUIET  = 0,
    TICK_SEND   = 1 << 0,   /* packets are scheduled */
    TICK_CLOSE  = 1 << 1,   /* the connection is done: destroy it */
};

/* Failure is 0 and success is 1, so the order of the two matters to code that uses the status as a
   truth value. */
enum lsquic_hsk_status
{
    LSQ_HSK_FAIL,
    LSQ_HSK_OK,
};

/* Operation table of a connection. */
struct conn_iface
{
    enum tick_st (*ci_tick)(struct lsquic_conn *, lsquic_time_t now);
    void (*ci_packet_in)(struct lsquic_conn *, struct lsquic_packet_in *);
    struct lsquic_packet_out *(*ci_next_packet_to_send)(struct lsquic_conn *);
    void (*ci_packet_sent)(struct lsquic_conn *, struct lsquic_packet_out *);
    void (*ci_packet_not_sent)(struct lsquic_conn *, struct lsquic_packet_out *);
    void (*ci_packet_too_large)(struct lsquic_conn *, struct lsquic_packet_out *);
    void (*ci_packets_sent_done)(struct lsquic_conn *, lsquic_time_t now);
    void (*ci_hsk_done)(struct lsquic_conn *, enum lsquic_hsk_status);
    void (*ci_destroy)(struct lsquic_conn *);
    int  (*ci_is_tickable)(struct lsquic_conn *);
    /* 1 and the time of the next alarm, or 0 when none is armed. */
    int  (*ci_next_tick_time)(struct lsquic_conn *, lsquic_time_t *);
    int  (*ci_can_write_ack)(struct lsquic_conn *);
    int  (*ci_want_datagram_write)(struct lsquic_conn *, int is_want);
    int  (*ci_set_min_datagram_size)(struct lsquic_conn *, size_t);
    size_t (*ci_get_min_datagram_size)(struct lsquic_conn *);
    void (*ci_close)(struct lsquic_conn *);
    void (*ci_abort)(struct lsquic_conn *);
    /* The attribute counts parameters from 1, starting with the connection: fmt is the fourth and
       its arguments begin at the fifth. A parameter added before fmt must move both numbers, or
       the compiler checks the wrong arguments. */
    void (*ci_abort_error)(struct lsquic_conn *, int is_app, unsigned error_code,
                           const char *fmt, ...) __attribute__((format(printf, 4, 5)));
    void (*ci_make_stream)(struct lsquic_conn *, lsquic_stream_id_t,
                           unsigned slot, unsigned n_slots);
    struct lsquic_engine *(*ci_get_engine)(struct lsquic_conn *);
    void (*ci_early_data_failed)(struct lsquic_conn *);
    /* the system's operations */
    int  (*ci_client_call_on_send)(struct lsquic_conn *, const unsigned char *payload,
                                   unsigned short len, ExtInfo *side);
    void *(*ci_get_handler)(struct lsquic_conn *);
    void (*ci_fix_pacing_scheduled_time)(struct lsquic_conn *, struct lsquic_packet_out *);
    void (*ci_set_mtu)(struct lsquic_conn *, unsigned size);
    void (*ci_set_pacer)(struct lsquic_conn *, int on);
    void (*ci_set_timestamp_4dg_frame)(struct lsquic_conn *, int value);
    void (*ci_set_ack_send_mode)(struct lsquic_conn *, int mode);
    void (*ci_report_bw)(struct lsquic_conn *, float payload_ratio);
    void (*ci_report_qos)(struct lsquic_conn *, lsquic_time_t now);
    void (*ci_set_cc_type)(struct lsquic_conn *, int type);
    /* Same order as the cci_set_bw_params slot of the congestion module: start, maximum, minimum.
       All three are plain uint32_t, so swapped arguments compile without a warning. */
    void (*ci_set_cc_initBW)(struct lsquic_conn *, uint32_t current, uint32_t maximum,
                             uint32_t minimum);
    /* The value is untyped: the parameter number alone tells what it points to, so caller and
       implementation must agree on the type for each number. */
    void (*ci_update_cc_ext_params)(struct lsquic_conn *, int parameter, const void *value);
};

/* Each flag is its own bit and they are combined in cn_flags. Bits 0 to 7 are taken, so the next
   free one is 1 << 8. */
enum lsquic_conn_flags
{
    LSCONN_TICKABLE         = 1 << 0,
    LSCONN_HASHED           = 1 << 1,   /* in the engine's connection table */
    LSCONN_HANDSHAKE_DONE   = 1 << 2,
    LSCONN_CLOSING          = 1 << 3,
    LSCONN_SERVER           = 1 << 4,
    LSCONN_IETF             = 1 << 5,
    LSCONN_CREATED_OK       = 1 << 6,   /* creation finished, callbacks may run */
    LSCONN_NEVER_TICKABLE   = 1 << 7,
};

/* The part common to connections, which code reaches through this type whatever larger object it
   begins. Because CUBIC casts from here to struct ietf_full_conn, nothing may be placed ahead of
   it in that object. */
struct lsquic_conn
{
    void                                  *cn_enc_session;
    const struct enc_session_funcs_common *cn_esf_c;
    /* Operations are called through this table with the connection itself as first argument. */
    const struct conn_iface               *cn_if;
    const struct parse_funcs              *cn_pf;
    lsquic_conn_ctx_t                     *cn_conn_ctx;
    lsquic_cid_t                           cn_scid;     /* our id */
    lsquic_cid_t                           cn_dcid;     /* the peer's id */
    enum lsquic_conn_flags                 cn_flags;
    enum lsquic_version                    cn_version;
    uint32_t                               cn_log_id;   /* numeric id for logs */
    uint32_t                               cn_owner_id;
    uint32_t                               cn_dg_bytes;     /* datagram being written */
    int32_t                                cn_payload_bytes;
    int32_t                                cn_total_bytes;
    float                                  cn_payload_ratio;    /* 0.95 at first */
    lsquic_time_t                          cn_ratio_time;
    int32_t                                cn_no_crypto;    /* no packet protection */
    uint64_t                               cn_packets_accepted; /* decrypted, new, frames taken */
};

/* Yields a pointer into the connection, not a copy, so it is valid only while the connection
   exists. The argument must not be null; CUBIC's logging macro tests for that first. */
#define CN_SCID(conn) (&(conn)->cn_scid)

#ifdef __cplusplus
}
#endif

#endif

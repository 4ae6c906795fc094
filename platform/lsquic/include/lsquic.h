/* C interface of the QUIC kit: engine, connections, streams, logging.
 *
 * Two builds exist: the shared library (functions exported) and the copy
 * carried inside the media library (LSQUIC_QUELTO_BUILD, functions hidden). */
#ifndef LSQUIC_H
#define LSQUIC_H

#include <stdarg.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "lsquic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(LSQUIC_QUELTO_BUILD)
#define LSQUIC_EXTERN extern
#else
#define LSQUIC_EXTERN extern __attribute__((visibility("default")))
#endif

/* Only QUIC version 1 is spoken; its value in the version enumeration is 7. */
enum lsquic_version
{
    LSQVER_I001 = 7,
    N_LSQVER
};

#define LSQUIC_SUPPORTED_VERSIONS (1u << LSQVER_I001)

/* Flags of lsquic_global_init() and lsquic_engine_new(). */
#define LSQUIC_GLOBAL_CLIENT (1 << 0)
#define LSQUIC_GLOBAL_SERVER (1 << 1)
#define LSENG_SERVER (1 << 0)

/* Congestion control algorithm values of es_cc_algo. */
#define LSQUIC_CC_DEFAULT  0
#define LSQUIC_CC_CUBIC    1
#define LSQUIC_CC_BBR      2
#define LSQUIC_CC_ADAPTIVE 3
#define LSQUIC_CC_PERCEPT  4
#define LSQUIC_MAX_CC_ALGO 4

#define LSQUIC_DF_CFCW_CLIENT       (3 * 1024 * 1024 / 2)
#define LSQUIC_DF_SFCW_CLIENT       (1024 * 1024)
#define LSQUIC_DF_MAX_CFCW_CLIENT   (15 * 1024 * 1024)
#define LSQUIC_DF_MAX_SFCW_CLIENT   (6 * 1024 * 1024)
#define LSQUIC_DF_MAX_STREAMS_IN    100
#define LSQUIC_DF_IDLE_TIMEOUT      30      /* seconds */
#define LSQUIC_DF_PING_PERIOD       15      /* seconds */
#define LSQUIC_DF_SCID_LEN          8
#define LSQUIC_DF_MAX_ACK_DELAY     25      /* milliseconds */
#define LSQUIC_DF_CLOCK_GRANULARITY 1000    /* microseconds */
#define LSQUIC_DF_MAX_UDP_PAYLOAD_SIZE_RX 0 /* 0: the protocol maximum, 65527 */
#define LSQUIC_DF_BASE_PLPMTU       0       /* 0: 1200 bytes */
#define LSQUIC_MAX_IDLE_TIMEOUT     600
#define LSQUIC_MIN_UDP_PAYLOAD      1200

struct lsquic_engine_settings
{
    unsigned            es_versions;
    unsigned            es_cfcw;        /* connection flow-control window */
    unsigned            es_sfcw;        /* stream flow-control window */
    unsigned            es_max_cfcw;
    unsigned            es_max_sfcw;
    unsigned            es_max_streams_in;
    unsigned            es_idle_timeout;    /* seconds */
    unsigned            es_ping_period;     /* seconds; 0: no PING */
    unsigned            es_scid_len;
    uint64_t            es_init_max_data;   /* 0: es_cfcw */
    uint64_t            es_init_max_stream_data_bidi_local;  /* 0: es_sfcw */
    uint64_t            es_init_max_stream_data_bidi_remote; /* 0: es_sfcw */
    uint64_t            es_init_max_streams_bidi;            /* 0: es_max_streams_in */
    int                 es_delayed_acks;
    int                 es_datagrams;
    unsigned short      es_max_udp_payload_size_rx;
    unsigned            es_max_ack_delay;       /* milliseconds */
    unsigned            es_clock_granularity;   /* microseconds */
    unsigned            es_cc_algo;
    int                 es_pace_packets;
    unsigned short      es_base_plpmtu;
    unsigned            es_ql_bits;
};

LSQUIC_EXTERN void
lsquic_engine_init_settings (struct lsquic_engine_settings *, unsigned lsquic_engine_flags);

/* Returns 0 when the settings are usable; otherwise -1 with a reason in err_buf. */
LSQUIC_EXTERN int
lsquic_engine_check_settings (const struct lsquic_engine_settings *settings,
                              unsigned lsquic_engine_flags,
                              char *err_buf, size_t err_buf_sz);

/* Side record of one packet between the kit and its caller. */
#if defined(LSQUIC_QUELTO_BUILD)
/* Kept in the outgoing packet: the datagram-write callback fills it. */
typedef struct ExtInfo
{
    uint8_t     kind;
    uint32_t    tag;
    int64_t     delay;      /* us; on send -1 without a DATAGRAM */
    int64_t     timestamp;  /* ms, TIMESTAMP_4DG on receive, else 0 */
    uint64_t    value;      /* the caller's, handed back on send */
} ExtInfo;
#else
typedef struct ExtInfo
{
    int64_t                 delay;      /* us; on send -1 without a DATAGRAM */
    int64_t                 timestamp;  /* ms, TIMESTAMP_4DG on receive, else 0 */
    uint32_t                tag;        /* on send: the packet's application tag */
    const unsigned char    *header;     /* on send with a nonzero tag: first 12
                                           bytes of the DATAGRAM payload */
} ExtInfo;
#endif

#define LSQUIC_EXT_HEADER_SZ 12

struct lsquic_stream_if
{
    lsquic_conn_ctx_t *(*on_new_conn)(void *stream_if_ctx, lsquic_conn_t *);
    void (*on_conn_closed)(lsquic_conn_t *);
    lsquic_stream_ctx_t *(*on_new_stream)(void *stream_if_ctx, lsquic_stream_t *);
    void (*on_read)(lsquic_stream_t *, lsquic_stream_ctx_t *);
    void (*on_write)(lsquic_stream_t *, lsquic_stream_ctx_t *);
    void (*on_close)(lsquic_stream_t *, lsquic_stream_ctx_t *);
    /* Returns bytes written into buf, or a negative value for no DATAGRAM.
     * The last argument is the packet's tag (a nonzero tag asks for the
     * header copy on send); in the media library's build, its side record. */
#if defined(LSQUIC_QUELTO_BUILD)
    ssize_t (*on_dg_write)(lsquic_conn_t *, void *buf, size_t sz, ExtInfo *side);
#else
    ssize_t (*on_dg_write)(lsquic_conn_t *, void *buf, size_t sz, uint32_t *tag);
#endif
    /* info: delay (arrival to delivery, us) and timestamp. */
    void (*on_datagram)(lsquic_conn_t *, const void *buf, size_t sz, const ExtInfo *info);
    void (*on_report_bw)(lsquic_conn_t *, uint64_t report_kbps, uint64_t estimate_kbps);
    /* kind 0: the RTT changed (value 0); kind 1: loss rate in percent. */
    void (*on_report_qos)(lsquic_conn_t *, uint32_t rtt_ms, uint32_t kind, float value);
    /* Every UDP payload the engine emits; the result is not used. */
    int (*on_send)(lsquic_conn_t *, const unsigned char *payload, unsigned short len,
                   const ExtInfo *side);
};

struct lsquic_out_spec
{
    struct iovec           *iov;
    size_t                  iovlen;
    const struct sockaddr  *local_sa;
    const struct sockaddr  *dest_sa;
    void                   *peer_ctx;
    lsquic_conn_ctx_t      *conn_ctx;
    int                     ecn;
};

/* Returns the number of packets sent, or -1 (errno set) when none was. */
typedef int (*lsquic_packets_out_f)(void *packets_out_ctx,
                                    const struct lsquic_out_spec *out_spec,
                                    unsigned n_packets_out);

struct lsquic_packout_mem_if
{
    void *(*pmi_allocate)(void *pmi_ctx, void *peer_ctx, lsquic_conn_ctx_t *,
                          unsigned short sz, char is_ipv6);
    void  (*pmi_release)(void *pmi_ctx, void *peer_ctx, void *buf, char is_ipv6);
    void  (*pmi_return)(void *pmi_ctx, void *peer_ctx, void *buf, char is_ipv6);
};

struct ssl_ctx_st;
typedef struct ssl_ctx_st *(*lsquic_lookup_cert_f)(void *lookup_cert_ctx,
                                const struct sockaddr *local, const char *sni);

struct lsquic_engine_api
{
    const struct lsquic_engine_settings *ea_settings;   /* null: defaults */
    const struct lsquic_stream_if       *ea_stream_if;
    void                                *ea_stream_if_ctx;
    lsquic_packets_out_f                 ea_packets_out;
    void                                *ea_packets_out_ctx;
    lsquic_lookup_cert_f                 ea_lookup_cert;
    void                                *ea_cert_lu_ctx;
    const struct lsquic_packout_mem_if  *ea_pmi;        /* null: malloc */
    void                                *ea_pmi_ctx;
    const char                          *ea_alpn;
    /* Fixed connection ids: value bytes low byte first, padded with zeros
     * to ea_cid_len (0: es_scid_len). */
    uint32_t                             ea_scid;
    uint32_t                             ea_dcid;
    uint32_t                             ea_conn_id;
    uint64_t                             ea_cid_len;
    void                                *ea_handler;
};

LSQUIC_EXTERN int lsquic_global_init (int flags);
LSQUIC_EXTERN void lsquic_global_cleanup (void);

LSQUIC_EXTERN lsquic_engine_t *
lsquic_engine_new (unsigned lsquic_engine_flags, const struct lsquic_engine_api *);

LSQUIC_EXTERN lsquic_conn_t *
lsquic_engine_connect (lsquic_engine_t *, enum lsquic_version,
                       const struct sockaddr *local_sa,
                       const struct sockaddr *peer_sa,
                       void *peer_ctx, lsquic_conn_ctx_t *conn_ctx,
                       const char *hostname, unsigned short base_plpmtu,
                       const unsigned char *sess_resume, size_t sess_resume_len,
                       const unsigned char *token, size_t token_sz
#if !defined(LSQUIC_QUELTO_BUILD)
                       /* Secret lengths: send in the low 32 bits, receive in
                        * the high ones; no_crypto nonzero: no protection. */
                       , const char *sec_method, const unsigned char *send_secret,
                       const unsigned char *recv_secret, uint64_t secret_lens,
                       int no_crypto
#endif
                       );

/* Returns 0 when a connection took the packet, 1 when it was dropped,
 * -1 on error. */
LSQUIC_EXTERN int
lsquic_engine_packet_in (lsquic_engine_t *, const unsigned char *packet_in_data,
                         size_t packet_in_size, const struct sockaddr *sa_local,
                         const struct sockaddr *sa_peer, void *peer_ctx, int ecn);

LSQUIC_EXTERN void lsquic_engine_process_conns (lsquic_engine_t *);

/* Retries the packets that packets-out could not take. */
LSQUIC_EXTERN void lsquic_engine_send_unsent_packets (lsquic_engine_t *);

/* Returns 1 and the microseconds until the next tick (0 or less: due now)
 * when a tick is scheduled, else 0. */
LSQUIC_EXTERN int lsquic_engine_earliest_adv_tick (lsquic_engine_t *, int *diff);

LSQUIC_EXTERN unsigned lsquic_engine_count_attq (lsquic_engine_t *, int from_now);

LSQUIC_EXTERN void lsquic_engine_destroy (lsquic_engine_t *);

LSQUIC_EXTERN void lsquic_conn_close (lsquic_conn_t *);
LSQUIC_EXTERN void lsquic_conn_abort (lsquic_conn_t *);
LSQUIC_EXTERN lsquic_conn_ctx_t *lsquic_conn_get_ctx (const lsquic_conn_t *);
LSQUIC_EXTERN void lsquic_conn_set_ctx (lsquic_conn_t *, lsquic_conn_ctx_t *);
LSQUIC_EXTERN int lsquic_conn_want_datagram_write (lsquic_conn_t *, int is_want);
LSQUIC_EXTERN int lsquic_conn_set_min_datagram_size (lsquic_conn_t *, size_t sz);
LSQUIC_EXTERN size_t lsquic_conn_get_min_datagram_size (lsquic_conn_t *);
LSQUIC_EXTERN const lsquic_cid_t *lsquic_conn_id (const lsquic_conn_t *);
/* Packets that decrypted, were no duplicate and whose frames were taken:
 * proof that the peer is alive (garbage and replays never count). */
LSQUIC_EXTERN uint64_t lsquic_conn_packets_accepted (const lsquic_conn_t *);
/* The number the next packet of the connection gets. */
LSQUIC_EXTERN lsquic_packno_t lsquic_conn_next_packno (const lsquic_conn_t *);
/* The connection's packets number from packno on instead of 0: a connection
 * made again under secrets an earlier one used goes on after that one's
 * numbers, so no nonce is used twice.  Only before its first packet is
 * numbered and below 2^62; 0 when set, -1 otherwise. */
LSQUIC_EXTERN int lsquic_conn_set_starting_packno (lsquic_conn_t *, lsquic_packno_t packno);
LSQUIC_EXTERN lsquic_engine_t *lsquic_conn_get_engine (lsquic_conn_t *);
/* Opens a bidirectional stream with the caller's id; the new-stream callback
 * announces it before this returns.  slot/n_slots are kept for the caller. */
LSQUIC_EXTERN void lsquic_conn_make_stream (lsquic_conn_t *, lsquic_stream_id_t stream_id,
                                            unsigned slot, unsigned n_slots);

/* The engine's ea_handler. */
LSQUIC_EXTERN void *lsquic_conn_handler (lsquic_conn_t *);
LSQUIC_EXTERN void lsquic_conn_set_mtu (lsquic_conn_t *, unsigned size);
LSQUIC_EXTERN void lsquic_conn_set_pacer (lsquic_conn_t *, int on);
LSQUIC_EXTERN void lsquic_conn_set_enable_timestamp_4dg_frame (lsquic_conn_t *, int value);
LSQUIC_EXTERN void lsquic_conn_set_ack_send_mode (lsquic_conn_t *, int mode);
LSQUIC_EXTERN void lsquic_conn_set_cc_type (lsquic_conn_t *, int type);
/* kbps */
LSQUIC_EXTERN void lsquic_conn_set_bw_params (lsquic_conn_t *, uint32_t current,
                                              uint32_t maximum, uint32_t minimum);
/* 1: log level changed (value unused); 2: scene (int32_t *); 3: percept
 * target rate (uint32_t *, kbps). */
LSQUIC_EXTERN void lsquic_conn_update_ext_parasms (lsquic_conn_t *, int parameter,
                                                   const void *value);

LSQUIC_EXTERN ssize_t lsquic_stream_write (lsquic_stream_t *, const void *buf, size_t len);
LSQUIC_EXTERN ssize_t lsquic_stream_read (lsquic_stream_t *, void *buf, size_t len);
LSQUIC_EXTERN int lsquic_stream_flush (lsquic_stream_t *);
LSQUIC_EXTERN int lsquic_stream_wantread (lsquic_stream_t *, int is_want);
LSQUIC_EXTERN int lsquic_stream_wantwrite (lsquic_stream_t *, int is_want);
LSQUIC_EXTERN int lsquic_stream_close (lsquic_stream_t *);
LSQUIC_EXTERN lsquic_stream_id_t lsquic_stream_id (const lsquic_stream_t *);
LSQUIC_EXTERN lsquic_conn_t *lsquic_stream_conn (const lsquic_stream_t *);
LSQUIC_EXTERN lsquic_stream_ctx_t *lsquic_stream_get_ctx (const lsquic_stream_t *);
LSQUIC_EXTERN int lsquic_stream_set_priority (lsquic_stream_t *, unsigned priority);
LSQUIC_EXTERN unsigned lsquic_stream_priority (const lsquic_stream_t *);

/* Logging */
struct lsquic_logger_if
{
    int (*log_buf)(void *logger_ctx, const char *buf, size_t len);
};

enum lsquic_logger_timestamp_style
{
    LLTS_NONE,          /* no prefix */
    LLTS_HHMMSSMS,      /* 12:34:56.789 */
    LLTS_YYYYMMDD_HHMMSSMS,  /* 2026-12-15 12:34:56.789 */
    LLTS_CHROMELIKE,    /* 1215/123456.789012 */
    LLTS_HHMMSSUS,      /* 12:34:56.789012 */
    LLTS_YYYYMMDD_HHMMSSUS,  /* 2026-12-15 12:34:56.789012 */
    N_LLTS
};

LSQUIC_EXTERN void lsquic_logger_init (const struct lsquic_logger_if *, void *logger_ctx,
                                       enum lsquic_logger_timestamp_style);
LSQUIC_EXTERN void lsquic_log_to_fstream (FILE *, unsigned llts);
/* Sets every module's level: "emerg" ... "debug" (any case). 0 or -1. */
LSQUIC_EXTERN int lsquic_set_log_level (const char *log_level);
/* "module=level,module=level"; an empty module name means every module. */
LSQUIC_EXTERN int lsquic_logger_lopt (const char *optarg);

/* Process-wide log callback (text, length): every line of the kit, without
 * its newline, goes to it; also handed on to congestion modules.  A null
 * function drops every line.  Styles above 5 keep the current one. */
typedef void (*lsquic_log_cb_f)(const char *text, size_t len);
LSQUIC_EXTERN void set_log_callback (lsquic_log_cb_f cb, unsigned timestamp_style);

/* Monotonic time in microseconds. */
LSQUIC_EXTERN lsquic_time_t lsquic_time_now (void);

#ifdef __cplusplus
}
#endif

#endif

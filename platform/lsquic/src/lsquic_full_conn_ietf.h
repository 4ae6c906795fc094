/* The IETF full connection (1-RTT only: both sides start with the
 * handshake complete, the peer's transport parameters being their own
 * settings). */
#ifndef LSQUIC_FULL_CONN_IETF_H
#define LSQUIC_FULL_CONN_IETF_H

#include "lsquic_alarmset.h"
#include "lsquic_conn.h"
#include "lsquic_engine_public.h"
#include "lsquic_parse.h"
#include "lsquic_send_ctl.h"

#ifdef __cplusplus
extern "C" {
#endif

struct pending_feedback;
struct ifc_streams;     /* stream table, private to the connection */
struct ifc_rechist;     /* received packet numbers */

/* FEEDBACK frames received and not yet handed to the congestion module. */
struct pending_feedback_list
{
    struct pending_feedback   **entries;
    unsigned                    count;
    unsigned                    capacity;
};

enum ifc_flags
{
    IFC_SERVER          = 1 << 0,
    IFC_FIRST_TICK      = 1 << 1,   /* opening steps not yet done */
    IFC_ACK_QUEUED      = 1 << 2,
    IFC_SEND_PING       = 1 << 3,
    IFC_WANT_DG_WRITE   = 1 << 4,
    IFC_CLOSING         = 1 << 5,   /* lsquic_conn_close() was called */
    IFC_CLOSE_SENT      = 1 << 6,
    IFC_ABORTED         = 1 << 7,   /* close at once, with an error */
    IFC_GOT_CLOSE       = 1 << 8,   /* the peer closed */
    IFC_TIMED_OUT       = 1 << 9,   /* idle time-out */
    IFC_SEND_MAX_DATA   = 1 << 10,
    IFC_HAVE_SAVED_ACK  = 1 << 11,
    IFC_HAVE_RECVD      = 1 << 12,  /* ifc_max_recvd_packno is set */
    IFC_DESTROYED       = 1 << 13,
    IFC_SEND_ACK_FREQ   = 1 << 14,  /* our ACK_FREQUENCY is due */
};

#define IFC_ACK_FREQ_PACK_TOL   10      /* what we ask of the peer with delayed ACKs */
#define IFC_ACK_DELAY_FLOOR     1000    /* us, floor of the srtt/4 rule */

struct ietf_full_conn
{
    struct lsquic_conn              ifc_conn;
    struct lsquic_conn_public       ifc_pub;
    struct lsquic_engine_public    *ifc_enpub;
    const struct lsquic_engine_settings *ifc_settings;
    struct lsquic_send_ctl          ifc_send_ctl;
    struct lsquic_alarmset          ifc_alset;
    struct network_path             ifc_path;
    unsigned                        ifc_flags;
    /* Receive side */
    struct ifc_rechist             *ifc_rechist;
    lsquic_packno_t                 ifc_max_recvd_packno;
    lsquic_time_t                   ifc_max_recvd_time;
    struct ack_info                 ifc_saved_ack;
    lsquic_time_t                   ifc_saved_ack_received;
    /* Streams and connection flow control */
    struct ifc_streams             *ifc_streams;
    unsigned                        ifc_n_peer_streams;
    uint64_t                        ifc_cfc_send_max;   /* the peer's MAX_DATA */
    uint64_t                        ifc_cfc_sent;       /* stream bytes accepted */
    uint64_t                        ifc_cfc_recv_max;   /* what we allow */
    uint64_t                        ifc_cfc_recv_off;   /* sum of highest offsets */
    uint64_t                        ifc_cfc_read;       /* bytes the application read */
    uint64_t                        ifc_cfc_window;
    /* Peer's transport parameters (our own settings) */
    uint64_t                        ifc_peer_max_udp_payload;
    uint64_t                        ifc_peer_max_streams_bidi;
    lsquic_time_t                   ifc_idle_to;        /* us, 0: none */
    lsquic_time_t                   ifc_ping_period;    /* us, 0: none */
    lsquic_time_t                   ifc_max_ack_delay;  /* us */
    uint64_t                        ifc_ack_freq_seqno;
    uint64_t                        ifc_pack_tol;
    lsquic_time_t                   ifc_last_sent;
    /* Datagrams */
    size_t                          ifc_min_dg_sz;
    /* Close */
    int                             ifc_close_is_app;
    uint64_t                        ifc_close_code;
    char                            ifc_errmsg[128];
    /* Feedback state of the congestion module */
    struct pending_feedback_list    ifc_pending_feedback;
    void                           *ifc_feedback_pair;
    /* An arrival not yet reported carries more than ACK, FEEDBACK or
     * padding.  Reports of reports alone would keep two idle peers
     * trading FEEDBACK packets for ever. */
    int                             ifc_feedback_wanted;
    /* Delayed ACKs */
    unsigned                        ifc_n_unacked_ae;   /* ack-eliciting since our last ACK */
    lsquic_time_t                   ifc_ack_delay_floor;
    uint64_t                        ifc_n_acks_sent;
    uint64_t                        ifc_ack_freq_out_seqno;
    /* Arrivals and the sender's clock for the congestion module */
    lsquic_time_t                   ifc_created;        /* us */
    lsquic_time_t                   ifc_last_recv_time; /* us, 0: none yet */
    lsquic_packno_t                 ifc_last_recv_packno;
    /* Reports to the application */
    uint64_t                        ifc_reported_bw;    /* kbps */
    uint32_t                        ifc_reported_rtt;   /* ms */
    lsquic_time_t                   ifc_qos_time;       /* us */
};

/* Creates the client connection (or the server role's one connection,
 * with is_server) and calls on_new_conn before returning. */
struct lsquic_conn *lsquic_ietf_full_conn_new (struct lsquic_engine_public *,
        int is_server, const struct sockaddr *local_sa, const struct sockaddr *peer_sa,
        void *peer_ctx, lsquic_conn_ctx_t *conn_ctx, unsigned short base_plpmtu);

/* The client connection: packets protected with keys from the caller's
 * traffic secrets, or, with no_crypto, sent in the clear (the media
 * library's build knows only the latter). */
struct lsquic_conn *lsquic_ietf_full_conn_client_new (struct lsquic_engine_public *,
        const struct sockaddr *local_sa, const struct sockaddr *peer_sa, void *peer_ctx,
        lsquic_conn_ctx_t *conn_ctx, unsigned short base_plpmtu
#ifndef LSQUIC_QUELTO_BUILD
        , const char *sec_method, const unsigned char *send_secret,
        const unsigned char *recv_secret, uint64_t secret_lens, int no_crypto
#endif
        );

#ifdef __cplusplus
}
#endif

#endif

/* Send controller: packet numbers, the scheduled and unacked queues, RTT
 * and the congestion-control module. */
#ifndef LSQUIC_SEND_CTL_H
#define LSQUIC_SEND_CTL_H

#include "lsquic_types.h"
#include "lsquic_cong_ctl.h"
#include "lsquic_packet_out.h"
#include "lsquic_parse.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lsquic_conn;
struct lsquic_engine_public;
struct network_path;

struct lsquic_packets_queue
{
    lsquic_packet_out_t *head, *tail;
    unsigned             count;
};

struct lsquic_rtt_stats
{
    lsquic_time_t   srtt;           /* 0 until the first sample */
    lsquic_time_t   rttvar;
    lsquic_time_t   min_rtt;
    lsquic_time_t   latest_rtt;
    unsigned        n_samples;
};

/* The pacer's state: next send time and burst tokens; the probe state at
 * the end is filled by the congestion module. */
struct pacer
{
    const struct lsquic_conn *pa_conn;
    lsquic_time_t   pa_next_sched;
    lsquic_time_t   pa_last_delayed;
    lsquic_time_t   pa_now;
    unsigned        pa_burst_tokens;
    lsquic_time_t   pa_clock_granularity;
    unsigned        pa_n_scheduled;
    unsigned        pa_flags;
    uint8_t         pa_probing;
    uint8_t         pa_ready;
    uint32_t        pa_min_percept_size;
    uint32_t        pa_sched_advanced;
};

#define PACER_BURST_TOKENS 10

/* Over-sending budget: lets the pacer send ahead of its schedule. */
struct over_sending_ctl
{
    uint8_t         osc_allowed;
    uint64_t        osc_last_sent_time;     /* us */
    uint64_t        osc_capacity;           /* bytes, 0: off */
    uint64_t        osc_fill;               /* bytes */
    uint64_t        osc_drain_rate;         /* kbps */
    uint64_t        osc_window;             /* ms */
    double          osc_drain_factor;
    float           osc_fill_ratio;
};

/* A packet an ACK frame reported missing, until it is acknowledged late
 * or given up. */
struct lost_rec
{
    struct lost_rec    *next;
    lsquic_packno_t     packno;
    lsquic_time_t       sent;
};

struct lost_queue
{
    struct lost_rec    *head, *tail;
    unsigned            count;
};

#define SC_LOSS_SLOTS       600     /* 25 ms each: 15 s */
#define SC_LOSS_SLOT_US     25000

#define SC_REORD_SLOTS      600
#define SC_REORD_SLOT_US    25000
#define SC_REORD_THRESH_MIN 3

/* Storage for the congestion modules' states, one area after another
 * (the adaptive module uses the first two). */
#define SC_CC_AREA_SZ 2048
#define SC_CC_N_AREAS 4

enum send_ctl_flags
{
    SC_PACE             = 1 << 0,
    SC_APP_LIMITED      = 1 << 1,
    SC_WAS_QUIET        = 1 << 2,
    SC_IN_RECOVERY      = 1 << 3,
    SC_LARGEST_ACKED    = 1 << 4,   /* sc_largest_acked_packno is set */
    SC_SENT_ANY         = 1 << 5,   /* sc_cur_packno is set */
    SC_PROBE            = 1 << 6,   /* probe packets wait: no pacing for them */
    SC_LOSS_TIME        = 1 << 7,   /* sc_loss_time is set */
    SC_TIMESTAMP_4DG    = 1 << 8,   /* a TIMESTAMP_4DG frame before each DATAGRAM */
};

/* RFC 9002 constants */
#define SC_TIME_THRESH_NUM      9       /* 9/8 */
#define SC_TIME_THRESH_DEN      8
#define SC_GRANULARITY          1000    /* us */
#define SC_INITIAL_RTT          333000  /* us */
#define SC_PERSISTENT_PTOS      3       /* PTOs in a row: persistent congestion */
#define SC_N_NON_AE             8       /* ACK-only packets whose send time is kept */

/* Counters for tests, logs and benchmarks. */
struct send_ctl_stats
{
    uint64_t    n_sent, n_lost, n_lost_by_count, n_lost_by_time;
    uint64_t    n_retx_packets, bytes_retx, n_ptos, n_probes;
};

typedef struct lsquic_send_ctl
{
    struct lsquic_conn          *sc_conn;
    struct lsquic_engine_public *sc_enpub;
    unsigned                     sc_flags;
    lsquic_packno_t              sc_cur_packno;     /* last number given out */
    lsquic_packno_t              sc_largest_acked_packno;   /* with SC_LARGEST_ACKED */
    lsquic_time_t                sc_largest_acked_sent_time;
    lsquic_time_t                sc_last_sent_time;
    struct lsquic_packets_queue  sc_scheduled_packets;
    struct lsquic_packets_queue  sc_unacked_packets[N_PNS];
    uint64_t                     sc_bytes_scheduled;
    uint64_t                     sc_bytes_unacked_all;
    unsigned                     sc_n_in_flight_all;
    struct lsquic_rtt_stats      sc_rtt_stats;
    /* Congestion module: its table and its state */
    const struct cong_ctl_if    *sc_ci;
    void                        *sc_cong_ctl;
    union {
        unsigned char            bytes[SC_CC_N_AREAS][SC_CC_AREA_SZ];
        long double              align_;
    }                            sc_cc_areas;
    unsigned                     sc_cc_inited;      /* areas whose init ran */
    uint64_t                     sc_bw;             /* kbps, the module's latest */
    int32_t                      sc_ack_send_mode;
    struct pacer                 sc_pacer;
    struct over_sending_ctl      sc_over_sending;
    uint32_t                     sc_reord_slots[SC_REORD_SLOTS];    /* reordNum */
    lsquic_time_t                sc_reord_slot_start;               /* curReordSlotTime */
    unsigned                     sc_reord_idx;                      /* curReordIndex */
    uint32_t                     sc_reord_thresh;
    /* Packets sent and reported missing per 25 ms slot of send time. */
    uint32_t                     sentNum[SC_LOSS_SLOTS];
    uint32_t                     unackPacketNum[SC_LOSS_SLOTS];
    uint32_t                     curSendIndex;
    lsquic_time_t                curSlotTime;
    uint32_t                     newestLostIndex;
    lsquic_packno_t              sc_newest_missing;
    int                          sc_have_missing;   /* sc_newest_missing is set */
    struct lost_queue            lostQ[N_PNS];
    /* Loss recovery, RFC 9002 */
    lsquic_time_t                sc_loss_time;      /* with SC_LOSS_TIME */
    lsquic_time_t                sc_last_ack_eliciting_time;
    unsigned                     sc_pto_count;
    lsquic_packno_t              sc_largest_sent_at_cutback;
    lsquic_time_t                sc_max_ack_delay;  /* the peer's, us */
    struct send_ctl_stats        sc_stats;
    /* Send times of the latest packets that wait for no ACK: one of them
     * may be the largest acknowledged, which gives the RTT sample. */
    lsquic_packno_t              sc_non_ae_packnos[SC_N_NON_AE];
    lsquic_time_t                sc_non_ae_sent[SC_N_NON_AE];
    /* Ack-eliciting packets handed out for sending and not yet reported
     * sent: the pacer counts them as in flight. */
    unsigned                     sc_n_handed_out;
} lsquic_send_ctl_t;

void lsquic_send_ctl_init (lsquic_send_ctl_t *, struct lsquic_conn *,
                           struct lsquic_engine_public *);
void lsquic_send_ctl_cleanup (lsquic_send_ctl_t *);

/* A fresh packet of the path's size; its number is given when it is
 * scheduled. */
lsquic_packet_out_t *lsquic_send_ctl_new_packet_out (lsquic_send_ctl_t *,
                                                     struct network_path *);
/* The last scheduled packet if it has need bytes free, else a new one
 * (scheduled at once).  Null when no memory. */
lsquic_packet_out_t *lsquic_send_ctl_get_writeable_packet (lsquic_send_ctl_t *,
                                      unsigned need, struct network_path *);
void lsquic_send_ctl_scheduled_one (lsquic_send_ctl_t *, lsquic_packet_out_t *);
/* Takes the first scheduled packet for sending. */
lsquic_packet_out_t *lsquic_send_ctl_next_packet_to_send (lsquic_send_ctl_t *);
/* Puts back a packet that could not be sent. */
void lsquic_send_ctl_delayed_one (lsquic_send_ctl_t *, lsquic_packet_out_t *);
/* A packet went out: it waits for its ACK, or is freed when it asks none. */
void lsquic_send_ctl_sent_packet (lsquic_send_ctl_t *, lsquic_packet_out_t *);
/* Frees every acknowledged packet and takes an RTT sample. */
int lsquic_send_ctl_got_ack (lsquic_send_ctl_t *, const struct ack_info *,
                             lsquic_time_t ack_recv_time, lsquic_time_t now);
int lsquic_send_ctl_pacer_blocked (const lsquic_send_ctl_t *);
/* Bytes in the scheduled queue: what the pacer's probe branch and the
 * probe padding read. */
int lsquic_send_ctl_bytes_scheduled (const lsquic_send_ctl_t *);
/* Whether the congestion window (and a probe's size) lets one more packet out. */
int lsquic_send_ctl_can_send (lsquic_send_ctl_t *);
/* Whether the scheduled queue already holds what the pacer sends in the next
 * few milliseconds, so that new datagrams are better left with the
 * application (0 in the media library's build, while probing and unpaced). */
int lsquic_send_ctl_paced_queue_full (const lsquic_send_ctl_t *);
unsigned lsquic_send_ctl_n_scheduled (const lsquic_send_ctl_t *);
lsquic_packet_out_t *lsquic_send_ctl_last_scheduled (const lsquic_send_ctl_t *);
/* Packet number of the next packet. */
lsquic_packno_t lsquic_send_ctl_next_packno (const lsquic_send_ctl_t *);
/* The first number from packno on; only before any packet was numbered. */
int lsquic_send_ctl_set_starting_packno (lsquic_send_ctl_t *, lsquic_packno_t packno);
enum packno_bits lsquic_send_ctl_packno_bits (const lsquic_send_ctl_t *, lsquic_packno_t);
/* Drops every scheduled packet (on close). */
void lsquic_send_ctl_drop_scheduled (lsquic_send_ctl_t *);

/* Time of the loss-detection alarm (loss time or probe time-out): 1 and
 * the time, or 0 when nothing waits for an ACK. */
int lsquic_send_ctl_loss_alarm_time (const lsquic_send_ctl_t *, lsquic_time_t *);
/* The loss-detection alarm rang: declares packets lost by time, or sends
 * probe packets. */
void lsquic_send_ctl_loss_alarm (lsquic_send_ctl_t *, lsquic_time_t now);
/* Probe time-out period, RFC 9002 6.2.1, before back-off. */
lsquic_time_t lsquic_send_ctl_pto (const lsquic_send_ctl_t *);
/* Takes an RTT sample: latest RTT and the peer's ACK delay, us. */
void lsquic_send_ctl_rtt_sample (lsquic_send_ctl_t *, lsquic_time_t latest_rtt,
                                 lsquic_time_t ack_delay);
/* Installs the congestion module of the algorithm (LSQUIC_CC_*). */
void lsquic_send_ctl_set_cc (lsquic_send_ctl_t *, unsigned cc_algo);
/* Run-time switch: the previous controller is neither cleaned up nor told;
 * each keeps its state in its own area. */
void lsquic_send_ctl_switch_cc (lsquic_send_ctl_t *, unsigned cc_algo);
int lsquic_send_ctl_in_recovery (const lsquic_send_ctl_t *);
/* When the pacer lets the next packet out (0: now). */
lsquic_time_t lsquic_send_ctl_next_pacer_time (const lsquic_send_ctl_t *);

#ifdef __cplusplus
}
#endif

#endif

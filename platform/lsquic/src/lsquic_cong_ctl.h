/* Congestion-control module interface: 22 operations, each taking the
 * module's per-connection state first.  Slots 0-12 are the kit's; 13-21
 * are the system's.  A missing slot is a null entry that callers skip. */
#ifndef LSQUIC_CONG_CTL_H
#define LSQUIC_CONG_CTL_H

#include "lsquic_types.h"
#include "lsquic_packet_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The table reaches these types only through pointers, so the forward declarations are enough and
   the connection and packet definitions stay out of this header. */
struct lsquic_conn_public;
struct lsquic_packet_out;
struct pending_feedback;

/* Probe state filled by slot 19. */
struct percept_info
{
    uint8_t     is_percept;
    uint8_t     is_ready;
    uint32_t    min_percept_size;
};

/* The CUBIC module fills this table by position, not by field name, so the order of the slots is
   part of the contract. Inserting or moving one shifts each later entry in such an initializer,
   and two neighbours with the same signature would swap without a compile error. New operations
   therefore belong at the end. CUBIC, for example, leaves slots 4 to 6 and 14 to 21 null. */
struct cong_ctl_if
{
    /*  0 */ void     (*cci_init)(void *cong_ctl, const struct lsquic_conn_public *,
                                  enum quic_ft_bit retx_frames);
    /*  1 */ void     (*cci_reinit)(void *cong_ctl);
    /*  2 */ void     (*cci_ack)(void *cong_ctl, struct lsquic_packet_out *,
                                 unsigned packet_sz, lsquic_time_t now, int app_limited);
    /*  3 */ void     (*cci_loss)(void *cong_ctl);
    /*  4 */ void     (*cci_begin_ack)(void *cong_ctl, lsquic_time_t ack_time,
                                       uint64_t in_flight);
    /*  5 */ void     (*cci_end_ack)(void *cong_ctl, uint64_t in_flight);
    /*  6 */ void     (*cci_sent)(void *cong_ctl, struct lsquic_packet_out *,
                                  uint64_t in_flight, int app_limited);
    /*  7 */ void     (*cci_lost)(void *cong_ctl, struct lsquic_packet_out *,
                                  unsigned packet_sz);
    /*  8 */ void     (*cci_timeout)(void *cong_ctl);
    /*  9 */ void     (*cci_was_quiet)(void *cong_ctl, lsquic_time_t now, uint64_t in_flight);
    /* 10 */ uint64_t (*cci_get_cwnd)(void *cong_ctl);
    /* 11 */ uint64_t (*cci_pacing_rate)(void *cong_ctl, int in_recovery); /* bytes/s */
    /* 12 */ void     (*cci_cleanup)(void *cong_ctl);
    /* 13 */ uint64_t (*cci_get_bw)(void *cong_ctl);                     /* kbps */
    /* 14 */ void     (*cci_paced)(void *cong_ctl, lsquic_time_t now);
    /* 15 */ uint64_t (*cci_next_time)(void *cong_ctl, lsquic_time_t now); /* us, 0: none */
    /* 16 */ void     (*cci_interval)(void *cong_ctl, lsquic_time_t now, uint64_t queue);
    /* 17 */ void     (*cci_cc_ack)(void *cong_ctl, const struct pending_feedback *);
    /* 18 */ int64_t  (*cci_padding)(void *cong_ctl, uint32_t bytes_scheduled);
    /* 19 */ void     (*cci_percept_info)(void *cong_ctl, struct percept_info *);
    /* 20 */ void     (*cci_set_bw_params)(void *cong_ctl, uint32_t start,
                                           uint32_t max, uint32_t min);
    /* 21 */ void     (*cci_update_ext_params)(void *cong_ctl, int type, const void *value);
};

/* Slots run from 0 to 21, which makes 22. The number is written by hand and not derived from the
   struct, so it has to change together with the table. */
#define LSQUIC_CC_N_OPS 22

#ifdef __cplusplus
}
#endif

#endif

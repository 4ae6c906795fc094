/* Record of a received packet. */
#ifndef LSQUIC_PACKET_IN_H
#define LSQUIC_PACKET_IN_H

#include "lsquic_types.h"
#include "lsquic_packet_common.h"

#ifdef __cplusplus
extern "C" {
#endif

enum packet_in_flags
{
    PI_DECRYPTED    = 1 << 0,
    PI_OWN_DATA     = 1 << 1,   /* pi_data is a pool buffer */
};

/* The 16-bit sizes limit a packet to 65535 bytes. pi_data goes back to the pool with the record
   only when PI_OWN_DATA is set. */
typedef struct lsquic_packet_in
{
    struct lsquic_packet_in *pi_next;
    lsquic_time_t           pi_received;
    lsquic_packno_t         pi_packno;
    /* A set of bits, 1u << type for each frame type, so one value can name several types. */
    enum quic_ft_bit        pi_frame_types;
    unsigned char          *pi_data;
    lsquic_cid_t            pi_dcid;
    /* Counts the bytes at pi_data. */
    unsigned short          pi_data_sz;
    unsigned short          pi_header_sz;   /* header including packet number */
    unsigned short          pi_refcnt;
    unsigned char           pi_header_type; /* enum header_type */
    unsigned char           pi_scid_len;
    unsigned char           pi_pn_len;
    unsigned char           pi_ecn;
    unsigned                pi_flags;
    uint64_t                pi_ts_4dg;      /* TIMESTAMP_4DG value, 0: none */
} lsquic_packet_in_t;

#ifdef __cplusplus
}
#endif

#endif

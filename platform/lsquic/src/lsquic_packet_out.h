/* Record of a packet being built, scheduled, sent and waiting for its ACK. */
#ifndef LSQUIC_PACKET_OUT_H
#define LSQUIC_PACKET_OUT_H

#include "lsquic.h"
#include "lsquic_types.h"
#include "lsquic_packet_common.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lsquic_stream;
struct network_path;

/* One frame inside a packet, for resending and for stream bookkeeping. */
struct frame_rec
{
    enum quic_frame_type     fe_frame_type;
    unsigned short           fe_off;
    unsigned short           fe_len;
    struct lsquic_stream    *fe_stream;     /* STREAM frames */
};

/* Results of lsquic_packet_out_add_frame(). */
enum frec_result
{
    FREC_OK,
    FREC_NOMEM,         /* no memory for the record */
    FREC_BAD_RANGE,     /* offset and length outside the packet data */
};

enum packet_out_flags
{
    PO_ENCRYPTED    = 1 << 0,   /* po_enc_data holds the protected packet */
    PO_IPv6         = 1 << 1,
    PO_SCHED        = 1 << 2,   /* on the scheduled queue */
    PO_UNACKED      = 1 << 3,   /* on the unacked queue */
    PO_LIMITED      = 1 << 4,   /* no more frames to be added */
};

typedef struct lsquic_packet_out
{
    struct lsquic_packet_out *po_next;
    lsquic_time_t           po_sent;        /* microseconds */
    lsquic_packno_t         po_packno;
    enum quic_ft_bit        po_frame_types;
    unsigned                po_flags;
    enum packno_bits        po_bits;
    enum packnum_space      po_pns;
    unsigned char          *po_data;
    unsigned short          po_data_sz;     /* bytes of frames written */
    unsigned short          po_n_alloc;     /* capacity of po_data */
    unsigned short          po_regen_sz;    /* bytes of frames that are never resent */
    unsigned short          po_header_sz;
    unsigned char          *po_enc_data;    /* protected packet, from the memory interface */
    unsigned short          po_enc_data_sz;
    unsigned short          po_enc_data_alloc_sz;
    unsigned short          po_sent_sz;     /* bytes on the wire when sent */
    struct network_path    *po_path;
    struct frame_rec       *po_frecs;
    unsigned short          po_n_frecs;
    unsigned short          po_frecs_cap;
    /* The system's additions; all zero when the packet is created. */
    lsquic_time_t           po_dg_time;     /* us, when a DATAGRAM frame was written */
    uint32_t                po_dg_bytes;    /* DATAGRAM payload bytes */
    uint32_t                po_stream_bytes;
    uint32_t                po_pad_bytes;   /* probe padding */
    uint32_t                po_app_tag;
    int32_t                 po_dg_offset;   /* DATAGRAM payload in po_data */
    unsigned char          *po_side_copy;   /* 12 bytes from po_dg_offset */
    uint32_t                po_pace_fix;
    uint16_t                po_pack_size;   /* the path's size at creation */
#if defined(LSQUIC_QUELTO_BUILD)
    ExtInfo                 po_ext;         /* filled by the datagram writer */
#endif
} lsquic_packet_out_t;

/* Adds a frame record; FREC_OK or the failure. */
enum frec_result lsquic_packet_out_add_frame (lsquic_packet_out_t *,
        enum quic_frame_type, unsigned off, unsigned len, struct lsquic_stream *);

/* Bytes on the wire: header, frames and the AEAD tag. */
unsigned lsquic_packet_out_total_sz (const lsquic_packet_out_t *, unsigned tag_len);

#define lsquic_packet_out_avail(p) ((unsigned) ((p)->po_n_alloc - (p)->po_data_sz))
#define lsquic_packet_out_ack_eliciting(p) \
    (((p)->po_frame_types & ~IQUIC_NOT_ACKABLE_FRAMES) != 0)

#ifdef __cplusplus
}
#endif

#endif

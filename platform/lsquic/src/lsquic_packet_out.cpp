/*
 * Keeps the growing list of frame records of an outgoing packet and computes its size on the wire.
 */
#include <stdlib.h>

#include "lsquic_packet_out.h"

enum frec_result
lsquic_packet_out_add_frame (lsquic_packet_out_t *po, enum quic_frame_type type,
                             unsigned off, unsigned len, struct lsquic_stream *stream)
{
    // The second test catches unsigned wrap-around; passing both also means the values fit the
    // 16-bit fields below.
    if (off + len > po->po_n_alloc || off + len < off)
        return FREC_BAD_RANGE;
    if (po->po_n_frecs == po->po_frecs_cap)
    {
        // Capacity goes 4, 8, 16 up to 32768; the next doubling exceeds the 16-bit counter and
        // fails.
        const unsigned cap = po->po_frecs_cap ? po->po_frecs_cap * 2u : 4u;
        if (cap > 0xFFFF)
            return FREC_NOMEM;
        // On failure the old array is still valid and still owned by po.
        struct frame_rec *frecs = (struct frame_rec *) realloc(po->po_frecs,
                                                               cap * sizeof(*frecs));
        if (!frecs)
            return FREC_NOMEM;
        po->po_frecs = frecs;
        po->po_frecs_cap = (unsigned short) cap;
    }
    struct frame_rec *fr = &po->po_frecs[po->po_n_frecs++];
    fr->fe_frame_type = type;
    fr->fe_off = (unsigned short) off;
    fr->fe_len = (unsigned short) len;
    fr->fe_stream = stream;
    po->po_frame_types = (enum quic_ft_bit) (po->po_frame_types | (1u << type));
    return FREC_OK;
}

unsigned
lsquic_packet_out_total_sz (const lsquic_packet_out_t *po, unsigned tag_len)
{
    // The encrypted size already includes header and tag, so tag_len is ignored.
    return (po->po_flags & PO_ENCRYPTED) ? po->po_enc_data_sz
         : (unsigned) po->po_header_sz + po->po_data_sz + tag_len;
}

/* Protection without crypto: the protected packet is the header and the
 * frames, with a 4-byte packet number and no tag; and the side copy of the
 * DATAGRAM payload's start that on_send shows. */
#include <string.h>

#include "lsquic_enc_sess.h"
#include "lsquic_ext.h"
#include "lsquic_full_conn_ietf.h"

int
lsquic_enc_sess_side_copy (struct lsquic_engine_public *enpub, struct lsquic_packet_out *po)
{
#if defined(LSQUIC_QUELTO_BUILD)
    /* This build's side record lives in the packet: no copy. */
    (void) enpub;
    (void) po;
    return 0;
#else
    if (!po->po_side_copy)
    {
        po->po_side_copy = (unsigned char *) lsquic_mm_malloc(&enpub->enp_mm,
                                                               LSQUIC_EXT_HEADER_SZ);
        if (!po->po_side_copy)
            return -1;
    }
    memset(po->po_side_copy, 0, LSQUIC_EXT_HEADER_SZ);
    if (po->po_app_tag && po->po_dg_offset >= 0 && po->po_dg_offset < (int32_t) po->po_data_sz)
    {
        /* A payload shorter than an RTP header gives what there is. */
        const unsigned avail = po->po_data_sz - (unsigned) po->po_dg_offset;
        memcpy(po->po_side_copy, po->po_data + po->po_dg_offset,
               avail < LSQUIC_EXT_HEADER_SZ ? avail : LSQUIC_EXT_HEADER_SZ);
    }
    return 0;
#endif
}

enum enc_packout
iquic_esf_encrypt_packet_without_crypto (void *, struct lsquic_engine_public *enpub,
                                         struct lsquic_conn *lconn, struct lsquic_packet_out *po)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    const struct network_path *path = &conn->ifc_path;
    const unsigned pn_len = lconn->cn_pf->pf_packno_bits2len(po->po_bits);
    if (po->po_data_sz <= 2 && pn_len + po->po_data_sz < 4)
    {
        const unsigned pad = 4 - pn_len - po->po_data_sz;
        if (lsquic_packet_out_avail(po) < pad)
            return ENCPA_BADCRYPT;
        memset(po->po_data + po->po_data_sz, 0, pad);
        po->po_data_sz = (unsigned short) (po->po_data_sz + pad);
        po->po_frame_types = (enum quic_ft_bit) (po->po_frame_types | QUIC_FTBIT_PADDING);
    }
    const unsigned hsz = lconn->cn_pf->pf_packout_header_size(path->np_dcid.len, po->po_bits);
    const unsigned sz = hsz + po->po_data_sz;
    const char ipv6 = (po->po_flags & PO_IPv6) ? 1 : 0;
    unsigned char *buf = (unsigned char *) enpub->enp_pmi->pmi_allocate(enpub->enp_pmi_ctx,
                                path->np_peer_ctx, lconn->cn_conn_ctx, (unsigned short) sz, ipv6);
    if (!buf)
        return ENCPA_NOMEM;
    const int w = lconn->cn_pf->pf_gen_reg_pkt_header(buf, sz, &path->np_dcid, po->po_packno,
                                                      po->po_bits, 0);
    if (w != (int) hsz)
    {
        enpub->enp_pmi->pmi_return(enpub->enp_pmi_ctx, path->np_peer_ctx, buf, ipv6);
        return ENCPA_BADCRYPT;
    }
    if (0 != lsquic_enc_sess_side_copy(enpub, po))
    {
        enpub->enp_pmi->pmi_return(enpub->enp_pmi_ctx, path->np_peer_ctx, buf, ipv6);
        return ENCPA_NOMEM;
    }
    memcpy(buf + hsz, po->po_data, po->po_data_sz);
    po->po_enc_data = buf;
    po->po_enc_data_sz = (unsigned short) sz;
    po->po_enc_data_alloc_sz = (unsigned short) sz;
    po->po_sent_sz = (unsigned short) sz;
    po->po_header_sz = (unsigned short) hsz;
    po->po_flags |= PO_ENCRYPTED;
    return ENCPA_OK;
}

/* Works in place in the packet's own buffer and reads nothing past it:
 * a packet shorter than its packet number is dropped. */
enum dec_packin
iquic_esf_decrypt_packet_without_crypto (void *, struct lsquic_engine_public *,
                                         const struct lsquic_conn *lconn,
                                         struct lsquic_packet_in *pi)
{
    const struct ietf_full_conn *conn = (const struct ietf_full_conn *) lconn;
    const unsigned pn_off = pi->pi_header_sz;   /* header up to the packet number */
    if (pi->pi_data_sz < 1)
        return DECPI_TOO_SHORT;
    const unsigned pn_len = (pi->pi_data[0] & 3u) + 1;
    if (pi->pi_data_sz < pn_off + pn_len)
        return DECPI_TOO_SHORT;
    lsquic_packno_t trunc = 0;
    for (unsigned i = 0; i < pn_len; ++i)
        trunc = (trunc << 8) | pi->pi_data[pn_off + i];
    /* Below 2^32 a 4-byte number is the full number; the reconstruction
     * also serves a peer's shorter numbers and larger ones. */
    const lsquic_packno_t largest = (conn->ifc_flags & IFC_HAVE_RECVD)
                                  ? conn->ifc_max_recvd_packno : 0;
    pi->pi_packno = lsquic_restore_packno(trunc, 8 * pn_len, largest);
    pi->pi_pn_len = (unsigned char) pn_len;
    pi->pi_header_sz = (unsigned short) (pn_off + pn_len);
    pi->pi_flags |= PI_DECRYPTED;
    return DECPI_OK;
}

extern "C" const struct enc_session_funcs_common lsquic_enc_session_common_ietf_v1_without_crypto = {
    iquic_esf_encrypt_packet_without_crypto,
    iquic_esf_decrypt_packet_without_crypto,
    0,
};

extern "C" const struct enc_session_funcs_common
lsquic_enc_session_common_ietf_v1_no_flush_without_crypto = {
    iquic_esf_encrypt_packet_without_crypto,
    iquic_esf_decrypt_packet_without_crypto,
    0,
};


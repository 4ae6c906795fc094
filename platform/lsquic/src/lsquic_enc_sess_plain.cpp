/* Plaintext protection: the protected packet is the header and the frames. */
#include <string.h>

#include "lsquic_enc_sess.h"
#include "lsquic_full_conn_ietf.h"

static enum enc_packout
plain_encrypt_packet (void *, struct lsquic_engine_public *enpub, struct lsquic_conn *lconn,
                      struct lsquic_packet_out *po)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    const struct network_path *path = &conn->ifc_path;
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
    memcpy(buf + hsz, po->po_data, po->po_data_sz);
    po->po_enc_data = buf;
    po->po_enc_data_sz = (unsigned short) sz;
    po->po_enc_data_alloc_sz = (unsigned short) sz;
    po->po_header_sz = (unsigned short) hsz;
    po->po_flags |= PO_ENCRYPTED;
    return ENCPA_OK;
}

static enum dec_packin
plain_decrypt_packet (void *, struct lsquic_engine_public *, const struct lsquic_conn *lconn,
                      struct lsquic_packet_in *pi)
{
    const struct ietf_full_conn *conn = (const struct ietf_full_conn *) lconn;
    const unsigned pn_off = pi->pi_header_sz;   /* header up to the packet number */
    if (pi->pi_data_sz < pn_off + pi->pi_pn_len)
        return DECPI_TOO_SHORT;
    lsquic_packno_t trunc = 0;
    for (unsigned i = 0; i < pi->pi_pn_len; ++i)
        trunc = (trunc << 8) | pi->pi_data[pn_off + i];
    const lsquic_packno_t largest = (conn->ifc_flags & IFC_HAVE_RECVD)
                                  ? conn->ifc_max_recvd_packno : 0;
    pi->pi_packno = lsquic_restore_packno(trunc, 8 * pi->pi_pn_len, largest);
    pi->pi_header_sz = (unsigned short) (pn_off + pi->pi_pn_len);
    pi->pi_flags |= PI_DECRYPTED;
    return DECPI_OK;
}

extern "C" const struct enc_session_funcs_common lsquic_enc_session_common_ietf_v1_plain = {
    plain_encrypt_packet,
    plain_decrypt_packet,
    0,
};

void
lsquic_enc_sess_release_buf (struct lsquic_engine_public *enpub, struct lsquic_packet_out *po,
                             int was_sent)
{
    if (!(po->po_flags & PO_ENCRYPTED))
        return;
    const char ipv6 = (po->po_flags & PO_IPv6) ? 1 : 0;
    void *peer_ctx = po->po_path ? po->po_path->np_peer_ctx : nullptr;
    if (was_sent)
        enpub->enp_pmi->pmi_release(enpub->enp_pmi_ctx, peer_ctx, po->po_enc_data, ipv6);
    else
        enpub->enp_pmi->pmi_return(enpub->enp_pmi_ctx, peer_ctx, po->po_enc_data, ipv6);
    po->po_enc_data = nullptr;
    po->po_flags &= ~PO_ENCRYPTED;
}

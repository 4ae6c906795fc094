/* Release of a packet's protected buffer. */
#include "lsquic_enc_sess.h"
#include "lsquic_full_conn_ietf.h"

// The side copy goes back to the engine's pool even for a packet that was not protected, hence the
// flag test comes after it.
void
lsquic_enc_sess_release_buf (struct lsquic_engine_public *enpub, struct lsquic_packet_out *po,
                             int was_sent)
{
    if (po->po_side_copy)
    {
        lsquic_mm_free(&enpub->enp_mm, po->po_side_copy);
        po->po_side_copy = nullptr;
    }
    if (!(po->po_flags & PO_ENCRYPTED))
        return;
    const char ipv6 = (po->po_flags & PO_IPv6) ? 1 : 0;
    void *peer_ctx = po->po_path ? po->po_path->np_peer_ctx : nullptr;
    if (was_sent)
        enpub->enp_pmi->pmi_release(enpub->enp_pmi_ctx, peer_ctx, po->po_enc_data, ipv6);
    else
        enpub->enp_pmi->pmi_return(enpub->enp_pmi_ctx, peer_ctx, po->po_enc_data, ipv6);
    // Pointer and flag are cleared together, so a second call returns at the flag test.
    po->po_enc_data = nullptr;
    po->po_flags &= ~PO_ENCRYPTED;
}

/* What an engine shares with its connections. */
#ifndef LSQUIC_ENGINE_PUBLIC_H
#define LSQUIC_ENGINE_PUBLIC_H

#include "lsquic.h"
#include "lsquic_mm.h"

#ifdef __cplusplus
extern "C" {
#endif

struct iquic_pending_secrets;

struct lsquic_engine_public
{
    struct lsquic_mm                     enp_mm;
    struct lsquic_engine_settings        enp_settings;
    const struct lsquic_stream_if       *enp_stream_if;
    void                                *enp_stream_if_ctx;
    const struct lsquic_packout_mem_if  *enp_pmi;
    void                                *enp_pmi_ctx;
    struct lsquic_engine                *enp_engine;
    unsigned                             enp_flags;     /* LSENG_* */
    const char                          *enp_alpn;
    uint32_t                             enp_scid;
    uint32_t                             enp_dcid;
    uint32_t                             enp_conn_id;
    unsigned                             enp_cid_len;
    void                                *enp_handler;
#ifndef LSQUIC_QUELTO_BUILD
    /* Traffic secrets for the next connection; null: plaintext. */
    struct iquic_pending_secrets        *enp_secrets;
#endif
};

/* Id bytes of a 32-bit value: low byte first, zero-padded to len bytes. */
void lsquic_cid_from_u32 (lsquic_cid_t *, uint32_t value, unsigned len);

/* Files the engine's connection under another id (for tests of the send
 * path's look-up by ea_scid). */
void lsquic_engine_refile_conn (struct lsquic_engine *, struct lsquic_conn *,
                                const lsquic_cid_t *cid);

/* The engine's connection with our id cid, or null. */
struct lsquic_conn *lsquic_engine_find_conn (struct lsquic_engine *, const lsquic_cid_t *);

#ifdef __cplusplus
}
#endif

#endif

/* IETF packet protection with TLS_AES_128_GCM_SHA256 (RFC 9001): packet
 * keys from 1-RTT traffic secrets, AES-128-GCM with nonce = IV xor packet
 * number and the header as associated data, AES-ECB header protection,
 * and key updates started by the peer (the connection never starts one).
 *
 * Only the shared-library build of the kit carries this; the media
 * library's build has the plaintext table only.
 *
 * There is no handshake: the keys of each direction are installed from a
 * traffic secret with iquic_esfi_install_secret(), or, for the engine's
 * connection, from the secrets given to lsquic_engine_set_traffic_secrets()
 * before it is made.  No secret, key, IV or header-protection key is ever
 * written to a log. */
#ifndef LSQUIC_ENC_SESS_IETF_H
#define LSQUIC_ENC_SESS_IETF_H

#include "lsquic.h"
#include "lsquic_crypto.h"
#include "lsquic_enc_sess.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(LSQUIC_QUELTO_BUILD)
#error "the media library's build of the kit carries no packet protection"
#endif

/* Directions, as the secret interface numbers them. */
enum iquic_dir
{
    IQD_READ    = 0,    /* receive */
    IQD_WRITE   = 1,    /* send */
};

#define IQUIC_ENC_LEVEL_APP 3   /* 1-RTT */
#define IQUIC_CIPHER_ID     0x3001301u  /* TLS_AES_128_GCM_SHA256 */
/* Key-update threshold when no update is planned: no packet number. */
#define IQUIC_NO_KEY_UPDATE (~(lsquic_packno_t) 0)

/* Packet key and IV of one direction. */
struct iquic_crypto_ctx
{
    struct lsquic_aead_ctx     *icx_aead;       /* null: no key */
    uint8_t                     icx_iv[LSQUIC_AEAD_IV_SZ];
};

/* Keys of one key phase, by direction. */
struct iquic_crypto_ctx_pair
{
    struct iquic_crypto_ctx     ykp_ctx[2];     /* [enum iquic_dir] */
    lsquic_packno_t             ykp_thresh;     /* key-update threshold */
};

enum header_prot_flags
{
    HP_READY_READ   = 1 << IQD_READ,
    HP_READY_WRITE  = 1 << IQD_WRITE,
};

/* Header protection: AES at the application level; its keys never change. */
struct header_prot
{
    struct lsquic_hp_ctx       *hp_ctx[2];      /* [enum iquic_dir] */
    unsigned                    hp_flags;
    unsigned                    hp_enc_level;
};

enum esi_flags
{
    ESI_SERVER          = 1 << 0,
    ESI_HAVE_FORW_SEC   = 1 << 1,   /* send keys installed */
    ESI_HAVE_READ_KEYS  = 1 << 2,
    ESI_HAVE_PREV       = 1 << 3,   /* the previous phase's read keys are kept */
};

/* The session record. */
struct enc_sess_iquic
{
    struct lsquic_engine_public    *esi_enpub;
    struct lsquic_conn             *esi_conn;
    lsquic_cid_t                    esi_dcid;
    enum lsquic_version             esi_version;
    const char                     *esi_alpn;
    unsigned                        esi_flags;
    /* Keys by key-phase bit; esi_pairs[0] holds key phase 0 at the start. */
    struct iquic_crypto_ctx_pair    esi_pairs[2];
    unsigned                        esi_key_phase;      /* the current phase bit */
    lsquic_packno_t                 esi_phase_start;    /* first number read in it */
    unsigned                        esi_n_key_updates;
    struct header_prot              esi_hp;
    /* Traffic secrets of the current phase, for key updates. */
    uint8_t                         esi_traffic_secrets[2][LSQUIC_MAX_SECRET_SZ];
    unsigned                        esi_trasec_sz[2];
    /* The next phase's read secret and keys, derived ahead of time. */
    uint8_t                         esi_next_read_secret[LSQUIC_SHA256_SZ];
    struct iquic_crypto_ctx         esi_next_read;
};

/* A session for a client connection; null when memory is short or the
 * engine has no usable ALPN ("version %s has no matching ALPN"). */
struct enc_sess_iquic *iquic_esfi_create_client (struct lsquic_engine_public *,
        struct lsquic_conn *, const lsquic_cid_t *dcid, enum lsquic_version,
        const char *sec_method, const unsigned char *send_secret,
        const unsigned char *recv_secret, uint64_t secret_lens);
/* Installs one direction's keys from a traffic secret; direction 1 is
 * send (write), 0 receive (read).  A session without keys of a direction
 * cannot use it. */
void set_external_secret (struct enc_sess_iquic *, const unsigned char *secret,
                          uint32_t length, int direction);
/* A session for the server role; enpub and lconn may be null when only the
 * packet-level calls below are used. */
struct enc_sess_iquic *iquic_esfi_create_server (struct lsquic_engine_public *,
        struct lsquic_conn *, const lsquic_cid_t *dcid, enum lsquic_version);
void iquic_esfi_destroy (struct enc_sess_iquic *);

/* Installs one direction's key-phase-0 packet key, IV and header-protection
 * key from a traffic secret of 1 to 64 bytes; 0, or -1 with nothing of that
 * direction usable. */
int iquic_esfi_install_secret (struct enc_sess_iquic *, enum iquic_dir,
                               const uint8_t *secret, size_t secret_len);

/* Packet-level protection of a short-header packet.  buf holds the header,
 * its last pn_len bytes the packet number; the payload goes after it
 * (payload may point there already) and the tag after that.  Returns the
 * size of the protected packet, or -1 (no send keys, or bufsz too small).
 * payload_len + pn_len must be at least 4 (RFC 9001, section 5.4.2). */
long iquic_esfi_seal_short (struct enc_sess_iquic *, uint8_t *buf, size_t bufsz,
                            unsigned header_len, unsigned pn_len, lsquic_packno_t packno,
                            const uint8_t *payload, size_t payload_len);

/* Opens a short-header packet in place: removes header protection,
 * restores the packet number against the largest one received, follows a
 * key update of the peer.  On DECPI_OK, *packno, *header_len (through the
 * packet number) and *payload_len (frames, without the tag) are set. */
enum dec_packin iquic_esfi_open_short (struct enc_sess_iquic *, uint8_t *buf, size_t len,
                            unsigned dcid_len, lsquic_packno_t largest_recvd,
                            lsquic_packno_t *packno, unsigned *header_len,
                            unsigned *payload_len);

/* The current key-phase bit and the number of updates followed. */
unsigned iquic_esfi_key_phase (const struct enc_sess_iquic *);
unsigned iquic_esfi_n_key_updates (const struct enc_sess_iquic *);

/* Connection-level operations of the IETF tables. */
enum enc_packout iquic_esf_encrypt_packet (void *enc_session, struct lsquic_engine_public *,
                                           struct lsquic_conn *, struct lsquic_packet_out *);
enum dec_packin iquic_esf_decrypt_packet (void *enc_session, struct lsquic_engine_public *,
                                          const struct lsquic_conn *, struct lsquic_packet_in *);

/* AEAD tag length 16.  The no-flush variant applies header protection per
 * packet too, as this kit always does; its operations are the same. */
extern const struct enc_session_funcs_common lsquic_enc_session_common_ietf_v1;
extern const struct enc_session_funcs_common lsquic_enc_session_common_ietf_v1_no_flush;

/* Traffic secrets for the engine's connection, copied and applied when it
 * is made (the client's at lsquic_engine_connect(), the server role's at
 * its first packet).  Both null: plaintext again.  0, or -1 when a secret
 * is empty or longer than 64 bytes. */
int lsquic_engine_set_traffic_secrets (lsquic_engine_t *, const uint8_t *send_secret,
                                       size_t send_len, const uint8_t *recv_secret,
                                       size_t recv_len);

/* The engine's pending secrets (internal). */
struct iquic_pending_secrets
{
    uint8_t     ips_secret[2][LSQUIC_MAX_SECRET_SZ];    /* [enum iquic_dir] */
    unsigned    ips_len[2];
};

/* Creates and installs the session of a new connection from the engine's
 * pending secrets; 0 or -1. */
int iquic_esfi_setup_conn (struct lsquic_engine_public *, struct lsquic_conn *, int is_server);
void iquic_pending_secrets_free (struct iquic_pending_secrets *);

#ifdef __cplusplus
}
#endif

#endif

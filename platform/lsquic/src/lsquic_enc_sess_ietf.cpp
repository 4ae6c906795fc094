/* IETF packet protection (RFC 9001, sections 5 and 6) for TLS_AES_128_GCM_SHA256.
 *
 * Secrets and everything derived from them stay in the session record and
 * are wiped when it goes; log lines carry lengths and flags only, whatever
 * LSQUIC_LOG_SECRETS says. */
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <utility>

#include "lsquic_enc_sess_ietf.h"
#include "lsquic_engine_public.h"
#include "lsquic_full_conn_ietf.h"
#include "lsquic_parse.h"

#undef LSQUIC_LOGGER_MODULE
// The logging macros need the module name and connection ID in place before lsquic_logger.h is
// included. The ID macro expands to a use of a variable called enc_sess, so a function that logs
// here needs one in scope, even if it is null.
#define LSQUIC_LOGGER_MODULE LSQLM_ENC_SESS
#undef LSQUIC_LOG_CONN_ID
#define LSQUIC_LOG_CONN_ID esi_log_cid(enc_sess)
#include "lsquic_logger.h"

// Gives the log macros a connection ID in every state of a session. The session may not be made
// yet, as in the first error of iquic_esfi_create_client(), or may have no connection, as with a
// server session used for packet-level calls only. Both cases yield the static zero-length ID.
static const lsquic_cid_t *
esi_log_cid (const struct enc_sess_iquic *enc_sess)
{
    static const lsquic_cid_t none = { 0, { 0 } };
    return enc_sess && enc_sess->esi_conn ? CN_SCID(enc_sess->esi_conn) : &none;
}

static const char *
version_str (enum lsquic_version ver)
{
    return ver == LSQVER_I001 ? "1" : "unknown";
}

/* ---------------------------------------------------------------------- */
/* Session record                                                         */

static struct enc_sess_iquic *
create_session (struct lsquic_engine_public *enpub, struct lsquic_conn *lconn,
                const lsquic_cid_t *dcid, enum lsquic_version version, int is_server)
{
    // The zeroed record is itself a valid starting state: key phase 0, null AEAD and
    // header-protection pointers meaning "no key", and secret lengths of 0. Only fields that need
    // another value are set below.
    struct enc_sess_iquic *enc_sess = (struct enc_sess_iquic *) calloc(1, sizeof(*enc_sess));
    if (!enc_sess)
        return nullptr;
    enc_sess->esi_enpub = enpub;
    enc_sess->esi_conn = lconn;
    if (dcid)
        enc_sess->esi_dcid = *dcid;
    enc_sess->esi_version = version;
    enc_sess->esi_flags = is_server ? ESI_SERVER : 0;
    // The ALPN string is borrowed from the engine, so it has to outlive the session. The engine
    // may be null for a server session.
    enc_sess->esi_alpn = enpub ? enpub->enp_alpn : nullptr;
    enc_sess->esi_pairs[0].ykp_thresh = IQUIC_NO_KEY_UPDATE;
    enc_sess->esi_pairs[1].ykp_thresh = IQUIC_NO_KEY_UPDATE;
    enc_sess->esi_hp.hp_enc_level = IQUIC_ENC_LEVEL_APP;
    // The variable changes nothing but this one message; no secret is printed whether or not it is
    // set.
    if (getenv("LSQUIC_LOG_SECRETS"))
        LSQ_DEBUG("LSQUIC_LOG_SECRETS is set; secrets are never logged");
    return enc_sess;
}

// Unlike the server variant, this returns a session only with both directions keyed, so the caller
// installs nothing afterwards. secret_lens packs two lengths: the send length in the low 32 bits
// and the receive length in the high 32. Two 32-byte secrets give 0x0000002000000020. On failure
// nothing is left for the caller to free.
struct enc_sess_iquic *
iquic_esfi_create_client (struct lsquic_engine_public *enpub, struct lsquic_conn *lconn,
                          const lsquic_cid_t *dcid, enum lsquic_version version,
                          const char *sec_method, const unsigned char *send_secret,
                          const unsigned char *recv_secret, uint64_t secret_lens)
{
    struct enc_sess_iquic *enc_sess = nullptr;     /* for the log id until made */
    /* An ALPN entry is 1 to 255 bytes (RFC 7301). */
    const size_t alpn_len = enpub && enpub->enp_alpn ? strlen(enpub->enp_alpn) : 0;
    if (alpn_len == 0 || alpn_len > 255)
    {
        LSQ_ERROR("version %s has no matching ALPN", version_str(version));
        return nullptr;
    }
    enc_sess = create_session(enpub, lconn, dcid, version, 0);
    if (!enc_sess)
        return nullptr;
    /* No TLS: the method name is only written down. */
    const uint32_t send_len = (uint32_t) secret_lens;
    const uint32_t recv_len = (uint32_t) (secret_lens >> 32);
    LSQ_DEBUG("iquic_esfi_create_client init: secMethod %s, sendSecLen %d,recvSecLen %d",
              sec_method ? sec_method : "", (int) send_len, (int) recv_len);
    // set_external_secret() returns void, so a refused secret shows up only as a missing flag in
    // the check that follows. Direction 1 is IQD_WRITE and 0 is IQD_READ.
    set_external_secret(enc_sess, send_secret, send_len, 1);
    set_external_secret(enc_sess, recv_secret, recv_len, 0);
    /* A session that reports success must be able to send and receive. */
    if ((enc_sess->esi_flags & (ESI_HAVE_FORW_SEC | ESI_HAVE_READ_KEYS))
                                            != (ESI_HAVE_FORW_SEC | ESI_HAVE_READ_KEYS))
    {
        LSQ_ERROR("no packet keys from secrets of %u and %u bytes", (unsigned) send_len,
                  (unsigned) recv_len);
        iquic_esfi_destroy(enc_sess);
        return nullptr;
    }
    LSQ_DEBUG("iquic_esfi_create_client end");
    return enc_sess;
}

// The session starts without keys and the ALPN is not checked. Until iquic_esfi_install_secret()
// has run for a direction, sealing returns -1 and opening returns DECPI_NOT_YET.
struct enc_sess_iquic *
iquic_esfi_create_server (struct lsquic_engine_public *enpub, struct lsquic_conn *lconn,
                          const lsquic_cid_t *dcid, enum lsquic_version version)
{
    return create_session(enpub, lconn, dcid, version, 1);
}

// Returns a context to the "no key" state. The pointer must become null because seal, open and
// init_crypto_ctx() all read a null icx_aead as "nothing keyed here"; a stale pointer would be
// used or rekeyed after its release.
static void
free_crypto_ctx (struct iquic_crypto_ctx *ctx)
{
    lsquic_aead_free(ctx->icx_aead);
    ctx->icx_aead = nullptr;
    lsquic_secure_zero(ctx->icx_iv, sizeof(ctx->icx_iv));
}

void
iquic_esfi_destroy (struct enc_sess_iquic *enc_sess)
{
    if (!enc_sess)
        return;
    // Key contexts live in five places: read and write for each of the two key phases, and the
    // spare one for the next read phase. They have to go before the record is wiped, since wiping
    // erases the only pointers to them.
    for (auto &pair : enc_sess->esi_pairs)
        for (auto &ctx : pair.ykp_ctx)
            free_crypto_ctx(&ctx);
    free_crypto_ctx(&enc_sess->esi_next_read);
    for (auto *&hp : enc_sess->esi_hp.hp_ctx)
    {
        lsquic_hp_free(hp);
        hp = nullptr;
    }
    // The record still holds the current traffic secrets and the next read secret, so it is zeroed
    // before its memory goes back to the allocator.
    lsquic_secure_zero(enc_sess, sizeof(*enc_sess));
    free(enc_sess);
}

/* Packet key and IV from a secret into ctx (allocated once, rekeyed after). */
static int
init_crypto_ctx (struct iquic_crypto_ctx *ctx, const uint8_t *secret, size_t secret_len)
{
    uint8_t key[LSQUIC_AEAD_KEY_SZ];
    int rc = -1;
    if (0 == lsquic_hkdf_expand_label(secret, secret_len, "quic key", key, sizeof(key))
        && 0 == lsquic_hkdf_expand_label(secret, secret_len, "quic iv", ctx->icx_iv,
                                         sizeof(ctx->icx_iv)))
    {
        // A context that already has an AEAD object is rekeyed in place. This lets
        // follow_key_update() reuse the contexts of an older phase instead of allocating at every
        // update.
        if (ctx->icx_aead)
            rc = lsquic_aead_rekey(ctx->icx_aead, key, sizeof(key));
        else
            rc = (ctx->icx_aead = lsquic_aead_new(key, sizeof(key))) ? 0 : -1;
    }
    // The packet key is needed only to set up the AEAD object, so the stack copy is wiped on
    // success and failure alike.
    lsquic_secure_zero(key, sizeof(key));
    return rc;
}

/* The next phase's secret (label "quic ku", RFC 9001 section 6.1). */
static int
next_secret (const uint8_t *secret, size_t secret_len, uint8_t out[LSQUIC_SHA256_SZ])
{
    // The result is SHA-256 sized whatever the input length. A session installed with a 48-byte
    // secret therefore moves to 32-byte secrets at its first update, and the callers store the new
    // length with the secret.
    return lsquic_hkdf_expand_label(secret, secret_len, "quic ku", out, LSQUIC_SHA256_SZ);
}

// Prepares the read keys of the phase after the current one, so that a packet with a flipped
// key-phase bit can be tried at once. It reads the current read secret, which must be stored
// before the call, and leaves the current keys untouched.
static int
derive_next_read (struct enc_sess_iquic *enc_sess)
{
    if (0 != next_secret(enc_sess->esi_traffic_secrets[IQD_READ],
                         enc_sess->esi_trasec_sz[IQD_READ], enc_sess->esi_next_read_secret))
        return -1;
    return init_crypto_ctx(&enc_sess->esi_next_read, enc_sess->esi_next_read_secret,
                           sizeof(enc_sess->esi_next_read_secret));
}

// Works in three steps: packet key and IV, then header-protection key, then the stored secret from
// which later phases are derived. The keys go into esi_pairs[0] and esi_key_phase is not changed,
// so call it while phase 0 is current, before any key update.
int
iquic_esfi_install_secret (struct enc_sess_iquic *enc_sess, enum iquic_dir dir,
                           const uint8_t *secret, size_t secret_len)
{
    if (!enc_sess)
        return -1;
    const char *const name = dir == IQD_WRITE ? "write" : "read";
    // The upper bound keeps the later copy into esi_traffic_secrets within its array. A refusal
    // here changes nothing, so keys installed earlier stay usable.
    if (!secret || secret_len == 0 || secret_len > LSQUIC_MAX_SECRET_SZ)
    {
        LSQ_ERROR("%s secret of %zu bytes refused: 1 to %u bytes are supported", name,
                  secret_len, (unsigned) LSQUIC_MAX_SECRET_SZ);
        return -1;
    }
    LSQ_DEBUG("Negotiated cipher ID is 0x%X", IQUIC_CIPHER_ID);
    struct iquic_crypto_ctx_pair *const pair = &enc_sess->esi_pairs[0];
    if (0 != init_crypto_ctx(&pair->ykp_ctx[dir], secret, secret_len))
    {
        LSQ_ERROR("set_secret init_crypto_ctx error: %d, esi_flags: %d", (int) dir,
                  (int) enc_sess->esi_flags);
        // From here on a failure takes down both directions, not just the one being installed:
        // both contexts of the pair are freed and both flags cleared. A caller that had already
        // installed the other direction has lost it too.
        free_crypto_ctx(&pair->ykp_ctx[IQD_READ]);
        free_crypto_ctx(&pair->ykp_ctx[IQD_WRITE]);
        enc_sess->esi_flags &= ~(ESI_HAVE_FORW_SEC | ESI_HAVE_READ_KEYS);
        return -1;
    }
    pair->ykp_thresh = IQUIC_NO_KEY_UPDATE;
    uint8_t hp_key[LSQUIC_HP_KEY_SZ];
    struct lsquic_hp_ctx *hp = nullptr;
    if (0 == lsquic_hkdf_expand_label(secret, secret_len, "quic hp", hp_key, sizeof(hp_key)))
        hp = lsquic_hp_new(hp_key, sizeof(hp_key));
    lsquic_secure_zero(hp_key, sizeof(hp_key));
    if (!hp)
    {
        LSQ_ERROR("cannot initialize cipher on level %u", enc_sess->esi_hp.hp_enc_level);
        free_crypto_ctx(&pair->ykp_ctx[IQD_READ]);
        free_crypto_ctx(&pair->ykp_ctx[IQD_WRITE]);
        enc_sess->esi_flags &= ~(ESI_HAVE_FORW_SEC | ESI_HAVE_READ_KEYS);
        return -1;
    }
    // The old header-protection key is released only now that its replacement exists.
    lsquic_hp_free(enc_sess->esi_hp.hp_ctx[dir]);
    enc_sess->esi_hp.hp_ctx[dir] = hp;
    // The bits match header_prot_flags: reading sets 1, writing sets 2, so a fully keyed session
    // shows 3.
    enc_sess->esi_hp.hp_flags |= 1u << dir;
    // The secret must be stored before derive_next_read() runs below, because that function
    // derives from esi_traffic_secrets and not from the argument.
    memcpy(enc_sess->esi_traffic_secrets[dir], secret, secret_len);
    enc_sess->esi_trasec_sz[dir] = (unsigned) secret_len;
    if (dir == IQD_READ)
    {
        // A failure here is only a warning, since packets of the current phase can still be
        // opened. The read flag is set either way.
        if (0 != derive_next_read(enc_sess))
            LSQ_WARN("cannot derive the next key phase: key updates will fail");
        enc_sess->esi_flags |= ESI_HAVE_READ_KEYS;
    }
    else
        enc_sess->esi_flags |= ESI_HAVE_FORW_SEC;
    LSQ_DEBUG("set %s for level %u", name, enc_sess->esi_hp.hp_enc_level);
    LSQ_DEBUG("set_secret rw: %d, yk_flags:%d", (int) dir, (int) enc_sess->esi_hp.hp_flags);
    return 0;
}

unsigned
iquic_esfi_key_phase (const struct enc_sess_iquic *enc_sess)
{
    return enc_sess->esi_key_phase;
}

unsigned
iquic_esfi_n_key_updates (const struct enc_sess_iquic *enc_sess)
{
    return enc_sess->esi_n_key_updates;
}

/* ---------------------------------------------------------------------- */
/* Packets                                                                */

static inline void
make_nonce (uint8_t nonce[LSQUIC_AEAD_IV_SZ], const uint8_t iv[LSQUIC_AEAD_IV_SZ],
            lsquic_packno_t packno)
{
    // The packet number is XORed in big-endian order into the last eight bytes of the IV, leaving
    // the bytes before them as they are. For packet 0x0102 the last byte is XORed with 0x02 and
    // the one before it with 0x01. Distinct packet numbers thus give distinct nonces under one
    // key, which GCM depends on.
    memcpy(nonce, iv, LSQUIC_AEAD_IV_SZ);
    for (unsigned i = 0; i < 8; ++i)
        nonce[LSQUIC_AEAD_IV_SZ - 1 - i] ^= (uint8_t) (packno >> (8 * i));
}

long
iquic_esfi_seal_short (struct enc_sess_iquic *enc_sess, uint8_t *buf, size_t bufsz,
                       unsigned header_len, unsigned pn_len, lsquic_packno_t packno,
                       const uint8_t *payload, size_t payload_len)
{
    // The write keys are chosen by the current phase bit. The caller must have put the same bit
    // into the header in buf, or the peer would pick the wrong keys.
    const struct iquic_crypto_ctx *ctx =
                    &enc_sess->esi_pairs[enc_sess->esi_key_phase].ykp_ctx[IQD_WRITE];
    const struct lsquic_hp_ctx *hp = enc_sess->esi_hp.hp_ctx[IQD_WRITE];
    // The minimum of 4 for payload plus packet number keeps the header-protection sample inside
    // the output. With an 11-byte header, a 2-byte packet number and 2 bytes of payload the packet
    // is 29 bytes long, and the sample covers bytes 13 to 28, exactly up to the end. A null AEAD
    // also covers the case where follow_key_update() could not derive send keys.
    if (!ctx->icx_aead || !hp || pn_len < 1 || pn_len > 4 || header_len < 1 + pn_len
                    || payload_len + pn_len < 4
                    || bufsz < header_len + payload_len + LSQUIC_AEAD_TAG_SZ)
        return -1;
    uint8_t nonce[LSQUIC_AEAD_IV_SZ];
    make_nonce(nonce, ctx->icx_iv, packno);
    // Sealing comes before masking for two reasons: the clear header is the associated data, and
    // the mask is computed from the ciphertext this call writes.
    const long n = lsquic_aead_seal(ctx->icx_aead, buf + header_len, bufsz - header_len, nonce,
                                    payload, payload_len, buf, header_len);
    if (n < 0)
        return -1;
    /* The sample starts 4 bytes after the start of the packet number. */
    const unsigned pn_off = header_len - pn_len;
    uint8_t mask[LSQUIC_HP_SAMPLE_SZ];
    lsquic_ecb_mask(hp, buf + pn_off + 4, mask);
    // In a short header the low five bits are protected: reserved bits, key phase and packet
    // number length. The upper three stay readable. Mask byte 0 goes to the first byte and the
    // following bytes to the packet number.
    buf[0] ^= mask[0] & 0x1F;
    for (unsigned i = 0; i < pn_len; ++i)
        buf[pn_off + i] ^= mask[1 + i];
    return (long) header_len + n;
}

/* Moves both directions to the next key phase after a packet of the peer
 * opened with the next read keys. */
static void
follow_key_update (struct enc_sess_iquic *enc_sess, lsquic_packno_t packno)
{
    // The phase is a single bit, so the new phase takes over the pair used two phases ago. The
    // pair of the phase being left is not touched, and its read keys still open late packets.
    const unsigned phase = enc_sess->esi_key_phase ^ 1;
    struct iquic_crypto_ctx_pair *const pair = &enc_sess->esi_pairs[phase];
    /* The spare context takes the next phase's keys after this one. */
    std::swap(pair->ykp_ctx[IQD_READ], enc_sess->esi_next_read);
    memcpy(enc_sess->esi_traffic_secrets[IQD_READ], enc_sess->esi_next_read_secret,
           LSQUIC_SHA256_SZ);
    enc_sess->esi_trasec_sz[IQD_READ] = LSQUIC_SHA256_SZ;
    // Sending moves to the new phase together with reading, so the next packet sealed carries the
    // new bit and tells the peer that its update was followed. Without send keys there is nothing
    // to advance.
    if (enc_sess->esi_flags & ESI_HAVE_FORW_SEC)
    {
        uint8_t *const wsec = enc_sess->esi_traffic_secrets[IQD_WRITE];
        uint8_t next[LSQUIC_SHA256_SZ];
        if (0 != next_secret(wsec, enc_sess->esi_trasec_sz[IQD_WRITE], next)
            || 0 != init_crypto_ctx(&pair->ykp_ctx[IQD_WRITE], next, sizeof(next)))
        {
            LSQ_ERROR("cannot derive send keys of key phase %u: sending stops", phase);
            // With this context empty, iquic_esfi_seal_short() returns -1 in the new phase, so
            // nothing goes out under keys of an older one.
            free_crypto_ctx(&pair->ykp_ctx[IQD_WRITE]);
        }
        memcpy(wsec, next, sizeof(next));
        enc_sess->esi_trasec_sz[IQD_WRITE] = LSQUIC_SHA256_SZ;
        lsquic_secure_zero(next, sizeof(next));
    }
    pair->ykp_thresh = IQUIC_NO_KEY_UPDATE;
    enc_sess->esi_key_phase = phase;
    // The number of the packet that triggered the update is the boundary iquic_esfi_open_short()
    // uses: a packet with the other phase bit and a lower number belongs to the phase just left.
    enc_sess->esi_phase_start = packno;
    enc_sess->esi_flags |= ESI_HAVE_PREV;
    ++enc_sess->esi_n_key_updates;
    // This needs the read secret copied above; run earlier, it would derive the current phase's
    // keys again. If it fails, the empty context makes a further update end in DECPI_BADCRYPT
    // while the current phase goes on working.
    if (0 != derive_next_read(enc_sess))
    {
        LSQ_WARN("cannot derive the next key phase: further key updates will fail");
        free_crypto_ctx(&enc_sess->esi_next_read);
    }
    LSQ_INFO("peer updated keys: key phase bit is now %u (update %u), from packet %" PRIu64,
             phase, enc_sess->esi_n_key_updates, packno);
}

// The order is fixed by the format: unmask the first byte to learn the packet number length,
// restore the number, choose keys by phase bit and number, then authenticate. The outputs are
// written only on DECPI_OK, and session state changes only after a packet has opened.
enum dec_packin
iquic_esfi_open_short (struct enc_sess_iquic *enc_sess, uint8_t *buf, size_t len,
                       unsigned dcid_len, lsquic_packno_t largest_recvd,
                       lsquic_packno_t *packno_p, unsigned *header_len_p,
                       unsigned *payload_len_p)
{
    const struct lsquic_hp_ctx *hp = enc_sess->esi_hp.hp_ctx[IQD_READ];
    if (!(enc_sess->esi_flags & ESI_HAVE_READ_KEYS) || !hp)
        return DECPI_NOT_YET;
    const unsigned pn_off = 1 + dcid_len;
    // The packet number length is still hidden, so the sample is located as if it were 4 bytes
    // long. With an 8-byte connection ID the number starts at byte 9, the sample at byte 13, and
    // the packet needs at least 29 bytes.
    if (len < pn_off + 4 + LSQUIC_HP_SAMPLE_SZ)
        return DECPI_TOO_SHORT;
    uint8_t mask[LSQUIC_HP_SAMPLE_SZ];
    lsquic_ecb_mask(hp, buf + pn_off + 4, mask);
    // The clear first byte is kept in a local for now, and buf stays as received until the keys
    // are known. The low two bits hold the packet number length minus one: a clear byte of 0x41
    // means 2 bytes.
    const uint8_t first = buf[0] ^ (mask[0] & 0x1F);
    const unsigned pn_len = (first & 3) + 1;
    lsquic_packno_t trunc = 0;
    // The bytes are in network order, so clear bytes 0x12 0x34 give 0x1234. That is only the low
    // 16 bits of the number; largest_recvd supplies the rest.
    for (unsigned i = 0; i < pn_len; ++i)
        trunc = (trunc << 8) | (uint8_t) (buf[pn_off + i] ^ mask[1 + i]);
    const lsquic_packno_t packno = lsquic_restore_packno(trunc, 8 * pn_len, largest_recvd);
    const unsigned header_len = pn_off + pn_len;
    if (len < header_len + LSQUIC_AEAD_TAG_SZ)
        return DECPI_TOO_SHORT;

    // Three cases for the key-phase bit. Equal to the current phase: current keys. Different, with
    // a number below the start of the current phase: a delayed packet, opened with the previous
    // keys. Otherwise it is taken as the peer's key update and tried with the prepared keys. For
    // example, in phase 1 begun at packet 100, a packet with bit 0 is late if numbered 90 and an
    // update if numbered 105.
    const unsigned bit = (first >> 2) & 1;
    const struct iquic_crypto_ctx *ctx;
    int is_update = 0;
    if (bit == enc_sess->esi_key_phase)
        ctx = &enc_sess->esi_pairs[bit].ykp_ctx[IQD_READ];
    else if ((enc_sess->esi_flags & ESI_HAVE_PREV) && packno < enc_sess->esi_phase_start)
        ctx = &enc_sess->esi_pairs[bit].ykp_ctx[IQD_READ];     /* late, of the old phase */
    else
    {
        ctx = &enc_sess->esi_next_read;
        is_update = 1;
    }
    if (!ctx->icx_aead)
        return DECPI_BADCRYPT;

    /* The header in the clear is the associated data. */
    buf[0] = first;
    for (unsigned i = 0; i < pn_len; ++i)
        buf[pn_off + i] ^= mask[1 + i];
    uint8_t nonce[LSQUIC_AEAD_IV_SZ];
    make_nonce(nonce, ctx->icx_iv, packno);
    const long n = lsquic_aead_open(ctx->icx_aead, buf + header_len, len - header_len, nonce,
                                    buf + header_len, len - header_len, buf, header_len);
    if (n < 0)
        return DECPI_BADCRYPT;
    /* Reserved bits must be zero once protection is off (RFC 9000, 17.3.1). */
    if (first & 0x18)
    {
        LSQ_INFO("packet %" PRIu64 " has reserved header bits set: dropped", packno);
        return DECPI_BADCRYPT;
    }
    // Only a packet that opened under the next keys may switch phases. A phase bit damaged in
    // transit fails authentication and leaves both directions as they were.
    if (is_update)
        follow_key_update(enc_sess, packno);
    *packno_p = packno;
    *header_len_p = header_len;
    *payload_len_p = (unsigned) n;
    return DECPI_OK;
}

/* ---------------------------------------------------------------------- */
/* Connection-level operations                                            */

enum enc_packout
iquic_esf_encrypt_packet (void *session, struct lsquic_engine_public *enpub,
                          struct lsquic_conn *lconn, struct lsquic_packet_out *po)
{
    struct enc_sess_iquic *const enc_sess = (struct enc_sess_iquic *) session;
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    const struct network_path *path = &conn->ifc_path;
    if (!enc_sess || !(enc_sess->esi_flags & ESI_HAVE_FORW_SEC))
    {
        LSQ_WARN("no send keys: packet %" PRIu64 " not sent", po->po_packno);
        return ENCPA_BADCRYPT;
    }
    const unsigned pn_len = lconn->cn_pf->pf_packno_bits2len(po->po_bits);
    if (po->po_data_sz + pn_len < 4)
    {
        /* Enough bytes for the header-protection sample. */
        const unsigned pad = 4 - po->po_data_sz - pn_len;
        if (lsquic_packet_out_avail(po) < pad)
            return ENCPA_BADCRYPT;
        memset(po->po_data + po->po_data_sz, 0, pad);
        po->po_data_sz = (unsigned short) (po->po_data_sz + pad);
        po->po_frame_types = (enum quic_ft_bit) (po->po_frame_types | QUIC_FTBIT_PADDING);
    }
    const unsigned hsz = lconn->cn_pf->pf_packout_header_size(path->np_dcid.len, po->po_bits);
    const unsigned sz = hsz + po->po_data_sz + LSQUIC_AEAD_TAG_SZ;
    const char ipv6 = (po->po_flags & PO_IPv6) ? 1 : 0;
    // The peer context and the IPv6 flag given here must be given again when the buffer is
    // returned.
    unsigned char *buf = (unsigned char *) enpub->enp_pmi->pmi_allocate(enpub->enp_pmi_ctx,
                                path->np_peer_ctx, lconn->cn_conn_ctx, (unsigned short) sz, ipv6);
    if (!buf)
        return ENCPA_NOMEM;
    // The header carries esi_key_phase, the same field that selects the write keys in
    // iquic_esfi_seal_short(). If the header came out at a length other than hsz, the payload
    // would be placed wrongly, so sealing is skipped.
    const int w = lconn->cn_pf->pf_gen_reg_pkt_header(buf, sz, &path->np_dcid, po->po_packno,
                                                      po->po_bits, (int) enc_sess->esi_key_phase);
    const long n = w == (int) hsz
                 ? iquic_esfi_seal_short(enc_sess, buf, sz, hsz, pn_len, po->po_packno,
                                         po->po_data, po->po_data_sz)
                 : -1;
    if (n != (long) sz)
    {
        enpub->enp_pmi->pmi_return(enpub->enp_pmi_ctx, path->np_peer_ctx, buf, ipv6);
        return ENCPA_BADCRYPT;
    }
    // This is the last step that can fail, and it runs before the packet takes the buffer over.
    // That way the error path has just one owner to deal with.
    if (0 != lsquic_enc_sess_side_copy(enpub, po))
    {
        enpub->enp_pmi->pmi_return(enpub->enp_pmi_ctx, path->np_peer_ctx, buf, ipv6);
        return ENCPA_NOMEM;
    }
    po->po_enc_data = buf;
    po->po_enc_data_sz = (unsigned short) sz;
    po->po_enc_data_alloc_sz = (unsigned short) sz;
    po->po_header_sz = (unsigned short) hsz;
    /* Sealed once: a packet that is sent later must not change under its
     * number, or a nonce would be used twice. */
    po->po_flags |= PO_ENCRYPTED | PO_LIMITED;
    return ENCPA_OK;
}

// Adapts iquic_esfi_open_short() to the engine's packet record. Decryption is in place, so pi_data
// keeps its address and only the sizes and the number change. On failure those fields keep their
// earlier values.
enum dec_packin
iquic_esf_decrypt_packet (void *session, struct lsquic_engine_public *,
                          const struct lsquic_conn *lconn, struct lsquic_packet_in *pi)
{
    struct enc_sess_iquic *const enc_sess = (struct enc_sess_iquic *) session;
    if (!enc_sess)
        return DECPI_NOT_YET;
    // The session holds application-level keys only, so a packet of any other header type cannot
    // be opened with it. The level table serves the log line alone, and its bounds check turns
    // unlisted types into 0.
    if (pi->pi_header_type != HETY_SHORT)
    {
        static const unsigned levels[] = { 0, 0, 1, 2, 0, 0 };
        const unsigned t = pi->pi_header_type;
        LSQ_DEBUG("get wrong enc level data:%u", t < sizeof(levels) / sizeof(levels[0])
                                                 ? levels[t] : 0);
        return DECPI_NOT_YET;
    }
    const struct ietf_full_conn *conn = (const struct ietf_full_conn *) lconn;
    // Before the first packet arrives there is no largest number, so 0 is used as the reference
    // for restoring the number.
    const lsquic_packno_t largest = (conn->ifc_flags & IFC_HAVE_RECVD)
                                  ? conn->ifc_max_recvd_packno : 0;
    lsquic_packno_t packno;
    unsigned header_len, payload_len;
    // On entry pi_header_sz covers the first byte and the connection ID, so subtracting 1 gives
    // the ID length: 9 means an 8-byte ID.
    const enum dec_packin dec = iquic_esfi_open_short(enc_sess, pi->pi_data, pi->pi_data_sz,
                                        pi->pi_header_sz - 1u, largest, &packno, &header_len,
                                        &payload_len);
    if (dec != DECPI_OK)
        return dec;
    pi->pi_packno = packno;
    // This must be computed before pi_header_sz is overwritten. With 9 on entry and a header_len
    // of 11, the packet number is 2 bytes long.
    pi->pi_pn_len = (unsigned char) (header_len - pi->pi_header_sz);
    pi->pi_header_sz = (unsigned short) header_len;
    // The new size ends at the last frame byte, so the tag is no longer counted as packet data.
    pi->pi_data_sz = (unsigned short) (header_len + payload_len);
    pi->pi_flags |= PI_DECRYPTED;
    return DECPI_OK;
}

extern "C" const struct enc_session_funcs_common lsquic_enc_session_common_ietf_v1 = {
    iquic_esf_encrypt_packet,
    iquic_esf_decrypt_packet,
    LSQUIC_AEAD_TAG_SZ,
};

extern "C" const struct enc_session_funcs_common lsquic_enc_session_common_ietf_v1_no_flush = {
    iquic_esf_encrypt_packet,
    iquic_esf_decrypt_packet,
    LSQUIC_AEAD_TAG_SZ,
};

/* ---------------------------------------------------------------------- */
/* Secrets for the engine's connection                                    */

void
iquic_pending_secrets_free (struct iquic_pending_secrets *ps)
{
    if (!ps)
        return;
    // The record holds raw traffic secrets, hence the wipe before the memory is freed.
    lsquic_secure_zero(ps, sizeof(*ps));
    free(ps);
}

// Without pending secrets this returns 0 and leaves the connection's session and function table as
// they are. With them, both are set together at the end, so a failure leaves the connection
// unchanged. The engine keeps its pending secrets; the session works from its own copies.
int
iquic_esfi_setup_conn (struct lsquic_engine_public *enpub, struct lsquic_conn *lconn,
                       int is_server)
{
    const struct iquic_pending_secrets *ps = enpub->enp_secrets;
    if (!ps)
        return 0;
    struct enc_sess_iquic *enc_sess;
    if (is_server)
    {
        enc_sess = iquic_esfi_create_server(enpub, lconn, &lconn->cn_dcid, lconn->cn_version);
        if (!enc_sess)
            return -1;
        // Either failure destroys the whole session, because a server connection keyed in one
        // direction only could not carry on an exchange.
        if (0 != iquic_esfi_install_secret(enc_sess, IQD_WRITE, ps->ips_secret[IQD_WRITE],
                                           ps->ips_len[IQD_WRITE])
            || 0 != iquic_esfi_install_secret(enc_sess, IQD_READ, ps->ips_secret[IQD_READ],
                                              ps->ips_len[IQD_READ]))
        {
            iquic_esfi_destroy(enc_sess);
            return -1;
        }
    }
    else
    {
        // Packs the lengths the way iquic_esfi_create_client() unpacks them, send in the low half
        // and receive in the high half. The cast before the shift matters: shifting a 32-bit
        // unsigned by 32 is undefined.
        const uint64_t lens = (uint64_t) ps->ips_len[IQD_WRITE]
                            | ((uint64_t) ps->ips_len[IQD_READ] << 32);
        enc_sess = iquic_esfi_create_client(enpub, lconn, &lconn->cn_dcid, lconn->cn_version,
                        "", ps->ips_secret[IQD_WRITE], ps->ips_secret[IQD_READ], lens);
        if (!enc_sess)
            return -1;
    }
    lconn->cn_enc_session = enc_sess;
    lconn->cn_esf_c = &lsquic_enc_session_common_ietf_v1;
    LSQ_DEBUG("packets are protected with AES-128-GCM");
    return 0;
}

/* The few crypto primitives packet protection needs, for the cipher suite
 * TLS_AES_128_GCM_SHA256: HKDF-Expand-Label over SHA-256, AES-128-GCM and
 * the AES-128 block cipher for header-protection masks.  Only the file
 * behind this header talks to the crypto library; its types stay hidden.
 *
 * Contexts are set up once per key; sealing, opening and masking do not
 * allocate. */
#ifndef LSQUIC_CRYPTO_H
#define LSQUIC_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LSQUIC_AEAD_KEY_SZ      16      /* AES-128 */
#define LSQUIC_AEAD_IV_SZ       12      /* GCM nonce */
#define LSQUIC_AEAD_TAG_SZ      16
#define LSQUIC_HP_KEY_SZ        16
#define LSQUIC_HP_SAMPLE_SZ     16
#define LSQUIC_HP_MASK_SZ       5       /* bytes of the mask that are used */
#define LSQUIC_SHA256_SZ        32
#define LSQUIC_MAX_SECRET_SZ    64

struct lsquic_aead_ctx;     /* an AES-128-GCM key, ready to seal and open */
struct lsquic_hp_ctx;       /* an AES-128 key for header-protection masks */

/* HKDF-Expand-Label of TLS 1.3 (label "tls13 " + label, empty context)
 * with SHA-256.  0 on success, -1 on failure. */
int lsquic_hkdf_expand_label (const uint8_t *secret, size_t secret_len, const char *label,
                              uint8_t *out, size_t out_len);

/* Null when the key is not 16 bytes or memory is short. */
struct lsquic_aead_ctx *lsquic_aead_new (const uint8_t *key, size_t key_len);
/* Replaces the key in place (no allocation); 0 or -1. */
int lsquic_aead_rekey (struct lsquic_aead_ctx *, const uint8_t *key, size_t key_len);
void lsquic_aead_free (struct lsquic_aead_ctx *);

/* out gets in_len + LSQUIC_AEAD_TAG_SZ bytes; out may equal in.
 * Returns the bytes written, or -1. */
long lsquic_aead_seal (const struct lsquic_aead_ctx *, uint8_t *out, size_t max_out,
                       const uint8_t nonce[LSQUIC_AEAD_IV_SZ], const uint8_t *in, size_t in_len,
                       const uint8_t *ad, size_t ad_len);
/* out gets in_len - LSQUIC_AEAD_TAG_SZ bytes; out may equal in.  Returns
 * the bytes written, or -1 when the tag does not verify. */
long lsquic_aead_open (const struct lsquic_aead_ctx *, uint8_t *out, size_t max_out,
                       const uint8_t nonce[LSQUIC_AEAD_IV_SZ], const uint8_t *in, size_t in_len,
                       const uint8_t *ad, size_t ad_len);

struct lsquic_hp_ctx *lsquic_hp_new (const uint8_t *key, size_t key_len);
void lsquic_hp_free (struct lsquic_hp_ctx *);
/* AES-128-ECB of one sample block (RFC 9001, section 5.4.3). */
void lsquic_ecb_mask (const struct lsquic_hp_ctx *, const uint8_t sample[LSQUIC_HP_SAMPLE_SZ],
                      uint8_t mask[LSQUIC_HP_SAMPLE_SZ]);

/* Zeroes memory in a way the compiler keeps. */
void lsquic_secure_zero (void *, size_t);

#ifdef __cplusplus
}
#endif

#endif

/* Crypto primitives on BoringSSL's libcrypto. */
#include <string.h>

#include <new>

#include <openssl/aead.h>
#include <openssl/aes.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/mem.h>

#include "lsquic_crypto.h"

// Wraps the library's context in a named struct, so that callers hold a pointer without seeing any
// BoringSSL type.
struct lsquic_aead_ctx
{
    EVP_AEAD_CTX ctx;
};

struct lsquic_hp_ctx
{
    AES_KEY key;
};

// Builds the TLS 1.3 HkdfLabel in a local buffer and runs only the expand step, so the secret is
// used directly as the pseudorandom key. For the label "quic key" and 16 output bytes the buffer
// holds 00 10, 0e, "tls13 quic key" and 00, 18 bytes in all.
int
lsquic_hkdf_expand_label (const uint8_t *secret, size_t secret_len, const char *label,
                          uint8_t *out, size_t out_len)
{
    static const char prefix[] = "tls13 ";
    const size_t label_len = strlen(label);
    const size_t full_len = sizeof(prefix) - 1 + label_len;
    // The full label length has to fit one byte and the buffer below, which leaves 249 characters
    // after the six of the prefix. The output length has to fit the 16-bit field.
    if (full_len > 255 || out_len > 0xFFFF || !secret || secret_len == 0)
        return -1;
    /* struct { uint16 length; opaque label<7..255>; opaque context<0..255>; } */
    uint8_t info[2 + 1 + 255 + 1];
    size_t n = 0;
    info[n++] = (uint8_t) (out_len >> 8);
    info[n++] = (uint8_t) out_len;
    info[n++] = (uint8_t) full_len;
    memcpy(info + n, prefix, sizeof(prefix) - 1);
    n += sizeof(prefix) - 1;
    memcpy(info + n, label, label_len);
    n += label_len;
    // Length byte of the empty context.
    info[n++] = 0;
    // HKDF limits the output to 255 hash blocks, 8160 bytes with SHA-256, so a longer request
    // fails here although it passed the check above.
    return HKDF_expand(out, out_len, EVP_sha256(), secret, secret_len, info, n) ? 0 : -1;
}

struct lsquic_aead_ctx *
lsquic_aead_new (const uint8_t *key, size_t key_len)
{
    if (key_len != LSQUIC_AEAD_KEY_SZ)
        return nullptr;
    lsquic_aead_ctx *a = new (std::nothrow) lsquic_aead_ctx;
    if (!a)
        return nullptr;
    EVP_AEAD_CTX_zero(&a->ctx);
    if (!EVP_AEAD_CTX_init(&a->ctx, EVP_aead_aes_128_gcm(), key, key_len,
                           LSQUIC_AEAD_TAG_SZ, nullptr))
    {
        delete a;
        return nullptr;
    }
    return a;
}

int
lsquic_aead_rekey (struct lsquic_aead_ctx *a, const uint8_t *key, size_t key_len)
{
    if (key_len != LSQUIC_AEAD_KEY_SZ)
        return -1;
    // From here on the old key is gone: if the init below fails, the context has no key to work
    // with. A wrong key length returns earlier and leaves the old key in place.
    EVP_AEAD_CTX_cleanup(&a->ctx);
    EVP_AEAD_CTX_zero(&a->ctx);
    return EVP_AEAD_CTX_init(&a->ctx, EVP_aead_aes_128_gcm(), key, key_len,
                             LSQUIC_AEAD_TAG_SZ, nullptr) ? 0 : -1;
}

void
lsquic_aead_free (struct lsquic_aead_ctx *a)
{
    if (!a)
        return;
    // The cleanup must come before the wipe, since it needs the context's contents to release what
    // the library holds.
    EVP_AEAD_CTX_cleanup(&a->ctx);
    OPENSSL_cleanse(a, sizeof(*a));
    delete a;
}

long
lsquic_aead_seal (const struct lsquic_aead_ctx *a, uint8_t *out, size_t max_out,
                  const uint8_t nonce[LSQUIC_AEAD_IV_SZ], const uint8_t *in, size_t in_len,
                  const uint8_t *ad, size_t ad_len)
{
    size_t out_len = 0;
    if (!EVP_AEAD_CTX_seal(&a->ctx, out, &out_len, max_out, nonce, LSQUIC_AEAD_IV_SZ,
                           in, in_len, ad, ad_len))
        return -1;
    return (long) out_len;
}

long
lsquic_aead_open (const struct lsquic_aead_ctx *a, uint8_t *out, size_t max_out,
                  const uint8_t nonce[LSQUIC_AEAD_IV_SZ], const uint8_t *in, size_t in_len,
                  const uint8_t *ad, size_t ad_len)
{
    size_t out_len = 0;
    // Failure has to be -1 and not 0, because an input of just the 16-byte tag can verify and
    // yields 0 bytes of plaintext.
    if (!EVP_AEAD_CTX_open(&a->ctx, out, &out_len, max_out, nonce, LSQUIC_AEAD_IV_SZ,
                           in, in_len, ad, ad_len))
        return -1;
    return (long) out_len;
}

struct lsquic_hp_ctx *
lsquic_hp_new (const uint8_t *key, size_t key_len)
{
    if (key_len != LSQUIC_HP_KEY_SZ)
        return nullptr;
    lsquic_hp_ctx *h = new (std::nothrow) lsquic_hp_ctx;
    if (!h)
        return nullptr;
    // This call returns 0 on success, unlike the EVP functions above, and takes the key size in
    // bits. Masks are only ever made by encrypting, so no decryption schedule is set up.
    if (0 != AES_set_encrypt_key(key, 128, &h->key))
    {
        OPENSSL_cleanse(h, sizeof(*h));
        delete h;
        return nullptr;
    }
    return h;
}

void
lsquic_hp_free (struct lsquic_hp_ctx *h)
{
    if (!h)
        return;
    OPENSSL_cleanse(h, sizeof(*h));
    delete h;
}

void
lsquic_ecb_mask (const struct lsquic_hp_ctx *h, const uint8_t sample[LSQUIC_HP_SAMPLE_SZ],
                 uint8_t mask[LSQUIC_HP_SAMPLE_SZ])
{
    // Writes a whole 16-byte block, so mask needs that much room even though only the first five
    // bytes are used.
    AES_ecb_encrypt(sample, mask, &h->key, AES_ENCRYPT);
}

void
lsquic_secure_zero (void *p, size_t n)
{
    OPENSSL_cleanse(p, n);
}

/* Packet protection tables.  The tables without crypto send packets as
 * written, with no AEAD tag and no header protection; the media library's
 * build carries only those. */
#ifndef LSQUIC_ENC_SESS_H
#define LSQUIC_ENC_SESS_H

#include "lsquic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lsquic_engine_public;
struct lsquic_conn;
struct lsquic_packet_out;
struct lsquic_packet_in;

enum enc_packout
{
    ENCPA_OK,
    ENCPA_NOMEM,        /* no buffer from the memory interface */
    ENCPA_BADCRYPT,
};

enum dec_packin
{
    DECPI_OK,
    DECPI_NOMEM,
    DECPI_TOO_SHORT,
    DECPI_NOT_YET,      /* keys not available yet */
    DECPI_BADCRYPT,
};

struct enc_session_funcs_common
{
    enum enc_packout (*esf_encrypt_packet)(void *enc_session, struct lsquic_engine_public *,
                            struct lsquic_conn *, struct lsquic_packet_out *);
    enum dec_packin  (*esf_decrypt_packet)(void *enc_session, struct lsquic_engine_public *,
                            const struct lsquic_conn *, struct lsquic_packet_in *);
    unsigned         esf_tag_len;
};

extern const struct enc_session_funcs_common lsquic_enc_session_common_ietf_v1_without_crypto;
extern const struct enc_session_funcs_common lsquic_enc_session_common_ietf_v1_no_flush_without_crypto;

enum enc_packout iquic_esf_encrypt_packet_without_crypto (void *enc_session,
        struct lsquic_engine_public *, struct lsquic_conn *, struct lsquic_packet_out *);
enum dec_packin iquic_esf_decrypt_packet_without_crypto (void *enc_session,
        struct lsquic_engine_public *, const struct lsquic_conn *, struct lsquic_packet_in *);

/* The 12-byte copy of the DATAGRAM payload's start that on_send shows,
 * taken when the packet is protected; 0, or -1 without memory. */
int lsquic_enc_sess_side_copy (struct lsquic_engine_public *, struct lsquic_packet_out *);

/* Frees the protected buffer of a packet that was sent (release) or was
 * not (return). */
void lsquic_enc_sess_release_buf (struct lsquic_engine_public *, struct lsquic_packet_out *,
                                  int was_sent);

#ifdef __cplusplus
}
#endif

#endif

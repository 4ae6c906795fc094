/* Packet keys from the caller's traffic secrets (the shared-library build). */
#include "lsquic_enc_sess_ietf.h"

void
set_external_secret (struct enc_sess_iquic *enc_sess, const unsigned char *secret,
                     uint32_t length, int direction)
{
    if (!enc_sess)
        return;
    iquic_esfi_install_secret(enc_sess, direction ? IQD_WRITE : IQD_READ, secret, length);
}


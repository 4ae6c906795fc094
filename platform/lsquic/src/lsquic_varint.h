/* Variable-length integers of QUIC v1 (1, 2, 4 or 8 bytes). */
#ifndef LSQUIC_VARINT_H
#define LSQUIC_VARINT_H

#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VINT_MAX_VALUE ((1ull << 62) - 1)
#define VINT_MAX_ONE   ((1ull << 6) - 1)
#define VINT_MAX_TWO   ((1ull << 14) - 1)
#define VINT_MAX_FOUR  ((1ull << 30) - 1)

/* Length of the encoding of a value (values above VINT_MAX_VALUE: 0). */
unsigned vint_size (uint64_t val);

/* Reads one varint at *p without reading at or past end.  Returns bytes
 * consumed, or -1 when the input is too short. */
int vint_read (const unsigned char *p, const unsigned char *end, uint64_t *val);

/* Writes val in exactly len bytes (1, 2, 4, 8).  Returns len, or -1 when
 * the buffer is too small or the value does not fit that length. */
int vint_write_len (unsigned char *p, size_t bufsz, uint64_t val, unsigned len);

/* Writes val in its shortest encoding.  Returns bytes written or -1. */
int vint_write (unsigned char *p, size_t bufsz, uint64_t val);

#ifdef __cplusplus
}
#endif

#endif

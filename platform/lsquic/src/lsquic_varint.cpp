#include "lsquic_varint.h"

unsigned
vint_size (uint64_t val)
{
    if (val <= VINT_MAX_ONE)   return 1;
    if (val <= VINT_MAX_TWO)   return 2;
    if (val <= VINT_MAX_FOUR)  return 4;
    if (val <= VINT_MAX_VALUE) return 8;
    return 0;
}

int
vint_read (const unsigned char *p, const unsigned char *end, uint64_t *val)
{
    if (p >= end)
        return -1;
    const unsigned len = 1u << (*p >> 6);
    if ((size_t) (end - p) < len)
        return -1;
    uint64_t v = *p & 0x3F;
    for (unsigned i = 1; i < len; ++i)
        v = (v << 8) | p[i];
    *val = v;
    return (int) len;
}

int
vint_write_len (unsigned char *p, size_t bufsz, uint64_t val, unsigned len)
{
    unsigned bits;
    switch (len)
    {
    case 1: bits = 0; break;
    case 2: bits = 1; break;
    case 4: bits = 2; break;
    case 8: bits = 3; break;
    default: return -1;
    }
    if (bufsz < len || vint_size(val) == 0 || vint_size(val) > len)
        return -1;
    for (unsigned i = len; i > 0; --i)
    {
        p[i - 1] = (unsigned char) val;
        val >>= 8;
    }
    p[0] = (unsigned char) ((p[0] & 0x3F) | (bits << 6));
    return (int) len;
}

int
vint_write (unsigned char *p, size_t bufsz, uint64_t val)
{
    const unsigned len = vint_size(val);
    if (len == 0)
        return -1;
    return vint_write_len(p, bufsz, val, len);
}

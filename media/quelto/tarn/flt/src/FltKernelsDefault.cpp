// Portable kernels: the reference that the SSSE3 set must match byte for byte.
#include <stdlib.h>
#include <string.h>

#include "FltInternal.h"

namespace FLT {

namespace {
// Implements xor, multiplication by a constant and the transform butterflies in portable code for
// both fields. GF8 products come from one row of g_mulLut8, and GF16 products are put together
// from several lookups in that same table, so FltVecInitDefault must have succeeded before either
// field multiplies. The inverse butterfly xors first and multiplies second, the forward one does
// the reverse, and so each undoes the other. The four-block kernels combine two layers of such
// butterflies.
inline uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}
inline void Store64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }
inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline void Store32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
}  // namespace

void FltVecXorDefault(uint8_t* dst, const uint8_t* src, uint64_t len) {
    uint64_t i = 0;
    // Whole 8-byte words, then at most one 4-byte word, then single bytes: len = 15 is done as 8 +
    // 4 + 3.
    const uint64_t words = len & ~static_cast<uint64_t>(7);
    for (; i < words; i += 8) Store64(dst + i, Load64(dst + i) ^ Load64(src + i));
    if (len & 4) {
        Store32(dst + i, Load32(dst + i) ^ Load32(src + i));
        i += 4;
    }
    for (; i < len; ++i) dst[i] ^= src[i];
}

void FltVecXor2Default(uint8_t* dst, const uint8_t* a, const uint8_t* b, uint64_t len) {
    uint64_t i = 0;
    const uint64_t words = len & ~static_cast<uint64_t>(7);
    for (; i < words; i += 8) Store64(dst + i, Load64(dst + i) ^ Load64(a + i) ^ Load64(b + i));
    if (len & 4) {
        Store32(dst + i, Load32(dst + i) ^ Load32(a + i) ^ Load32(b + i));
        i += 4;
    }
    for (; i < len; ++i) dst[i] ^= a[i] ^ b[i];
}

void FltVec4XorDefault(Vec4Group d, Vec4Group s, uint64_t len) {
    FltVecXorDefault(d.p0, s.p0, len);
    FltVecXorDefault(d.p1, s.p1, len);
    FltVecXorDefault(d.p2, s.p2, len);
    FltVecXorDefault(d.p3, s.p3, len);
}

namespace GF8 {

// 256 rows of 256 bytes; the entry at r * 256 + x is the product of r and x.
uint8_t* g_mulLut8 = nullptr;
uint8_t* g_mulLut128Arr = nullptr;

void RefMul(uint8_t* dst, const uint8_t* src, uint8_t m, uint64_t len) {
    const uint8_t* row = g_mulLut8 + 256u * m;
    // Each byte is read before it is written, so dst may equal src, as when the codec scales a
    // block in place.
    for (uint64_t i = 0; i < len; ++i) dst[i] = row[src[i]];
}

void RefMulAdd(uint8_t* dst, const uint8_t* src, uint8_t m, uint64_t len) {
    const uint8_t* row = g_mulLut8 + 256u * m;
    for (uint64_t i = 0; i < len; ++i) dst[i] ^= row[src[i]];
}

void FltVecMulDefault(uint8_t* dst, const uint8_t* src, uint8_t m, uint64_t len) { RefMul(dst, src, m, len); }

void FltVecDit2IfltDefault(uint8_t* x, uint8_t* y, uint8_t m, uint64_t len) {
    // The multiply has to see the updated y. With x = 3, y = 5 and m = 1, y becomes 6 and x
    // becomes 5; FltVecDit2FltDefault then gets 3 and 5 back.
    FltVecXorDefault(y, x, len);
    RefMulAdd(x, y, m, len);
}

void FltVecDit2FltDefault(uint8_t* x, uint8_t* y, uint8_t m, uint64_t len) {
    RefMulAdd(x, y, m, len);
    FltVecXorDefault(y, x, len);
}

namespace {
inline void Iflt2(uint8_t* x, uint8_t* y, uint8_t m, uint64_t len) {
    FltVecXorDefault(y, x, len);
    // A zero multiplier would only add zeros, so the pass is left out.
    if (m) RefMulAdd(x, y, m, len);
}
inline void Flt2(uint8_t* x, uint8_t* y, uint8_t m, uint64_t len) {
    if (m) RefMulAdd(x, y, m, len);
    FltVecXorDefault(y, x, len);
}
}  // namespace

void FltVecDit4IfltDefault(uint64_t len, uint8_t** b, uint32_t stride, DeltaMul d) {
    uint8_t* b0 = b[0];
    uint8_t* b1 = b[stride];
    uint8_t* b2 = b[2u * stride];
    uint8_t* b3 = b[3u * stride];
    // Lower layer: pairs at distance stride, each with its own multiplier. The upper layer then
    // joins blocks at twice that distance, and both pairs share d2.
    Iflt2(b0, b1, d.d0, len);
    Iflt2(b2, b3, d.d1, len);
    Iflt2(b0, b2, d.d2, len);
    Iflt2(b1, b3, d.d2, len);
}

void FltVecDit4FltDefault(uint64_t len, uint8_t** b, uint32_t stride, DeltaMul d) {
    uint8_t* b0 = b[0];
    uint8_t* b1 = b[stride];
    uint8_t* b2 = b[2u * stride];
    uint8_t* b3 = b[3u * stride];
    // Undoes FltVecDit4IfltDefault, so the wide pairs come first.
    Flt2(b0, b2, d.d2, len);
    Flt2(b1, b3, d.d2, len);
    Flt2(b0, b1, d.d0, len);
    Flt2(b2, b3, d.d1, len);
}

void FltVecDit2IfltXorDefault(Vec4Group g, uint8_t m, uint64_t len) {
    Iflt2(g.p0, g.p1, m, len);
    // p0 and p1 have been transformed in place by now; p2 and p3 receive the sums.
    FltVecXorDefault(g.p2, g.p0, len);
    FltVecXorDefault(g.p3, g.p1, len);
}

void FltVecDitIflt4XorDefault(uint64_t len, uint8_t** b, uint8_t** out, uint32_t stride, DeltaMul d) {
    // Changes the blocks in b as well. The results are xored into out, which must therefore hold a
    // valid sum or zeros beforehand.
    FltVecDit4IfltDefault(len, b, stride, d);
    for (uint32_t k = 0; k < 4; ++k) FltVecXorDefault(out[k * stride], b[k * stride], len);
}

bool FltVecInitDefault() {
    // A repeated call keeps the buffer and just fills it again with the same values.
    if (g_mulLut8 == nullptr) {
        if (TableAllocShouldFail()) return false;
        g_mulLut8 = static_cast<uint8_t*>(malloc(65536));
        if (g_mulLut8 == nullptr) return false;
    }
    for (uint32_t r = 0; r < 256; ++r)
        for (uint32_t x = 0; x < 256; ++x)
            g_mulLut8[r * 256 + x] = Gf8Mul(static_cast<uint8_t>(r), static_cast<uint8_t>(x));
    return true;
}

void FltVecFreeDefault() {
    free(g_mulLut8);
    // Allows a later init to allocate again, and ForceKernelSetForTest tests this pointer for
    // null.
    g_mulLut8 = nullptr;
}

}  // namespace GF8

namespace GF16 {

namespace {
// Shared body of the split-layout multiply: lo' = t ^ L[H[xhi]], hi' = t ^ M[xlo ^ xhi].
template <bool kAdd>
void MulSplit(uint8_t* dst, const uint8_t* src, uint16_t a, uint64_t len) {
    const uint8_t* tab = GF8::g_mulLut8;
    const uint8_t* A = tab + 256u * (a & 0xFF);
    const uint8_t* H = tab + 256u * (a >> 8);
    // Elements are lo + hi * u with u * u = u + 0x80. The product of the two sums yields both
    // cross terms at once, so three products and one multiplication by 0x80 are enough.
    const uint8_t* M = tab + 256u * ((a & 0xFF) ^ (a >> 8));
    const uint8_t* Lam = tab + 256u * 0x80;
    uint64_t off = 0;
    // A full 64-byte group holds the 32 low bytes of 32 elements, followed by their 32 high bytes.
    for (; off + 64 <= len; off += 64) {
        for (uint32_t k = 0; k < 32; ++k) {
            // Both halves are read before either is written, so dst may equal src.
            const uint8_t xlo = src[off + k], xhi = src[off + 32 + k];
            const uint8_t t = A[xlo];
            const uint8_t lo = t ^ Lam[H[xhi]];
            const uint8_t hi = t ^ M[xlo ^ xhi];
            if (kAdd) {
                dst[off + k] ^= lo;
                dst[off + 32 + k] ^= hi;
            } else {
                dst[off + k] = lo;
                dst[off + 32 + k] = hi;
            }
        }
    }
    // The remainder keeps the low and high byte of each element side by side: len = 70 is one
    // group and three pairs. len must be even, since elements are two bytes.
    for (; off + 2 <= len; off += 2) {
        const uint8_t xlo = src[off], xhi = src[off + 1];
        const uint8_t t = A[xlo];
        const uint8_t lo = t ^ Lam[H[xhi]];
        const uint8_t hi = t ^ M[xlo ^ xhi];
        if (kAdd) {
            dst[off] ^= lo;
            dst[off + 1] ^= hi;
        } else {
            dst[off] = lo;
            dst[off + 1] = hi;
        }
    }
}

inline void Iflt2(uint8_t* x, uint8_t* y, uint16_t a, uint64_t len) {
    FltVecXorDefault(y, x, len);
    if (a) MulSplit<true>(x, y, a, len);
}
inline void Flt2(uint8_t* x, uint8_t* y, uint16_t a, uint64_t len) {
    if (a) MulSplit<true>(x, y, a, len);
    FltVecXorDefault(y, x, len);
}
}  // namespace

void RefMul(uint8_t* dst, const uint8_t* src, uint16_t a, uint64_t len) { MulSplit<false>(dst, src, a, len); }
void RefMulAdd(uint8_t* dst, const uint8_t* src, uint16_t a, uint64_t len) { MulSplit<true>(dst, src, a, len); }

void FltVecMulDefault(uint8_t* dst, const uint8_t* src, uint16_t a, uint64_t len) { RefMul(dst, src, a, len); }

void FltVecDit2IfltDefault(uint8_t* x, uint8_t* y, uint16_t a, uint64_t len) {
    FltVecXorDefault(y, x, len);
    RefMulAdd(x, y, a, len);
}

void FltVecDit2FltDefault(uint8_t* x, uint8_t* y, uint16_t a, uint64_t len) {
    RefMulAdd(x, y, a, len);
    FltVecXorDefault(y, x, len);
}

// Yields the multipliers of layers s and s + 1. For v = 4 and s = 0 they are 4, 4 ^ 2 = 6 and 4 >>
// 1 = 2 before conversion, the same as Field16::Sub gives for positions 4 and 6 at level 0 and 4
// at level 1.
void IfltMultipliers(uint32_t packed, uint16_t* m0, uint16_t* m1, uint16_t* m2) {
    const uint32_t v = packed >> 8;
    const uint32_t s = packed & 0xFF;
    *m0 = ToTower16(static_cast<uint16_t>(v >> (s & 31)));
    *m1 = ToTower16(static_cast<uint16_t>((v ^ (2u << (s & 31))) >> (s & 31)));
    *m2 = ToTower16(static_cast<uint16_t>(v >> ((s + 1) & 31)));
}

// Here s is the upper layer and must be at least 1, which the radix-4 loop in FltT ensures. v = 4
// and s = 1 give 4, 6 and 2 again, so the forward step undoes the inverse one.
void FltMultipliers(uint32_t packed, uint16_t* m0, uint16_t* m1, uint16_t* m2) {
    const uint32_t v = packed >> 8;
    const uint32_t s = packed & 0xFF;
    *m0 = ToTower16(static_cast<uint16_t>(v >> ((s - 1) & 31)));
    *m1 = ToTower16(static_cast<uint16_t>((v ^ (1u << (s & 31))) >> ((s - 1) & 31)));
    *m2 = ToTower16(static_cast<uint16_t>(v >> (s & 31)));
}

void FltVecDit4IfltDefault(uint64_t len, uint8_t** b, uint32_t stride, uint32_t packed) {
    uint16_t m0, m1, m2;
    IfltMultipliers(packed, &m0, &m1, &m2);
    uint8_t* b0 = b[0];
    uint8_t* b1 = b[stride];
    uint8_t* b2 = b[2u * stride];
    uint8_t* b3 = b[3u * stride];
    Iflt2(b0, b1, m0, len);
    Iflt2(b2, b3, m1, len);
    Iflt2(b0, b2, m2, len);
    Iflt2(b1, b3, m2, len);
}

void FltVecDit4FltDefault(uint64_t len, uint8_t** b, uint32_t stride, uint32_t packed) {
    uint16_t m0, m1, m2;
    FltMultipliers(packed, &m0, &m1, &m2);
    uint8_t* b0 = b[0];
    uint8_t* b1 = b[stride];
    uint8_t* b2 = b[2u * stride];
    uint8_t* b3 = b[3u * stride];
    // m2 belongs to the wider layer, which the forward direction has to finish before the pairs at
    // distance stride.
    Flt2(b0, b2, m2, len);
    Flt2(b1, b3, m2, len);
    Flt2(b0, b1, m0, len);
    Flt2(b2, b3, m1, len);
}

}  // namespace GF16
}  // namespace FLT

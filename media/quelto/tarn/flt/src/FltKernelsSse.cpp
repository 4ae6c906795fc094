// SSSE3 kernels: nibble-table products with pshufb. Bytes that do not fill a
// vector step go to the reference routines, so both sets agree on every length.
#include <stdlib.h>
#include <string.h>
#include <tmmintrin.h>

#include "FltInternal.h"

namespace FLT {

namespace {
// Unaligned loads let callers pass buffers with any start address; St does the same for stores.
inline __m128i Ld(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void St(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Product tables for one constant m: lo[k] holds m * k and hi[k] holds m * (k << 4), for k from 0
// to 15.
struct NibTab {
    __m128i lo;
    __m128i hi;
};

// Each multiplier owns 32 bytes of the shared table, so m = 3 reads bytes 96 to 127. The aligned
// loads rely on the 16-byte alignment that FltVecInitSse gives the table, and that function must
// have succeeded first.
inline NibTab Tab8(uint8_t m) {
    const uint8_t* e = GF8::g_mulLut128Arr + 32u * m;
    return {_mm_load_si128(reinterpret_cast<const __m128i*>(e)),
            _mm_load_si128(reinterpret_cast<const __m128i*>(e + 16))};
}

// Multiplication distributes over XOR, so a byte's product is the XOR of the products of its two
// nibbles. For 0xA7 the lookups are t.lo[7] and t.hi[10].
inline __m128i NibMul(__m128i v, const NibTab& t, __m128i mask) {
    const __m128i lo = _mm_and_si128(v, mask);
    // The shift works on 64-bit lanes and drags bits in from the neighbouring byte. The mask
    // removes them, and it also keeps bit 7 of each index clear, since pshufb returns zero for an
    // index with that bit set.
    const __m128i hi = _mm_and_si128(_mm_srli_epi64(v, 4), mask);
    return _mm_xor_si128(_mm_shuffle_epi8(t.lo, lo), _mm_shuffle_epi8(t.hi, hi));
}
}  // namespace

// Computes dst ^= src in steps of 64, then 16, then the remaining bytes. With len = 100 that is
// one 64-byte step, two 16-byte steps and 4 bytes for FltVecXorDefault; len = 0 touches no memory.
void FltVecXorSse(uint8_t* dst, const uint8_t* src, uint64_t len) {
    uint64_t i = 0;
    for (; i + 64 <= len; i += 64) {
        const __m128i a0 = _mm_xor_si128(Ld(dst + i), Ld(src + i));
        const __m128i a1 = _mm_xor_si128(Ld(dst + i + 16), Ld(src + i + 16));
        const __m128i a2 = _mm_xor_si128(Ld(dst + i + 32), Ld(src + i + 32));
        const __m128i a3 = _mm_xor_si128(Ld(dst + i + 48), Ld(src + i + 48));
        St(dst + i, a0);
        St(dst + i + 16, a1);
        St(dst + i + 32, a2);
        St(dst + i + 48, a3);
    }
    for (; i + 16 <= len; i += 16) St(dst + i, _mm_xor_si128(Ld(dst + i), Ld(src + i)));
    if (i < len) FltVecXorDefault(dst + i, src + i, len - i);
}

// Folds two sources into dst in one pass, so each dst vector is loaded and stored once instead of
// twice.
void FltVecXor2Sse(uint8_t* dst, const uint8_t* a, const uint8_t* b, uint64_t len) {
    uint64_t i = 0;
    for (; i + 64 <= len; i += 64) {
        for (uint64_t o = 0; o < 64; o += 16)
            St(dst + i + o, _mm_xor_si128(Ld(dst + i + o), _mm_xor_si128(Ld(a + i + o), Ld(b + i + o))));
    }
    for (; i + 16 <= len; i += 16) St(dst + i, _mm_xor_si128(Ld(dst + i), _mm_xor_si128(Ld(a + i), Ld(b + i))));
    if (i < len) FltVecXor2Default(dst + i, a + i, b + i, len - i);
}

// Four separate XOR passes, p0 to p3 in order; every one of the eight buffers must hold len bytes.
void FltVec4XorSse(Vec4Group d, Vec4Group s, uint64_t len) {
    FltVecXorSse(d.p0, s.p0, len);
    FltVecXorSse(d.p1, s.p1, len);
    FltVecXorSse(d.p2, s.p2, len);
    FltVecXorSse(d.p3, s.p3, len);
}

namespace GF8 {

// Allocates the nibble table on the first call and refills it on each call. Filling goes through
// Gf8Mul, so the GF(2^8) exp and log tables must be in place beforehand. A false return leaves
// g_mulLut128Arr null.
bool FltVecInitSse() {
    // An existing table is kept, so a repeated call does not allocate a second block.
    if (g_mulLut128Arr == nullptr) {
        if (TableAllocShouldFail()) return false;
        uint8_t* raw = static_cast<uint8_t*>(calloc(1, 8192 + 16));
        if (raw == nullptr) return false;
        const uintptr_t addr = reinterpret_cast<uintptr_t>(raw);
        // Rounding down and then adding 16 yields an aligned address 1 to 16 bytes past raw, which
        // leaves room for the byte at table[-1]. If addr ends in 8, the table starts at raw + 8;
        // if addr is already aligned, it starts at raw + 16. The 16 extra bytes in the allocation
        // cover the largest shift.
        uint8_t* table = reinterpret_cast<uint8_t*>((addr & ~static_cast<uintptr_t>(15)) + 16);
        // Keeps the lost low address bits, from which FltVecFreeSse recovers the pointer that
        // calloc returned.
        table[-1] = static_cast<uint8_t>(addr & 15);
        g_mulLut128Arr = table;
    }
    // If the reference set cannot be set up, the SSE table is released too, so no half-initialised
    // state remains.
    if (!FltVecInitDefault()) {
        FltVecFreeSse();
        return false;
    }
    // Fills 256 rows of 32 bytes, 8192 in total: products of the low nibble first, those of the
    // high nibble 16 bytes later. Row 0 is all zero, which is why a zero multiplier gives correct
    // results even where a kernel does not skip it.
    for (uint32_t m = 0; m < 256; ++m) {
        for (uint32_t k = 0; k < 16; ++k) {
            g_mulLut128Arr[32 * m + k] = Gf8Mul(static_cast<uint8_t>(m), static_cast<uint8_t>(k));
            g_mulLut128Arr[32 * m + 16 + k] = Gf8Mul(static_cast<uint8_t>(m), static_cast<uint8_t>(k << 4));
        }
    }
    return true;
}

// Also serves as the cleanup path of FltVecInitSse, and can be called when no table exists: the
// null check skips the table part, and the reference set is still released.
void FltVecFreeSse() {
    if (g_mulLut128Arr != nullptr) {
        const uint8_t off = g_mulLut128Arr[-1];
        // Reverses the alignment step: with a stored offset of 8 the table sits at raw + 8, and
        // table - 16 + 8 is raw again. Init stores values from 0 to 15, so a larger one is not
        // used to form a pointer for free.
        if (off <= 15) free(g_mulLut128Arr - 16 + off);
        g_mulLut128Arr = nullptr;
    }
    FltVecFreeDefault();
}

// Writes dst = m * src, replacing the old contents of dst rather than adding to them. The tables
// are loaded once and serve all vector steps.
void FltVecMulSse(uint8_t* dst, const uint8_t* src, uint8_t m, uint64_t len) {
    const NibTab t = Tab8(m);
    const __m128i mask = _mm_set1_epi8(0x0F);
    uint64_t i = 0;
    for (; i + 64 <= len; i += 64) {
        // All four products are finished before the first store of the step.
        const __m128i v0 = NibMul(Ld(src + i), t, mask);
        const __m128i v1 = NibMul(Ld(src + i + 16), t, mask);
        const __m128i v2 = NibMul(Ld(src + i + 32), t, mask);
        const __m128i v3 = NibMul(Ld(src + i + 48), t, mask);
        St(dst + i, v0);
        St(dst + i + 16, v1);
        St(dst + i + 32, v2);
        St(dst + i + 48, v3);
    }
    for (; i + 16 <= len; i += 16) St(dst + i, NibMul(Ld(src + i), t, mask));
    if (i < len) RefMul(dst + i, src + i, m, len - i);
}

// Inverse butterfly: y ^= x, then x ^= m * y with the new y. FltVecDit2FltSse with the same m runs
// the two steps backwards and restores both blocks.
void FltVecDit2IfltSse(uint8_t* x, uint8_t* y, uint8_t m, uint64_t len) {
    const NibTab t = Tab8(m);
    const __m128i mask = _mm_set1_epi8(0x0F);
    uint64_t i = 0;
    for (; i + 64 <= len; i += 64) {
        for (uint64_t o = 0; o < 64; o += 16) {
            const __m128i X = Ld(x + i + o);
            // The product below must use this updated Y; multiplying the old y would break the
            // inverse relation with the forward butterfly.
            const __m128i Y = _mm_xor_si128(X, Ld(y + i + o));
            St(y + i + o, Y);
            St(x + i + o, _mm_xor_si128(X, NibMul(Y, t, mask)));
        }
    }
    for (; i + 16 <= len; i += 16) {
        const __m128i X = Ld(x + i);
        const __m128i Y = _mm_xor_si128(X, Ld(y + i));
        St(y + i, Y);
        St(x + i, _mm_xor_si128(X, NibMul(Y, t, mask)));
    }
    if (i < len) {
        // The tail keeps the vector order: y is updated first because the multiply-add reads it.
        FltVecXorSse(y + i, x + i, len - i);
        RefMulAdd(x + i, y + i, m, len - i);
    }
}

// Forward butterfly: x ^= m * y, then y ^= x with the new x. The order is the mirror image of
// FltVecDit2IfltSse and cannot be swapped.
void FltVecDit2FltSse(uint8_t* x, uint8_t* y, uint8_t m, uint64_t len) {
    const NibTab t = Tab8(m);
    const __m128i mask = _mm_set1_epi8(0x0F);
    uint64_t i = 0;
    for (; i + 64 <= len; i += 64) {
        for (uint64_t o = 0; o < 64; o += 16) {
            const __m128i Y = Ld(y + i + o);
            const __m128i X = _mm_xor_si128(Ld(x + i + o), NibMul(Y, t, mask));
            St(x + i + o, X);
            St(y + i + o, _mm_xor_si128(Y, X));
        }
    }
    for (; i + 16 <= len; i += 16) {
        const __m128i Y = Ld(y + i);
        const __m128i X = _mm_xor_si128(Ld(x + i), NibMul(Y, t, mask));
        St(x + i, X);
        St(y + i, _mm_xor_si128(Y, X));
    }
    if (i < len) {
        // Here the multiply-add comes first, as it needs y before the XOR changes it.
        RefMulAdd(x + i, y + i, m, len - i);
        FltVecXorSse(y + i, x + i, len - i);
    }
}

namespace {
// With m = 0 the product term vanishes and x stays as it is, so the butterfly shrinks to a plain
// XOR into y.
inline void IfltTail2(uint8_t* x, uint8_t* y, uint8_t m, uint64_t len) {
    if (m)
        FltVecDit2IfltSse(x, y, m, len);
    else
        FltVecXorSse(y, x, len);
}
// Forward counterpart with the same shortcut: for m = 0, x does not change, so y ^= x is all that
// remains.
inline void FltTail2(uint8_t* x, uint8_t* y, uint8_t m, uint64_t len) {
    if (m)
        FltVecDit2FltSse(x, y, m, len);
    else
        FltVecXorSse(y, x, len);
}

// Both inverse layers on one 16-byte step of four blocks, in registers.
inline void Iflt4Regs(__m128i& B0, __m128i& B1, __m128i& B2, __m128i& B3, const DeltaMul& d, const NibTab& t0,
                      const NibTab& t1, const NibTab& t2, __m128i mask) {
    // The first layer pairs B0 with B1 (d0) and B2 with B3 (d1); the second pairs B0 with B2 and
    // B1 with B3, both using d2. A zero multiplier skips its lookups, which would add zero anyway.
    B1 = _mm_xor_si128(B1, B0);
    if (d.d0) B0 = _mm_xor_si128(B0, NibMul(B1, t0, mask));
    B3 = _mm_xor_si128(B3, B2);
    if (d.d1) B2 = _mm_xor_si128(B2, NibMul(B3, t1, mask));
    // The second layer starts here and needs both results of the first, so these lines cannot move
    // above it.
    B2 = _mm_xor_si128(B2, B0);
    B3 = _mm_xor_si128(B3, B1);
    if (d.d2) {
        B0 = _mm_xor_si128(B0, NibMul(B2, t2, mask));
        B1 = _mm_xor_si128(B1, NibMul(B3, t2, mask));
    }
}

// Same two layers as Iflt4Regs, done block by block in memory. Both d2 butterflies have to follow
// the d0 and d1 ones, whose outputs they read.
inline void Iflt4Tail(uint8_t* b0, uint8_t* b1, uint8_t* b2, uint8_t* b3, const DeltaMul& d, uint64_t len) {
    IfltTail2(b0, b1, d.d0, len);
    IfltTail2(b2, b3, d.d1, len);
    IfltTail2(b0, b2, d.d2, len);
    IfltTail2(b1, b3, d.d2, len);
}
}  // namespace

namespace {
// Which multipliers are non-zero is fixed per call: one loop per combination.
template <bool k0, bool k1, bool k2>
void Iflt4Loop(uint8_t* b0, uint8_t* b1, uint8_t* b2, uint8_t* b3, uint64_t steps, const DeltaMul& d) {
    // k0, k1 and k2 must state whether d0, d1 and d2 are non-zero, because a false flag drops that
    // product without looking at d. Tables for zero multipliers are loaded but not used.
    const NibTab t0 = Tab8(d.d0), t1 = Tab8(d.d1), t2 = Tab8(d.d2);
    const __m128i mask = _mm_set1_epi8(0x0F);
    for (uint64_t s = 0, i = 0; s < steps; ++s, i += 16) {
        __m128i B0 = Ld(b0 + i), B1 = Ld(b1 + i), B2 = Ld(b2 + i), B3 = Ld(b3 + i);
        B1 = _mm_xor_si128(B1, B0);
        // The flag is a compile-time constant, so the loop carries no run-time test for it.
        if (k0) B0 = _mm_xor_si128(B0, NibMul(B1, t0, mask));
        B3 = _mm_xor_si128(B3, B2);
        if (k1) B2 = _mm_xor_si128(B2, NibMul(B3, t1, mask));
        B2 = _mm_xor_si128(B2, B0);
        B3 = _mm_xor_si128(B3, B1);
        if (k2) {
            B0 = _mm_xor_si128(B0, NibMul(B2, t2, mask));
            B1 = _mm_xor_si128(B1, NibMul(B3, t2, mask));
        }
        St(b0 + i, B0);
        St(b1 + i, B1);
        St(b2 + i, B2);
        St(b3 + i, B3);
    }
}

// Undoes Iflt4Loop for the same multipliers by taking the layers in reverse: the d2 pairs first,
// then the d0 and d1 pairs, with the multiply ahead of the XOR in each butterfly.
template <bool k0, bool k1, bool k2>
void Flt4Loop(uint8_t* b0, uint8_t* b1, uint8_t* b2, uint8_t* b3, uint64_t steps, const DeltaMul& d) {
    const NibTab t0 = Tab8(d.d0), t1 = Tab8(d.d1), t2 = Tab8(d.d2);
    const __m128i mask = _mm_set1_epi8(0x0F);
    for (uint64_t s = 0, i = 0; s < steps; ++s, i += 16) {
        __m128i B0 = Ld(b0 + i), B1 = Ld(b1 + i), B2 = Ld(b2 + i), B3 = Ld(b3 + i);
        if (k2) {
            B0 = _mm_xor_si128(B0, NibMul(B2, t2, mask));
            B1 = _mm_xor_si128(B1, NibMul(B3, t2, mask));
        }
        // These XORs belong to the d2 layer and run even when k2 is false, since a zero multiplier
        // removes the product but not the XOR.
        B2 = _mm_xor_si128(B2, B0);
        B3 = _mm_xor_si128(B3, B1);
        if (k0) B0 = _mm_xor_si128(B0, NibMul(B1, t0, mask));
        B1 = _mm_xor_si128(B1, B0);
        if (k1) B2 = _mm_xor_si128(B2, NibMul(B3, t1, mask));
        B3 = _mm_xor_si128(B3, B2);
        St(b0 + i, B0);
        St(b1 + i, B1);
        St(b2 + i, B2);
        St(b3 + i, B3);
    }
}

using Loop4 = void (*)(uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint64_t, const DeltaMul&);
// Indexed by Combo, so k0 is bit 0, k1 bit 1 and k2 bit 2 of the position; entry 5 is <1, 0, 1>.
// Reordering the entries would run loops that skip needed products.
const Loop4 kIflt4Loops[8] = {Iflt4Loop<0, 0, 0>, Iflt4Loop<1, 0, 0>, Iflt4Loop<0, 1, 0>, Iflt4Loop<1, 1, 0>,
                              Iflt4Loop<0, 0, 1>, Iflt4Loop<1, 0, 1>, Iflt4Loop<0, 1, 1>, Iflt4Loop<1, 1, 1>};
// Follows the same bit order as kIflt4Loops, because one Combo serves both arrays.
const Loop4 kFlt4Loops[8] = {Flt4Loop<0, 0, 0>, Flt4Loop<1, 0, 0>, Flt4Loop<0, 1, 0>, Flt4Loop<1, 1, 0>,
                             Flt4Loop<0, 0, 1>, Flt4Loop<1, 0, 1>, Flt4Loop<0, 1, 1>, Flt4Loop<1, 1, 1>};
// For d0 = 7, d1 = 0, d2 = 9 the result is 1 | 4 = 5, which selects the loop without the d1
// product.
inline int Combo(const DeltaMul& d) { return (d.d0 ? 1 : 0) | (d.d1 ? 2 : 0) | (d.d2 ? 4 : 0); }
}  // namespace

// Runs two inverse layers in place on the blocks b[0], b[stride], b[2 * stride] and b[3 * stride].
// Doing both in one pass loads and stores each vector once instead of twice.
void FltVecDit4IfltSse(uint64_t len, uint8_t** b, uint32_t stride, DeltaMul d) {
    uint8_t* b0 = b[0];
    uint8_t* b1 = b[stride];
    uint8_t* b2 = b[2u * stride];
    uint8_t* b3 = b[3u * stride];
    // For len = 40 this gives steps = 2 and i = 32, leaving 8 bytes for the tail.
    const uint64_t steps = len / 16, i = steps * 16;
    if (steps) kIflt4Loops[Combo(d)](b0, b1, b2, b3, steps, d);
    if (i < len) Iflt4Tail(b0 + i, b1 + i, b2 + i, b3 + i, d, len - i);
}

// Forward version of FltVecDit4IfltSse on the same block layout; with equal multipliers it
// restores the blocks that the inverse started from.
void FltVecDit4FltSse(uint64_t len, uint8_t** b, uint32_t stride, DeltaMul d) {
    uint8_t* b0 = b[0];
    uint8_t* b1 = b[stride];
    uint8_t* b2 = b[2u * stride];
    uint8_t* b3 = b[3u * stride];
    const uint64_t steps = len / 16, i = steps * 16;
    if (steps) kFlt4Loops[Combo(d)](b0, b1, b2, b3, steps, d);
    if (i < len) {
        const uint64_t r = len - i;
        // The d2 layer leads in the tail as it does in Flt4Loop; the d0 and d1 butterflies read
        // its results.
        FltTail2(b0 + i, b2 + i, d.d2, r);
        FltTail2(b1 + i, b3 + i, d.d2, r);
        FltTail2(b0 + i, b1 + i, d.d0, r);
        FltTail2(b2 + i, b3 + i, d.d1, r);
    }
}

// Runs an inverse butterfly on p0 and p1 and XORs the two results into p2 and p3. Whole vectors
// leave p0 and p1 unchanged, but the last len % 16 bytes of both are overwritten with the
// butterfly result, so their contents cannot be relied on afterwards.
void FltVecDit2IfltXorSse(Vec4Group g, uint8_t m, uint64_t len) {
    const NibTab t = Tab8(m);
    const __m128i mask = _mm_set1_epi8(0x0F);
    uint64_t i = 0;
    for (; i + 64 <= len; i += 64) {
        for (uint64_t o = 0; o < 64; o += 16) {
            const __m128i X = Ld(g.p0 + i + o);
            // D is the new y value of the butterfly. It goes into p3 as it stands, while p2
            // receives X ^ m * D.
            const __m128i D = _mm_xor_si128(X, Ld(g.p1 + i + o));
            St(g.p3 + i + o, _mm_xor_si128(Ld(g.p3 + i + o), D));
            St(g.p2 + i + o, _mm_xor_si128(Ld(g.p2 + i + o), _mm_xor_si128(X, NibMul(D, t, mask))));
        }
    }
    // Whole vectors of the rest take the same step; only the bytes below 16 go to the
    // reference routines (the outputs are the same either way).
    for (; i + 16 <= len; i += 16) {
        const __m128i X = Ld(g.p0 + i);
        const __m128i D = _mm_xor_si128(X, Ld(g.p1 + i));
        St(g.p3 + i, _mm_xor_si128(Ld(g.p3 + i), D));
        St(g.p2 + i, _mm_xor_si128(Ld(g.p2 + i), _mm_xor_si128(X, NibMul(D, t, mask))));
    }
    if (i < len) {
        const uint64_t r = len - i;
        // The tail has no registers to hold intermediate values, so it performs the butterfly in
        // p0 and p1 and then adds both to the outputs.
        FltVecXorSse(g.p1 + i, g.p0 + i, r);
        RefMulAdd(g.p0 + i, g.p1 + i, m, r);
        FltVecXorSse(g.p3 + i, g.p1 + i, r);
        FltVecXorSse(g.p2 + i, g.p0 + i, r);
    }
}

// Applies both inverse layers to four blocks and XORs the results into out, which is indexed with
// the same stride as b. The input blocks keep their contents in whole vectors; their last len % 16
// bytes are overwritten by Iflt4Tail.
void FltVecDitIflt4XorSse(uint64_t len, uint8_t** b, uint8_t** out, uint32_t stride, DeltaMul d) {
    uint8_t* b0 = b[0];
    uint8_t* b1 = b[stride];
    uint8_t* b2 = b[2u * stride];
    uint8_t* b3 = b[3u * stride];
    uint8_t* o0 = out[0];
    uint8_t* o1 = out[stride];
    uint8_t* o2 = out[2u * stride];
    uint8_t* o3 = out[3u * stride];
    uint64_t i = 0;
    // Short blocks go straight to the tail and skip the table loads.
    if (len >= 16) {
        const NibTab t0 = Tab8(d.d0), t1 = Tab8(d.d1), t2 = Tab8(d.d2);
        const __m128i mask = _mm_set1_epi8(0x0F);
        for (; i + 16 <= len; i += 16) {
            __m128i B0 = Ld(b0 + i), B1 = Ld(b1 + i), B2 = Ld(b2 + i), B3 = Ld(b3 + i);
            // Works on register copies, so nothing is written back to b here.
            Iflt4Regs(B0, B1, B2, B3, d, t0, t1, t2, mask);
            St(o0 + i, _mm_xor_si128(Ld(o0 + i), B0));
            St(o1 + i, _mm_xor_si128(Ld(o1 + i), B1));
            St(o2 + i, _mm_xor_si128(Ld(o2 + i), B2));
            St(o3 + i, _mm_xor_si128(Ld(o3 + i), B3));
        }
    }
    if (i < len) {
        const uint64_t r = len - i;
        // Must finish before the XORs below, which read the transformed tail bytes from b.
        Iflt4Tail(b0 + i, b1 + i, b2 + i, b3 + i, d, r);
        FltVecXorSse(o0 + i, b0 + i, r);
        FltVecXorSse(o1 + i, b1 + i, r);
        FltVecXorSse(o2 + i, b2 + i, r);
        FltVecXorSse(o3 + i, b3 + i, r);
    }
}

}  // namespace GF8

namespace GF16 {

namespace {
// Nibble tables for the one fixed factor used in Mul16. They are constants, so they do not depend
// on g_mulLut128Arr, and they are aligned because LoadTab16 reads them with aligned loads.
alignas(16) const uint8_t kLambdaLo[16] = {0x00, 0x80, 0xD1, 0x51, 0x31, 0xB1, 0xE0, 0x60,
                                           0xCD, 0x4D, 0x1C, 0x9C, 0xFC, 0x7C, 0x2D, 0xAD};
alignas(16) const uint8_t kLambdaHi[16] = {0x00, 0x7E, 0xAE, 0xD0, 0x47, 0x39, 0xE9, 0x97,
                                           0xC0, 0xBE, 0x6E, 0x10, 0x87, 0xF9, 0x29, 0x57};

// All tables needed to multiply 16-bit symbols by one constant. The third table, for alo ^ ahi,
// lets Mul16 manage with three variable byte products instead of four.
struct Tab16 {
    NibTab a;    // alo
    NibTab b;    // ahi
    NibTab c;    // alo ^ ahi
    NibTab lam;  // 0x80
    __m128i mask;
};

// Builds the set from the shared table. For conv = 0x1234 the rows are 0x34, 0x12 and 0x34 ^ 0x12
// = 0x26.
inline Tab16 LoadTab16(uint16_t conv) {
    const uint8_t alo = conv & 0xFF, ahi = conv >> 8;
    Tab16 t;
    t.a = Tab8(alo);
    t.b = Tab8(ahi);
    t.c = Tab8(alo ^ ahi);
    t.lam = {_mm_load_si128(reinterpret_cast<const __m128i*>(kLambdaLo)),
             _mm_load_si128(reinterpret_cast<const __m128i*>(kLambdaHi))};
    t.mask = _mm_set1_epi8(0x0F);
    return t;
}

// Builds the same set from rows prepared by MakeTabForMulti128: t[0] to t[2] are the low-nibble
// halves and t[3] to t[5] the matching high-nibble halves. Each row must be 16-byte aligned for
// these loads.
inline Tab16 LoadTab16(const TabForMulti128& s) {
    auto L = [&](int i) { return _mm_load_si128(reinterpret_cast<const __m128i*>(s.t[i])); };
    Tab16 t;
    t.a = {L(0), L(3)};
    t.b = {L(1), L(4)};
    t.c = {L(2), L(5)};
    t.lam = {_mm_load_si128(reinterpret_cast<const __m128i*>(kLambdaLo)),
             _mm_load_si128(reinterpret_cast<const __m128i*>(kLambdaHi))};
    t.mask = _mm_set1_epi8(0x0F);
    return t;
}

// Tower product of 16 symbols (low bytes L, high bytes H) by the constant.
inline void Mul16(__m128i L, __m128i H, const Tab16& t, __m128i& outL, __m128i& outH) {
    // P is L * alo, Q is H * ahi and R is (L ^ H) * (alo ^ ahi). P ^ R cancels L * alo and leaves
    // L * ahi ^ H * alo ^ H * ahi, the high byte; the low byte is P plus Q times the fixed factor.
    const __m128i P = NibMul(L, t.a, t.mask);
    const __m128i Q = NibMul(H, t.b, t.mask);
    const __m128i R = NibMul(_mm_xor_si128(L, H), t.c, t.mask);
    outL = _mm_xor_si128(P, NibMul(Q, t.lam, t.mask));
    outH = _mm_xor_si128(P, R);
}

// A 64-byte chunk holds 32 symbols: first their 32 low bytes, then their 32 high bytes, so symbol
// k occupies bytes k and 32 + k. With kAdd the product is XORed into dst, otherwise it replaces
// dst.
template <bool kAdd>
inline void MulChunks(uint8_t* dst, const uint8_t* src, uint64_t chunks, const Tab16& t) {
    for (uint64_t c = 0; c < chunks; ++c) {
        const uint64_t o = 64 * c;
        for (uint64_t h = 0; h < 32; h += 16) {
            __m128i pl, ph;
            // Each pass handles 16 symbols; at h = 16 it takes low bytes from offset 16 and high
            // bytes from offset 48 of the chunk.
            Mul16(Ld(src + o + h), Ld(src + o + 32 + h), t, pl, ph);
            if (kAdd) {
                pl = _mm_xor_si128(pl, Ld(dst + o + h));
                ph = _mm_xor_si128(ph, Ld(dst + o + 32 + h));
            }
            St(dst + o + h, pl);
            St(dst + o + 32 + h, ph);
        }
    }
}

// Inverse butterfly on split 16-bit symbols: y ^= x, then x ^= a * y. The XOR can treat the two
// halves separately, but Mul16 needs the low and high bytes of the same symbols together.
inline void Iflt2Chunks(uint8_t* x, uint8_t* y, uint64_t chunks, const Tab16& t) {
    for (uint64_t c = 0; c < chunks; ++c) {
        const uint64_t o = 64 * c;
        for (uint64_t h = 0; h < 32; h += 16) {
            const __m128i XL = Ld(x + o + h), XH = Ld(x + o + 32 + h);
            const __m128i YL = _mm_xor_si128(XL, Ld(y + o + h));
            const __m128i YH = _mm_xor_si128(XH, Ld(y + o + 32 + h));
            St(y + o + h, YL);
            St(y + o + 32 + h, YH);
            __m128i pl, ph;
            Mul16(YL, YH, t, pl, ph);
            St(x + o + h, _mm_xor_si128(XL, pl));
            St(x + o + 32 + h, _mm_xor_si128(XH, ph));
        }
    }
}

// Forward butterfly, the reverse of Iflt2Chunks: x takes the product of the old y before y takes
// the new x.
inline void Flt2Chunks(uint8_t* x, uint8_t* y, uint64_t chunks, const Tab16& t) {
    for (uint64_t c = 0; c < chunks; ++c) {
        const uint64_t o = 64 * c;
        for (uint64_t h = 0; h < 32; h += 16) {
            const __m128i YL = Ld(y + o + h), YH = Ld(y + o + 32 + h);
            __m128i pl, ph;
            Mul16(YL, YH, t, pl, ph);
            const __m128i XL = _mm_xor_si128(Ld(x + o + h), pl);
            const __m128i XH = _mm_xor_si128(Ld(x + o + 32 + h), ph);
            St(x + o + h, XL);
            St(x + o + 32 + h, XH);
            St(y + o + h, _mm_xor_si128(YL, XL));
            St(y + o + 32 + h, _mm_xor_si128(YH, XH));
        }
    }
}

// Handles fewer than 64 bytes at the end of a block. The XOR runs for every multiplier, while a
// zero one skips the multiply-add.
inline void IfltTail(uint8_t* x, uint8_t* y, uint16_t a, uint64_t len) {
    FltVecXorSse(y, x, len);
    if (a) RefMulAdd(x, y, a, len);
}
// The multiply-add must read y before the XOR changes it, the opposite order to IfltTail.
inline void FltTail(uint8_t* x, uint8_t* y, uint16_t a, uint64_t len) {
    if (a) RefMulAdd(x, y, a, len);
    FltVecXorSse(y, x, len);
}

// Sixteen symbols, with their low bytes in l and their high bytes in h at matching positions.
struct V2 {
    __m128i l;
    __m128i h;
};

// In-register inverse butterfly for the four-block kernels. a is used just for the zero test; the
// product comes from t, so both must stand for the same multiplier.
inline void IfltV(V2& x, V2& y, uint16_t a, const Tab16& t) {
    y.l = _mm_xor_si128(y.l, x.l);
    y.h = _mm_xor_si128(y.h, x.h);
    if (a) {
        __m128i pl, ph;
        Mul16(y.l, y.h, t, pl, ph);
        x.l = _mm_xor_si128(x.l, pl);
        x.h = _mm_xor_si128(x.h, ph);
    }
}
// Reverses IfltV for the same a and t: product into x first, then the XOR into y.
inline void FltV(V2& x, V2& y, uint16_t a, const Tab16& t) {
    if (a) {
        __m128i pl, ph;
        Mul16(y.l, y.h, t, pl, ph);
        x.l = _mm_xor_si128(x.l, pl);
        x.h = _mm_xor_si128(x.h, ph);
    }
    y.l = _mm_xor_si128(y.l, x.l);
    y.h = _mm_xor_si128(y.h, x.h);
}
}  // namespace

// Copies the rows for alo, ahi and alo ^ ahi in the order that LoadTab16 expects. The shared table
// must have been built by FltVecInitSse before this runs.
void MakeTabForMulti128(uint16_t conv, TabForMulti128* tab) {
    const uint8_t alo = conv & 0xFF, ahi = conv >> 8;
    const uint8_t ms[3] = {alo, ahi, static_cast<uint8_t>(alo ^ ahi)};
    for (int i = 0; i < 3; ++i) {
        memcpy(tab->t[i], GF8::g_mulLut128Arr + 32u * ms[i], 16);
        memcpy(tab->t[3 + i], GF8::g_mulLut128Arr + 32u * ms[i] + 16, 16);
    }
}

// Whole 64-byte chunks go through the vector path and the rest to RefMul: len = 150 gives 2 chunks
// and 22 bytes starting at offset 128. Tables are not loaded when there is no full chunk.
void FltVecMulSse(uint8_t* dst, const uint8_t* src, uint16_t a, uint64_t len) {
    const uint64_t chunks = len / 64;
    if (chunks) MulChunks<false>(dst, src, chunks, LoadTab16(a));
    if (len % 64) RefMul(dst + 64 * chunks, src + 64 * chunks, a, len % 64);
}

void FltVecDit2IfltSse(uint8_t* x, uint8_t* y, uint16_t a, uint64_t len) {
    const uint64_t chunks = len / 64;
    if (chunks) Iflt2Chunks(x, y, chunks, LoadTab16(a));
    const uint64_t o = 64 * chunks;
    if (len % 64) {
        // Same order as in Iflt2Chunks: y first, then the multiply-add that reads it.
        FltVecXorSse(y + o, x + o, len % 64);
        RefMulAdd(x + o, y + o, a, len % 64);
    }
}

void FltVecDit2FltSse(uint8_t* x, uint8_t* y, uint16_t a, uint64_t len) {
    const uint64_t chunks = len / 64;
    if (chunks) Flt2Chunks(x, y, chunks, LoadTab16(a));
    const uint64_t o = 64 * chunks;
    if (len % 64) {
        // The forward tail multiplies before it XORs, matching Flt2Chunks.
        RefMulAdd(x + o, y + o, a, len % 64);
        FltVecXorSse(y + o, x + o, len % 64);
    }
}

// Takes ready-made tables to save building them on each call. The chunks use tab but the tail uses
// a, so tab must have been made from this same a, or the two parts of the block would be
// multiplied by different constants.
void FltVecDit2IfltSse_(uint8_t* x, uint8_t* y, uint16_t a, uint64_t len, const TabForMulti128& tab) {
    const uint64_t chunks = len / 64;
    if (chunks) Iflt2Chunks(x, y, chunks, LoadTab16(tab));
    const uint64_t o = 64 * chunks;
    if (len % 64) {
        FltVecXorSse(y + o, x + o, len % 64);
        RefMulAdd(x + o, y + o, a, len % 64);
    }
}

// The rule for a and tab is the same as in FltVecDit2IfltSse_: chunks read one, the tail reads the
// other.
void FltVecDit2FltSse_(uint8_t* x, uint8_t* y, uint16_t a, uint64_t len, const TabForMulti128& tab) {
    const uint64_t chunks = len / 64;
    if (chunks) Flt2Chunks(x, y, chunks, LoadTab16(tab));
    const uint64_t o = 64 * chunks;
    if (len % 64) {
        RefMulAdd(x + o, y + o, a, len % 64);
        FltVecXorSse(y + o, x + o, len % 64);
    }
}

// Two inverse layers on four blocks of 16-bit symbols. The three multipliers are unpacked once: m0
// for blocks 0 and 1, m1 for blocks 2 and 3, m2 for both pairs of the second layer.
void FltVecDit4IfltSse(uint64_t len, uint8_t** b, uint32_t stride, uint32_t packed) {
    uint16_t m0, m1, m2;
    IfltMultipliers(packed, &m0, &m1, &m2);
    uint8_t* p[4] = {b[0], b[stride], b[2u * stride], b[3u * stride]};
    const uint64_t chunks = len / 64;
    if (chunks) {
        const Tab16 t0 = LoadTab16(m0), t1 = LoadTab16(m1), t2 = LoadTab16(m2);
        for (uint64_t c = 0; c < chunks; ++c) {
            for (uint64_t h = 0; h < 32; h += 16) {
                // Offset of the low bytes, with the high bytes 32 further on. For c = 1 and h = 16
                // these are 80 and 112.
                const uint64_t o = 64 * c + h;
                V2 B[4];
                for (int k = 0; k < 4; ++k) B[k] = {Ld(p[k] + o), Ld(p[k] + o + 32)};
                IfltV(B[0], B[1], m0, t0);
                IfltV(B[2], B[3], m1, t1);
                // Needs the results of both calls above, so the m2 layer has to come second.
                IfltV(B[0], B[2], m2, t2);
                IfltV(B[1], B[3], m2, t2);
                for (int k = 0; k < 4; ++k) {
                    St(p[k] + o, B[k].l);
                    St(p[k] + o + 32, B[k].h);
                }
            }
        }
    }
    const uint64_t o = 64 * chunks, r = len % 64;
    if (r) {
        // The tail repeats the layer order of the vector loop on the last r bytes, one butterfly
        // at a time.
        IfltTail(p[0] + o, p[1] + o, m0, r);
        IfltTail(p[2] + o, p[3] + o, m1, r);
        IfltTail(p[0] + o, p[2] + o, m2, r);
        IfltTail(p[1] + o, p[3] + o, m2, r);
    }
}

// Reverses FltVecDit4IfltSse when both unpack to the same multipliers. Note that the unpacking
// goes through FltMultipliers here, not IfltMultipliers.
void FltVecDit4FltSse(uint64_t len, uint8_t** b, uint32_t stride, uint32_t packed) {
    uint16_t m0, m1, m2;
    FltMultipliers(packed, &m0, &m1, &m2);
    uint8_t* p[4] = {b[0], b[stride], b[2u * stride], b[3u * stride]};
    const uint64_t chunks = len / 64;
    if (chunks) {
        const Tab16 t0 = LoadTab16(m0), t1 = LoadTab16(m1), t2 = LoadTab16(m2);
        for (uint64_t c = 0; c < chunks; ++c) {
            for (uint64_t h = 0; h < 32; h += 16) {
                const uint64_t o = 64 * c + h;
                V2 B[4];
                for (int k = 0; k < 4; ++k) B[k] = {Ld(p[k] + o), Ld(p[k] + o + 32)};
                // The m2 layer runs first, as the last inverse layer is the first to be undone.
                FltV(B[0], B[2], m2, t2);
                FltV(B[1], B[3], m2, t2);
                FltV(B[0], B[1], m0, t0);
                FltV(B[2], B[3], m1, t1);
                for (int k = 0; k < 4; ++k) {
                    St(p[k] + o, B[k].l);
                    St(p[k] + o + 32, B[k].h);
                }
            }
        }
    }
    const uint64_t o = 64 * chunks, r = len % 64;
    if (r) {
        // Keeps the m2 layer ahead of m0 and m1 here too, so the tail agrees with the chunks.
        FltTail(p[0] + o, p[2] + o, m2, r);
        FltTail(p[1] + o, p[3] + o, m2, r);
        FltTail(p[0] + o, p[1] + o, m0, r);
        FltTail(p[2] + o, p[3] + o, m1, r);
    }
}

}  // namespace GF16
}  // namespace FLT

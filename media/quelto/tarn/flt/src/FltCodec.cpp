// Additive-transform Reed-Solomon procedures, written once for both fields.
#include <string.h>

#include "FltInternal.h"
#include "zorvic.h"

namespace FLT {
namespace {

// Erasure-codes equal-length blocks over an 8-bit or a 16-bit field, with one set of templates
// that takes Field8 or Field16 as the source of table lookups and kernels. Encoding runs inverse
// transforms on the data and forward transforms at other offsets to get the recovery blocks. For
// decoding, Locator turns the erasure pattern into logs in E; the known blocks are scaled by them
// and go through an inverse transform, FormalDerivative and a forward transform, and Reveal takes
// the scaling out again. FLTBitsFieldT lets the forward transform skip groups without lost data.
// LW must be filled by LogWalsh for the same N before a decode.
struct Field8 {
    using Elem = uint8_t;
    // Modulus for logs. Exp is called with arguments from 0 up to and including this value,
    // because Walsh can leave all-ones in place of 0.
    static constexpr uint32_t kOrder = 255;
    static constexpr uint32_t kBits = 8;
    static constexpr uint32_t kMaxN = 256;
    // Lets IfltT add into acc inside the last layer, which saves a separate pass over the blocks.
    static constexpr bool kFusedXor = true;
    static Elem Sub(uint32_t level, uint32_t x) { return GF8::g_evalSubspacePoly(level, x); }
    static Elem Exp(uint32_t e) { return GF8::g_gf8ExpLut[e]; }
    static Elem Log(uint32_t x) { return GF8::g_gf8LogLut[x]; }
    static void Mul(uint8_t* d, const uint8_t* s, uint32_t m, uint64_t len) {
        GF8::FltVecMul(d, s, static_cast<uint8_t>(m), len);
    }
    static void Iflt2(uint8_t* x, uint8_t* y, uint32_t f, uint64_t len) {
        GF8::FltVecDit2Iflt(x, y, static_cast<uint8_t>(f), len);
    }
    static void Flt2(uint8_t* x, uint8_t* y, uint32_t f, uint64_t len) {
        GF8::FltVecDit2Flt(x, y, static_cast<uint8_t>(f), len);
    }
    // Covers the two layers level and level + 1 in one call; w is the group's position xored with
    // the transform offset.
    static void Iflt4(uint64_t len, uint8_t** b, uint32_t stride, uint32_t w, uint32_t level) {
        GF8::FltVecDit4Iflt(len, b, stride, GF8::g_popIfltDeltas(level, w));
    }
    // Here level is the upper of the two layers, so the call covers level and level - 1.
    static void Flt4(uint64_t len, uint8_t** b, uint32_t stride, uint32_t w, uint32_t level) {
        GF8::FltVecDit4Flt(len, b, stride, GF8::g_popFltDeltas(level, w));
    }
    static void Iflt4Xor(uint64_t len, uint8_t** b, uint8_t** out, uint32_t stride, uint32_t w, uint32_t level) {
        GF8::FltVecDitIflt4Xor(len, b, out, stride, GF8::g_popIfltDeltas(level, w));
    }
    static void Iflt2Xor(uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v, uint32_t f, uint64_t len) {
        GF8::FltVecDit2IfltXor({x, y, u, v}, static_cast<uint8_t>(f), len);
    }
};

struct Field16 {
    using Elem = uint16_t;
    static constexpr uint32_t kOrder = 65535;
    static constexpr uint32_t kBits = 16;
    static constexpr uint32_t kMaxN = 65536;
    static constexpr bool kFusedXor = false;
    // A plain shift, so no table is needed: Sub(2, 12) is 12 >> 2 = 3.
    static Elem Sub(uint32_t level, uint32_t x) { return static_cast<Elem>((x & 0xFFFF) >> level); }
    static Elem Exp(uint32_t e) { return GF16::g_gf16ExpLut[e]; }
    static Elem Log(uint32_t x) { return GF16::g_gf16LogLut[x]; }
    static void Mul(uint8_t* d, const uint8_t* s, uint32_t m, uint64_t len) {
        GF16::FltVecMul(d, s, static_cast<uint16_t>(m), len);
    }
    static void Iflt2(uint8_t* x, uint8_t* y, uint32_t f, uint64_t len) {
        GF16::FltVecDit2Iflt(x, y, static_cast<uint16_t>(f), len);
    }
    static void Flt2(uint8_t* x, uint8_t* y, uint32_t f, uint64_t len) {
        GF16::FltVecDit2Flt(x, y, static_cast<uint16_t>(f), len);
    }
    static void Iflt4(uint64_t len, uint8_t** b, uint32_t stride, uint32_t w, uint32_t level) {
        // Packs level into the low 8 bits and w above them; w = 12 and level = 2 give 0xC02.
        GF16::FltVecDit4Iflt(len, b, stride, (w << 8) | level);
    }
    static void Flt4(uint64_t len, uint8_t** b, uint32_t stride, uint32_t w, uint32_t level) {
        GF16::FltVecDit4Flt(len, b, stride, (w << 8) | level);
    }
    // Empty because kFusedXor is false and IfltT never takes that branch. The function must still
    // exist, since IfltT chooses with an ordinary if and both sides have to compile.
    static void Iflt4Xor(uint64_t, uint8_t**, uint8_t**, uint32_t, uint32_t, uint32_t) {}
    static void Iflt2Xor(uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint32_t, uint64_t) {}
};

// n must be a power of two for an exact result and must not be 0, for which __builtin_clz is
// undefined. Log2(8) is 31 - 28 = 3.
inline uint32_t Log2(uint32_t n) { return 31u - static_cast<uint32_t>(__builtin_clz(n)); }

// Marks of the lost data positions. Row r holds one bit per aligned group of 2^(r+1)
// positions, set when the group holds a marked position.
template <uint32_t kMaxN>
class FLTBitsFieldT {
public:
    // Clears only the words that n bits occupy; all rows together need n - 1 bits.
    explicit FLTBitsFieldT(uint32_t n) : n_(n), levels_(Log2(n)) { memset(words_, 0, ((n_ + 63) / 64) * 8); }
    // Sets row 0 only, so every Mark has to come before Propagate, and Needed after it.
    void Mark(uint32_t p) { Set(p >> 1); }
    void Propagate() {
        // Each row is built from the one below, so the order must be upwards. With n = 8, Mark(5)
        // sets bit 2, then row 1 sets bit 5 and row 2 sets bit 6.
        for (uint32_t r = 1; r < levels_; ++r) {
            const uint32_t groups = n_ >> (r + 1);
            for (uint32_t g = 0; g < groups; ++g)
                if (Get(RowBase(r - 1) + 2 * g) || Get(RowBase(r - 1) + 2 * g + 1)) Set(RowBase(r) + g);
        }
    }
    bool Needed(uint32_t r, uint32_t start) const {
        // No row exists for groups wider than n, so the answer is the one that skips nothing.
        if (r >= levels_) return true;
        return Get(RowBase(r) + (start >> (r + 1)));
    }

private:
    // Rows lie back to back, each half as long as the one before: for n = 8 they start at 0, 4 and
    // 6.
    uint32_t RowBase(uint32_t r) const { return n_ - (n_ >> r); }
    void Set(uint32_t bit) { words_[bit >> 6] |= static_cast<uint64_t>(1) << (bit & 63); }
    bool Get(uint32_t bit) const { return (words_[bit >> 6] >> (bit & 63)) & 1; }
    uint32_t n_;
    uint32_t levels_;
    uint64_t words_[(kMaxN + 63) / 64];
};

// IFLT_lambda on x[0..n-1]; groups at or beyond cnt are all zero and skipped. With acc,
// the last layer adds its results into acc[0..n-1] (x then holds unspecified bytes).
template <class F>
void IfltT(uint64_t len, uint8_t** x, uint32_t n, uint32_t cnt, uint32_t lam, uint8_t** acc) {
    const uint32_t L = Log2(n);
    const bool fused = acc != nullptr && F::kFusedXor;
    uint32_t i = 0;
    // Takes the layers in pairs from the bottom up. With n = 16 this handles i = 0 and 2; with n =
    // 8 it handles i = 0 and leaves layer 2 to the step below.
    for (; i + 1 < L; i += 2) {
        const uint32_t s = 1u << i;
        const uint32_t group = 4u * s;
        const bool last = fused && i + 2 == L;
        // A group that starts below cnt is processed in full, so its blocks past cnt must really
        // hold zeros.
        for (uint32_t j = 0; j < n && j < cnt; j += group) {
            for (uint32_t u = 0; u < s; ++u) {
                if (last)
                    F::Iflt4Xor(len, &x[j + u], &acc[j + u], s, j ^ lam, i);
                else
                    F::Iflt4(len, &x[j + u], s, j ^ lam, i);
            }
        }
    }
    // An odd number of layers leaves the top one, which pairs x[u] with x[u + n/2] and uses one
    // multiplier throughout.
    if (i < L) {
        const uint32_t s = 1u << (L - 1);
        const uint32_t f = F::Sub(L - 1, lam);
        for (uint32_t u = 0; u < s; ++u) {
            if (fused)
                F::Iflt2Xor(x[u], x[u + s], acc[u], acc[u + s], f, len);
            else if (f == 0)
                FltVecXor(x[u + s], x[u], len);
            else
                F::Iflt2(x[u], x[u + s], f, len);
        }
    }
    if (acc != nullptr && !F::kFusedXor) VecXorTo1(len, n, acc, x);
}

// FLT_lambda on x[0..n-1]; groups at or beyond cnt, and groups the bit field marks as
// not needed, are skipped (their results are not used).
template <class F>
void FltT(uint64_t len, uint8_t** x, uint32_t n, uint32_t cnt, uint32_t lam, const FLTBitsFieldT<F::kMaxN>* bits,
          uint32_t base = 0) {
    const uint32_t L = Log2(n);
    // Signed, because an even number of layers ends the loop at -1. With n = 8, i goes from 2 to 0
    // and layer 0 is done alone below.
    int32_t i = static_cast<int32_t>(L) - 1;
    for (; i >= 1; i -= 2) {
        const uint32_t G = 2u << i;
        const uint32_t s = G / 4;
        for (uint32_t j = 0; j < n && j < cnt; j += G) {
            // Row i has one bit per 2^(i + 1) positions, the same size as G. The marks are stored
            // by position in the whole codeword, so base has to be added when x is only a chunk of
            // it.
            if (bits && !bits->Needed(static_cast<uint32_t>(i), base + j)) continue;
            for (uint32_t u = 0; u < s; ++u) F::Flt4(len, &x[j + u], s, j ^ lam, static_cast<uint32_t>(i));
        }
    }
    if (i == 0) {
        for (uint32_t j = 0; j < n && j < cnt; j += 2) {
            if (bits && !bits->Needed(0, base + j)) continue;
            const uint32_t f = F::Sub(0, j ^ lam);
            if (f == 0)
                FltVecXor(x[j + 1], x[j], len);
            else
                F::Flt2(x[j], x[j + 1], f, len);
        }
    }
}

// Copies cnt source blocks (null reads as zero when allowNull) into dst[0..size-1],
// zero-fills the rest, runs IFLT_offset and optionally adds the result into acc.
template <class F>
int EncDitIfltT(const InputInfo& in, const uint8_t* const* src, uint8_t** dst, uint8_t** acc, bool allowNull,
                bool skip) {
    for (uint32_t t = 0; t < in.size; ++t) {
        // With allowNull false, each of the first cnt pointers must be set, as nothing here
        // replaces a null one.
        if (t < in.cnt && (src[t] != nullptr || !allowNull)) {
            if (memcpy_s(dst[t], in.len, src[t], in.len) != 0) return -1;
        } else {
            if (memset_s(dst[t], in.len, 0, in.len) != 0) return -2;
        }
    }
    // Skipping relies on the zero fill above: groups of zeros transform to zeros, so leaving them
    // out changes nothing.
    IfltT<F>(in.len, dst, in.size, skip ? in.cnt : in.size, in.offset, acc);
    return 0;
}

template <class F>
int EncodeL(const VexmarInfo& info, uint32_t D, uint32_t N, const uint8_t* const* data, uint8_t** work) {
    // The coefficients stay in the last D of the N work blocks. Even the last chunk ends at N - D,
    // so no output overwrites them.
    uint8_t** coef = work + (N - D);
    for (uint32_t i = 0; i < D; ++i) {
        if (i < info.k) {
            if (memcpy_s(coef[i], info.len, data[i], info.len) != 0) return -1;
        } else if (memset_s(coef[i], info.len, 0, info.len) != 0) {
            return -2;
        }
    }
    IfltT<F>(info.len, coef, D, info.k, 0, nullptr);
    // Chunk q evaluates the coefficients at positions qD to qD + D - 1 and is stored from work[(q
    // - 1) * D], which puts recovery block r in work[r].
    for (uint32_t q = 1; q < N / D; ++q) {
        const uint32_t first = (q - 1) * D;
        if (first >= info.m) break;  // only recovery blocks below m are results
        uint8_t** out = work + first;
        // FltT works in place, so each chunk needs its own copy of the coefficients.
        for (uint32_t t = 0; t < D; ++t)
            if (memcpy_s(out[t], info.len, coef[t], info.len) != 0) return -3;
        // With m = 5 and D = 4, need is 4 for the first chunk and 1 for the second; blocks past
        // need are not valid results.
        const uint32_t need = info.m - first < D ? info.m - first : D;
        FltT<F>(info.len, out, D, need, q * D, nullptr);
    }
    return 0;
}

template <class F>
int EncodeH(const VexmarInfo& info, uint32_t D, const uint8_t* const* data, uint8_t** work) {
    const uint32_t k = info.k;
    const uint32_t first = k < D ? k : D;
    // The first chunk goes straight into work; later ones use work + D as scratch and are added to
    // it. Positions below D belong to recovery, so data starts at offset D. For k = 10 and D = 4
    // the counts are 4, 4, 2 at offsets 4, 8, 12.
    int rc = EncDitIfltT<F>({info.len, first, D, D}, data, work, nullptr, false, true);
    if (rc != 0) return rc;
    for (uint32_t q = 1; q * D < k; ++q) {
        const uint32_t cnt = k - q * D < D ? k - q * D : D;
        rc = EncDitIfltT<F>({info.len, cnt, D, (q + 1) * D}, data + q * D, work + D, work, false, true);
        // A failed copy becomes -3 to tell it from one in the first chunk; a failed fill stays -2.
        if (rc != 0) return rc == -1 ? -3 : rc;
    }
    FltT<F>(info.len, work, D, info.m, 0, nullptr);
    return 0;
}

// Walsh-Hadamard transform with partial reduction modulo 2^bits - 1 (all-ones stands for 0).
template <class F>
void Walsh(typename F::Elem* V, uint32_t n, uint32_t limit) {
    const uint32_t mask = F::kOrder;
    for (uint32_t w = 1; w < n; w <<= 1) {
        for (uint32_t g = 0; g < n; g += 2 * w) {
            // V is zero from limit on, and a butterfly of two zeros gives zeros.
            if (g >= limit) break;
            for (uint32_t i = g; i < g + w; ++i) {
                const uint32_t a = V[i], b = V[i + w];
                const uint32_t s = a + b;
                const uint32_t d = a - b;
                // Folds the carry back in: for 8 bits, 200 + 100 = 300 becomes 301 & 255 = 45,
                // which is 300 - 255.
                V[i] = static_cast<typename F::Elem>((s + (s >> F::kBits)) & mask);
                // The unsigned difference wraps and the same fold corrects it: for 8 bits, 1 - 3 =
                // 0xFFFFFFFE plus 0xFFFFFF, masked, is 253, which is -2 modulo 255.
                V[i + w] = static_cast<typename F::Elem>((d + (d >> F::kBits)) & mask);
            }
        }
        // A group that straddles the limit widens the non-zero region.
        if (limit < n) limit = ((limit + 2 * w - 1) / (2 * w)) * (2 * w);
    }
}

template <class F>
void LogWalshT(typename F::Elem* LW, uint32_t N) {
    for (uint32_t x = 0; x < N; ++x) LW[x] = F::Log(x);
    Walsh<F>(LW, N, N);
    // Puts the division by N of the inverse transform into the table. As 2^kBits is 1 modulo
    // kOrder, this is the inverse of N: for N = 16 and 8 bits it is 16, and 16 * 16 = 256, which
    // is 1 modulo 255.
    const uint32_t scale = 1u << (F::kBits - Log2(N));
    for (uint32_t x = 0; x < N; ++x)
        LW[x] = static_cast<typename F::Elem>((static_cast<uint64_t>(LW[x]) * scale) % F::kOrder);
}

// Block placement of a decode job.
struct Layout {
    bool low;  // L layout (k < m)
    uint32_t k, m, D, N;
    // Source block of position p: its pointer (null if lost), and whether it is a
    // sent/received candidate at all; erased = lost or never sent.
    const uint8_t* Block(const VexmarInfo& info, uint32_t p, bool* erased, bool* lostData) const {
        *erased = false;
        *lostData = false;
        // Low layout: data from 0, zeros from k to D, recovery from D. High layout: recovery from
        // 0, data from D, zeros from D + k. The encoders use the same positions, so both must
        // change together.
        if (low) {
            if (p < k) {
                *erased = *lostData = info.data[p] == nullptr;
                return info.data[p];
            }
            if (p < D) return nullptr;  // known zero
            const uint32_t r = p - D;
            // Positions past m count as erased just like missing recovery blocks, because their
            // contents are not zero but unknown.
            if (r < m && info.recovery[r] != nullptr) return info.recovery[r];
            *erased = true;
            return nullptr;
        }
        if (p < D) {
            if (p < m && info.recovery[p] != nullptr) return info.recovery[p];
            *erased = true;
            return nullptr;
        }
        if (p < D + k) {
            *erased = *lostData = info.data[p - D] == nullptr;
            return info.data[p - D];
        }
        return nullptr;  // known zero
    }
    uint32_t DataPos(uint32_t i) const { return low ? i : D + i; }
};

template <class F>
void Locator(const Layout& lay, const VexmarInfo& info, typename F::Elem* E, const typename F::Elem* LW,
             FLTBitsFieldT<F::kMaxN>& bits) {
    using Elem = typename F::Elem;
    const uint32_t N = lay.N;
    for (uint32_t p = 0; p < N; ++p) {
        bool erased, lostData;
        lay.Block(info, p, &erased, &lostData);
        E[p] = erased ? 1 : 0;
        // Only lost data is marked, since Reveal rebuilds no recovery blocks.
        if (lostData) bits.Mark(p);
    }
    bits.Propagate();
    // In the high layout nothing from D + k on is erased, so E is zero there.
    Walsh<F>(E, N, lay.low ? N : lay.D + lay.k);
    // A product between two Walsh transforms is an xor convolution. E[p] ends up as the sum of
    // Log(p ^ j) over the erased positions j, modulo kOrder, which is the log of the locator at p.
    for (uint32_t p = 0; p < N; ++p) E[p] = static_cast<Elem>((static_cast<uint64_t>(E[p]) * LW[p]) % F::kOrder);
    Walsh<F>(E, N, N);
}

template <class F>
void FormalDerivative(uint64_t len, uint8_t** work, uint32_t N) {
    // w is the lowest set bit of p, and blocks p to p + w - 1 are added to the w blocks before p:
    // p = 6 adds blocks 6 and 7 to 4 and 5. The order must be upwards, so that each source block
    // is still unchanged when it is read.
    for (uint32_t p = 1; p < N; ++p) {
        const uint32_t w = p & (0u - p);
        VecXorTo1(len, w, work + (p - w), work + p);
    }
}

template <class F>
void Reveal(const Layout& lay, const VexmarInfo& info, uint8_t** work, const typename F::Elem* E) {
    // Only lost data gets a result, in work[i]. In the high layout the source is work[D + i], and
    // going upwards means that a write to work[i] can only hit a source already used.
    for (uint32_t i = 0; i < lay.k; ++i) {
        if (info.data[i] != nullptr) continue;
        const uint32_t p = lay.DataPos(i);
        // kOrder - E[p] is the log of the inverse, so this is a division: for 8 bits and E[p] = 10
        // the exponent is 245, and 10 + 245 = 255.
        F::Mul(work[i], work[p], F::Exp(F::kOrder - E[p]), info.len);
    }
}

template <class F>
int DecodeLH(const VexmarInfo& info, uint32_t D, uint8_t** work, typename F::Elem* E,
             const typename F::Elem* LW, bool low) {
    // Must be a power of two no greater than kMaxN, as it sizes the transforms and the bit field.
    const uint32_t N = static_cast<uint32_t>(info.work);
    const Layout lay{low, info.k, info.m, D, N};
    FLTBitsFieldT<F::kMaxN> bits(N);
    Locator<F>(lay, info, E, LW, bits);
    for (uint32_t p = 0; p < N; ++p) {
        bool erased, lostData;
        const uint8_t* src = lay.Block(info, p, &erased, &lostData);
        // Erased and known-zero positions both enter the transform as zeros.
        if (src != nullptr)
            F::Mul(work[p], src, F::Exp(E[p]), info.len);
        else if (memset_s(work[p], info.len, 0, info.len) != 0)
            return -1;
    }
    // Serves both directions: inputs from D + k on are zero in the high layout, and no data
    // position lies there, so no output is wanted either.
    const uint32_t cnt = low ? N : D + info.k;
    IfltT<F>(info.len, work, N, cnt, 0, nullptr);
    // At an erased position the derivative of locator times codeword is the lost block times the
    // locator's derivative, so Reveal needs just one multiplication per block.
    FormalDerivative<F>(info.len, work, N);
    FltT<F>(info.len, work, N, cnt, 0, &bits);
    Reveal<F>(lay, info, work, E);
    return 0;
}

template <class F>
int DecodeHHT(const VexmarInfo& info, uint32_t D, uint8_t** work, typename F::Elem* E,
              const typename F::Elem* LW) {
    const uint32_t N = static_cast<uint32_t>(info.work);
    const uint32_t k = info.k, m = info.m;
    const uint64_t len = info.len;
    const Layout lay{false, k, m, D, N};
    FLTBitsFieldT<F::kMaxN> bits(N);
    Locator<F>(lay, info, E, LW, bits);

    // Syndrome: re-encode what arrived, against the recovery blocks that arrived.
    for (uint32_t r = 0; r < D; ++r) {
        if (r < m && info.recovery[r] != nullptr) {
            if (memcpy_s(work[r], len, info.recovery[r], len) != 0) return -1;
        } else if (memset_s(work[r], len, 0, len) != 0) {
            return -2;
        }
    }
    // The recovery part enters at offset 0 and the data chunks are added to it, with missing
    // blocks as zeros. With nothing missing the sum would be zero.
    IfltT<F>(len, work, D, D, 0, nullptr);
    for (uint32_t q = 0; q * D < k; ++q) {
        const uint32_t cnt = k - q * D < D ? k - q * D : D;
        const int rc =
            EncDitIfltT<F>({len, cnt, D, (q + 1) * D}, info.data + q * D, work + D, work, true, true);
        if (rc != 0) return -3;
    }
    // Evaluating D coefficients at 2D points: FLT_0 of the zero-padded 2D blocks equals
    // FLT_0 and FLT_D of two copies of the D coefficients.
    for (uint32_t t = 0; t < D; ++t)
        if (memcpy_s(work[D + t], len, work[t], len) != 0) return -4;
    FltT<F>(len, work, D, D, 0, nullptr);
    FltT<F>(len, work + D, D, D, D, nullptr);
    // The locator is zero at erased positions, so the product is set to zero there instead of
    // using E, which holds the factor for Reveal at those places.
    for (uint32_t r = 0; r < D; ++r) {
        if (r < m && info.recovery[r] != nullptr)
            F::Mul(work[r], work[r], F::Exp(E[r]), len);
        else if (memset_s(work[r], len, 0, len) != 0)
            return -5;
    }
    // Reads info.data up to index D - 1, so k must be at least D.
    for (uint32_t i = 0; i < D; ++i) {
        if (info.data[i] != nullptr)
            F::Mul(work[D + i], work[D + i], F::Exp(E[D + i]), len);
        else if (memset_s(work[D + i], len, 0, len) != 0)
            return -5;
    }
    IfltT<F>(len, work, 2 * D, 2 * D, 0, nullptr);
    // The D coefficients now in work[D..2D-1], zero above, go through FLT_0 over N with
    // count D + k. Chunk by chunk that is FLT_(qD) of a copy of them at each chunk q that
    // holds a lost data position; chunk 1 is transformed in place, so it goes last.
    const uint32_t chunks = (D + k + D - 1) / D;
    // Runs from chunks - 1 down to 1. With k = 10 and D = 4 there are 4 chunks, visited as 3, 2,
    // 1, and chunk 3 has a cnt of 2.
    for (uint32_t q = chunks; q-- > 1;) {
        // Row Log2(D) - 1 has one bit per D positions, so a single test decides on the whole
        // chunk.
        if (!bits.Needed(Log2(D) - 1, q * D)) continue;
        if (q > 1) {
            for (uint32_t t = 0; t < D; ++t)
                if (memcpy_s(work[q * D + t], len, work[D + t], len) != 0) return -6;
        }
        const uint32_t cnt = D + k - q * D < D ? D + k - q * D : D;
        FltT<F>(len, work + q * D, D, cnt, q * D, &bits, q * D);
    }
    Reveal<F>(lay, info, work, E);
    return 0;
}

}  // namespace

namespace GF8 {
void Iflt(uint64_t len, uint8_t** x, uint32_t n, uint32_t cnt, uint32_t offset) {
    IfltT<Field8>(len, x, n, cnt, offset, nullptr);
}
// count comes before size here, while FltT takes them the other way round.
void DitFlt(uint64_t len, uint8_t** blocks, uint32_t count, uint32_t size, uint32_t offset) {
    FltT<Field8>(len, blocks, size, count, offset, nullptr);
}
void DecDitIflt(uint64_t len, uint32_t count, uint8_t** blocks, uint32_t size) {
    IfltT<Field8>(len, blocks, size, count, 0, nullptr);
}
// The first cnt sources must be non-null. With acc set, the result is in acc and dst is only
// scratch.
int EncDitIflt(const InputInfo& in, const uint8_t* const* src, uint8_t** dst, uint8_t** acc) {
    return EncDitIfltT<Field8>(in, src, dst, acc, false, true);
}
int ReedSolomonEncodeL(const VexmarInfo& info, uint32_t D, uint32_t N, const uint8_t* const* data, uint8_t** work) {
    return EncodeL<Field8>(info, D, N, data, work);
}
int ReedSolomonEncodeH(const VexmarInfo& info, uint32_t D, const uint8_t* const* data, uint8_t** work) {
    return EncodeH<Field8>(info, D, data, work);
}
int ReedSolomonDecodeL(const VexmarInfo& info, uint32_t D, uint8_t** work, uint8_t* E, const uint8_t* LW) {
    return DecodeLH<Field8>(info, D, work, E, LW, true);
}
// Same path as ReedSolomonDecodeL; the last argument alone selects the block placement.
int ReedSolomonDecodeH(const VexmarInfo& info, uint32_t D, uint8_t** work, uint8_t* E, const uint8_t* LW) {
    return DecodeLH<Field8>(info, D, work, E, LW, false);
}
int ReedSolomonDecodeHH(const VexmarInfo& info, uint32_t D, uint8_t** work, uint8_t* E, const uint8_t* LW) {
    return DecodeHHT<Field8>(info, D, work, E, LW);
}
// N must equal info.work of the decodes that use LW, since both the transform and its scale depend
// on it.
void LogWalsh(uint8_t* LW, uint32_t N) { LogWalshT<Field8>(LW, N); }
}  // namespace GF8

namespace GF16 {
void Iflt(uint64_t len, uint8_t** x, uint32_t n, uint32_t cnt, uint32_t offset) {
    IfltT<Field16>(len, x, n, cnt, offset, nullptr);
}
void DitFlt(uint64_t len, uint8_t** blocks, uint32_t count, uint32_t size, uint32_t offset) {
    FltT<Field16>(len, blocks, size, count, offset, nullptr);
}
void DecDitIflt(uint64_t len, uint32_t count, uint8_t** blocks, uint32_t size) {
    IfltT<Field16>(len, blocks, size, count, 0, nullptr);
}
// Without fused kernels the sum into acc is a separate pass, so dst still holds the transformed
// blocks afterwards.
int EncDitIflt(const InputInfo& in, const uint8_t* const* src, uint8_t** dst, uint8_t** acc) {
    return EncDitIfltT<Field16>(in, src, dst, acc, false, true);
}
int ReedSolomonEncodeL(const VexmarInfo& info, uint32_t D, uint32_t N, const uint8_t* const* data, uint8_t** work) {
    return EncodeL<Field16>(info, D, N, data, work);
}
int ReedSolomonEncodeH(const VexmarInfo& info, uint32_t D, const uint8_t* const* data, uint8_t** work) {
    return EncodeH<Field16>(info, D, data, work);
}
int ReedSolomonDecodeL(const VexmarInfo& info, uint32_t D, uint8_t** work, uint16_t* E, const uint16_t* LW) {
    return DecodeLH<Field16>(info, D, work, E, LW, true);
}
int ReedSolomonDecodeH(const VexmarInfo& info, uint32_t D, uint8_t** work, uint16_t* E, const uint16_t* LW) {
    return DecodeLH<Field16>(info, D, work, E, LW, false);
}
int ReedSolomonDecodeHH(const VexmarInfo& info, uint32_t D, uint8_t** work, uint16_t* E, const uint16_t* LW) {
    return DecodeHHT<Field16>(info, D, work, E, LW);
}
void LogWalsh(uint16_t* LW, uint32_t N) { LogWalshT<Field16>(LW, N); }
}  // namespace GF16

}  // namespace FLT

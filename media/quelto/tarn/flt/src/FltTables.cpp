// Field tables of GF(2^8) (tower and Cantor representations) and GF(2^16).
#include "FltInternal.h"

namespace tarn {
std::atomic<int32_t> g_initCount{0};
}

namespace FLT {

int32_t g_version = 0;

// beta_0..beta_7 in tower representation; the GF(2^16) part is implied by mu.
const uint16_t CANTOR_BASIS[16] = {0x0001, 0x0002, 0x0004, 0x000A, 0x0014, 0x0020, 0x004C, 0x00AE,
                                   0, 0, 0, 0, 0, 0, 0, 0};
// Filled by InitExpLogLUTs for version 2. Entry h is (h << 8) | Mu(h), the value whose low byte
// becomes zero under ToTower16.
uint16_t ALPHA_MAPPER[256];

namespace {
const uint8_t kMu[8] = {0x00, 0xA3, 0x86, 0xF5, 0x8D, 0xBB, 0xA4, 0x46};
// The map of MuSlow split by nibble: kMulLL covers the low four bits and kMulHL the high four, and
// XORing the two lookups gives the full result.
const uint8_t kMulLL[16] = {0x00, 0x00, 0xA3, 0xA3, 0x86, 0x86, 0x25, 0x25,
                            0xF5, 0xF5, 0x56, 0x56, 0x73, 0x73, 0xD0, 0xD0};
const uint8_t kMulHL[16] = {0x00, 0x8D, 0xBB, 0x36, 0xA4, 0x29, 0x1F, 0x92,
                            0x46, 0xCB, 0xFD, 0x70, 0xE2, 0x6F, 0x59, 0xD4};

// XORs one constant per set bit: h = 0x06 gives 0xA3 ^ 0x86 = 0x25.
uint8_t MuSlow(uint8_t h) {
    uint8_t r = 0;
    for (int j = 0; j < 8; ++j)
        if (h & (1u << j)) r ^= kMu[j];
    return r;
}

// mu is linear and fixed: one table serves every build of the GF(2^16) tables.
struct MuTable {
    MuTable() {
        for (uint32_t h = 0; h < 256; ++h) v[h] = MuSlow(static_cast<uint8_t>(h));
    }
    uint8_t v[256];
};
// The function-local static is built on first use, and C++ makes that construction thread-safe.
const MuTable& Mus() {
    static const MuTable table;
    return table;
}
inline uint8_t Mu(uint8_t h) { return Mus().v[h]; }
}  // namespace

// Changes the low byte and keeps the high one: 0x0612 becomes 0x0637, since 0x12 ^ 0x25 = 0x37.
// Applying it twice gives back w.
uint16_t ToTower16(uint16_t w) {
    return static_cast<uint16_t>(w ^ kMulLL[(w >> 8) & 0x0F] ^ kMulHL[w >> 12]);
}

namespace GF8 {

uint8_t g_gf8ExpLut[256];
uint8_t g_gf8LogLut[256];
uint8_t g_subspacePolyLUT[8][256];
// These three pointers must switch together, as Initialize does, so that all deltas belong to one
// field representation.
DeltaMul (*g_popIfltDeltas)(uint32_t, uint32_t) = PopIfltDeltasV2;
DeltaMul (*g_popFltDeltas)(uint32_t, uint32_t) = PopFltDeltasV2;
uint8_t (*g_evalSubspacePoly)(uint32_t, uint32_t) = EvalSubspacePolyV2;

// Splits each operand in halves and uses three half-size products plus one by lambda. bits must be
// a power of two up to 8. For bits = 2, 2 * 2 has lo = 0, hi = 1 and mid = 1, giving 3.
uint8_t GfTowerFieldMulRec(uint8_t a, uint8_t b, uint32_t bits) {
    if (bits <= 1) return a & b & 1;
    const uint32_t h = bits / 2;
    const uint8_t mask = static_cast<uint8_t>((1u << h) - 1);
    const uint8_t alo = a & mask, ahi = (a >> h) & mask;
    const uint8_t blo = b & mask, bhi = (b >> h) & mask;
    const uint8_t lo = GfTowerFieldMulRec(alo, blo, h);
    const uint8_t hi = GfTowerFieldMulRec(ahi, bhi, h);
    const uint8_t mid = GfTowerFieldMulRec(ahi ^ alo, bhi ^ blo, h);
    const uint8_t lambda = static_cast<uint8_t>(1u << (h - 1));
    const uint8_t resHi = mid ^ lo;
    const uint8_t resLo = lo ^ GfTowerFieldMulRec(hi, lambda, h);
    return static_cast<uint8_t>((resHi << h) | resLo);
}

uint8_t Gf8Mul(uint8_t a, uint8_t b) {
    if (a == 0 || b == 0) return 0;
    const uint32_t s = static_cast<uint32_t>(g_gf8LogLut[a]) + g_gf8LogLut[b];
    // Reduces the log sum modulo 255 without a division: 300 becomes 44 + 1 = 45. A sum of 255
    // stays 255, so g_gf8ExpLut[255] must hold 1.
    return g_gf8ExpLut[(s & 0xFF) + (s >> 8)];
}

uint8_t EvalSubspacePolyV1(uint32_t level, uint32_t x) { return g_subspacePolyLUT[level & 7][x & 0xFF]; }
// Needs no table: level 2 and x = 0xB4 give 0x2D.
uint8_t EvalSubspacePolyV2(uint32_t level, uint32_t x) { return static_cast<uint8_t>((x & 0xFF) >> level); }

DeltaMul PopIfltDeltasV1(uint32_t i, uint32_t j) {
    return {EvalSubspacePolyV1(i, j), EvalSubspacePolyV1(i, j ^ (2u << i)), EvalSubspacePolyV1(i + 1, j)};
}
// The second value belongs to the neighbouring pair, 2 << i further on, and the third to the next
// level. i = 0, j = 4 yields 4, 6 and 2.
DeltaMul PopIfltDeltasV2(uint32_t i, uint32_t j) {
    return {EvalSubspacePolyV2(i, j), EvalSubspacePolyV2(i, j ^ (2u << i)), EvalSubspacePolyV2(i + 1, j)};
}
DeltaMul PopFltDeltasV1(uint32_t i, uint32_t j) {
    return {EvalSubspacePolyV1(i - 1, j), EvalSubspacePolyV1(i - 1, j ^ (1u << i)), EvalSubspacePolyV1(i, j)};
}
// Gives the same triple as PopIfltDeltasV2(i - 1, j). i must be at least 1, as i - 1 would wrap
// around at 0.
DeltaMul PopFltDeltasV2(uint32_t i, uint32_t j) {
    return {EvalSubspacePolyV2(i - 1, j), EvalSubspacePolyV2(i - 1, j ^ (1u << i)), EvalSubspacePolyV2(i, j)};
}

// Each level is v^2 ^ v of the level before. The exp and log tables must already be filled.
void InitVanPolyLUT() {
    for (uint32_t x = 0; x < 256; ++x) {
        uint8_t v = static_cast<uint8_t>(x);
        g_subspacePolyLUT[0][x] = v;
        for (uint32_t i = 1; i < 8; ++i) {
            // Squaring doubles the log, so log 200 leads to 400 % 255 = 145. Zero has no log and
            // is handled apart.
            uint8_t sq = v == 0 ? 0 : g_gf8ExpLut[(2u * g_gf8LogLut[v]) % 255];
            v = sq ^ v;
            g_subspacePolyLUT[i][x] = v;
        }
    }
}

// InitExpLogLUTs must have run for the same version first, since the version 1 branch reads its
// tables at once. An unknown version returns false before any pointer changes.
bool Initialize(int32_t version) {
    if (version == 1) {
        g_popIfltDeltas = PopIfltDeltasV1;
        g_popFltDeltas = PopFltDeltasV1;
        g_evalSubspacePoly = EvalSubspacePolyV1;
        InitVanPolyLUT();
    } else if (version == 2) {
        g_popIfltDeltas = PopIfltDeltasV2;
        g_popFltDeltas = PopFltDeltasV2;
        g_evalSubspacePoly = EvalSubspacePolyV2;
    } else {
        return false;
    }
    return FltVecInit();
}

bool FreeMemory() {
    FltVecFree();
    return true;
}

}  // namespace GF8

namespace GF16 {
uint16_t g_gf16ExpLut[65536];
uint16_t g_gf16LogLut[65536];

uint16_t Gf16Mul(uint16_t a, uint16_t b) {
    if (a == 0 || b == 0) return 0;
    const uint32_t s = static_cast<uint32_t>(g_gf16LogLut[a]) + g_gf16LogLut[b];
    // Same folding as in Gf8Mul, modulo 65535: a sum of 70000 becomes 4464 + 1 = 4465.
    return g_gf16ExpLut[(s & 0xFFFF) + (s >> 16)];
}
}  // namespace GF16

// Multiplies without the GF(2^16) logs, which lets InitExpLogLUTs build them with it. Mu shifts
// the low bytes into tower form, three byte products follow, and Mu(H) shifts the result back.
uint16_t Gf16Mul(uint16_t a, uint16_t b) {
    const uint8_t ahi = a >> 8, bhi = b >> 8;
    const uint8_t A = static_cast<uint8_t>(a & 0xFF) ^ Mu(ahi);
    const uint8_t B = static_cast<uint8_t>(b & 0xFF) ^ Mu(bhi);
    const uint8_t P = GF8::Gf8Mul(A, B);
    const uint8_t Q = GF8::Gf8Mul(ahi, bhi);
    const uint8_t R = GF8::Gf8Mul(A ^ ahi, B ^ bhi);
    const uint8_t H = R ^ P;
    const uint8_t lo = P ^ GF8::Gf8Mul(0x80, Q);
    return static_cast<uint16_t>((H << 8) | static_cast<uint8_t>(lo ^ Mu(H)));
}

bool InitExpLogLUTs(int32_t version) {
    if (version != 1 && version != 2) return false;
    uint8_t T[16][16];
    for (uint32_t a = 0; a < 16; ++a)
        for (uint32_t b = 0; b < 16; ++b)
            T[a][b] = GF8::GfTowerFieldMulRec(static_cast<uint8_t>(a), static_cast<uint8_t>(b), 4);

    // Tower -> Cantor coordinates: invert v -> XOR of beta_j over the set bits of v.
    uint8_t toCantor[256];
    // The first eight basis values have distinct top bits, so the 256 sums differ and every entry
    // gets written.
    for (uint32_t v = 0; v < 256; ++v) {
        uint8_t t = 0;
        for (int j = 0; j < 8; ++j)
            if (v & (1u << j)) t ^= static_cast<uint8_t>(CANTOR_BASIS[j]);
        toCantor[t] = static_cast<uint8_t>(v);
    }

    GF8::g_gf8ExpLut[0] = 1;
    GF8::g_gf8ExpLut[255] = 1;
    GF8::g_gf8LogLut[0] = 0;
    GF8::g_gf8LogLut[1] = 0;
    uint8_t x = 1;
    for (uint32_t i = 1; i <= 254; ++i) {
        // Multiplies x by the fixed element 0x21, using nibbles 1 and 2 and their XOR 3, to step
        // to the next power.
        const uint8_t lo = T[x & 0x0F][1];
        const uint8_t hi = T[x >> 4][2];
        const uint8_t mid = T[(x & 0x0F) ^ (x >> 4)][3];
        x = static_cast<uint8_t>(((mid ^ lo) << 4) | (lo ^ T[hi][8]));
        const uint8_t e = version == 1 ? x : toCantor[x];
        GF8::g_gf8ExpLut[i] = e;
        GF8::g_gf8LogLut[e] = static_cast<uint8_t>(i);
    }

    // This part calls Gf16Mul, so it has to come after the GF(2^8) tables are complete.
    if (version == 2) {
        for (uint32_t h = 0; h < 256; ++h) ALPHA_MAPPER[h] = static_cast<uint16_t>((h << 8) | Mu(static_cast<uint8_t>(h)));
        uint16_t e16 = 1;
        GF16::g_gf16ExpLut[0] = 1;
        GF16::g_gf16LogLut[1] = 0;
        for (uint32_t e = 1; e <= 65534; ++e) {
            e16 = Gf16Mul(e16, 0x4A6F);
            GF16::g_gf16ExpLut[e] = e16;
            GF16::g_gf16LogLut[e16] = static_cast<uint16_t>(e);
        }
        GF16::g_gf16ExpLut[0] = 1;
        // The folded log sum can reach 65535, which must map to 1 just like exponent 0.
        GF16::g_gf16ExpLut[65535] = 1;
        GF16::g_gf16LogLut[0] = 0;
    }
    return true;
}

}  // namespace FLT

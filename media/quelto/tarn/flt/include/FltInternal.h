// Internals of the FLT codec: field tables, vector kernels and their dispatch,
// transforms and coding procedures. Not part of the exported interface.
#ifndef FLT_INTERNAL_H
#define FLT_INTERNAL_H

#include <stdint.h>
#include <atomic>

#include "FLT.h"

namespace tarn {
// FLTInit and FLTFree change this count under the codec lock, while FLTEncode and FLTDecode load
// it without the lock and return -3 at zero, so it has to be atomic.
extern std::atomic<int32_t> g_initCount;
}

namespace FLT {

// Written by FLTInit only when no reference is held; with references held, a call for a different
// version gets -5. FLTEncode and FLTDecode read it to refuse jobs larger than 256 positions unless
// version 2 is active.
extern int32_t g_version;

// Four block pointers that travel by value, so a four-way kernel takes its destinations and
// sources as one argument each and may advance its own copies without touching the caller's.
struct Vec4Group {
    uint8_t* p0;
    uint8_t* p1;
    uint8_t* p2;
    uint8_t* p3;
};

// Scalar part of an EncDitIflt call; the block pointer arrays are passed beside it.
struct InputInfo {
    uint64_t len;
    uint32_t cnt;
    uint32_t size;
    uint32_t offset;
};

// ---- field tables -------------------------------------------------------------
bool InitExpLogLUTs(int32_t version);
uint16_t Gf16Mul(uint16_t a, uint16_t b);  // Cantor values through the tower
extern const uint16_t CANTOR_BASIS[16];
extern uint16_t ALPHA_MAPPER[256];
uint16_t ToTower16(uint16_t w);  // the conversion T (its own inverse)

namespace GF8 {
// The three multipliers of one 4-point butterfly over GF(2^8). They fit in 3 bytes and go by
// value; the GF(2^16) kernels take a packed 32-bit word for the same purpose.
struct DeltaMul {
    uint8_t d0;
    uint8_t d1;
    uint8_t d2;
};

// With 256 entries, every uint8_t value is a valid index into either table.
extern uint8_t g_gf8ExpLut[256];
extern uint8_t g_gf8LogLut[256];
extern uint8_t g_subspacePolyLUT[8][256];
// The V1 and V2 functions declared below fit these three pointer types, so a transform can call
// through the pointer without testing g_version itself.
extern DeltaMul (*g_popIfltDeltas)(uint32_t level, uint32_t j);
extern DeltaMul (*g_popFltDeltas)(uint32_t level, uint32_t j);
extern uint8_t (*g_evalSubspacePoly)(uint32_t level, uint32_t x);

uint8_t GfTowerFieldMulRec(uint8_t a, uint8_t b, uint32_t bits);
uint8_t Gf8Mul(uint8_t a, uint8_t b);
DeltaMul PopIfltDeltasV1(uint32_t level, uint32_t j);
DeltaMul PopIfltDeltasV2(uint32_t level, uint32_t j);
DeltaMul PopFltDeltasV1(uint32_t level, uint32_t j);
DeltaMul PopFltDeltasV2(uint32_t level, uint32_t j);
uint8_t EvalSubspacePolyV1(uint32_t level, uint32_t x);
uint8_t EvalSubspacePolyV2(uint32_t level, uint32_t x);
void InitVanPolyLUT();
// FLTInit calls this after InitExpLogLUTs with the same version. On false it calls FreeMemory and
// takes its reference back, so FreeMemory has to cope with a set-up that stopped halfway.
bool Initialize(int32_t version);
// Runs when the last reference goes and after a failed set-up. The ordinary FLTFree turns its
// result into 0 or -4.
bool FreeMemory();
}  // namespace GF8

namespace GF16 {
// Each table takes 65536 x 2 = 131072 bytes of static storage, and every uint16_t value is a valid
// index.
extern uint16_t g_gf16ExpLut[65536];
extern uint16_t g_gf16LogLut[65536];
// Hides FLT::Gf16Mul inside this namespace: an unqualified call here takes the table route, and
// the tower route needs the FLT:: qualifier.
uint16_t Gf16Mul(uint16_t a, uint16_t b);  // through the tables
}  // namespace GF16

// ---- kernels ------------------------------------------------------------------
uint32_t DETECT_HOST_SIMD_EXT();

// The destination is also an operand: src is folded into what dst already holds. FltVecXor2
// likewise folds both a and b into dst; XorAll depends on this to accumulate a parity over many
// calls.
void FltVecXor(uint8_t* dst, const uint8_t* src, uint64_t len);
void FltVecXor2(uint8_t* dst, const uint8_t* a, const uint8_t* b, uint64_t len);
void FltVec4Xor(Vec4Group d, Vec4Group s, uint64_t len);
void VecXorTo1(uint64_t len, uint32_t count, uint8_t** dst, uint8_t** src);

// The Default and Sse variants share the signatures of the entry points, so either set fits the
// slots of StartupCom.
void FltVecXorDefault(uint8_t* dst, const uint8_t* src, uint64_t len);
void FltVecXor2Default(uint8_t* dst, const uint8_t* a, const uint8_t* b, uint64_t len);
void FltVec4XorDefault(Vec4Group d, Vec4Group s, uint64_t len);
void FltVecXorSse(uint8_t* dst, const uint8_t* src, uint64_t len);
void FltVecXor2Sse(uint8_t* dst, const uint8_t* a, const uint8_t* b, uint64_t len);
void FltVec4XorSse(Vec4Group d, Vec4Group s, uint64_t len);

// Kernels that both fields can share, because addition in GF(2^8) and in GF(2^16) is the same
// bytewise XOR.
struct StartupCom {
    void (*Xor)(uint8_t*, const uint8_t*, uint64_t);
    void (*Xor2)(uint8_t*, const uint8_t*, const uint8_t*, uint64_t);
    void (*Vec4Xor)(Vec4Group, Vec4Group, uint64_t);
};
extern StartupCom g_startupCom;

namespace GF8 {
// 65536 bytes in all. Field multiplication commutes, so the table is symmetric and either factor
// may select the row.
extern uint8_t* g_mulLut8;       // 256 x 256 products
// 256 constants x 32 bytes = 8192 bytes. Multiplication distributes over XOR, so a byte such as
// 0xB7 is split into 0xB0 and 0x07, each half is looked up in a 16-entry table, and the two
// results are XORed. The alignment lets a whole table be read with one aligned 16-byte load.
extern uint8_t* g_mulLut128Arr;  // nibble tables, 32 bytes per constant, 16-aligned

void FltVecMul(uint8_t* dst, const uint8_t* src, uint8_t m, uint64_t len);
void FltVecDit2Iflt(uint8_t* x, uint8_t* y, uint8_t m, uint64_t len);
void FltVecDit2Flt(uint8_t* x, uint8_t* y, uint8_t m, uint64_t len);
void FltVecDit4Iflt(uint64_t len, uint8_t** blocks, uint32_t stride, DeltaMul d);
void FltVecDit4Flt(uint64_t len, uint8_t** blocks, uint32_t stride, DeltaMul d);
void FltVecDit2IfltXor(Vec4Group g, uint8_t m, uint64_t len);
void FltVecDitIflt4Xor(uint64_t len, uint8_t** blocks, uint8_t** outputs, uint32_t stride, DeltaMul d);
bool FltVecInit();
void FltVecFree();

// RefMul and RefMulAdd have no slot in StartupGf8, so their choice does not change with the active
// kernel set.
void RefMul(uint8_t* dst, const uint8_t* src, uint8_t m, uint64_t len);
void RefMulAdd(uint8_t* dst, const uint8_t* src, uint8_t m, uint64_t len);

void FltVecMulDefault(uint8_t* dst, const uint8_t* src, uint8_t m, uint64_t len);
void FltVecDit2IfltDefault(uint8_t* x, uint8_t* y, uint8_t m, uint64_t len);
void FltVecDit2FltDefault(uint8_t* x, uint8_t* y, uint8_t m, uint64_t len);
void FltVecDit4IfltDefault(uint64_t len, uint8_t** blocks, uint32_t stride, DeltaMul d);
void FltVecDit4FltDefault(uint64_t len, uint8_t** blocks, uint32_t stride, DeltaMul d);
void FltVecDit2IfltXorDefault(Vec4Group g, uint8_t m, uint64_t len);
void FltVecDitIflt4XorDefault(uint64_t len, uint8_t** blocks, uint8_t** outputs, uint32_t stride, DeltaMul d);
bool FltVecInitDefault();
void FltVecFreeDefault();

void FltVecMulSse(uint8_t* dst, const uint8_t* src, uint8_t m, uint64_t len);
void FltVecDit2IfltSse(uint8_t* x, uint8_t* y, uint8_t m, uint64_t len);
void FltVecDit2FltSse(uint8_t* x, uint8_t* y, uint8_t m, uint64_t len);
void FltVecDit4IfltSse(uint64_t len, uint8_t** blocks, uint32_t stride, DeltaMul d);
void FltVecDit4FltSse(uint64_t len, uint8_t** blocks, uint32_t stride, DeltaMul d);
void FltVecDit2IfltXorSse(Vec4Group g, uint8_t m, uint64_t len);
void FltVecDitIflt4XorSse(uint64_t len, uint8_t** blocks, uint8_t** outputs, uint32_t stride, DeltaMul d);
bool FltVecInitSse();
void FltVecFreeSse();

// Init and Free sit beside the kernels so that tables are built and released by the same set.
// Changing the set between the two would break that pairing, which is why a switch is refused
// while tables are held.
struct StartupGf8 {
    void (*Dit2Flt)(uint8_t*, uint8_t*, uint8_t, uint64_t);
    void (*Dit2Iflt)(uint8_t*, uint8_t*, uint8_t, uint64_t);
    bool (*Init)();
    void (*Free)();
    void (*Mul)(uint8_t*, const uint8_t*, uint8_t, uint64_t);
    void (*Dit4Iflt)(uint64_t, uint8_t**, uint32_t, DeltaMul);
    void (*Dit4Flt)(uint64_t, uint8_t**, uint32_t, DeltaMul);
    void (*Dit2IfltXor)(Vec4Group, uint8_t, uint64_t);
    void (*DitIflt4Xor)(uint64_t, uint8_t**, uint8_t**, uint32_t, DeltaMul);
};
extern StartupGf8 g_startupGf8;
}  // namespace GF8

namespace GF16 {
// Six nibble tables of a converted constant: lo(alo), lo(ahi), lo(alo^ahi),
// hi(alo), hi(ahi), hi(alo^ahi).
struct alignas(16) TabForMulti128 {
    // Three constants times two nibbles gives six tables. Three products suffice instead of four,
    // since the cross term follows from (alo^ahi)(xlo^xhi) ^ alo*xlo ^ ahi*xhi. The size is 6 x 16
    // = 96 bytes without padding, so each row starts on a 16-byte boundary.
    uint8_t t[6][16];
};
void MakeTabForMulti128(uint16_t converted, TabForMulti128* tab);

// Entry points take codec (Cantor) constants; variants take converted ones.
void FltVecMul(uint8_t* dst, const uint8_t* src, uint16_t m, uint64_t len);
void FltVecDit2Iflt(uint8_t* x, uint8_t* y, uint16_t m, uint64_t len);
void FltVecDit2Flt(uint8_t* x, uint8_t* y, uint16_t m, uint64_t len);
// Three separate 16-bit multipliers would need 48 bits, so the packed word cannot hold them side
// by side. IfltMultipliers and FltMultipliers derive them from it, one for each direction.
void FltVecDit4Iflt(uint64_t len, uint8_t** blocks, uint32_t stride, uint32_t packed);
void FltVecDit4Flt(uint64_t len, uint8_t** blocks, uint32_t stride, uint32_t packed);

void RefMul(uint8_t* dst, const uint8_t* src, uint16_t a, uint64_t len);
void RefMulAdd(uint8_t* dst, const uint8_t* src, uint16_t a, uint64_t len);

// The constant must arrive converted exactly once. The conversion is its own inverse, so a second
// one hands back the Cantor value and the product is wrong without any error.
void FltVecMulDefault(uint8_t* dst, const uint8_t* src, uint16_t a, uint64_t len);
void FltVecDit2IfltDefault(uint8_t* x, uint8_t* y, uint16_t a, uint64_t len);
void FltVecDit2FltDefault(uint8_t* x, uint8_t* y, uint16_t a, uint64_t len);
void FltVecDit4IfltDefault(uint64_t len, uint8_t** blocks, uint32_t stride, uint32_t packed);
void FltVecDit4FltDefault(uint64_t len, uint8_t** blocks, uint32_t stride, uint32_t packed);

void FltVecMulSse(uint8_t* dst, const uint8_t* src, uint16_t a, uint64_t len);
void FltVecDit2IfltSse(uint8_t* x, uint8_t* y, uint16_t a, uint64_t len);
void FltVecDit2FltSse(uint8_t* x, uint8_t* y, uint16_t a, uint64_t len);
void FltVecDit4IfltSse(uint64_t len, uint8_t** blocks, uint32_t stride, uint32_t packed);
void FltVecDit4FltSse(uint64_t len, uint8_t** blocks, uint32_t stride, uint32_t packed);
// Takes ready nibble tables, so a run of calls with one constant need not rebuild them; tab must
// have been made from the same converted constant as a.
void FltVecDit2IfltSse_(uint8_t* x, uint8_t* y, uint16_t a, uint64_t len, const TabForMulti128& tab);
void FltVecDit2FltSse_(uint8_t* x, uint8_t* y, uint16_t a, uint64_t len, const TabForMulti128& tab);

// Multipliers of a 4-point butterfly from its packed word, converted.
void IfltMultipliers(uint32_t packed, uint16_t* m0, uint16_t* m1, uint16_t* m2);
void FltMultipliers(uint32_t packed, uint16_t* m0, uint16_t* m1, uint16_t* m2);

// Unlike StartupGf8 there are no Init and Free slots: the nibble tables here belong to one
// constant and are filled into a caller's TabForMulti128.
struct StartupGf16 {
    void (*Dit2Flt)(uint8_t*, uint8_t*, uint16_t, uint64_t);
    void (*Dit2Iflt)(uint8_t*, uint8_t*, uint16_t, uint64_t);
    void (*Mul)(uint8_t*, const uint8_t*, uint16_t, uint64_t);
    void (*Dit4Iflt)(uint64_t, uint8_t**, uint32_t, uint32_t);
    void (*Dit4Flt)(uint64_t, uint8_t**, uint32_t, uint32_t);
};
extern StartupGf16 g_startupGf16;
}  // namespace GF16

// ---- coding procedures --------------------------------------------------------
// Each returns 0, or the negative code of the step whose bounds-checked copy or fill
// failed. E and LW are the decoder's locator arrays (element type of the field).
namespace GF8 {
void DitFlt(uint64_t len, uint8_t** blocks, uint32_t count, uint32_t size, uint32_t offset);
void DecDitIflt(uint64_t len, uint32_t count, uint8_t** blocks, uint32_t size);
int EncDitIflt(const InputInfo& in, const uint8_t* const* src, uint8_t** dst, uint8_t** acc);
// Used for k < m, with D the power of two that covers k. The H form takes k >= m, where D covers
// m, and gets no N.
int ReedSolomonEncodeL(const VexmarInfo& info, uint32_t D, uint32_t N, const uint8_t* const* data, uint8_t** work);
int ReedSolomonEncodeH(const VexmarInfo& info, uint32_t D, const uint8_t* const* data, uint8_t** work);
// RunDecode passes E zero-filled and LW already filled by LogWalsh, both N elements long. E may be
// overwritten; LW is read only.
int ReedSolomonDecodeL(const VexmarInfo& info, uint32_t D, uint8_t** work, uint8_t* E, const uint8_t* LW);
int ReedSolomonDecodeH(const VexmarInfo& info, uint32_t D, uint8_t** work, uint8_t* E, const uint8_t* LW);
// Chosen when k >= m and N > 4 * D. For k = 100, m = 10: D = 16, N = 128, above 64, so this one
// runs; for k = 20, m = 10: N = 64, not above 64, so ReedSolomonDecodeH runs.
int ReedSolomonDecodeHH(const VexmarInfo& info, uint32_t D, uint8_t** work, uint8_t* E, const uint8_t* LW);
// Has to write all N entries, because RunDecode hands it uninitialised memory.
void LogWalsh(uint8_t* LW, uint32_t N);
}  // namespace GF8
namespace GF16 {
void DitFlt(uint64_t len, uint8_t** blocks, uint32_t count, uint32_t size, uint32_t offset);
void DecDitIflt(uint64_t len, uint32_t count, uint8_t** blocks, uint32_t size);
int EncDitIflt(const InputInfo& in, const uint8_t* const* src, uint8_t** dst, uint8_t** acc);
int ReedSolomonEncodeL(const VexmarInfo& info, uint32_t D, uint32_t N, const uint8_t* const* data, uint8_t** work);
int ReedSolomonEncodeH(const VexmarInfo& info, uint32_t D, const uint8_t* const* data, uint8_t** work);
int ReedSolomonDecodeL(const VexmarInfo& info, uint32_t D, uint8_t** work, uint16_t* E, const uint16_t* LW);
int ReedSolomonDecodeH(const VexmarInfo& info, uint32_t D, uint8_t** work, uint16_t* E, const uint16_t* LW);
int ReedSolomonDecodeHH(const VexmarInfo& info, uint32_t D, uint8_t** work, uint16_t* E, const uint16_t* LW);
void LogWalsh(uint16_t* LW, uint32_t N);
}  // namespace GF16

// Inverse transform IFLT_offset (count skips all-zero groups) / forward FLT_offset.
namespace GF8 {
void Iflt(uint64_t len, uint8_t** x, uint32_t n, uint32_t cnt, uint32_t offset);
}
namespace GF16 {
void Iflt(uint64_t len, uint8_t** x, uint32_t n, uint32_t cnt, uint32_t offset);
}

// ---- test hooks ---------------------------------------------------------------
// Selects the kernel set (0 = reference, 4 = SSSE3). Refused (false) while the codec
// holds its tables or when the processor lacks the set. For tests and benchmarks.
bool ForceKernelSetForTest(uint32_t set);
// Uses the numbering of ForceKernelSetForTest.
uint32_t ActiveKernelSetForTest();
// Makes the nth next table allocation of the kernel layer fail (1 = the next one).
void FailTableAllocForTest(int nth);
bool TableAllocShouldFail();

}  // namespace FLT

#endif

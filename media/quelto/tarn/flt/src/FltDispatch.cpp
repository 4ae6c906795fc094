// Kernel entry points and the load-time choice between the reference and SSSE3 sets.
#include <cpuid.h>

#include <mutex>

#include "FltInternal.h"

namespace FLT {

namespace {
// Routes vector kernel calls through function tables that are filled at load time with the
// portable or the SSSE3 set. DETECT_HOST_SIMD_EXT asks the CPU once and keeps the answer,
// FillTables writes one whole set into the three tables, and small wrappers call through them.
// Test hooks can swap the set, though only while no multiplication table is allocated, or make a
// chosen table allocation fail.
std::once_flag g_detectOnce;
uint32_t hostSimdExt = 0;
uint32_t g_activeSet = 0;
// Countdown to the allocation that is to fail; 0 or less means that none is due.
std::atomic<int> g_failAllocs{0};

void FillTables(uint32_t set) {
    // Bit 2 selects SSSE3. All three tables change together, so that calls do not mix the sets.
    if (set & 4) {
        g_startupCom = {FltVecXorSse, FltVecXor2Sse, FltVec4XorSse};
        GF8::g_startupGf8 = {GF8::FltVecDit2FltSse,   GF8::FltVecDit2IfltSse,    GF8::FltVecInitSse,
                             GF8::FltVecFreeSse,      GF8::FltVecMulSse,         GF8::FltVecDit4IfltSse,
                             GF8::FltVecDit4FltSse,   GF8::FltVecDit2IfltXorSse, GF8::FltVecDitIflt4XorSse};
        GF16::g_startupGf16 = {GF16::FltVecDit2FltSse, GF16::FltVecDit2IfltSse, GF16::FltVecMulSse,
                               GF16::FltVecDit4IfltSse, GF16::FltVecDit4FltSse};
        g_activeSet = 4;
    } else {
        g_startupCom = {FltVecXorDefault, FltVecXor2Default, FltVec4XorDefault};
        GF8::g_startupGf8 = {GF8::FltVecDit2FltDefault,   GF8::FltVecDit2IfltDefault,   GF8::FltVecInitDefault,
                             GF8::FltVecFreeDefault,      GF8::FltVecMulDefault,        GF8::FltVecDit4IfltDefault,
                             GF8::FltVecDit4FltDefault,   GF8::FltVecDit2IfltXorDefault, GF8::FltVecDitIflt4XorDefault};
        GF16::g_startupGf16 = {GF16::FltVecDit2FltDefault, GF16::FltVecDit2IfltDefault, GF16::FltVecMulDefault,
                               GF16::FltVecDit4IfltDefault, GF16::FltVecDit4FltDefault};
        g_activeSet = 0;
    }
}

struct LoadTimeDispatch {
    LoadTimeDispatch() {
        // The portable set goes in first, so the tables are also filled on a CPU without SSSE3.
        FillTables(0);
        if (DETECT_HOST_SIMD_EXT() & 4) FillTables(4);
    }
};
}  // namespace

StartupCom g_startupCom;
namespace GF8 {
StartupGf8 g_startupGf8;
}
namespace GF16 {
StartupGf16 g_startupGf16;
}

namespace {
// After the tables above, so that the load-time fill sees them constructed.
LoadTimeDispatch g_loadTimeDispatch;
}  // namespace

uint32_t DETECT_HOST_SIMD_EXT() {
    std::call_once(g_detectOnce, [] {
        unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
        // SSSE3 is bit 9 of ecx in leaf 1, and the shift by 7 moves it to bit 2, value 4. If the
        // leaf is not supported, hostSimdExt stays 0.
        if (__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx)) hostSimdExt = (ecx >> 7) & 4;
    });
    return hostSimdExt;
}

bool ForceKernelSetForTest(uint32_t set) {
    // Init and Free go through the table too, so a swap at this point would leave one set's
    // allocation to the kernels and the Free of the other.
    if (GF8::g_mulLut8 != nullptr || GF8::g_mulLut128Arr != nullptr) return false;
    if ((set & 4) && !(DETECT_HOST_SIMD_EXT() & 4)) return false;
    FillTables(set & 4);
    return true;
}

uint32_t ActiveKernelSetForTest() { return g_activeSet; }

void FailTableAllocForTest(int nth) { g_failAllocs.store(nth); }

bool TableAllocShouldFail() {
    if (g_failAllocs.load() <= 0) return false;
    // fetch_sub returns the value before the decrement. With nth = 2 the first call sees 2 and
    // passes, the second sees 1 and fails, and later calls stop at the check above.
    return g_failAllocs.fetch_sub(1) == 1;
}

void FltVecXor(uint8_t* dst, const uint8_t* src, uint64_t len) { g_startupCom.Xor(dst, src, len); }
void FltVecXor2(uint8_t* dst, const uint8_t* a, const uint8_t* b, uint64_t len) { g_startupCom.Xor2(dst, a, b, len); }
void FltVec4Xor(Vec4Group d, Vec4Group s, uint64_t len) { g_startupCom.Vec4Xor(d, s, len); }

void VecXorTo1(uint64_t len, uint32_t count, uint8_t** dst, uint8_t** src) {
    uint32_t t = 0;
    // Groups of four first, then the rest singly: count = 6 makes one group call and two single
    // ones.
    for (; t + 4 <= count; t += 4)
        FltVec4Xor({dst[t], dst[t + 1], dst[t + 2], dst[t + 3]}, {src[t], src[t + 1], src[t + 2], src[t + 3]}, len);
    for (; t < count; ++t) FltVecXor(dst[t], src[t], len);
}

namespace GF8 {
void FltVecMul(uint8_t* dst, const uint8_t* src, uint8_t m, uint64_t len) { g_startupGf8.Mul(dst, src, m, len); }
void FltVecDit2Iflt(uint8_t* x, uint8_t* y, uint8_t m, uint64_t len) { g_startupGf8.Dit2Iflt(x, y, m, len); }
void FltVecDit2Flt(uint8_t* x, uint8_t* y, uint8_t m, uint64_t len) { g_startupGf8.Dit2Flt(x, y, m, len); }
void FltVecDit4Iflt(uint64_t len, uint8_t** blocks, uint32_t stride, DeltaMul d) {
    g_startupGf8.Dit4Iflt(len, blocks, stride, d);
}
void FltVecDit4Flt(uint64_t len, uint8_t** blocks, uint32_t stride, DeltaMul d) {
    g_startupGf8.Dit4Flt(len, blocks, stride, d);
}
void FltVecDit2IfltXor(Vec4Group g, uint8_t m, uint64_t len) { g_startupGf8.Dit2IfltXor(g, m, len); }
void FltVecDitIflt4Xor(uint64_t len, uint8_t** blocks, uint8_t** outputs, uint32_t stride, DeltaMul d) {
    g_startupGf8.DitIflt4Xor(len, blocks, outputs, stride, d);
}
// Must succeed before blocks are multiplied. The portable GF16 kernels read g_mulLut8 as well, so
// they depend on this GF8 call.
bool FltVecInit() { return g_startupGf8.Init(); }
void FltVecFree() { g_startupGf8.Free(); }
}  // namespace GF8

namespace GF16 {
void FltVecMul(uint8_t* dst, const uint8_t* src, uint16_t m, uint64_t len) {
    // The kernels expect the multiplier in tower form, so it is converted here, once per call.
    g_startupGf16.Mul(dst, src, ToTower16(m), len);
}
void FltVecDit2Iflt(uint8_t* x, uint8_t* y, uint16_t m, uint64_t len) {
    g_startupGf16.Dit2Iflt(x, y, ToTower16(m), len);
}
void FltVecDit2Flt(uint8_t* x, uint8_t* y, uint16_t m, uint64_t len) {
    g_startupGf16.Dit2Flt(x, y, ToTower16(m), len);
}
// packed holds a position and a level, not a multiplier, so it goes through unconverted; the
// portable kernel derives its three multipliers and converts those.
void FltVecDit4Iflt(uint64_t len, uint8_t** blocks, uint32_t stride, uint32_t packed) {
    g_startupGf16.Dit4Iflt(len, blocks, stride, packed);
}
void FltVecDit4Flt(uint64_t len, uint8_t** blocks, uint32_t stride, uint32_t packed) {
    g_startupGf16.Dit4Flt(len, blocks, stride, packed);
}
}  // namespace GF16

}  // namespace FLT

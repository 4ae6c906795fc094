// The six exported codec functions: reference count, argument checks, shortcuts,
// choice of field and layout.
#include <chrono>
#include <mutex>
#include <new>

#include "FltInternal.h"
#include "zorvic.h"

namespace FLT {
namespace {
// Constructed at load, destroyed at process exit.
std::recursive_mutex g_vexmarLock;

// Smallest power of two not below x: 5 gives 8, 8 stays 8, and 0 stays 0. The arguments in this
// file stay below 2^33, so the shift cannot overflow.
uint64_t NextPow2(uint64_t x) {
    if (x == 0) return 0;
    uint64_t p = 1;
    while (p < x) p <<= 1;
    return p;
}

// Kept in 64 bits so that the 65536 limit is tested on the true size before it is narrowed to 32
// bits.
struct Sizes {
    uint64_t D;
    uint64_t N;
};

// D covers the smaller side and N covers the larger side plus D. For k = 10, m = 4: D = 4, N =
// NextPow2(14) = 16; swapping k and m gives the same pair.
Sizes JobSizes(uint32_t k, uint32_t m) {
    const uint64_t D = NextPow2(k < m ? k : m);
    const uint64_t N = NextPow2(static_cast<uint64_t>(k > m ? k : m) + D);
    return {D, N};
}

// Two blocks at a time with the three-operand XOR, a last single one with the two-operand one.
void XorAll(uint8_t* dst, const uint8_t* const* src, uint32_t count, uint64_t len) {
    // Holds a block still waiting for a partner. Null entries are skipped, which lets FLTDecode
    // pass its data array with the lost block in it: for blocks 0, null, 2, 3 the kernel gets 0
    // with 2, then 3 alone.
    const uint8_t* pending = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        if (src[i] == nullptr) continue;
        if (pending == nullptr) {
            pending = src[i];
        } else {
            FltVecXor2(dst, pending, src[i], len);
            pending = nullptr;
        }
    }
    if (pending != nullptr) FltVecXor(dst, pending, len);
}

// Allocates the locator arrays, runs the decoder for the field given by Elem and frees them
// whatever its result. Any decoder failure becomes -7.
template <class Elem>
int32_t RunDecode(uint8_t** work, const VexmarInfo& info, uint32_t D, uint32_t N, bool gf8) {
    // The nothrow form turns lack of memory into -3 instead of an exception leaving a C interface.
    Elem* LW = new (std::nothrow) Elem[N];
    // The trailing parentheses zero E; LW needs no clearing because LogWalsh fills it.
    Elem* E = new (std::nothrow) Elem[N]();
    if (LW == nullptr || E == nullptr) {
        delete[] LW;
        delete[] E;
        return -3;
    }
    int rc;
    // Must be if constexpr: the other field's functions take a different element pointer, so an
    // ordinary if would not compile.
    if constexpr (sizeof(Elem) == 1) {
        (void)gf8;
        GF8::LogWalsh(LW, N);
        if (info.k < info.m)
            rc = GF8::ReedSolomonDecodeL(info, D, work, E, LW);
        else if (N > 4 * D)
            rc = GF8::ReedSolomonDecodeHH(info, D, work, E, LW);
        else
            rc = GF8::ReedSolomonDecodeH(info, D, work, E, LW);
    } else {
        GF16::LogWalsh(LW, N);
        if (info.k < info.m)
            rc = GF16::ReedSolomonDecodeL(info, D, work, E, LW);
        else if (N > 4 * D)
            rc = GF16::ReedSolomonDecodeHH(info, D, work, E, LW);
        else
            rc = GF16::ReedSolomonDecodeH(info, D, work, E, LW);
    }
    delete[] LW;
    delete[] E;
    return rc != 0 ? -7 : 0;
}
}  // namespace
}  // namespace FLT

using FLT::VexmarInfo;

extern "C" {

#ifdef KRX_FLT_STREAMCARRIER
namespace {
int32_t ElapsedMs(std::chrono::steady_clock::time_point since) {
    return static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}
// The caller may pass null for a duration it does not want.
void Report(int32_t* out, int32_t ms) {
    if (out != nullptr) *out = ms;
}
}  // namespace

int32_t FLTInit(int32_t version, int32_t* lockWaitMs, int32_t* tableMs, int32_t* setupMs) {
    const auto waitStart = std::chrono::steady_clock::now();
    std::lock_guard<std::recursive_mutex> lock(FLT::g_vexmarLock);
    // Reported before the first return, so it is set on failure too; the other two durations stay
    // untouched unless a set-up starts.
    Report(lockWaitMs, ElapsedMs(waitStart));
    const int32_t old = tarn::g_initCount.load();
    tarn::g_initCount.store(old + 1);
    if (old > 0) {
        // The same version just adds a reference. Tables exist for one version at a time, so
        // another version restores the count and gets -5.
        if (version == FLT::g_version) return 0;
        tarn::g_initCount.store(old);
        return -5;
    }
    if (version != FLT::VEXMAR_VERSION_1 && version != FLT::VEXMAR_VERSION_2) {
        tarn::g_initCount.store(old);
        return -4;
    }
    FLT::g_version = version;
    const auto tableStart = std::chrono::steady_clock::now();
    FLT::InitExpLogLUTs(version);
    Report(tableMs, ElapsedMs(tableStart));
    const auto setupStart = std::chrono::steady_clock::now();
    const bool ok = FLT::GF8::Initialize(version);
    Report(setupMs, ElapsedMs(setupStart));
    if (!ok) {
        FLT::GF8::FreeMemory();
        tarn::g_initCount.store(old);
        return -4;
    }
    return 0;
}

void FLTFree(void) {
    std::lock_guard<std::recursive_mutex> lock(FLT::g_vexmarLock);
    const int32_t old = tarn::g_initCount.load();
    // An unmatched call is ignored, so the count never drops below zero.
    if (old <= 0) return;
    tarn::g_initCount.store(old - 1);
    if (old == 1) FLT::GF8::FreeMemory();
}
#else
int32_t FLTInit(int32_t version) {
    std::lock_guard<std::recursive_mutex> lock(FLT::g_vexmarLock);
    const int32_t old = tarn::g_initCount.load();
    tarn::g_initCount.store(old + 1);
    if (old > 0) {
        if (version == FLT::g_version) return 0;
        tarn::g_initCount.store(old);
        return -5;
    }
    // A failed set-up takes its reference back, so no later call builds on half-made tables.
    if (version != FLT::VEXMAR_VERSION_1 && version != FLT::VEXMAR_VERSION_2) {
        tarn::g_initCount.store(old);
        return -4;
    }
    FLT::g_version = version;
    // The short circuit skips Initialize when the first tables fail, so FreeMemory can run without
    // Initialize having started.
    if (!FLT::InitExpLogLUTs(version) || !FLT::GF8::Initialize(version)) {
        FLT::GF8::FreeMemory();
        tarn::g_initCount.store(old);
        return -4;
    }
    return 0;
}

int32_t FLTFree(void) {
    std::lock_guard<std::recursive_mutex> lock(FLT::g_vexmarLock);
    const int32_t old = tarn::g_initCount.load();
    if (old <= 0) return -4;  // unmatched: nothing to release
    tarn::g_initCount.store(old - 1);
    // Only the last reference releases the tables; the count has already dropped even if the
    // release reports failure.
    if (old == 1) return FLT::GF8::FreeMemory() ? 0 : -4;
    return 0;
}
#endif

// FLTEncode demands exactly this count outside the two shortcuts. For k = 10, m = 4 it is 2 * 4 =
// 8; for k = 4, m = 10 it is 16. At k == m both formulas agree: 5 and 5 give D = 8 and N = 16.
uint32_t FLTEncodeWorkCnt(uint32_t k, uint32_t m) {
    if (k == 1) return m;
    if (m == 1) return 1;
    const FLT::Sizes s = FLT::JobSizes(k, m);
    return static_cast<uint32_t>(k > m ? 2 * s.D : s.N);
}

uint32_t FLTDecodeWorkCnt(uint32_t k, uint32_t m) {
    if (k == 1 || m == 1) return k + m;
    return static_cast<uint32_t>(FLT::JobSizes(k, m).N);
}

int32_t FLTEncode(const uint8_t* const* data, uint8_t** work, VexmarInfo info) {
    if (tarn::g_initCount.load(std::memory_order_acquire) == 0 || work == nullptr || data == nullptr ||
        info.len == 0)
        return -3;
    const uint32_t k = info.k, m = info.m;
    if (k == 0) return -1;
    // A single data block makes each recovery block a plain copy. This test precedes the one for m
    // == 0, so k = 1, m = 0 succeeds and writes nothing.
    if (k == 1) {
        for (uint32_t r = 0; r < m; ++r)
            if (memcpy_s(work[r], info.len, data[0], info.len) != 0) return -6;
        return 0;
    }
    if (m == 0) return -1;
    // A single recovery block is the XOR of all data blocks. Copying block 0 first saves clearing
    // the output; XorAll then adds the other k - 1.
    if (m == 1) {
        if (memcpy_s(work[0], info.len, data[0], info.len) != 0) return -6;
        FLT::XorAll(work[0], data + 1, k - 1, info.len);
        return 0;
    }
    const FLT::Sizes s = FLT::JobSizes(k, m);
    if (s.N > 65536) return -1;
    // Must match exactly; a larger work array is refused as well.
    if (info.work != (k > m ? 2 * s.D : s.N)) return -1;
    const uint32_t D = static_cast<uint32_t>(s.D), N = static_cast<uint32_t>(s.N);
    int rc;
    // GF(2^8) has 256 elements, one per position. k = 200, m = 20 gives N = 256 and stays here; k
    // = 230, m = 20 gives N = 512 and needs GF(2^16).
    if (N <= 256) {
        rc = k < m ? FLT::GF8::ReedSolomonEncodeL(info, D, N, data, work) : FLT::GF8::ReedSolomonEncodeH(info, D, data, work);
    } else {
        if (FLT::g_version != FLT::VEXMAR_VERSION_2) return -1;  // no GF(2^16) tables
        if (info.len % 2) return -1;  // a trailing odd byte could not be rebuilt
        rc = k < m ? FLT::GF16::ReedSolomonEncodeL(info, D, N, data, work)
                   : FLT::GF16::ReedSolomonEncodeH(info, D, data, work);
    }
    return rc != 0 ? -7 : 0;
}

int32_t FLTDecode(uint8_t** work, VexmarInfo info) {
    if (info.data == nullptr || work == nullptr || info.recovery == nullptr ||
        tarn::g_initCount.load(std::memory_order_acquire) == 0)
        return -3;
    const uint32_t k = info.k, m = info.m;
    if (k == 0 || m == 0) return -1;
    uint32_t lost = 0, lastLost = 0, present = 0, lastPresent = 0;
    for (uint32_t i = 0; i < k; ++i) {
        if (info.data[i] == nullptr) {
            ++lost;
            lastLost = i;
        }
    }
    for (uint32_t r = 0; r < m; ++r) {
        if (info.recovery[r] != nullptr) {
            ++present;
            lastPresent = r;
        }
    }
    // Each lost data block needs one recovery block that arrived; otherwise fewer than k blocks
    // are left.
    if (present < lost) return -2;
    if (k == 1) {
        if (present == 0) return 0;  // the data block arrived and there is nothing to copy
        // With k == 1 each recovery block is a copy, so whichever arrived last in the array will
        // do.
        if (memcpy_s(work[0], info.len, info.recovery[lastPresent], info.len) != 0) return -6;
        return 0;
    }
    if (m == 1) {
        if (lost == 0) return 0;  // no lost block to rebuild
        // Here lost is at least 1 and present is at least lost, so recovery[0] cannot be null and
        // exactly one block is missing.
        if (memcpy_s(work[lastLost], info.len, info.recovery[0], info.len) != 0) return -6;
        // XORing the surviving blocks into the parity cancels them: with parity a^b^c and b lost,
        // adding a and c leaves b. The null entry of the lost block is skipped.
        FLT::XorAll(work[lastLost], info.data, k, info.len);
        return 0;
    }
    const FLT::Sizes s = FLT::JobSizes(k, m);
    if (s.N > 65536) return -1;
    if (info.work != s.N) return -1;
    const uint32_t D = static_cast<uint32_t>(s.D), N = static_cast<uint32_t>(s.N);
    // The field depends on k and m alone, so the decoder picks the same one as the encoder did.
    if (N <= 256) return FLT::RunDecode<uint8_t>(work, info, D, N, true);
    if (FLT::g_version != FLT::VEXMAR_VERSION_2 || info.len % 2) return -1;
    return FLT::RunDecode<uint16_t>(work, info, D, N, false);
}

}  // extern "C"

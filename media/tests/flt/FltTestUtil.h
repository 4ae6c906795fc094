// Helpers shared by the codec tests: owned block sets and kernel-set selection.
#ifndef FLT_TEST_UTIL_H
#define FLT_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "FLT.h"
#include "FltInternal.h"

namespace flttest {

// Count blocks of len bytes each, owned.
struct Blocks {
    Blocks(uint32_t count, uint64_t len) : store(count, std::vector<uint8_t>(len ? len : 1)), ptrs(count) {
        for (uint32_t i = 0; i < count; ++i) ptrs[i] = store[i].data();
    }
    void Fill(std::mt19937& rng) {
        for (auto& b : store)
            for (auto& x : b) x = static_cast<uint8_t>(rng());
    }
    std::vector<std::vector<uint8_t>> store;
    std::vector<uint8_t*> ptrs;
};

// Releases every reference, switches the kernel set and takes one reference.
inline void Reinit(uint32_t kernelSet, int32_t version) {
    while (tarn::g_initCount.load() > 0) FLTFree();
    ASSERT_TRUE(FLT::ForceKernelSetForTest(kernelSet));
    ASSERT_EQ(FLTInit(version), 0);
}

inline std::vector<uint32_t> KernelSets() {
    std::vector<uint32_t> sets{0};
    if (FLT::DETECT_HOST_SIMD_EXT() & 4) sets.push_back(4);
    return sets;
}

// Encodes data into m recovery blocks; returns them.
inline std::vector<std::vector<uint8_t>> Encode(const Blocks& data, uint32_t k, uint32_t m, uint64_t len,
                                                 int32_t* rc) {
    const uint32_t w = FLTEncodeWorkCnt(k, m);
    Blocks work(w, len);
    FLT::VexmarInfo info{len, k, m, w, nullptr, nullptr};
    *rc = FLTEncode(data.ptrs.data(), work.ptrs.data(), info);
    std::vector<std::vector<uint8_t>> out;
    for (uint32_t r = 0; r < m && r < w; ++r) out.push_back(work.store[r]);
    return out;
}

// Every test starts from the load-time state: no references, the CPUID-chosen set.
class ResetAfterEachTest : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo&) override {
        while (tarn::g_initCount.load() > 0) FLTFree();
        FLT::FailTableAllocForTest(0);
        FLT::ForceKernelSetForTest(FLT::DETECT_HOST_SIMD_EXT() & 4);
    }
};

inline bool InstallReset() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ResetAfterEachTest);
    return true;
}

}  // namespace flttest

#endif

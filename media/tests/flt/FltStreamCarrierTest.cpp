// The StreamCarrier build: timed set-up, no result from the release, same coding.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "FLT.h"
#include "FltInternal.h"

namespace {

TEST(FltStreamCarrier, TimedSetUpAndSameCoding) {
    int32_t wait = -1, tables = -1, setup = -1;
    ASSERT_EQ(FLTInit(2, &wait, &tables, &setup), 0);
    EXPECT_GE(wait, 0);
    EXPECT_GE(tables, 0);
    EXPECT_GE(setup, 0);
    // A further reference builds nothing, so only the wait is reported.
    wait = tables = setup = -1;
    EXPECT_EQ(FLTInit(2, &wait, &tables, &setup), 0);
    EXPECT_GE(wait, 0);
    EXPECT_EQ(tables, -1);
    EXPECT_EQ(setup, -1);
    EXPECT_EQ(FLTInit(1, nullptr, nullptr, nullptr), -5);
    EXPECT_EQ(tarn::g_initCount.load(), 2);

    // The version-2 check values of the H layout.
    const uint8_t d[3][4] = {{0x01, 0x02, 0x03, 0x04}, {0x10, 0x20, 0x30, 0x40}, {0xAA, 0x55, 0x00, 0xFF}};
    std::vector<uint8_t> w[4];
    uint8_t* work[4];
    for (int i = 0; i < 4; ++i) {
        w[i].assign(4, 0);
        work[i] = w[i].data();
    }
    const uint8_t* data[3] = {d[0], d[1], d[2]};
    ASSERT_EQ(FLTEncode(data, work, {4, 3, 2, FLTEncodeWorkCnt(3, 2), nullptr, nullptr}), 0);
    EXPECT_EQ(w[0], (std::vector<uint8_t>{0x17, 0x4B, 0x1C, 0xE6}));
    EXPECT_EQ(w[1], (std::vector<uint8_t>{0xAC, 0x3C, 0x2F, 0x5D}));

    FLTFree();
    FLTFree();
    EXPECT_EQ(tarn::g_initCount.load(), 0);
    EXPECT_EQ(FLT::GF8::g_mulLut8, nullptr);
    FLTFree();  // unmatched: nothing happens
    EXPECT_EQ(tarn::g_initCount.load(), 0);
}

}  // namespace

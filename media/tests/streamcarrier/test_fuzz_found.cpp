// Inputs the carrier's fuzz targets once failed on, replayed through the fuzz
// bodies: the sanitizer build stops on any read out of bounds, leak or
// undefined operation they bring back. Files are named after the body.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/measurement_fuzz.h"
#include "fuzz/video_fuzz.h"

namespace {

void ReplayFound(const std::string& prefix, void (*body)(const uint8_t*, size_t))
{
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(SC_FUZZ_FOUND_DIR)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(name);
        body(data.data(), data.size());
        ++replayed;
    }
    EXPECT_GT(replayed, 0) << "no " << prefix << "* file in " << SC_FUZZ_FOUND_DIR;
}

}  // namespace

TEST(CarrierFuzzFound, AvcParser) { ReplayFound("avc_", scfuzz::FuzzAvcRef); }
TEST(CarrierFuzzFound, HevcParser) { ReplayFound("hevc_", scfuzz::FuzzHevcRef); }
TEST(CarrierFuzzFound, Measurement) { ReplayFound("measurement_", scfuzz::FuzzMeasurement); }

// Inputs the jitter buffer's fuzz targets once failed on, replayed through
// their bodies (a file named video_* through the video one): the sanitizer build stops on a leak, a read out of
// bounds or an undefined operation they bring back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/audio_jb_fuzz.h"
#include "tarn_test_util.h"

TEST(TARN_SUITE(TarnJbFuzzFound), JitterBuffer)
{
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(TARN_JB_FUZZ_FOUND_DIR)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        if (entry.path().filename().string().rfind("video_", 0) == 0) {
            jbfuzz::FuzzVideoJb(data.data(), data.size());
        } else {
            jbfuzz::FuzzAudioJb(data.data(), data.size());
        }
        ++replayed;
    }
    EXPECT_GT(replayed, 0);
}

// Inputs the audio jitter buffer's fuzz target once failed on, replayed
// through its body: the sanitizer build stops on a leak, a read out of
// bounds or an undefined operation they bring back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/audio_jb_fuzz.h"
#include "tarn_test_util.h"

TEST(TARN_SUITE(TarnJbFuzzFound), AudioJitterBuffer)
{
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(TARN_JB_FUZZ_FOUND_DIR)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        jbfuzz::FuzzAudioJb(data.data(), data.size());
        ++replayed;
    }
    EXPECT_GT(replayed, 0);
}

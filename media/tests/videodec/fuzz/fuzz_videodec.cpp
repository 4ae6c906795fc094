extern "C" {
#include <libavutil/log.h>
}

#include "videodec_fuzz.h"

// libFuzzer calls this once before the first input, so the quiet log level holds for every run.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    av_log_set_level(AV_LOG_QUIET);  // damaged frames are meant to fail
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    videodecfuzz::FuzzVideoDec(data, size);
    return 0;
}

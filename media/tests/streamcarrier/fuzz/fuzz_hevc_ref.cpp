/*
 * Passes each libFuzzer input unchanged to the shared FuzzHevcRef body.
 */
#include "video_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    scfuzz::FuzzHevcRef(data, size);
    return 0;
}

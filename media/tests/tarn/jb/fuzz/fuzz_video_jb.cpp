/*
 * Passes each fuzzer input to the video jitter buffer body.
 */
#include "audio_jb_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    jbfuzz::FuzzVideoJb(data, size);
    return 0;
}

/*
 * Passes each fuzzer input to the audio jitter buffer body.
 */
#include "audio_jb_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    jbfuzz::FuzzAudioJb(data, size);
    return 0;
}

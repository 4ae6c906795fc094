/*
 * libFuzzer target that hands each input unchanged to the launcher's URL parsing body.
 */
#include "launch_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    launchfuzz::FuzzLaunchUrl(data, size);
    return 0;
}

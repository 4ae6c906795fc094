/*
 * Feeds each libFuzzer input to FuzzArchive; an empty one returns before any folder is made.
 */
#include "zeno_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zenofuzz::FuzzArchive(data, size);
    return 0;
}

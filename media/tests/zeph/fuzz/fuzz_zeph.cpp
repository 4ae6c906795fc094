/*
 * Passes each input to FuzzZeph, where a wrong result shows as a trap.
 */
#include "zeph_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zephfuzz::FuzzZeph(data, size);
    return 0;
}

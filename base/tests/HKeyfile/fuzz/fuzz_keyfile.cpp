/*
 * Passes each libFuzzer input to the shared keyfile fuzz body.
 */
#include "keyfile_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    keyfilefuzz::FuzzKeyfile(data, size);
    return 0;
}

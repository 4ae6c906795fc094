/*
 * Passes each libFuzzer input unchanged to the shared heartbeat body.
 */
#include "heartbeat_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    scfuzz::FuzzHeartbeat(data, size);
    return 0;
}

// A fuzz target with a signed overflow on any input whose first byte is above
// 100 (its seed is one). Its run must fail: a sanitizer report that lets the
// program go on would leave every fuzz test green over such a fault.
#include <climits>
#include <cstddef>
#include <cstdint>

static volatile int g_sink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    int v = g_sink + INT_MAX - 100;
    v += data[0];
    g_sink = v;
    return 0;
}

/*
 * Feeds each libFuzzer input to FuzzOtherAnswers, which drops inputs under two bytes.
 */
#include "zeno_answers_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zenofuzz::FuzzOtherAnswers(data, size);
    return 0;
}

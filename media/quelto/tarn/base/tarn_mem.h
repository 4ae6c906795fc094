// Host allocator hooks and the process-wide pseudo-random generator.
#ifndef TARN_BASE_TARN_MEM_H
#define TARN_BASE_TARN_MEM_H

#include <cstdint>

namespace tarn {

typedef uint8_t* (*TarnMallocFunc)(uint32_t size);
typedef void (*TarnFreeFunc)(void* p);

void ExtMemInit(TarnMallocFunc allocFunc, TarnFreeFunc freeFunc);
bool ExtMemInited();
// Callers test ExtMemInited() first.
uint8_t* ExtMalloc(uint32_t size);
void ExtFree(void* p);
// The currently registered pair (either may be null).
TarnMallocFunc ExtMallocFunc();
TarnFreeFunc ExtFreeFunc();

}  // namespace tarn

// Park-Miller minimal standard generator: 1..2147483646.
uint32_t ZNA_Random();

#endif

// Sets the generator's state (tests compare sequences with a reference).
void ZNA_RandomSetState(uint32_t state);

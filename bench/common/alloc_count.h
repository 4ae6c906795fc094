// Heap allocations made by the whole benchmark program so far, counted by the
// replaced global operator new of alloc_count.cpp (link bench_alloc_count).
#pragma once

#include <cstdint>

namespace krx_bench {
uint64_t AllocCount();
// Those made by the calling thread only.
uint64_t ThreadAllocCount();
}

// The double-ended queue the kit's callers use; std::deque has its whole
// interface (push and pop at both ends, indexing, iteration).
#pragma once

#include <deque>

namespace base {

template <typename T>
using circular_deque = std::deque<T>;

}  // namespace base

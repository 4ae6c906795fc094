/*
 * Allocates and frees the byte area behind an IoBuffer, and ends the process when a size or
 * allocation cannot be met.
 */
#include "common/io_buffer.h"

#include <cstdint>
#include <new>

#include "quic/base/logging.h"

namespace bexil {

IoBuffer::IoBuffer(size_t size) {
  if (size > static_cast<size_t>(INT32_MAX)) LOG(FATAL) << "IoBuffer of " << size << " bytes";
  // Size 0 still gets one byte, so data() is not null for an empty buffer.
  data_ = new (std::nothrow) char[size == 0 ? 1 : size];
  if (!data_) LOG(FATAL) << "IoBuffer of " << size << " bytes: out of memory";
}

IoBuffer::~IoBuffer() { delete[] data_; }

}  // namespace bexil

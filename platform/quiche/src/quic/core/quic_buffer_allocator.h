// Buffer allocation and reference-counted memory slices.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace quic {

class QuicBufferAllocator {
 public:
  virtual ~QuicBufferAllocator() = default;
  virtual char* New(size_t size) = 0;
  // The flag lets a pooling allocator keep the buffer; the heap one ignores it.
  virtual char* New(size_t size, bool /*flag_enable*/) { return New(size); }
  virtual void Delete(char* buffer) = 0;
};

class SimpleBufferAllocator : public QuicBufferAllocator {
 public:
  static SimpleBufferAllocator* Get();
  char* New(size_t size) override { return new char[size]; }
  void Delete(char* buffer) override { delete[] buffer; }
};

// A buffer from an allocator, returned to it on destruction.
class QuicBuffer {
 public:
  QuicBuffer() = default;
  QuicBuffer(QuicBufferAllocator* allocator, size_t size)
      : allocator_(allocator), data_(allocator->New(size)), size_(size) {}
  QuicBuffer(const QuicBuffer&) = delete;
  QuicBuffer& operator=(const QuicBuffer&) = delete;
  QuicBuffer(QuicBuffer&& o) noexcept { *this = std::move(o); }
  QuicBuffer& operator=(QuicBuffer&& o) noexcept;
  ~QuicBuffer() { Release(); }

  static QuicBuffer Copy(QuicBufferAllocator* allocator, const char* data, size_t size);
  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void Release();

 private:
  QuicBufferAllocator* allocator_ = nullptr;
  char* data_ = nullptr;
  size_t size_ = 0;
};

// A view over a shared buffer; copies raise the buffer's reference count.
class QuicMemSlice {
 public:
  QuicMemSlice() = default;
  explicit QuicMemSlice(QuicBuffer buffer);
  // Takes a heap copy of the bytes.
  QuicMemSlice(const char* data, size_t length);

  const char* data() const { return data_; }
  size_t length() const { return length_; }
  bool empty() const { return length_ == 0; }
  // References held on the buffer, 0 for an empty slice.
  long use_count() const { return owner_.use_count(); }
  void Reset() { owner_.reset(); data_ = nullptr; length_ = 0; }
  std::string AsString() const { return std::string(data_ ? data_ : "", length_); }

 private:
  std::shared_ptr<QuicBuffer> owner_;
  const char* data_ = nullptr;
  size_t length_ = 0;
};

// A span of slices handed to a send operation.
struct QuicMemSliceSpan {
  QuicMemSlice* slices = nullptr;
  size_t count = 0;
  QuicMemSlice* begin() const { return slices; }
  QuicMemSlice* end() const { return slices + count; }
  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  size_t total_length() const {
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) n += slices[i].length();
    return n;
  }
};

}  // namespace quic

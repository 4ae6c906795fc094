// Reference-counted byte buffers that travel with pending reads and writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace bexil {

// Holds one reference to a T that counts its own (AddRef/Release).
template <typename T>
class RefPtr {
 public:
  RefPtr() = default;
  RefPtr(std::nullptr_t) {}
  // Adds a reference rather than adopting one. IoBuffer starts its count at 0, so the first RefPtr
  // around a new buffer brings it to 1.
  explicit RefPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  RefPtr(const RefPtr& o) : RefPtr(o.p_) {}
  template <typename U>
  RefPtr(const RefPtr<U>& o) : RefPtr(o.get()) {}
  RefPtr(RefPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  // The by-value parameter already holds its own reference. After the swap it carries the old
  // pointer, which its destructor releases, so self-assignment works too.
  RefPtr& operator=(RefPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~RefPtr() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { RefPtr().swap(*this); }
  void swap(RefPtr& o) noexcept { std::swap(p_, o.p_); }

 private:
  T* p_ = nullptr;
};

template <typename T, typename... Args>
RefPtr<T> MakeRef(Args&&... args) {
  return RefPtr<T>(new T(std::forward<Args>(args)...));
}

// A heap byte area; sizes above 2^31 - 1 are a fatal error.
class IoBuffer {
 public:
  explicit IoBuffer(size_t size);
  IoBuffer(const IoBuffer&) = delete;
  IoBuffer& operator=(const IoBuffer&) = delete;

  char* data() const { return data_; }
  void AddRef() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() const {
    // The thread that drops the last reference must see the other holders' writes before it
    // deletes, hence acquire as well as release. The object must come from new.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  bool HasOneRef() const { return refs_.load(std::memory_order_acquire) == 1; }

 protected:
  // Protected so that outside code ends a buffer through Release(), and virtual so that deleting
  // through IoBuffer also destroys a SizedIoBuffer.
  virtual ~IoBuffer();

 private:
  mutable std::atomic<int32_t> refs_{0};
  char* data_;
};

class SizedIoBuffer : public IoBuffer {
 public:
  explicit SizedIoBuffer(size_t size) : IoBuffer(size), size_(size) {}
  size_t size() const { return size_; }

 private:
  size_t size_;
};

}  // namespace bexil

// Weak references: a WeakPtr turns null once its factory is destroyed or
// invalidated.  Use them on one sequence.
#pragma once

#include <memory>

namespace base {

namespace internal {
// Shared by a factory and the pointers it hands out. It can outlive the object, so a pointer can
// check validity without touching freed memory.
struct WeakFlag {
  bool valid = true;
};
}  // namespace internal

template <typename T>
class WeakPtrFactory;

template <typename T>
class WeakPtr {
 public:
  WeakPtr() = default;
  WeakPtr(std::nullptr_t) {}
  template <typename U>
  WeakPtr(const WeakPtr<U>& o) : flag_(o.flag_), ptr_(o.ptr_) {}

  T* get() const { return flag_ && flag_->valid ? ptr_ : nullptr; }
  explicit operator bool() const { return get() != nullptr; }
  // The caller must have checked the pointer, as dereferencing a null one is undefined.
  T& operator*() const { return *get(); }
  T* operator->() const { return get(); }
  void reset() {
    flag_.reset();
    ptr_ = nullptr;
  }

 private:
  template <typename U>
  friend class WeakPtr;
  friend class WeakPtrFactory<T>;
  WeakPtr(std::shared_ptr<internal::WeakFlag> flag, T* ptr) : flag_(std::move(flag)), ptr_(ptr) {}

  std::shared_ptr<internal::WeakFlag> flag_;
  T* ptr_ = nullptr;
};

// Declare it as the owner's last member: it is then destroyed first, and weak pointers turn null
// before the other members go.
template <typename T>
class WeakPtrFactory {
 public:
  explicit WeakPtrFactory(T* ptr) : ptr_(ptr) {}
  WeakPtrFactory(const WeakPtrFactory&) = delete;
  WeakPtrFactory& operator=(const WeakPtrFactory&) = delete;
  ~WeakPtrFactory() { InvalidateWeakPtrs(); }

  WeakPtr<T> GetWeakPtr() {
    if (!flag_) flag_ = std::make_shared<internal::WeakFlag>();
    return WeakPtr<T>(flag_, ptr_);
  }
  void InvalidateWeakPtrs() {
    if (flag_) flag_->valid = false;
    // Dropping the flag makes the next GetWeakPtr start a new one, so old pointers stay null.
    flag_.reset();
  }
  // The factory itself holds one reference.
  bool HasWeakPtrs() const { return flag_ && flag_.use_count() > 1; }

 private:
  T* ptr_;
  std::shared_ptr<internal::WeakFlag> flag_;
};

}  // namespace base

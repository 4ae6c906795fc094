// Move-only callbacks run at most once, and BindOnce.  A method bound to a
// WeakPtr does nothing once the object is gone.
#pragma once

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "quic/base/weak_ptr.h"

namespace base {

template <typename Signature>
class OnceCallback;

template <typename R, typename... Args>
class OnceCallback<R(Args...)> {
 public:
  OnceCallback() = default;
  OnceCallback(std::nullptr_t) {}
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, OnceCallback> &&
                                                     std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
  OnceCallback(F&& f) : state_(std::make_unique<State<std::decay_t<F>>>(std::forward<F>(f))) {}
  OnceCallback(OnceCallback&&) noexcept = default;
  OnceCallback& operator=(OnceCallback&&) noexcept = default;
  OnceCallback(const OnceCallback&) = delete;
  OnceCallback& operator=(const OnceCallback&) = delete;

  bool is_null() const { return !state_; }
  explicit operator bool() const { return state_ != nullptr; }
  void Reset() { state_.reset(); }

  // Consumes the callback.
  R Run(Args... args) && {
    std::unique_ptr<StateBase> state = std::move(state_);
    return state->Run(std::forward<Args>(args)...);
  }

 private:
  struct StateBase {
    virtual ~StateBase() = default;
    virtual R Run(Args... args) = 0;
  };
  template <typename F>
  struct State : StateBase {
    explicit State(F&& f) : f(std::move(f)) {}
    explicit State(const F& f) : f(f) {}
    R Run(Args... args) override { return std::invoke(f, std::forward<Args>(args)...); }
    F f;
  };
  std::unique_ptr<StateBase> state_;
};

using OnceClosure = OnceCallback<void()>;

namespace internal {

template <typename T>
struct IsWeakPtr : std::false_type {};
template <typename T>
struct IsWeakPtr<WeakPtr<T>> : std::true_type {};

// Arguments bound by BindOnce.  Calls through a leading WeakPtr are dropped
// when it has turned null.
template <typename F, typename... Bound>
class BindState {
 public:
  BindState(F f, Bound... bound) : f_(std::move(f)), bound_(std::move(bound)...) {}

  template <typename... Unbound>
  auto operator()(Unbound&&... unbound) {
    return std::apply(
        [&](auto&... bound) { return Call(bound..., std::forward<Unbound>(unbound)...); }, bound_);
  }
  template <typename... Unbound>
  auto Run(Unbound&&... unbound) && {
    return (*this)(std::forward<Unbound>(unbound)...);
  }

 private:
  template <typename First, typename... Rest>
  auto Call(First& first, Rest&&... rest) {
    if constexpr (IsWeakPtr<std::decay_t<First>>::value) {
      static_assert(std::is_member_function_pointer_v<F>, "a WeakPtr binds a method");
      using Result = decltype(std::invoke(f_, first.get(), std::forward<Rest>(rest)...));
      static_assert(std::is_void_v<Result>, "weakly bound methods return nothing");
      if (auto* target = first.get()) std::invoke(f_, target, std::forward<Rest>(rest)...);
    } else {
      return std::invoke(f_, PassBound(first), std::forward<Rest>(rest)...);
    }
  }
  auto Call() { return std::invoke(f_); }

  // Bound values are moved into the call: the callback runs once.
  template <typename T>
  static T&& PassBound(T& v) { return std::move(v); }

  F f_;
  std::tuple<Bound...> bound_;
};

}  // namespace internal

template <typename F, typename... Bound>
auto BindOnce(F&& f, Bound&&... bound) {
  return internal::BindState<std::decay_t<F>, std::decay_t<Bound>...>(std::forward<F>(f),
                                                                      std::forward<Bound>(bound)...);
}

// Leaves a raw pointer bound without ownership (for clarity at call sites).
template <typename T>
T* Unretained(T* p) { return p; }

}  // namespace base

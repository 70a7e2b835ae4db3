// Base of every object of the object model and the intrusive reference that
// holds it.
//
// Objects are reference counted: the last TRef to go deletes the object. The
// count starts at 0, so any TRef made from a raw pointer (including `this`
// inside a member) shares ownership with the others.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace qv {

class TInterfaceInfo;

class TAutoObject {
 public:
  TAutoObject() = default;
  TAutoObject(const TAutoObject&) = delete;
  TAutoObject& operator=(const TAutoObject&) = delete;
  virtual ~TAutoObject() = default;

  void AddRef() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() const noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  std::int32_t RefCount() const noexcept { return refs_.load(std::memory_order_relaxed); }

  // The member table of the object's (default) interface.
  virtual const TInterfaceInfo& Interface() const = 0;

 private:
  mutable std::atomic<std::int32_t> refs_{0};
};

template <class T>
class TRef {
 public:
  TRef() noexcept = default;
  TRef(std::nullptr_t) noexcept {}
  explicit TRef(T* p) noexcept : p_(p) {
    if (p_) p_->AddRef();
  }
  TRef(const TRef& o) noexcept : TRef(o.p_) {}
  TRef(TRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  TRef(const TRef<U>& o) noexcept : TRef(o.get()) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  TRef(TRef<U>&& o) noexcept : p_(o.detach()) {}
  ~TRef() {
    if (p_) p_->Release();
  }

  TRef& operator=(TRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset() noexcept { TRef().swap(*this); }
  void swap(TRef& o) noexcept { std::swap(p_, o.p_); }

  // Gives up ownership without releasing.
  T* detach() noexcept { return std::exchange(p_, nullptr); }

  template <class U>
  bool operator==(const TRef<U>& o) const noexcept {
    return p_ == o.get();
  }
  bool operator==(std::nullptr_t) const noexcept { return p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

// The object as class U (dynamic_cast); null when it is not one.
template <class U, class T>
TRef<U> RefCast(const TRef<T>& r) {
  return TRef<U>(dynamic_cast<U*>(r.get()));
}

template <class T, class... Args>
TRef<T> MakeRef(Args&&... args) {
  return TRef<T>(new T(std::forward<Args>(args)...));
}

}  // namespace qv

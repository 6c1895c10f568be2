// A small owning COM pointer: one reference held, released on destruction or reset.
#pragma once

#include <unknwn.h>

#include <cstddef>
#include <utility>

namespace vkit {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a reference of its own on p.
  explicit ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  ~ComPtr() { Reset(); }

  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }

  void Reset() {
    if (T* p = p_) {
      p_ = nullptr;
      p->Release();
    }
  }
  // Adopts a reference that the caller already owns.
  void Attach(T* p) {
    Reset();
    p_ = p;
  }
  T* Detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  // Exchanges the pointers; no reference is taken or released.
  void Swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out parameters: drops the current reference first.
  T** ReleaseAndGetAddressOf() {
    Reset();
    return &p_;
  }

  template <class U>
  HRESULT As(ComPtr<U>* out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(__uuidof(U), reinterpret_cast<void**>(out->ReleaseAndGetAddressOf()));
  }
  // Hands out a new reference (the out-parameter convention of COM).
  T* CopyOut() const {
    if (p_) p_->AddRef();
    return p_;
  }

  friend bool operator==(const ComPtr& p, std::nullptr_t) { return p.p_ == nullptr; }
  friend bool operator!=(const ComPtr& p, std::nullptr_t) { return p.p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace vkit

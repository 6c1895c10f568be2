// Base of the kit's COM objects: one interlocked reference count starting at 0 (the creator takes
// the first reference), delete on the last release, and the aggregation rules of COM:
// - NonDelegatingUnknown() is the object's own IUnknown, the one an aggregating outer object keeps;
//   asking it for IUnknown answers itself, asking it for another interface answers that
//   interface (whose reference is then counted on the public face).
// - Every other interface's QueryInterface/AddRef/Release (the "public face") goes to the outer
//   unknown when one was given, and to the object's own IUnknown otherwise.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <new>

#include "kit_sync.h"
#include "native_guard.h"

namespace vkit {

// The kit's scoped lock: a std::unique_lock that a guarded native's fault landing releases, so a
// fault under a filter's lock never leaves the lock held.
using Lock = guard::Lock<vkit::Mutex>;

class ComObject {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  IUnknown* NonDelegatingUnknown() { return &inner_; }

 protected:
  explicit ComObject(IUnknown* outer);
  // Each object counts itself while it lives: the module stays loaded while any does
  // (module_hold.h), since the platform may still call it.
  virtual ~ComObject();

  // Interfaces beyond IUnknown: store the pointer (no reference taken) and answer S_OK, or
  // answer E_NOINTERFACE.
  virtual HRESULT QueryOwnInterface(REFIID riid, void** out);

  HRESULT PublicQueryInterface(REFIID riid, void** out) { return outer_->QueryInterface(riid, out); }
  ULONG PublicAddRef() { return outer_->AddRef(); }
  ULONG PublicRelease() { return outer_->Release(); }

 private:
  class Inner final : public IUnknown {
   public:
    explicit Inner(ComObject* owner) : owner_(owner) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** out) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

   private:
    ComObject* owner_;
    LONG refs_ = 0;
  };

  Inner inner_;
  IUnknown* outer_;
};

}  // namespace vkit

// The public face of an object's interfaces; put it in the most derived class that lists them,
// where it overrides IUnknown's three methods in every interface base at once.
#define VKIT_PUBLIC_UNKNOWN                                                                     \
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {                               \
    return PublicQueryInterface(riid, out);                                                     \
  }                                                                                             \
  STDMETHODIMP_(ULONG) AddRef() override { return PublicAddRef(); }                             \
  STDMETHODIMP_(ULONG) Release() override { return PublicRelease(); }

// Ends every COM method of the kit that can raise a C++ exception (an allocation, a lock, a
// callback into other code), as a function-try-block:
//
//   HRESULT Filter::Method(ARGS) try {
//     ...body...
//   } VKIT_COM_CATCH
//
// The caller is the platform: an exception must not leave through its frames (the i686 build's
// unwinding cannot cross them, and the process would end). An allocation failure answers
// E_OUTOFMEMORY, anything else E_FAIL. Locks taken with scoped guards in the body are released
// by the unwinding as usual.
#define VKIT_COM_CATCH                 \
  catch (const std::bad_alloc&) {      \
    return E_OUTOFMEMORY;              \
  }                                    \
  catch (...) {                        \
    return E_FAIL;                     \
  }

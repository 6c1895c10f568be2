#include "com_object.h"

#include "module_hold.h"

namespace vkit {

ComObject::ComObject(IUnknown* outer) : inner_(this), outer_(outer ? outer : &inner_) { CountObjectIn(); }

ComObject::~ComObject() { CountObjectOut(); }

HRESULT ComObject::QueryOwnInterface(REFIID, void** out) {
  *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT ComObject::Inner::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown)) {
    *out = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT hr = owner_->QueryOwnInterface(riid, out);
  if (FAILED(hr)) {
    *out = nullptr;
    return hr;
  }
  // Counted through the interface's own AddRef: on the outer object when aggregated.
  static_cast<IUnknown*>(*out)->AddRef();
  return S_OK;
}

ULONG ComObject::Inner::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

ULONG ComObject::Inner::Release() {
  LONG n = InterlockedDecrement(&refs_);
  if (n == 0) {
    // A reference taken and dropped again while the destructor runs must not delete twice.
    refs_ = 1;
    delete owner_;
  }
  return static_cast<ULONG>(n);
}

}  // namespace vkit

#include "input_pin.h"

#include <cstring>

namespace vkit {

namespace {

// Enumerates no types: the pins of this kit take what upstream proposes and propose nothing.
class EmptyMediaTypeEnumerator final : public ComObject, public IEnumMediaTypes {
 public:
  EmptyMediaTypeEnumerator() : ComObject(nullptr) {}
  VKIT_PUBLIC_UNKNOWN

  STDMETHODIMP Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override {
    if (!types) return E_POINTER;
    if (count != 1 && !fetched) return E_POINTER;
    if (fetched) *fetched = 0;
    return count == 0 ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override { return count == 0 ? S_OK : S_FALSE; }
  STDMETHODIMP Reset() override { return S_OK; }
  STDMETHODIMP Clone(IEnumMediaTypes** out) override {
    if (!out) return E_POINTER;
    auto* copy = new (std::nothrow) EmptyMediaTypeEnumerator();
    if (!copy) return E_OUTOFMEMORY;
    *out = copy;
    copy->AddRef();
    return S_OK;
  }

 private:
  HRESULT QueryOwnInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IEnumMediaTypes)) {
      *out = static_cast<IEnumMediaTypes*>(this);
      return S_OK;
    }
    return ComObject::QueryOwnInterface(riid, out);
  }
};

}  // namespace

BaseInputPin::BaseInputPin(BaseFilter* filter, vkit::Mutex* filter_lock, InputPinSink* sink,
                           const wchar_t* name)
    : filter_(filter), lock_(filter_lock), sink_(sink), name_(name) {}

BaseInputPin::~BaseInputPin() = default;

HRESULT BaseInputPin::QueryInterface(REFIID riid, void** out) try {
  if (!out) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPin)) {
    *out = static_cast<IPin*>(this);
  } else if (IsEqualIID(riid, IID_IMemInputPin)) {
    *out = static_cast<IMemInputPin*>(this);
  } else if (sink_->PinQueryInterface(riid, out) == S_OK && *out != nullptr) {
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Adds the one reference for whichever branch answered, so PinQueryInterface must store its
  // pointer without taking one.
  AddRef();
  return S_OK;
} VKIT_COM_CATCH

ULONG BaseInputPin::AddRef() { return filter_->AddRef(); }
// The last release through a pin can delete the filter and the pin with it, so touch no member
// after this call.
ULONG BaseInputPin::Release() { return filter_->Release(); }

HRESULT BaseInputPin::Connect(IPin*, const AM_MEDIA_TYPE*) try {
  // Connections are made from the output side.
  return E_UNEXPECTED;
} VKIT_COM_CATCH

HRESULT BaseInputPin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) try {
  if (!connector || !mt) return E_POINTER;
  PIN_DIRECTION dir = PINDIR_INPUT;
  // Asked before the lock is taken, as the connector is foreign code that may call back into this
  // filter. dir starts as PINDIR_INPUT, so a query that leaves it alone cannot pass for an output
  // pin.
  const HRESULT dir_hr = connector->QueryDirection(&dir);
  Lock lock(*lock_);
  if (peer_) return VFW_E_ALREADY_CONNECTED;
  if (filter_->StateUnderLock() != State_Stopped) return VFW_E_NOT_STOPPED;
  if (FAILED(dir_hr) || dir != PINDIR_OUTPUT) return VFW_E_INVALID_DIRECTION;
  // Runs with the lock held here but without it in QueryAccept and Receive, so the sink's check
  // must neither take the lock nor count on it.
  if (sink_->PinCheckMediaType(*mt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  HRESULT hr = TakeMediaTypeLocked(*mt);
  if (FAILED(hr)) return hr;
  peer_ = ComPtr<IPin>(connector);
  return S_OK;
} VKIT_COM_CATCH

HRESULT BaseInputPin::TakeMediaTypeLocked(const AM_MEDIA_TYPE& mt) {
  // The filter sees our own copy; the pin's type changes only once the filter has taken it, so
  // a refusal (or a failed copy) leaves both with the type they had.
  MediaType proposed;
  HRESULT hr = proposed.Set(mt);
  if (FAILED(hr)) return hr;
  // Called with the lock held both when connecting and in mid-stream, so the sink must not lock
  // the filter's mutex inside it.
  hr = sink_->PinSetMediaType(proposed.Get());
  if (FAILED(hr)) return hr;
  mt_.Swap(proposed);
  return S_OK;
}

HRESULT BaseInputPin::Disconnect() try {
  Lock lock(*lock_);
  if (filter_->StateUnderLock() != State_Stopped) return VFW_E_NOT_STOPPED;
  if (!peer_) return S_FALSE;
  peer_.Reset();
  mt_.Clear();
  allocator_.Reset();
  return S_OK;
} VKIT_COM_CATCH

HRESULT BaseInputPin::ConnectedTo(IPin** pin) try {
  if (!pin) return E_POINTER;
  Lock lock(*lock_);
  *pin = peer_.CopyOut();
  return *pin ? S_OK : VFW_E_NOT_CONNECTED;
} VKIT_COM_CATCH

HRESULT BaseInputPin::ConnectionMediaType(AM_MEDIA_TYPE* mt) try {
  if (!mt) return E_POINTER;
  Lock lock(*lock_);
  if (!peer_) {
    // Zeroed so that a caller who frees the type regardless finds null format and pUnk pointers.
    std::memset(mt, 0, sizeof(*mt));
    return VFW_E_NOT_CONNECTED;
  }
  return CopyMediaTypeContents(mt, mt_.Get());
} VKIT_COM_CATCH

HRESULT BaseInputPin::QueryPinInfo(PIN_INFO* info) try {
  return FillPinInfo(info, static_cast<IBaseFilter*>(filter_), PINDIR_INPUT, name_);
} VKIT_COM_CATCH

HRESULT BaseInputPin::QueryDirection(PIN_DIRECTION* dir) try {
  if (!dir) return E_POINTER;
  *dir = PINDIR_INPUT;
  return S_OK;
} VKIT_COM_CATCH

HRESULT BaseInputPin::QueryId(LPWSTR* id) try {
  return CopyPinId(id, name_);
} VKIT_COM_CATCH

HRESULT BaseInputPin::QueryAccept(const AM_MEDIA_TYPE* mt) try {
  if (!mt) return E_POINTER;
  return sink_->PinCheckMediaType(*mt) == S_OK ? S_OK : S_FALSE;
} VKIT_COM_CATCH

HRESULT BaseInputPin::EnumMediaTypes(IEnumMediaTypes** types) try {
  if (!types) return E_POINTER;
  auto* e = new (std::nothrow) EmptyMediaTypeEnumerator();
  if (!e) {
    *types = nullptr;
    return E_OUTOFMEMORY;
  }
  *types = e;
  e->AddRef();
  return S_OK;
} VKIT_COM_CATCH

HRESULT BaseInputPin::QueryInternalConnections(IPin**, ULONG*) try { return E_NOTIMPL; } VKIT_COM_CATCH

HRESULT BaseInputPin::EndOfStream() try { return sink_->PinEndOfStream(); } VKIT_COM_CATCH
HRESULT BaseInputPin::BeginFlush() try { return sink_->PinBeginFlush(); } VKIT_COM_CATCH
HRESULT BaseInputPin::EndFlush() try { return sink_->PinEndFlush(); } VKIT_COM_CATCH
HRESULT BaseInputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) try {
  return sink_->PinNewSegment(start, stop, rate);
} VKIT_COM_CATCH

HRESULT BaseInputPin::GetAllocator(IMemAllocator** allocator) try {
  if (!allocator) return E_POINTER;
  Lock lock(*lock_);
  if (!allocator_) {
    // Created on first request and kept, so later calls answer the same allocator until
    // NotifyAllocator replaces it or Disconnect drops it. The creation's reference stays with the
    // pin, and CopyOut adds one for the caller.
    HRESULT hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IMemAllocator,
                                  reinterpret_cast<void**>(allocator_.ReleaseAndGetAddressOf()));
    if (FAILED(hr)) {
      *allocator = nullptr;
      return hr;
    }
  }
  *allocator = allocator_.CopyOut();
  return S_OK;
} VKIT_COM_CATCH

HRESULT BaseInputPin::NotifyAllocator(IMemAllocator* allocator, BOOL) try {
  if (!allocator) return E_POINTER;
  Lock lock(*lock_);
  allocator_ = ComPtr<IMemAllocator>(allocator);
  return S_OK;
} VKIT_COM_CATCH

HRESULT BaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) try { return E_NOTIMPL; } VKIT_COM_CATCH

HRESULT BaseInputPin::Receive(IMediaSample* sample) try {
  if (!sample) return E_POINTER;
  {
    // The lock ends with this block: a type change below takes the same non-recursive mutex again,
    // and a long wait in PinReceive under it would block Stop.
    Lock lock(*lock_);
    if (!peer_) return VFW_E_NOT_CONNECTED;
  }
  // A sample may announce a new type (upstream asked QueryAccept before sending it).
  AM_MEDIA_TYPE* changed = nullptr;
  if (sample->GetMediaType(&changed) == S_OK && changed) {
    HRESULT hr = S_OK;
    if (sink_->PinCheckMediaType(*changed) != S_OK) {
      hr = VFW_E_INVALIDMEDIATYPE;
    } else {
      Lock lock(*lock_);
      hr = TakeMediaTypeLocked(*changed);
    }
    // GetMediaType allocated this copy for us, so it is freed whether the type was taken or
    // refused. After a refusal the sample is not delivered and the old type stays.
    DeleteMediaType(changed);
    if (FAILED(hr)) return hr;
  }
  return sink_->PinReceive(sample);
} VKIT_COM_CATCH

HRESULT BaseInputPin::ReceiveMultiple(IMediaSample** samples, long count, long* processed) try {
  if (!samples || !processed) return E_POINTER;
  *processed = 0;
  HRESULT hr = S_OK;
  while (*processed < count) {
    hr = Receive(samples[*processed]);
    // S_FALSE also ends the batch, as it tells upstream to stop sending. With 4 samples and
    // S_FALSE from the third, processed is 2 and S_FALSE is returned.
    if (hr != S_OK) break;
    ++*processed;
  }
  return hr;
} VKIT_COM_CATCH

HRESULT BaseInputPin::ReceiveCanBlock() try { return S_OK; } VKIT_COM_CATCH

ComPtr<IPin> BaseInputPin::Peer() {
  Lock lock(*lock_);
  // A counted copy, so the caller can still use the peer if Disconnect runs once the lock is
  // released.
  return peer_;
}

bool BaseInputPin::IsConnected() {
  Lock lock(*lock_);
  return static_cast<bool>(peer_);
}

ComPtr<IMemAllocator> BaseInputPin::Allocator() {
  Lock lock(*lock_);
  return allocator_;
}

}  // namespace vkit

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

BaseInputPin::BaseInputPin(BaseFilter* filter, std::mutex* filter_lock, InputPinSink* sink,
                           const wchar_t* name)
    : filter_(filter), lock_(filter_lock), sink_(sink), name_(name) {}

BaseInputPin::~BaseInputPin() = default;

HRESULT BaseInputPin::QueryInterface(REFIID riid, void** out) {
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
  AddRef();
  return S_OK;
}

ULONG BaseInputPin::AddRef() { return filter_->AddRef(); }
ULONG BaseInputPin::Release() { return filter_->Release(); }

HRESULT BaseInputPin::Connect(IPin*, const AM_MEDIA_TYPE*) {
  // Connections are made from the output side.
  return E_UNEXPECTED;
}

HRESULT BaseInputPin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) {
  if (!connector || !mt) return E_POINTER;
  PIN_DIRECTION dir = PINDIR_INPUT;
  const HRESULT dir_hr = connector->QueryDirection(&dir);
  std::lock_guard<std::mutex> lock(*lock_);
  if (peer_) return VFW_E_ALREADY_CONNECTED;
  if (filter_->StateUnderLock() != State_Stopped) return VFW_E_NOT_STOPPED;
  if (FAILED(dir_hr) || dir != PINDIR_OUTPUT) return VFW_E_INVALID_DIRECTION;
  if (sink_->PinCheckMediaType(*mt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  HRESULT hr = mt_.Set(*mt);
  if (FAILED(hr)) return hr;
  hr = sink_->PinSetMediaType(*mt);
  if (FAILED(hr)) {
    mt_.Clear();
    return hr;
  }
  peer_ = ComPtr<IPin>(connector);
  return S_OK;
}

HRESULT BaseInputPin::Disconnect() {
  std::lock_guard<std::mutex> lock(*lock_);
  if (filter_->StateUnderLock() != State_Stopped) return VFW_E_NOT_STOPPED;
  if (!peer_) return S_FALSE;
  peer_.Reset();
  mt_.Clear();
  allocator_.Reset();
  return S_OK;
}

HRESULT BaseInputPin::ConnectedTo(IPin** pin) {
  if (!pin) return E_POINTER;
  std::lock_guard<std::mutex> lock(*lock_);
  *pin = peer_.CopyOut();
  return *pin ? S_OK : VFW_E_NOT_CONNECTED;
}

HRESULT BaseInputPin::ConnectionMediaType(AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  std::lock_guard<std::mutex> lock(*lock_);
  if (!peer_) {
    std::memset(mt, 0, sizeof(*mt));
    return VFW_E_NOT_CONNECTED;
  }
  return CopyMediaTypeContents(mt, mt_.Get());
}

HRESULT BaseInputPin::QueryPinInfo(PIN_INFO* info) {
  if (!info) return E_POINTER;
  info->pFilter = static_cast<IBaseFilter*>(filter_);
  info->pFilter->AddRef();
  info->dir = PINDIR_INPUT;
  CopyName(info->achName, sizeof(info->achName) / sizeof(info->achName[0]), name_);
  return S_OK;
}

HRESULT BaseInputPin::QueryDirection(PIN_DIRECTION* dir) {
  if (!dir) return E_POINTER;
  *dir = PINDIR_INPUT;
  return S_OK;
}

HRESULT BaseInputPin::QueryId(LPWSTR* id) {
  if (!id) return E_POINTER;
  const size_t bytes = (name_.size() + 1) * sizeof(wchar_t);
  *id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!*id) return E_OUTOFMEMORY;
  std::memcpy(*id, name_.c_str(), bytes);
  return S_OK;
}

HRESULT BaseInputPin::QueryAccept(const AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  return sink_->PinCheckMediaType(*mt) == S_OK ? S_OK : S_FALSE;
}

HRESULT BaseInputPin::EnumMediaTypes(IEnumMediaTypes** types) {
  if (!types) return E_POINTER;
  auto* e = new (std::nothrow) EmptyMediaTypeEnumerator();
  if (!e) {
    *types = nullptr;
    return E_OUTOFMEMORY;
  }
  *types = e;
  e->AddRef();
  return S_OK;
}

HRESULT BaseInputPin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }

HRESULT BaseInputPin::EndOfStream() { return sink_->PinEndOfStream(); }
HRESULT BaseInputPin::BeginFlush() { return sink_->PinBeginFlush(); }
HRESULT BaseInputPin::EndFlush() { return sink_->PinEndFlush(); }
HRESULT BaseInputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  return sink_->PinNewSegment(start, stop, rate);
}

HRESULT BaseInputPin::GetAllocator(IMemAllocator** allocator) {
  if (!allocator) return E_POINTER;
  std::lock_guard<std::mutex> lock(*lock_);
  if (!allocator_) {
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
}

HRESULT BaseInputPin::NotifyAllocator(IMemAllocator* allocator, BOOL) {
  if (!allocator) return E_POINTER;
  std::lock_guard<std::mutex> lock(*lock_);
  allocator_ = ComPtr<IMemAllocator>(allocator);
  return S_OK;
}

HRESULT BaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) { return E_NOTIMPL; }

HRESULT BaseInputPin::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  {
    std::lock_guard<std::mutex> lock(*lock_);
    if (!peer_) return VFW_E_NOT_CONNECTED;
  }
  // A sample may announce a new type (upstream asked QueryAccept before sending it).
  AM_MEDIA_TYPE* changed = nullptr;
  if (sample->GetMediaType(&changed) == S_OK && changed) {
    HRESULT hr = S_OK;
    if (sink_->PinCheckMediaType(*changed) != S_OK) {
      hr = VFW_E_INVALIDMEDIATYPE;
    } else {
      std::lock_guard<std::mutex> lock(*lock_);
      hr = mt_.Set(*changed);
      if (SUCCEEDED(hr)) hr = sink_->PinSetMediaType(*changed);
    }
    DeleteMediaType(changed);
    if (FAILED(hr)) return hr;
  }
  return sink_->PinReceive(sample);
}

HRESULT BaseInputPin::ReceiveMultiple(IMediaSample** samples, long count, long* processed) {
  if (!samples || !processed) return E_POINTER;
  *processed = 0;
  HRESULT hr = S_OK;
  while (*processed < count) {
    hr = Receive(samples[*processed]);
    if (hr != S_OK) break;
    ++*processed;
  }
  return hr;
}

HRESULT BaseInputPin::ReceiveCanBlock() { return S_OK; }

ComPtr<IPin> BaseInputPin::Peer() {
  std::lock_guard<std::mutex> lock(*lock_);
  return peer_;
}

bool BaseInputPin::IsConnected() {
  std::lock_guard<std::mutex> lock(*lock_);
  return static_cast<bool>(peer_);
}

ComPtr<IMemAllocator> BaseInputPin::Allocator() {
  std::lock_guard<std::mutex> lock(*lock_);
  return allocator_;
}

}  // namespace vkit

#include "output_pin.h"

#include <cstring>
#include <new>

namespace vkit {

namespace {

// How far a pin's own types are walked past ones that cannot be made.
constexpr ULONG kMaxTypePositions = 1024;

// Enumerates an output pin's types through its GetMediaType; holds the filter so the pin lives.
class OutputTypeEnumerator final : public ComObject, public IEnumMediaTypes {
 public:
  // The position is passed in so that EnumMediaTypes starts at 0 while Clone carries on from the
  // original's place.
  OutputTypeEnumerator(BaseOutputPin* pin, ULONG position)
      : ComObject(nullptr), filter_(static_cast<IBaseFilter*>(pin->Filter())), pin_(pin),
        position_(position) {}
  VKIT_PUBLIC_UNKNOWN

  STDMETHODIMP Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override try {
    if (!types) return E_POINTER;
    if (count != 1 && !fetched) return E_POINTER;
    ULONG n = 0;
    while (n < count) {
      AM_MEDIA_TYPE mt{};
      const HRESULT got = pin_->GetMediaType(static_cast<int>(position_), &mt);
      if (got == E_OUTOFMEMORY && position_ < kMaxTypePositions) {
        // This type could not be made this time: the ones after it are still listed. Ending the
        // list here would tell the caller the pin has no type (and the platform then tries every
        // filter it knows on it).
        FreeMediaTypeContents(&mt);
        ++position_;
        continue;
      }
      if (got != S_OK) {
        FreeMediaTypeContents(&mt);
        break;
      }
      auto* copy = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
      if (!copy) {
        FreeMediaTypeContents(&mt);
        break;
      }
      *copy = mt;  // takes over the format block and pUnk
      types[n++] = copy;
      ++position_;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  } VKIT_COM_CATCH
  STDMETHODIMP Skip(ULONG count) override try {
    while (count > 0) {
      AM_MEDIA_TYPE mt{};
      const HRESULT hr = pin_->GetMediaType(static_cast<int>(position_), &mt);
      FreeMediaTypeContents(&mt);
      if (hr != S_OK) return S_FALSE;
      ++position_;
      --count;
    }
    return S_OK;
  } VKIT_COM_CATCH
  STDMETHODIMP Reset() override {
    position_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnumMediaTypes** out) override try {
    if (!out) return E_POINTER;
    auto* copy = new (std::nothrow) OutputTypeEnumerator(pin_, position_);
    if (!copy) return E_OUTOFMEMORY;
    *out = copy;
    copy->AddRef();
    return S_OK;
  } VKIT_COM_CATCH

 private:
  HRESULT QueryOwnInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IEnumMediaTypes)) {
      *out = static_cast<IEnumMediaTypes*>(this);
      return S_OK;
    }
    return ComObject::QueryOwnInterface(riid, out);
  }

  ComPtr<IBaseFilter> filter_;
  BaseOutputPin* pin_;
  ULONG position_;
};

// Decides whether Connect tries one type or searches: a type that names its major type and subtype
// but not its format type still leads to a search.
bool IsPartial(const AM_MEDIA_TYPE* mt) {
  return !mt || IsEqualGUID(mt->majortype, GUID_NULL) || IsEqualGUID(mt->subtype, GUID_NULL) ||
         IsEqualGUID(mt->formattype, GUID_NULL);
}

// Whether `mt` agrees with every GUID that `partial` names.
bool MatchesPartial(const AM_MEDIA_TYPE& mt, const AM_MEDIA_TYPE* partial) {
  if (!partial) return true;
  // A partial type naming only the video major type therefore matches every video subtype and
  // format, but no audio type.
  auto agree = [](const GUID& want, const GUID& have) {
    return IsEqualGUID(want, GUID_NULL) || IsEqualGUID(want, have);
  };
  return agree(partial->majortype, mt.majortype) && agree(partial->subtype, mt.subtype) &&
         agree(partial->formattype, mt.formattype);
}

}  // namespace

BaseOutputPin::BaseOutputPin(BaseFilter* filter, vkit::Mutex* filter_lock, const wchar_t* name)
    : filter_(filter), lock_(filter_lock), name_(name ? name : L"") {}

BaseOutputPin::~BaseOutputPin() = default;

HRESULT BaseOutputPin::QueryInterface(REFIID riid, void** out) try {
  if (!out) return E_POINTER;
  // Both bases derive from IUnknown; it is answered through IPin each time because COM compares
  // IUnknown pointers to identify an object.
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPin)) {
    *out = static_cast<IPin*>(this);
  } else if (IsEqualIID(riid, IID_IQualityControl)) {
    *out = static_cast<IQualityControl*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
} VKIT_COM_CATCH

ULONG BaseOutputPin::AddRef() { return filter_->AddRef(); }
ULONG BaseOutputPin::Release() { return filter_->Release(); }

HRESULT BaseOutputPin::SetMediaType(const AM_MEDIA_TYPE*) { return S_OK; }

HRESULT BaseOutputPin::Connect(IPin* receive_pin, const AM_MEDIA_TYPE* mt) try {
  if (!receive_pin) return E_POINTER;
  // Held for the whole negotiation, which lock_ cannot be since the hooks may take it. A hook must
  // therefore not call Connect or Disconnect on this pin.
  Lock connecting(connect_mutex_);
  {
    Lock lock(*lock_);
    if (connected_) return VFW_E_ALREADY_CONNECTED;
    if (filter_->StateUnderLock() != State_Stopped) return VFW_E_NOT_STOPPED;
  }
  // Starts at the refused direction, so a receiver that reports success without writing it is
  // turned away.
  PIN_DIRECTION dir = PINDIR_OUTPUT;
  if (FAILED(receive_pin->QueryDirection(&dir)) || dir != PINDIR_INPUT) {
    return VFW_E_INVALID_DIRECTION;
  }
  if (!IsPartial(mt)) {
    // A complete type is the only one tried; its refusal is the answer.
    if (CheckMediaType(mt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    return TryType(receive_pin, *mt);
  }
  if (TryOwnTypes(receive_pin, mt) == S_OK) return S_OK;
  if (TryReceiverTypes(receive_pin, mt) == S_OK) return S_OK;
  return VFW_E_NO_ACCEPTABLE_TYPES;
} VKIT_COM_CATCH

HRESULT BaseOutputPin::TryOwnTypes(IPin* receive_pin, const AM_MEDIA_TYPE* partial) {
  for (int position = 0;; ++position) {
    AM_MEDIA_TYPE mt{};
    const HRESULT got = GetMediaType(position, &mt);
    if (got == E_OUTOFMEMORY && static_cast<ULONG>(position) < kMaxTypePositions) {
      // This type could not be made this time: the ones after it are still offered.
      FreeMediaTypeContents(&mt);
      continue;
    }
    if (got != S_OK) {
      FreeMediaTypeContents(&mt);
      return VFW_E_NO_ACCEPTABLE_TYPES;
    }
    HRESULT hr = VFW_E_TYPE_NOT_ACCEPTED;
    if (MatchesPartial(mt, partial) && CheckMediaType(&mt) == S_OK) hr = TryType(receive_pin, mt);
    FreeMediaTypeContents(&mt);
    if (hr == S_OK) return S_OK;
  }
}

HRESULT BaseOutputPin::TryReceiverTypes(IPin* receive_pin, const AM_MEDIA_TYPE* partial) {
  ComPtr<IEnumMediaTypes> types;
  if (FAILED(receive_pin->EnumMediaTypes(types.ReleaseAndGetAddressOf())) || !types) {
    return VFW_E_NO_ACCEPTABLE_TYPES;
  }
  for (;;) {
    AM_MEDIA_TYPE* mt = nullptr;
    ULONG fetched = 0;
    if (types->Next(1, &mt, &fetched) != S_OK || fetched != 1 || !mt) {
      if (mt) DeleteMediaType(mt);
      return VFW_E_NO_ACCEPTABLE_TYPES;
    }
    HRESULT hr = VFW_E_TYPE_NOT_ACCEPTED;
    // The receiver's own list is proposed back to it, so CheckMediaType is what keeps out types
    // this pin cannot produce.
    if (MatchesPartial(*mt, partial) && CheckMediaType(mt) == S_OK) hr = TryType(receive_pin, *mt);
    DeleteMediaType(mt);
    if (hr == S_OK) return S_OK;
  }
}

// Takes one candidate through every step. A failure after the type is stored clears the connection
// fields, so the next candidate starts from an empty pin.
HRESULT BaseOutputPin::TryType(IPin* receive_pin, const AM_MEDIA_TYPE& mt) {
  {
    Lock lock(*lock_);
    HRESULT hr = mt_.Set(mt);
    if (FAILED(hr)) return hr;
    has_type_ = true;
  }
  // The subclass sees the type as the pin's current one while it decides.
  HRESULT hr = SetMediaType(&mt);
  if (FAILED(hr)) {
    Lock lock(*lock_);
    ClearConnectionLocked();
    return hr;
  }
  {
    Lock lock(*lock_);
    // Connected from here on, so that the receiver sees the connection while it checks it.
    peer_ = ComPtr<IPin>(receive_pin);
    connected_ = true;
  }
  // lock_ is free here because the receiver may query this pin (ConnectedTo, ConnectionMediaType)
  // while it decides, and those calls take it.
  hr = receive_pin->ReceiveConnection(this, &mt);
  if (SUCCEEDED(hr)) {
    ComPtr<IMemInputPin> input;
    // Samples travel through IMemInputPin, so a receiver without it is dropped even though it
    // accepted the type.
    hr = ComPtr<IPin>(receive_pin).As(&input);
    if (SUCCEEDED(hr)) hr = DecideAllocator(input.Get());
    if (SUCCEEDED(hr)) {
      Lock lock(*lock_);
      input_ = input;
      return S_OK;
    }
    // The receiver has accepted and regards itself as connected, so its side must be undone before
    // the next candidate.
    receive_pin->Disconnect();
  }
  Lock lock(*lock_);
  ClearConnectionLocked();
  return FAILED(hr) ? hr : E_FAIL;
}

HRESULT BaseOutputPin::DecideAllocator(IMemInputPin* input) {
  ALLOCATOR_PROPERTIES wishes{};
  // The receiver's wishes, when it has any; DecideBufferSize decides.
  input->GetAllocatorRequirements(&wishes);
  // A receiver that writes nothing leaves all four fields zero; cbAlign becomes 1, which allows
  // any address, and the zero count and size go on to DecideBufferSize.
  if (wishes.cbAlign == 0) wishes.cbAlign = 1;

  ComPtr<IMemAllocator> allocator;
  if (SUCCEEDED(input->GetAllocator(allocator.ReleaseAndGetAddressOf())) && allocator) {
    // A fresh copy for each allocator: DecideBufferSize may change props, and the fallback below
    // has to start again from the receiver's wishes.
    ALLOCATOR_PROPERTIES props = wishes;
    if (SUCCEEDED(DecideBufferSize(allocator.Get(), &props)) &&
        SUCCEEDED(input->NotifyAllocator(allocator.Get(), FALSE))) {
      Lock lock(*lock_);
      allocator_ = allocator;
      return S_OK;
    }
  }
  // Reached when the receiver offers no allocator, DecideBufferSize fails on it or the receiver
  // refuses it. A failure from here on rejects the candidate type.
  HRESULT hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IMemAllocator,
                                reinterpret_cast<void**>(allocator.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) return hr;
  ALLOCATOR_PROPERTIES props = wishes;
  hr = DecideBufferSize(allocator.Get(), &props);
  if (FAILED(hr)) return hr;
  hr = input->NotifyAllocator(allocator.Get(), FALSE);
  if (FAILED(hr)) return hr;
  Lock lock(*lock_);
  allocator_ = allocator;
  return S_OK;
}

// The caller holds lock_. Later Deliver and GetDeliveryBuffer calls answer VFW_E_NOT_CONNECTED,
// while a thread that has already copied its pointer finishes on its own reference.
void BaseOutputPin::ClearConnectionLocked() {
  peer_.Reset();
  input_.Reset();
  allocator_.Reset();
  mt_.Clear();
  has_type_ = false;
  connected_ = false;
}

HRESULT BaseOutputPin::ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) try {
  // Connections are made from the output side.
  return E_UNEXPECTED;
} VKIT_COM_CATCH

HRESULT BaseOutputPin::Disconnect() try {
  Lock connecting(connect_mutex_);
  ComPtr<IMemAllocator> allocator;
  {
    Lock lock(*lock_);
    if (filter_->StateUnderLock() != State_Stopped) return VFW_E_NOT_STOPPED;
    if (!connected_) return S_FALSE;
    // Kept past the clear so that Decommit can run once lock_ is released.
    allocator = allocator_;
    ClearConnectionLocked();
  }
  if (allocator) allocator->Decommit();
  return S_OK;
} VKIT_COM_CATCH

HRESULT BaseOutputPin::ConnectedTo(IPin** pin) try {
  if (!pin) return E_POINTER;
  Lock lock(*lock_);
  *pin = peer_.CopyOut();
  return *pin ? S_OK : VFW_E_NOT_CONNECTED;
} VKIT_COM_CATCH

HRESULT BaseOutputPin::ConnectionMediaType(AM_MEDIA_TYPE* mt) try {
  if (!mt) return E_POINTER;
  Lock lock(*lock_);
  // Tests connected_, not has_type_: a type still being shown to SetMediaType is not yet the
  // connection's, though CurrentMediaType returns it.
  if (!connected_) {
    std::memset(mt, 0, sizeof(*mt));
    return VFW_E_NOT_CONNECTED;
  }
  return CopyMediaTypeContents(mt, mt_.Get());
} VKIT_COM_CATCH

HRESULT BaseOutputPin::QueryPinInfo(PIN_INFO* info) try {
  return FillPinInfo(info, static_cast<IBaseFilter*>(filter_), PINDIR_OUTPUT, name_);
} VKIT_COM_CATCH

HRESULT BaseOutputPin::QueryDirection(PIN_DIRECTION* dir) try {
  if (!dir) return E_POINTER;
  *dir = PINDIR_OUTPUT;
  return S_OK;
} VKIT_COM_CATCH

HRESULT BaseOutputPin::QueryId(LPWSTR* id) try {
  return CopyPinId(id, name_);
} VKIT_COM_CATCH

HRESULT BaseOutputPin::QueryAccept(const AM_MEDIA_TYPE* mt) try {
  if (!mt) return E_POINTER;
  // Success codes other than S_OK count as a refusal, as they do in Connect.
  return CheckMediaType(mt) == S_OK ? S_OK : S_FALSE;
} VKIT_COM_CATCH

HRESULT BaseOutputPin::EnumMediaTypes(IEnumMediaTypes** types) try {
  if (!types) return E_POINTER;
  auto* e = new (std::nothrow) OutputTypeEnumerator(this, 0);
  if (!e) {
    *types = nullptr;
    return E_OUTOFMEMORY;
  }
  *types = e;
  e->AddRef();
  return S_OK;
} VKIT_COM_CATCH

HRESULT BaseOutputPin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }
HRESULT BaseOutputPin::EndOfStream() { return E_UNEXPECTED; }
HRESULT BaseOutputPin::BeginFlush() { return E_UNEXPECTED; }
HRESULT BaseOutputPin::EndFlush() { return E_UNEXPECTED; }
HRESULT BaseOutputPin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { return E_UNEXPECTED; }

HRESULT BaseOutputPin::Notify(IBaseFilter*, Quality) { return E_FAIL; }
HRESULT BaseOutputPin::SetSink(IQualityControl*) { return S_OK; }

HRESULT BaseOutputPin::GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start,
                                         REFERENCE_TIME* stop, DWORD flags) {
  if (!sample) return E_POINTER;
  *sample = nullptr;
  // GetBuffer can block until a buffer is free or the allocator is decommitted. lock_ must be free
  // meanwhile, since Inactive needs it to reach Decommit.
  ComPtr<IMemAllocator> allocator = Allocator();
  if (!allocator) return VFW_E_NOT_CONNECTED;
  return allocator->GetBuffer(sample, start, stop, flags);
}

HRESULT BaseOutputPin::Deliver(IMediaSample* sample) {
  ComPtr<IMemInputPin> input;
  {
    // Only the pointer is copied under the lock; Receive may block, and holding the lock would
    // stall state changes and Disconnect.
    Lock lock(*lock_);
    input = input_;
  }
  if (!input) return VFW_E_NOT_CONNECTED;
  return input->Receive(sample);
}

// Stream events use the peer's IPin, not input_. As peer_ is set before ReceiveConnection, they
// can reach the receiver during negotiation, when Deliver still refuses.
HRESULT BaseOutputPin::DeliverEndOfStream() {
  ComPtr<IPin> peer = Peer();
  return peer ? peer->EndOfStream() : VFW_E_NOT_CONNECTED;
}

HRESULT BaseOutputPin::DeliverBeginFlush() {
  ComPtr<IPin> peer = Peer();
  return peer ? peer->BeginFlush() : VFW_E_NOT_CONNECTED;
}

HRESULT BaseOutputPin::DeliverEndFlush() {
  ComPtr<IPin> peer = Peer();
  return peer ? peer->EndFlush() : VFW_E_NOT_CONNECTED;
}

HRESULT BaseOutputPin::DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  ComPtr<IPin> peer = Peer();
  return peer ? peer->NewSegment(start, stop, rate) : VFW_E_NOT_CONNECTED;
}

HRESULT BaseOutputPin::Active() {
  ComPtr<IMemAllocator> allocator = Allocator();
  if (!allocator) return S_OK;  // an unconnected pin has nothing to do
  return allocator->Commit();
}

// SourceFilter::Stop calls this without the filter's lock, which Allocator takes itself.
HRESULT BaseOutputPin::Inactive() {
  ComPtr<IMemAllocator> allocator = Allocator();
  if (!allocator) return S_OK;
  return allocator->Decommit();
}

bool BaseOutputPin::IsConnected() {
  Lock lock(*lock_);
  return connected_;
}

ComPtr<IPin> BaseOutputPin::Peer() {
  Lock lock(*lock_);
  return peer_;
}

ComPtr<IMemAllocator> BaseOutputPin::Allocator() {
  Lock lock(*lock_);
  return allocator_;
}

// Tests has_type_, so it already answers while SetMediaType runs. On success the caller owns the
// format block and the pUnk reference and frees them with FreeMediaTypeContents.
HRESULT BaseOutputPin::CurrentMediaType(AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  Lock lock(*lock_);
  if (!has_type_) {
    std::memset(mt, 0, sizeof(*mt));
    return E_UNEXPECTED;
  }
  return CopyMediaTypeContents(mt, mt_.Get());
}

}  // namespace vkit

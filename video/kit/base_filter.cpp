#include "base_filter.h"

#include <cwchar>

namespace vkit {

namespace {

// The enumeration of a filter's pins from *POSITION, shared by both enumerators.
HRESULT nextPins(BaseFilter* owner, ULONG* position, ULONG count, IPin** pins, ULONG* fetched) {
  if (!pins) return E_POINTER;
  if (count != 1 && !fetched) return E_POINTER;
  ULONG n = 0;
  const ULONG total = static_cast<ULONG>(owner->PinCount());
  while (n < count && *position < total) {
    pins[n] = owner->PinAt(static_cast<int>(*position));
    pins[n]->AddRef();
    ++n;
    ++*position;
  }
  if (fetched) *fetched = n;
  return n == count ? S_OK : S_FALSE;
}

HRESULT skipPins(BaseFilter* owner, ULONG* position, ULONG count) {
  const ULONG total = static_cast<ULONG>(owner->PinCount());
  if (count > total - *position) {
    *position = total;
    return S_FALSE;
  }
  *position += count;
  return S_OK;
}

// Enumerates a filter's pins; holds the filter so the pins stay alive.
class PinEnumerator final : public ComObject, public IEnumPins {
 public:
  // The count starts at 0, so the creator must AddRef before handing the enumerator out, as
  // EnumPins and Clone do. filter_ and owner_ are the same filter: one holds the reference, the
  // other reaches PinCount and PinAt, which IBaseFilter lacks.
  PinEnumerator(BaseFilter* filter, ULONG position)
      : ComObject(nullptr), filter_(static_cast<IBaseFilter*>(filter)), owner_(filter),
        position_(position) {}

  VKIT_PUBLIC_UNKNOWN

  STDMETHODIMP Next(ULONG count, IPin** pins, ULONG* fetched) override {
    return nextPins(owner_, &position_, count, pins, fetched);
  }
  STDMETHODIMP Skip(ULONG count) override { return skipPins(owner_, &position_, count); }
  STDMETHODIMP Reset() override {
    position_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnumPins** out) override {
    if (!out) return E_POINTER;
    auto* copy = new (std::nothrow) PinEnumerator(owner_, position_);
    if (!copy) return E_OUTOFMEMORY;
    *out = copy;
    copy->AddRef();
    return S_OK;
  }

 private:
  HRESULT QueryOwnInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IEnumPins)) {
      *out = static_cast<IEnumPins*>(this);
      return S_OK;
    }
    return ComObject::QueryOwnInterface(riid, out);
  }

  ComPtr<IBaseFilter> filter_;
  BaseFilter* owner_;
  ULONG position_;
};

}  // namespace

BaseFilter::BaseFilter(IUnknown* outer, const CLSID& clsid) : ComObject(outer), clsid_(clsid) {}

bool BaseFilter::KeptPinEnumerator::Take() {
  if (InterlockedCompareExchange(&refs_, 1, 0) != 0) return false;
  position_ = 0;
  static_cast<IBaseFilter*>(owner_)->AddRef();
  return true;
}

HRESULT BaseFilter::KeptPinEnumerator::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IEnumPins)) {
    *out = static_cast<IEnumPins*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG BaseFilter::KeptPinEnumerator::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

ULONG BaseFilter::KeptPinEnumerator::Release() {
  const LONG left = InterlockedDecrement(&refs_);
  // Back with the filter: its reference goes last, since it may take the filter and this with it.
  if (left == 0) static_cast<IBaseFilter*>(owner_)->Release();
  return static_cast<ULONG>(left);
}

HRESULT BaseFilter::KeptPinEnumerator::Next(ULONG count, IPin** pins, ULONG* fetched) {
  return nextPins(owner_, &position_, count, pins, fetched);
}

HRESULT BaseFilter::KeptPinEnumerator::Skip(ULONG count) { return skipPins(owner_, &position_, count); }

HRESULT BaseFilter::KeptPinEnumerator::Reset() {
  position_ = 0;
  return S_OK;
}

HRESULT BaseFilter::KeptPinEnumerator::Clone(IEnumPins** out) {
  if (!out) return E_POINTER;
  auto* copy = new (std::nothrow) PinEnumerator(owner_, position_);
  if (!copy) {
    *out = nullptr;
    return E_OUTOFMEMORY;
  }
  *out = copy;
  copy->AddRef();
  return S_OK;
}

HRESULT BaseFilter::QueryOwnInterface(REFIID riid, void** out) {
  // One pointer serves all three, as IBaseFilter derives from IMediaFilter and that from IPersist.
  // Inner::QueryInterface adds the reference, so none is taken here.
  if (IsEqualIID(riid, IID_IBaseFilter) || IsEqualIID(riid, IID_IMediaFilter) ||
      IsEqualIID(riid, IID_IPersist)) {
    *out = static_cast<IBaseFilter*>(this);
    return S_OK;
  }
  return ComObject::QueryOwnInterface(riid, out);
}

HRESULT BaseFilter::GetClassID(CLSID* clsid) try {
  if (!clsid) return E_POINTER;
  *clsid = clsid_;
  return S_OK;
} VKIT_COM_CATCH

HRESULT BaseFilter::Stop() try {
  Lock lock(mutex_);
  state_ = State_Stopped;
  return S_OK;
} VKIT_COM_CATCH

HRESULT BaseFilter::Pause() try {
  Lock lock(mutex_);
  state_ = State_Paused;
  return S_OK;
} VKIT_COM_CATCH

HRESULT BaseFilter::Run(REFERENCE_TIME start) try {
  Lock lock(mutex_);
  start_time_ = start;
  state_ = State_Running;
  return S_OK;
} VKIT_COM_CATCH

HRESULT BaseFilter::GetState(DWORD, FILTER_STATE* state) try {
  // The timeout is ignored because the base's state changes are complete when Stop, Pause or Run
  // returns.
  if (!state) return E_POINTER;
  Lock lock(mutex_);
  *state = state_;
  return S_OK;
} VKIT_COM_CATCH

HRESULT BaseFilter::SetSyncSource(IReferenceClock* clock) try {
  // The clock is swapped under the lock and the old one released after it: a clock's last
  // Release may block (Wine 8's system clock can wait for ever for its advise thread), and must
  // not take every thread that needs the filter down with it.
  ComPtr<IReferenceClock> other(clock);
  {
    Lock lock(mutex_);
    clock_.Swap(other);
  }
  return S_OK;
} VKIT_COM_CATCH

HRESULT BaseFilter::GetSyncSource(IReferenceClock** clock) try {
  if (!clock) return E_POINTER;
  Lock lock(mutex_);
  *clock = clock_.CopyOut();
  return S_OK;
} VKIT_COM_CATCH

HRESULT BaseFilter::EnumPins(IEnumPins** pins) try {
  if (!pins) return E_POINTER;
  auto* e = new (std::nothrow) PinEnumerator(this, 0);
  if (!e) {
    if (keptPins_.Take()) {
      *pins = &keptPins_;
      return S_OK;
    }
    *pins = nullptr;
    return E_OUTOFMEMORY;
  }
  *pins = e;
  e->AddRef();
  return S_OK;
} VKIT_COM_CATCH

HRESULT BaseFilter::FindPin(LPCWSTR id, IPin** pin) try {
  if (!id || !pin) return E_POINTER;
  for (int i = 0; i < PinCount(); ++i) {
    IPin* candidate = PinAt(i);
    LPWSTR candidate_id = nullptr;
    if (SUCCEEDED(candidate->QueryId(&candidate_id)) && candidate_id) {
      const bool same = std::wcscmp(candidate_id, id) == 0;
      CoTaskMemFree(candidate_id);
      if (same) {
        *pin = candidate;
        candidate->AddRef();
        return S_OK;
      }
    }
  }
  *pin = nullptr;
  return VFW_E_NOT_FOUND;
} VKIT_COM_CATCH

HRESULT BaseFilter::QueryFilterInfo(FILTER_INFO* info) try {
  if (!info) return E_POINTER;
  Lock lock(mutex_);
  CopyName(info->achName, sizeof(info->achName) / sizeof(info->achName[0]), name_);
  info->pGraph = graph_;
  if (graph_) graph_->AddRef();
  return S_OK;
} VKIT_COM_CATCH

HRESULT BaseFilter::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) try {
  Lock lock(mutex_);
  graph_ = graph;
  name_ = (graph && name) ? name : L"";
  // Cleared before the query, so leaving the graph, or joining one without an event sink, leaves
  // no stale pointer for NotifyEvent.
  sink_ = nullptr;
  if (graph) {
    // Kept without a reference: holding one would make a cycle with the graph that owns us.
    IMediaEventSink* sink = nullptr;
    if (SUCCEEDED(graph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&sink))) &&
        sink) {
      sink_ = sink;
      sink->Release();
    }
  }
  return S_OK;
} VKIT_COM_CATCH

HRESULT BaseFilter::QueryVendorInfo(LPWSTR* info) try {
  if (info) *info = nullptr;
  return E_NOTIMPL;
} VKIT_COM_CATCH

FILTER_STATE BaseFilter::CurrentState() {
  Lock lock(mutex_);
  return state_;
}

ComPtr<IReferenceClock> BaseFilter::Clock() {
  Lock lock(mutex_);
  // The copy takes its reference under the lock, so the clock outlives a SetSyncSource that
  // replaces it meanwhile.
  return clock_;
}

REFERENCE_TIME BaseFilter::StreamStartTime() {
  Lock lock(mutex_);
  return start_time_;
}

HRESULT BaseFilter::NotifyEvent(long code, LONG_PTR param1, LONG_PTR param2) try {
  IMediaEventSink* sink;
  {
    // Only the pointer is read under the lock. Notify runs without it, because the graph may call
    // back into this filter, where locking mutex_ again would deadlock.
    Lock lock(mutex_);
    sink = sink_;
  }
  if (!sink) return S_FALSE;
  return sink->Notify(code, param1, param2);
} VKIT_COM_CATCH

}  // namespace vkit

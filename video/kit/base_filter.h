// Base filter: IBaseFilter (with IMediaFilter and IPersist) for filters whose pins live as long
// as the filter. Keeps the state, the reference clock, the graph it joined (weakly, as filters
// must: the graph holds the filter) and the graph's event sink for notifications.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <string>

#include "kit_sync.h"
#include "com_object.h"
#include "com_ptr.h"
#include "media_type.h"

namespace vkit {

class BaseFilter : public ComObject, public IBaseFilter {
 public:
  VKIT_PUBLIC_UNKNOWN

  // IPersist
  STDMETHODIMP GetClassID(CLSID* clsid) override;
  // IMediaFilter: the base only records the state; filters that stream override these.
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME start) override;
  STDMETHODIMP GetState(DWORD timeout_ms, FILTER_STATE* state) override;
  STDMETHODIMP SetSyncSource(IReferenceClock* clock) override;
  STDMETHODIMP GetSyncSource(IReferenceClock** clock) override;
  // IBaseFilter
  STDMETHODIMP EnumPins(IEnumPins** pins) override;
  STDMETHODIMP FindPin(LPCWSTR id, IPin** pin) override;
  STDMETHODIMP QueryFilterInfo(FILTER_INFO* info) override;
  STDMETHODIMP JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;
  STDMETHODIMP QueryVendorInfo(LPWSTR* info) override;

  // The filter's pins, in enumeration order; the filter owns them (no reference handed out).
  virtual int PinCount() = 0;
  virtual IPin* PinAt(int index) = 0;

  // Thread-safe reads for pins and subclasses.
  FILTER_STATE CurrentState();
  // The state for a caller that already holds the filter's lock (its pins).
  FILTER_STATE StateUnderLock() const { return state_; }
  ComPtr<IReferenceClock> Clock();
  // The tStart of the last Run: stream time 0 on the reference clock.
  REFERENCE_TIME StreamStartTime();
  // Sends an event to the graph's event sink; S_FALSE when the filter is in no graph.
  HRESULT NotifyEvent(long code, LONG_PTR param1, LONG_PTR param2);

 protected:
  BaseFilter(IUnknown* outer, const CLSID& clsid);
  ~BaseFilter() override = default;
  HRESULT QueryOwnInterface(REFIID riid, void** out) override;

  // Guards the filter's state, its clock and graph, and its pins' connections.
  vkit::Mutex mutex_;
  FILTER_STATE state_ = State_Stopped;
  REFERENCE_TIME start_time_ = 0;
  ComPtr<IReferenceClock> clock_;

 private:
  // The filter's own pin enumerator, handed out by EnumPins when a new one cannot be allocated
  // and this one is not out already. Wine's filter graph uses what EnumPins gives when it sorts
  // its filters for a run or a stop without looking at the result: a filter that answered
  // E_OUTOFMEMORY there would end the process inside the graph's call. Out, it holds a reference
  // to the filter, like any enumerator of its pins.
  class KeptPinEnumerator final : public IEnumPins {
   public:
    explicit KeptPinEnumerator(BaseFilter* owner) : owner_(owner) {}
    // Hands it out with one reference, at the first pin; false while it is out.
    bool Take();
    STDMETHODIMP QueryInterface(REFIID riid, void** out) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP Next(ULONG count, IPin** pins, ULONG* fetched) override;
    STDMETHODIMP Skip(ULONG count) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumPins** out) override;

   private:
    BaseFilter* owner_;
    LONG refs_ = 0;
    ULONG position_ = 0;
  };

  const CLSID clsid_;
  KeptPinEnumerator keptPins_{this};
  IFilterGraph* graph_ = nullptr;      // not counted: the graph owns the filter
  IMediaEventSink* sink_ = nullptr;    // not counted, for the same reason
  std::wstring name_;
};

}  // namespace vkit

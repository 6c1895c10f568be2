// Base input pin: IPin and IMemInputPin for a filter that receives samples. The pin lives inside
// its filter and counts its references on the filter. What it cannot decide itself (which types
// to accept, what to do with a sample, end of stream and flushing) it asks its InputPinSink,
// normally the filter.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <string>

#include "kit_sync.h"
#include "base_filter.h"
#include "com_ptr.h"
#include "media_type.h"

namespace vkit {

class InputPinSink {
 public:
  // S_OK accepts the type; anything else refuses it.
  virtual HRESULT PinCheckMediaType(const AM_MEDIA_TYPE& mt) = 0;
  // Called with the filter's lock held, once a type is agreed (at connection or when a sample
  // carries a new one).
  virtual HRESULT PinSetMediaType(const AM_MEDIA_TYPE& mt) = 0;
  // A sample from upstream, on the streaming thread; the pin has checked its connection and
  // taken any type change the sample carries.
  virtual HRESULT PinReceive(IMediaSample* sample) = 0;
  virtual HRESULT PinEndOfStream() = 0;
  virtual HRESULT PinBeginFlush() = 0;
  virtual HRESULT PinEndFlush() = 0;
  virtual HRESULT PinNewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { return S_OK; }
  // Interfaces the pin offers beyond IPin and IMemInputPin: store one whose IUnknown is the pin's
  // (references counted on the filter) and answer S_OK; the pin then takes the reference.
  virtual HRESULT PinQueryInterface(REFIID, void**) { return E_NOINTERFACE; }

 protected:
  ~InputPinSink() = default;
};

class BaseInputPin final : public IPin, public IMemInputPin {
 public:
  // filter's mutex_ guards the connection; sink receives the pin's decisions and samples.
  BaseInputPin(BaseFilter* filter, vkit::Mutex* filter_lock, InputPinSink* sink, const wchar_t* name);
  ~BaseInputPin();
  BaseInputPin(const BaseInputPin&) = delete;
  BaseInputPin& operator=(const BaseInputPin&) = delete;

  // IUnknown: a pin is an object of its own (its own identity) whose life is its filter's.
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // IPin
  STDMETHODIMP Connect(IPin* receive_pin, const AM_MEDIA_TYPE* mt) override;
  STDMETHODIMP ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
  STDMETHODIMP Disconnect() override;
  STDMETHODIMP ConnectedTo(IPin** pin) override;
  STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* mt) override;
  STDMETHODIMP QueryPinInfo(PIN_INFO* info) override;
  STDMETHODIMP QueryDirection(PIN_DIRECTION* dir) override;
  STDMETHODIMP QueryId(LPWSTR* id) override;
  STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* mt) override;
  STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** types) override;
  STDMETHODIMP QueryInternalConnections(IPin** pins, ULONG* count) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

  // IMemInputPin
  STDMETHODIMP GetAllocator(IMemAllocator** allocator) override;
  STDMETHODIMP NotifyAllocator(IMemAllocator* allocator, BOOL read_only) override;
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override;
  STDMETHODIMP Receive(IMediaSample* sample) override;
  STDMETHODIMP ReceiveMultiple(IMediaSample** samples, long count, long* processed) override;
  STDMETHODIMP ReceiveCanBlock() override;

  // The upstream pin, or null.
  ComPtr<IPin> Peer();
  bool IsConnected();
  // For a caller that already holds the filter's lock.
  bool ConnectedUnderLock() const { return static_cast<bool>(peer_); }
  // The allocator agreed with upstream (or made by GetAllocator), or null.
  ComPtr<IMemAllocator> Allocator();

 private:
  // Copies the type, hands the copy to the sink and, once accepted, makes it the connection's.
  HRESULT TakeMediaTypeLocked(const AM_MEDIA_TYPE& mt);

  BaseFilter* filter_;
  vkit::Mutex* lock_;
  InputPinSink* sink_;
  const std::wstring name_;
  ComPtr<IPin> peer_;
  MediaType mt_;
  ComPtr<IMemAllocator> allocator_;
};

}  // namespace vkit

// Base output pin: IPin and IQualityControl for a filter that sends samples downstream. The pin
// lives inside its filter and counts its references on the filter.
//
// Connection is made from this side:
// - Connect with a complete media type tries that type only; with a partial one (GUID_NULL major
//   type, subtype or format type) or none, it tries the pin's own types in GetMediaType position
//   order, then the receiving pin's types, each one that passes CheckMediaType and matches the
//   partial type. The first type the receiver takes is kept (SetMediaType is told of it).
// - The allocator: the receiver's (GetAllocator) when it takes DecideBufferSize's properties,
//   else a memory allocator of the pin's own; NotifyAllocator tells the receiver which.
// - A connection whose allocator cannot be agreed is undone on both sides.
//
// The subclass's hooks (CheckMediaType, GetMediaType, SetMediaType, DecideBufferSize) are called
// with no lock of the kit held, so they may take the filter's lock themselves.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <string>

#include "kit_sync.h"
#include "base_filter.h"
#include "com_ptr.h"
#include "media_type.h"

namespace vkit {

class BaseOutputPin : public IPin, public IQualityControl {
 public:
  BaseOutputPin(const BaseOutputPin&) = delete;
  BaseOutputPin& operator=(const BaseOutputPin&) = delete;
  virtual ~BaseOutputPin();

  // IUnknown: the pin has its own identity and lives as long as its filter.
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
  // Input-side calls: an output pin answers E_UNEXPECTED.
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

  // IQualityControl: quality messages are not acted on (E_FAIL) unless a subclass does.
  STDMETHODIMP Notify(IBaseFilter* sender, Quality q) override;
  STDMETHODIMP SetSink(IQualityControl* sink) override;

  // The hooks a subclass gives.
  // S_OK accepts the type; anything else refuses it.
  virtual HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) = 0;
  // Fills *mt (zeroed on entry; its format block from CoTaskMemAlloc) with the type at
  // `position`: S_OK, VFW_S_NO_MORE_ITEMS past the last, E_INVALIDARG below 0.
  virtual HRESULT GetMediaType(int position, AM_MEDIA_TYPE* mt) = 0;
  // The type about to be proposed to the receiver, already the pin's current type
  // (CurrentMediaType, ConnectedType); a failure refuses it.
  virtual HRESULT SetMediaType(const AM_MEDIA_TYPE* mt);
  // Sets the allocator's properties for the agreed type (props holds the receiver's wishes).
  virtual HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props) = 0;

  // Downstream calls; VFW_E_NOT_CONNECTED without a connection.
  HRESULT GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                            DWORD flags);
  HRESULT Deliver(IMediaSample* sample);
  HRESULT DeliverEndOfStream();
  HRESULT DeliverBeginFlush();
  HRESULT DeliverEndFlush();
  HRESULT DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);

  // Called by the filter as it leaves and re-enters the stopped state: commit and decommit the
  // allocator (decommitting wakes a GetDeliveryBuffer that waits for a buffer).
  virtual HRESULT Active();
  virtual HRESULT Inactive();

  bool IsConnected();
  ComPtr<IPin> Peer();
  ComPtr<IMemAllocator> Allocator();
  // A copy of the pin's current type (agreed, or being proposed); E_UNEXPECTED without one.
  HRESULT CurrentMediaType(AM_MEDIA_TYPE* mt);
  // The current type for a caller on the pin's own connection path or its worker thread, where
  // it cannot change; null without one.
  const AM_MEDIA_TYPE* ConnectedType() const { return has_type_ ? &mt_.Get() : nullptr; }
  const std::wstring& Name() const { return name_; }
  BaseFilter* Filter() { return filter_; }

 protected:
  BaseOutputPin(BaseFilter* filter, vkit::Mutex* filter_lock, const wchar_t* name);

 private:
  HRESULT TryType(IPin* receive_pin, const AM_MEDIA_TYPE& mt);
  HRESULT TryOwnTypes(IPin* receive_pin, const AM_MEDIA_TYPE* partial);
  HRESULT TryReceiverTypes(IPin* receive_pin, const AM_MEDIA_TYPE* partial);
  HRESULT DecideAllocator(IMemInputPin* input);
  void ClearConnectionLocked();

  BaseFilter* filter_;
  vkit::Mutex* lock_;           // the filter's: state and the fields below
  vkit::Mutex connect_mutex_;   // serialises Connect and Disconnect
  const std::wstring name_;
  ComPtr<IPin> peer_;
  ComPtr<IMemInputPin> input_;
  ComPtr<IMemAllocator> allocator_;
  MediaType mt_;
  bool has_type_ = false;
  bool connected_ = false;
};

}  // namespace vkit

// Small stand-ins for the kit's tests: an upstream output pin that records the seeking calls it
// receives, a filter graph that records the events filters send it, a media sample whose
// GetPointer fails, and helpers for media types and reference counts.
#pragma once

#include <dshow.h>

#include <string>
#include <vector>

#include "com_object.h"
#include "media_type.h"

namespace kittest {

// Supplies COM objects with canned answers, so that a kit filter or pin can be driven without a
// real graph or upstream filter. The fakes take their reference counting from ComObject, name
// their own interfaces in QueryOwnInterface, and pass other ids to the base. Calls that have no
// useful answer here return E_NOTIMPL. FakeUpstreamPin keeps its records in plain public fields
// without a lock, while FakeGraph guards its event list, since filters may notify from worker
// threads. RefCount uses the value Release returns, which is the count as it was before its own
// AddRef.
inline ULONG RefCount(IUnknown* u) {
  u->AddRef();
  return u->Release();
}

// An RGB24 (or other) video type with a VIDEOINFOHEADER; owns its format block.
struct VideoType {
  VIDEOINFOHEADER vih{};
  AM_MEDIA_TYPE mt{};
  // Only the three GUIDs and the size follow the arguments. The bit count stays 24 and the block
  // stays a VIDEOINFOHEADER whatever subtype or format is named, so a test can build a type whose
  // parts disagree.
  VideoType(const GUID& major, const GUID& subtype, const GUID& format, LONG width, LONG height) {
    vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih.bmiHeader.biWidth = width;
    vih.bmiHeader.biHeight = height;
    vih.bmiHeader.biPlanes = 1;
    vih.bmiHeader.biBitCount = 24;
    mt.majortype = major;
    mt.subtype = subtype;
    mt.formattype = format;
    mt.bFixedSizeSamples = TRUE;
    // Rows are padded to a multiple of 4 bytes: width 98 gives 294, rounded up to 296, and with
    // height 64 the sample is 18944 bytes. A negative height (a top-down picture) counts by its
    // absolute value.
    mt.lSampleSize = static_cast<ULONG>(((3 * width + 3) & ~3) * (height < 0 ? -height : height));
    mt.cbFormat = sizeof(vih);
    // Points into this object, not at task memory: it must not be passed to CoTaskMemFree, and it
    // is valid only while this VideoType lives.
    mt.pbFormat = reinterpret_cast<BYTE*>(&vih);
  }
  static VideoType Rgb24(LONG width, LONG height) {
    return VideoType(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, width, height);
  }
  // A memberwise copy would leave pbFormat aimed at the source's vih, which may be gone by the
  // time the copy is used; here it is aimed at the copy's own.
  VideoType(const VideoType& o) : vih(o.vih), mt(o.mt) { mt.pbFormat = reinterpret_cast<BYTE*>(&vih); }
};

// The output pin of an upstream filter, as far as a connected input pin and a renderer's seeking
// pass-through use it: its direction and IMediaSeeking, whose calls it records.
class FakeUpstreamPin final : public vkit::ComObject, public IPin, public IMediaSeeking {
 public:
  explicit FakeUpstreamPin(PIN_DIRECTION dir = PINDIR_OUTPUT) : ComObject(nullptr), dir_(dir) {}
  VKIT_PUBLIC_UNKNOWN

  // What the last calls received.
  LONGLONG set_current = -1, set_stop = -1;
  // 0xFFFF and the -1 positions are start values that show SetPositions has not been called yet; a
  // null position pointer is recorded as -2.
  DWORD set_current_flags = 0xFFFF, set_stop_flags = 0xFFFF;
  double rate = 1.0;
  DWORD caps = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards |
               AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanGetDuration;
  // Read as 100 ns units: duration and stop 2.5 s, current 0.5 s, preroll 0.1 s. Tests may change
  // them, and the getters return whatever they hold at that moment.
  LONGLONG duration = 25000000, current = 5000000, stop = 25000000, preroll = 1000000;

  // IPin: only the direction is asked for by an input pin being connected.
  STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  STDMETHODIMP Disconnect() override { return E_NOTIMPL; }
  STDMETHODIMP ConnectedTo(IPin**) override { return E_NOTIMPL; }
  STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  STDMETHODIMP QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
  STDMETHODIMP QueryDirection(PIN_DIRECTION* dir) override {
    *dir = dir_;
    return S_OK;
  }
  STDMETHODIMP QueryId(LPWSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  STDMETHODIMP EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
  STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  STDMETHODIMP EndOfStream() override { return E_NOTIMPL; }
  STDMETHODIMP BeginFlush() override { return E_NOTIMPL; }
  STDMETHODIMP EndFlush() override { return E_NOTIMPL; }
  STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return E_NOTIMPL; }

  // IMediaSeeking
  STDMETHODIMP GetCapabilities(DWORD* c) override {
    *c = caps;
    return S_OK;
  }
  // Clears the bits that caps lacks and returns S_OK even if some were cleared, so the remaining
  // mask tells what is supported, not the result.
  STDMETHODIMP CheckCapabilities(DWORD* c) override {
    *c &= caps;
    return S_OK;
  }
  STDMETHODIMP IsFormatSupported(const GUID*) override { return S_OK; }
  STDMETHODIMP QueryPreferredFormat(GUID*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTimeFormat(GUID*) override { return E_NOTIMPL; }
  STDMETHODIMP IsUsingTimeFormat(const GUID*) override { return E_NOTIMPL; }
  STDMETHODIMP SetTimeFormat(const GUID*) override { return E_NOTIMPL; }
  STDMETHODIMP GetDuration(LONGLONG* d) override {
    *d = duration;
    return S_OK;
  }
  STDMETHODIMP GetStopPosition(LONGLONG* s) override {
    *s = stop;
    return S_OK;
  }
  STDMETHODIMP GetCurrentPosition(LONGLONG* c) override {
    *c = current;
    return S_OK;
  }
  // Ignores both formats and doubles the value (7 becomes 14), so a converted result cannot be
  // mistaken for the nonzero input handed back.
  STDMETHODIMP ConvertTimeFormat(LONGLONG* t, const GUID*, LONGLONG s, const GUID*) override {
    *t = s * 2;
    return S_OK;
  }
  // Records only: current and stop keep their values, so a later GetCurrentPosition does not
  // reflect the seek.
  STDMETHODIMP SetPositions(LONGLONG* cur, DWORD cur_flags, LONGLONG* st, DWORD st_flags) override {
    set_current = cur ? *cur : -2;
    set_current_flags = cur_flags;
    set_stop = st ? *st : -2;
    set_stop_flags = st_flags;
    return S_OK;
  }
  STDMETHODIMP GetPositions(LONGLONG* c, LONGLONG* s) override {
    *c = current;
    *s = stop;
    return S_OK;
  }
  STDMETHODIMP GetAvailable(LONGLONG* e, LONGLONG* l) override {
    *e = 0;
    *l = duration;
    return S_OK;
  }
  STDMETHODIMP SetRate(double r) override {
    rate = r;
    return S_OK;
  }
  STDMETHODIMP GetRate(double* r) override {
    *r = rate;
    return S_OK;
  }
  STDMETHODIMP GetPreroll(LONGLONG* p) override {
    *p = preroll;
    return S_OK;
  }

 private:
  // Both interfaces derive from IUnknown, so each cast must name the base whose vtable the caller
  // expects.
  HRESULT QueryOwnInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IPin)) {
      *out = static_cast<IPin*>(this);
    } else if (IsEqualIID(riid, IID_IMediaSeeking)) {
      *out = static_cast<IMediaSeeking*>(this);
    } else {
      return ComObject::QueryOwnInterface(riid, out);
    }
    return S_OK;
  }
  PIN_DIRECTION dir_;
};

struct Event {
  long code;
  LONG_PTR param1, param2;
};

// A filter graph as a joining filter sees it: something to ask for IMediaEventSink.
class FakeGraph final : public vkit::ComObject, public IFilterGraph, public IMediaEventSink {
 public:
  FakeGraph() : ComObject(nullptr) { InitializeCriticalSection(&cs_); }
  VKIT_PUBLIC_UNKNOWN

  std::vector<Event> Events() {
    // The copy is made under the lock, so a test can walk the result while filters go on
    // notifying.
    EnterCriticalSection(&cs_);
    std::vector<Event> copy = events_;
    LeaveCriticalSection(&cs_);
    return copy;
  }

  STDMETHODIMP AddFilter(IBaseFilter*, LPCWSTR) override { return E_NOTIMPL; }
  STDMETHODIMP RemoveFilter(IBaseFilter*) override { return E_NOTIMPL; }
  STDMETHODIMP EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
  STDMETHODIMP FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
  STDMETHODIMP ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  STDMETHODIMP Reconnect(IPin*) override { return E_NOTIMPL; }
  STDMETHODIMP Disconnect(IPin*) override { return E_NOTIMPL; }
  STDMETHODIMP SetDefaultSyncSource() override { return E_NOTIMPL; }
  // Keeps events in the order they arrive, with both parameters stored as raw values.
  STDMETHODIMP Notify(long code, LONG_PTR p1, LONG_PTR p2) override {
    EnterCriticalSection(&cs_);
    events_.push_back({code, p1, p2});
    LeaveCriticalSection(&cs_);
    return S_OK;
  }

 private:
  // Private, so a FakeGraph cannot be a local variable or be deleted from outside; it has to live
  // on the heap and go by its reference count.
  ~FakeGraph() override { DeleteCriticalSection(&cs_); }
  HRESULT QueryOwnInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IFilterGraph)) {
      *out = static_cast<IFilterGraph*>(this);
    } else if (IsEqualIID(riid, IID_IMediaEventSink)) {
      *out = static_cast<IMediaEventSink*>(this);
    } else {
      return ComObject::QueryOwnInterface(riid, out);
    }
    return S_OK;
  }
  // Guards events_.
  CRITICAL_SECTION cs_;
  std::vector<Event> events_;
};

// A media sample with no buffer, no times and no type of its own; tests derive samples with what
// they need (GetPointer, sizes, a carried media type).
class FakeSample : public vkit::ComObject, public IMediaSample {
 public:
  FakeSample() : ComObject(nullptr) {}
  VKIT_PUBLIC_UNKNOWN
  STDMETHODIMP GetPointer(BYTE** p) override {
    *p = nullptr;
    return E_FAIL;
  }
  STDMETHODIMP_(LONG) GetSize() override { return 0; }
  // Tells the receiver that the sample carries no time stamps; the two outputs are left untouched.
  STDMETHODIMP GetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return VFW_E_SAMPLE_TIME_NOT_SET; }
  STDMETHODIMP SetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
  // The yes/no questions answer S_OK or S_FALSE. Both pass SUCCEEDED, so callers have to compare
  // with S_OK.
  STDMETHODIMP IsSyncPoint() override { return S_OK; }
  STDMETHODIMP SetSyncPoint(BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP IsPreroll() override { return S_FALSE; }
  STDMETHODIMP SetPreroll(BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP_(LONG) GetActualDataLength() override { return 0; }
  STDMETHODIMP SetActualDataLength(LONG) override { return E_NOTIMPL; }
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** mt) override {
    *mt = nullptr;
    // S_FALSE with a null type means the format is unchanged since the previous sample, and leaves
    // the caller nothing to free.
    return S_FALSE;
  }
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  STDMETHODIMP IsDiscontinuity() override { return S_FALSE; }
  STDMETHODIMP SetDiscontinuity(BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP GetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
  STDMETHODIMP SetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }

 private:
  HRESULT QueryOwnInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IMediaSample)) {
      *out = static_cast<IMediaSample*>(this);
      return S_OK;
    }
    return ComObject::QueryOwnInterface(riid, out);
  }
};

// A sample whose buffer cannot be reached.
class BrokenSample final : public FakeSample {};

}  // namespace kittest

#include "texture_renderer.h"

namespace kittest {

// A texture renderer whose destruction a test can see.
class ObservedRenderer final : public CTextureRenderer {
 public:
  // `destroyed` is borrowed and must outlive the renderer. It is set to false here, so a flag left
  // true by an earlier renderer can be used again.
  ObservedRenderer(IUnknown* outer, bool* destroyed, FrameCallback callback = nullptr,
                   void* user = nullptr, HRESULT* result = nullptr)
      : CTextureRenderer(outer, result, callback, user), destroyed_(destroyed) {
    *destroyed_ = false;
  }
  // Runs before the CTextureRenderer destructor, so true means that destruction has begun; the
  // base part is torn down afterwards.
  ~ObservedRenderer() override { *destroyed_ = true; }

 private:
  bool* destroyed_;
};

}  // namespace kittest

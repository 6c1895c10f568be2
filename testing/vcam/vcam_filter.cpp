// The virtual camera: a source filter with one output pin "Capture" that draws numbered frames
// (vcam_frame.h) at the size and rate of its settings, in RGB32 and/or RGB24, paced by the
// performance counter like a real camera, and stamps each sample with the stream time at which
// it was taken. It is an in-process COM server for the class vcam::kVcamClsid.
//
// For measurements it exports the performance-counter time at which each frame was finished
// (VcamFrameTime, the last 4096 frames) and the number of frames made so far (VcamFrameCount).
#include <windows.h>
#include <dshow.h>

#include <atomic>
#include <new>

#include "com_ptr.h"
#include "source_filter.h"
#include "source_stream.h"
#include "vcam_frame.h"
#include "vcam_registry.h"
#include "video_types.h"

using vkit::ComPtr;

namespace {

constexpr int kTimes = 4096;
LONGLONG g_frame_times[kTimes];
std::atomic<long> g_frame_count{0};
std::atomic<long> g_objects{0};

DWORD ReadSetting(HKEY key, const wchar_t* name, DWORD fallback) {
  DWORD value = 0, size = sizeof(value), type = 0;
  if (key && RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
                 ERROR_SUCCESS &&
      type == REG_DWORD) {
    return value;
  }
  return fallback;
}

vcam::Settings ReadSettings() {
  vcam::Settings s;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, vcam::kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) key = nullptr;
  s.width = ReadSetting(key, L"Width", s.width);
  s.height = ReadSetting(key, L"Height", s.height);
  s.fps = ReadSetting(key, L"Fps", s.fps);
  s.formats = ReadSetting(key, L"Formats", s.formats);
  if (key) RegCloseKey(key);
  if (s.width == 0 || s.width > 4096) s.width = 320;
  if (s.height == 0 || s.height > 4096) s.height = 240;
  if (s.fps == 0 || s.fps > 1000) s.fps = 30;
  if ((s.formats & 3) == 0) s.formats = 3;
  return s;
}

class CameraStream final : public vkit::SourceStream {
 public:
  CameraStream(HRESULT* hr, vkit::SourceFilter* filter)
      : SourceStream(hr, filter, L"Capture"), settings_(ReadSettings()) {
    if (settings_.formats & 1) formats_[count_++] = vkit::RgbFormat::kRgb32;
    if (settings_.formats & 2) formats_[count_++] = vkit::RgbFormat::kRgb24;
    QueryPerformanceFrequency(&frequency_);
  }

  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
    if (!mt) return E_POINTER;
    const VIDEOINFOHEADER* vih = vkit::VideoInfoOf(*mt);
    if (!IsEqualGUID(mt->majortype, MEDIATYPE_Video) || !vih) return E_INVALIDARG;
    if (vih->bmiHeader.biWidth != static_cast<LONG>(settings_.width) ||
        vih->bmiHeader.biHeight != static_cast<LONG>(settings_.height)) {
      return E_INVALIDARG;
    }
    for (int i = 0; i < count_; ++i) {
      AM_MEDIA_TYPE own{};
      vkit::MakeRgbVideoType(&own, formats_[i], 1, 1, 0);
      const bool same = IsEqualGUID(own.subtype, mt->subtype);
      vkit::FreeMediaTypeContents(&own);
      if (same) return S_OK;
    }
    return E_INVALIDARG;
  }
  HRESULT GetMediaType(int position, AM_MEDIA_TYPE* mt) override {
    if (!mt) return E_POINTER;
    if (position < 0) return E_INVALIDARG;
    if (position >= count_) return VFW_S_NO_MORE_ITEMS;
    return vkit::MakeRgbVideoType(mt, formats_[position], static_cast<LONG>(settings_.width),
                                  static_cast<LONG>(settings_.height), FrameLength());
  }
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props) override {
    if (!allocator || !props) return E_POINTER;
    ALLOCATOR_PROPERTIES want = *props, got{};
    if (want.cBuffers < 3) want.cBuffers = 3;
    want.cbBuffer = static_cast<long>(ConnectedType()->lSampleSize);
    if (want.cbAlign <= 0) want.cbAlign = 1;
    const HRESULT hr = allocator->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    return got.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
  }

 protected:
  HRESULT OnThreadCreate() override {
    first_due_.QuadPart = 0;
    frames_this_run_ = 0;
    return S_OK;
  }

  HRESULT FillBuffer(IMediaSample* sample) override {
    // Paced: frame k of this run is due k frame lengths after the first.
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    if (frames_this_run_ == 0) first_due_ = now;
    const LONGLONG due = first_due_.QuadPart + frames_this_run_ * frequency_.QuadPart / settings_.fps;
    if (due > now.QuadPart) {
      const DWORD ms = static_cast<DWORD>((due - now.QuadPart) * 1000 / frequency_.QuadPart);
      if (WaitForStop(ms)) return S_FALSE;
      // Finish the wait to the counter's precision.
      do QueryPerformanceCounter(&now); while (now.QuadPart < due);
    }
    ++frames_this_run_;

    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data))) return E_FAIL;
    const AM_MEDIA_TYPE* mt = ConnectedType();
    const VIDEOINFOHEADER* vih = vkit::VideoInfoOf(*mt);
    const int width = vih->bmiHeader.biWidth, height = vih->bmiHeader.biHeight;
    const int bytes = vih->bmiHeader.biBitCount / 8;
    const int stride = (width * bytes + 3) & ~3;
    const int n = static_cast<int>(number_);
    for (int y = 0; y < height; ++y) {
      BYTE* row = data + static_cast<size_t>(height - 1 - y) * stride;  // bottom-up
      for (int x = 0; x < width; ++x) {
        const vcam::Rgb c = vcam::VcamPixel(n, x, y);
        BYTE* p = row + x * bytes;
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
        if (bytes == 4) p[3] = 0xFF;
      }
    }
    sample->SetActualDataLength(static_cast<long>(mt->lSampleSize));

    REFERENCE_TIME start = number_ * FrameLength();
    ComPtr<IReferenceClock> clock = Source()->Clock();
    if (clock && Source()->CurrentState() == State_Running) {
      REFERENCE_TIME t = 0;
      if (SUCCEEDED(clock->GetTime(&t))) start = t - Source()->StreamStartTime();
    }
    REFERENCE_TIME stop = start + FrameLength();
    sample->SetTime(&start, &stop);
    sample->SetSyncPoint(TRUE);
    ++number_;

    QueryPerformanceCounter(&now);
    g_frame_times[n % kTimes] = now.QuadPart;
    g_frame_count.store(n + 1);
    return S_OK;
  }

 private:
  REFERENCE_TIME FrameLength() const { return 10000000 / settings_.fps; }

  vcam::Settings settings_;
  vkit::RgbFormat formats_[2] = {};
  int count_ = 0;
  LARGE_INTEGER frequency_{}, first_due_{};
  LONGLONG frames_this_run_ = 0;
  LONGLONG number_ = 0;  // frames made by this camera, across runs
};

class CameraFilter final : public vkit::SourceFilter {
 public:
  CameraFilter() : SourceFilter(nullptr, vcam::kVcamClsid) {
    ++g_objects;
    new CameraStream(nullptr, this);  // owned by the filter's pin list
  }
  ~CameraFilter() override { --g_objects; }
};

class Factory final : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The factory is static: its life is the DLL's.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** out) override try {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* filter = new (std::nothrow) CameraFilter();
    if (!filter) return E_OUTOFMEMORY;
    IUnknown* unknown = filter->NonDelegatingUnknown();
    unknown->AddRef();
    const HRESULT hr = unknown->QueryInterface(riid, out);
    unknown->Release();
    return hr;
  } VKIT_COM_CATCH
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

}  // namespace

extern "C" __declspec(dllexport) HRESULT __stdcall DllGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!IsEqualCLSID(clsid, vcam::kVcamClsid)) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, out);
}

// Stays loaded: a camera thread may still be ending when the last object goes.
extern "C" __declspec(dllexport) HRESULT __stdcall DllCanUnloadNow() { return S_FALSE; }

extern "C" __declspec(dllexport) LONGLONG __cdecl VcamFrameTime(int n) {
  return g_frame_times[((n % kTimes) + kTimes) % kTimes];
}
extern "C" __declspec(dllexport) long __cdecl VcamFrameCount() { return g_frame_count.load(); }

// The virtual camera: a source filter with one output pin "Capture" that draws numbered frames
// (vcam_frame.h) at the size and rate of its settings, in the modes its settings offer (RGB32,
// RGB24, YUY2, MJPG: a grey picture), paced by the performance counter like a real camera, and
// stamps each sample with the stream time at which it was taken. It is an in-process COM server
// for the class vcam::kVcamClsid.
//
// Its pin answers as a real camera's capture pin does, for programs that look for one:
// IKsPropertySet (the pin category, PIN_CATEGORY_CAPTURE) and IAMStreamConfig (one capability
// per mode, each at the settings' size and rate; SetFormat makes the chosen mode the only type
// the pin proposes until it is set again).
//
// For measurements it exports the performance-counter time at which each frame was finished
// (VcamFrameTime, the last 4096 frames) and the number of frames made so far (VcamFrameCount).
#include <windows.h>
#include <dshow.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "com_ptr.h"
#include "media_type.h"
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
  s.busy = ReadSetting(key, L"Busy", s.busy);
  s.stopAfter = ReadSetting(key, L"StopAfter", s.stopAfter);
  s.lostAfter = ReadSetting(key, L"LostAfter", s.lostAfter);
  if (key) RegCloseKey(key);
  if (s.width == 0 || s.width > 4096) s.width = 320;
  if (s.height == 0 || s.height > 4096) s.height = 240;
  if (s.fps == 0 || s.fps > 1000) s.fps = 30;
  if ((s.formats & 15) == 0) s.formats = vcam::kRgb32 | vcam::kRgb24;
  return s;
}

// One mode of the camera: what its samples hold.
struct Mode {
  DWORD format;  // vcam::Formats bit
  GUID subtype;
  DWORD compression;
  WORD bit_count;
};

const Mode kModes[] = {
    {vcam::kRgb32, MEDIASUBTYPE_RGB32, BI_RGB, 32},
    {vcam::kRgb24, MEDIASUBTYPE_RGB24, BI_RGB, 24},
    {vcam::kYuy2, MEDIASUBTYPE_YUY2, MAKEFOURCC('Y', 'U', 'Y', '2'), 16},
    {vcam::kMjpg, MEDIASUBTYPE_MJPG, MAKEFOURCC('M', 'J', 'P', 'G'), 24},
};

class CameraStream final : public vkit::SourceStream, public IKsPropertySet, public IAMStreamConfig {
 public:
  CameraStream(HRESULT* hr, vkit::SourceFilter* filter)
      : SourceStream(hr, filter, L"Capture"), settings_(ReadSettings()) {
    for (const Mode& m : kModes) {
      if (settings_.formats & m.format) modes_.push_back(&m);
    }
    QueryPerformanceFrequency(&frequency_);
  }

  // IUnknown, for all the pin's interfaces: the pin's own identity.
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IKsPropertySet)) {
      *out = static_cast<IKsPropertySet*>(this);
    } else if (IsEqualIID(riid, IID_IAMStreamConfig)) {
      *out = static_cast<IAMStreamConfig*>(this);
    } else {
      return SourceStream::QueryInterface(riid, out);
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return SourceStream::AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return SourceStream::Release(); }

  // IKsPropertySet: the pin category, read-only.
  STDMETHODIMP Set(REFGUID set, DWORD id, void*, DWORD, void*, DWORD) override {
    return IsEqualGUID(set, AMPROPSETID_Pin) && id == AMPROPERTY_PIN_CATEGORY ? E_PROP_ID_UNSUPPORTED
                                                                             : E_PROP_SET_UNSUPPORTED;
  }
  STDMETHODIMP Get(REFGUID set, DWORD id, void*, DWORD, void* data, DWORD size, DWORD* returned) override {
    if (!IsEqualGUID(set, AMPROPSETID_Pin)) return E_PROP_SET_UNSUPPORTED;
    if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
    if (returned) *returned = sizeof(GUID);
    if (!data) return returned ? S_OK : E_POINTER;
    if (size < sizeof(GUID)) return E_UNEXPECTED;
    *static_cast<GUID*>(data) = PIN_CATEGORY_CAPTURE;
    return S_OK;
  }
  STDMETHODIMP QuerySupported(REFGUID set, DWORD id, DWORD* support) override {
    if (!IsEqualGUID(set, AMPROPSETID_Pin)) return E_PROP_SET_UNSUPPORTED;
    if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
    if (support) *support = KSPROPERTY_SUPPORT_GET;
    return S_OK;
  }

  // IAMStreamConfig
  STDMETHODIMP SetFormat(AM_MEDIA_TYPE* mt) override try {
    if (!mt) return E_POINTER;
    const int mode = ModeOf(*mt);
    if (mode < 0) return VFW_E_INVALIDMEDIATYPE;
    AM_MEDIA_TYPE current{};
    if (IsConnected() && SUCCEEDED(CurrentMediaType(&current))) {
      // A connected pin keeps its type: setting that same type again is allowed.
      const bool same = IsEqualGUID(current.subtype, mt->subtype);
      vkit::FreeMediaTypeContents(&current);
      return same ? S_OK : VFW_E_WRONG_STATE;
    }
    std::lock_guard<std::mutex> hold(mode_lock_);
    chosen_ = mode;
    return S_OK;
  } VKIT_COM_CATCH
  STDMETHODIMP GetFormat(AM_MEDIA_TYPE** out) override try {
    if (!out) return E_POINTER;
    *out = nullptr;
    AM_MEDIA_TYPE mt{};
    HRESULT hr = CurrentMediaType(&mt);  // the connection's, when there is one
    if (FAILED(hr)) hr = MakeType(Proposed(0), &mt);
    if (FAILED(hr)) return hr;
    *out = vkit::CreateMediaTypeCopy(mt);
    vkit::FreeMediaTypeContents(&mt);
    return *out ? S_OK : E_OUTOFMEMORY;
  } VKIT_COM_CATCH
  STDMETHODIMP GetNumberOfCapabilities(int* count, int* size) override {
    if (!count || !size) return E_POINTER;
    *count = static_cast<int>(modes_.size());
    *size = sizeof(VIDEO_STREAM_CONFIG_CAPS);
    return S_OK;
  }
  STDMETHODIMP GetStreamCaps(int index, AM_MEDIA_TYPE** out, BYTE* caps_bytes) override try {
    if (!out || !caps_bytes) return E_POINTER;
    *out = nullptr;
    if (index < 0) return E_INVALIDARG;
    if (index >= static_cast<int>(modes_.size())) return S_FALSE;
    AM_MEDIA_TYPE mt{};
    HRESULT hr = MakeType(index, &mt);
    if (FAILED(hr)) return hr;
    *out = vkit::CreateMediaTypeCopy(mt);
    vkit::FreeMediaTypeContents(&mt);
    if (!*out) return E_OUTOFMEMORY;
    VIDEO_STREAM_CONFIG_CAPS caps{};
    caps.guid = FORMAT_VideoInfo;
    const SIZE size{static_cast<LONG>(settings_.width), static_cast<LONG>(settings_.height)};
    caps.InputSize = caps.MinCroppingSize = caps.MaxCroppingSize = size;
    caps.MinOutputSize = caps.MaxOutputSize = size;
    caps.CropGranularityX = caps.CropGranularityY = caps.CropAlignX = caps.CropAlignY = 1;
    caps.OutputGranularityX = caps.OutputGranularityY = 1;
    caps.MinFrameInterval = caps.MaxFrameInterval = FrameLength();
    const LONG bits_per_second = static_cast<LONG>(
        static_cast<LONGLONG>(SampleSize(*modes_[index])) * 8 * settings_.fps);
    caps.MinBitsPerSecond = caps.MaxBitsPerSecond = bits_per_second;
    std::memcpy(caps_bytes, &caps, sizeof(caps));
    return S_OK;
  } VKIT_COM_CATCH

  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
    if (!mt) return E_POINTER;
    if (settings_.busy == vcam::kBusyAtConnect) return VFW_E_NO_ACCEPTABLE_TYPES;
    const int mode = ModeOf(*mt);
    if (mode < 0) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(mode_lock_);
    return chosen_ < 0 || chosen_ == mode ? S_OK : E_INVALIDARG;
  }
  HRESULT GetMediaType(int position, AM_MEDIA_TYPE* mt) override {
    if (!mt) return E_POINTER;
    if (position < 0) return E_INVALIDARG;
    if (settings_.busy == vcam::kBusyAtConnect) return VFW_S_NO_MORE_ITEMS;
    const int mode = Proposed(position);
    if (mode < 0) return VFW_S_NO_MORE_ITEMS;
    return MakeType(mode, mt);
  }
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props) override {
    if (!allocator || !props) return E_POINTER;
    ALLOCATOR_PROPERTIES want = *props, got{};
    if (want.cBuffers < 3) want.cBuffers = 3;
    want.cbBuffer = static_cast<long>(vkit::VideoInfoOf(*ConnectedType())->bmiHeader.biSizeImage);
    if (want.cbAlign <= 0) want.cbAlign = 1;
    const HRESULT hr = allocator->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    return got.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
  }

 protected:
  HRESULT OnThreadCreate() override {
    first_due_.QuadPart = 0;
    frames_this_run_ = 0;
    const AM_MEDIA_TYPE* mt = ConnectedType();
    if (IsEqualGUID(mt->subtype, MEDIASUBTYPE_MJPG)) {
      jpeg_ = vcam::GreyJpeg(static_cast<int>(settings_.width), static_cast<int>(settings_.height));
    }
    return S_OK;
  }

  HRESULT FillBuffer(IMediaSample* sample) override {
    if (settings_.stopAfter != 0 && frames_this_run_ >= settings_.stopAfter) {
      while (!WaitForStop(INFINITE)) {
      }
      return S_FALSE;  // asked to stop: the kit sends nothing more
    }
    if (settings_.lostAfter != 0 && frames_this_run_ >= settings_.lostAfter) {
      Source()->NotifyEvent(EC_DEVICE_LOST, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(Source())), 0);
      return vcam::kLostResult;
    }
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
    const int n = static_cast<int>(number_);
    long length = static_cast<long>(vih->bmiHeader.biSizeImage);
    if (IsEqualGUID(mt->subtype, MEDIASUBTYPE_MJPG)) {
      if (static_cast<long>(jpeg_.size()) > sample->GetSize()) return E_FAIL;
      std::memcpy(data, jpeg_.data(), jpeg_.size());
      length = static_cast<long>(jpeg_.size());
    } else if (IsEqualGUID(mt->subtype, MEDIASUBTYPE_YUY2)) {
      DrawYuy2(data, vih->bmiHeader.biWidth, vih->bmiHeader.biHeight, n);
    } else {
      DrawRgb(data, vih->bmiHeader.biWidth, vih->bmiHeader.biHeight, vih->bmiHeader.biBitCount / 8, n);
    }
    sample->SetActualDataLength(length);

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

  // Bottom-up RGB rows, as uncompressed RGB bitmaps are.
  static void DrawRgb(BYTE* data, int width, int height, int bytes, int n) {
    const int stride = (width * bytes + 3) & ~3;
    for (int y = 0; y < height; ++y) {
      BYTE* row = data + static_cast<size_t>(height - 1 - y) * stride;
      for (int x = 0; x < width; ++x) {
        const vcam::Rgb c = vcam::VcamPixel(n, x, y);
        BYTE* p = row + x * bytes;
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
        if (bytes == 4) p[3] = 0xFF;
      }
    }
  }
  // YUY2 rows run top-down whatever the sign of the height.
  static void DrawYuy2(BYTE* data, int width, int height, int n) {
    for (int y = 0; y < height; ++y) {
      BYTE* row = data + static_cast<size_t>(y) * width * 2;
      for (int x = 0; x + 1 < width; x += 2) {
        vcam::Yuy2Pair(vcam::VcamPixel(n, x, y), vcam::VcamPixel(n, x + 1, y), row + x * 2);
      }
    }
  }

  DWORD SampleSize(const Mode& m) const {
    if (m.compression == BI_RGB) return vkit::ImageSize(static_cast<LONG>(settings_.width),
                                                        static_cast<LONG>(settings_.height), m.bit_count);
    return settings_.width * settings_.height * 2;  // YUY2's size; MJPG's buffer
  }

  // The mode a type names at the camera's size (bottom-up RGB; YUY2 and MJPG with a positive
  // height), as an index into modes_; -1 for anything else.
  int ModeOf(const AM_MEDIA_TYPE& mt) const {
    const VIDEOINFOHEADER* vih = vkit::VideoInfoOf(mt);
    if (!IsEqualGUID(mt.majortype, MEDIATYPE_Video) || !vih) return -1;
    if (vih->bmiHeader.biWidth != static_cast<LONG>(settings_.width) ||
        vih->bmiHeader.biHeight != static_cast<LONG>(settings_.height)) {
      return -1;
    }
    for (size_t i = 0; i < modes_.size(); ++i) {
      if (IsEqualGUID(modes_[i]->subtype, mt.subtype)) return static_cast<int>(i);
    }
    return -1;
  }
  // The mode proposed at `position`: the one SetFormat chose, else every mode in order.
  int Proposed(int position) {
    std::lock_guard<std::mutex> hold(mode_lock_);
    if (chosen_ >= 0) return position == 0 ? chosen_ : -1;
    return position < static_cast<int>(modes_.size()) ? position : -1;
  }
  HRESULT MakeType(int index, AM_MEDIA_TYPE* mt) const {
    if (index < 0 || index >= static_cast<int>(modes_.size())) return E_UNEXPECTED;
    const Mode& m = *modes_[index];
    const LONG width = static_cast<LONG>(settings_.width), height = static_cast<LONG>(settings_.height);
    if (m.format == vcam::kRgb32 || m.format == vcam::kRgb24) {
      return vkit::MakeRgbVideoType(mt, m.format == vcam::kRgb32 ? vkit::RgbFormat::kRgb32 : vkit::RgbFormat::kRgb24,
                                    width, height, FrameLength());
    }
    vkit::FreeMediaTypeContents(mt);
    auto* vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
    if (!vih) return E_OUTOFMEMORY;
    std::memset(vih, 0, sizeof(*vih));
    vih->AvgTimePerFrame = FrameLength();
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = width;
    vih->bmiHeader.biHeight = height;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = m.bit_count;
    vih->bmiHeader.biCompression = m.compression;
    vih->bmiHeader.biSizeImage = SampleSize(m);
    vih->dwBitRate = static_cast<DWORD>(static_cast<ULONGLONG>(vih->bmiHeader.biSizeImage) * 8 * settings_.fps);
    mt->majortype = MEDIATYPE_Video;
    mt->subtype = m.subtype;
    mt->formattype = FORMAT_VideoInfo;
    mt->bFixedSizeSamples = m.format == vcam::kYuy2;
    mt->bTemporalCompression = FALSE;
    mt->lSampleSize = m.format == vcam::kYuy2 ? vih->bmiHeader.biSizeImage : 0;
    mt->cbFormat = sizeof(VIDEOINFOHEADER);
    mt->pbFormat = reinterpret_cast<BYTE*>(vih);
    return S_OK;
  }

  vcam::Settings settings_;
  std::vector<const Mode*> modes_;
  std::mutex mode_lock_;
  int chosen_ = -1;  // SetFormat's mode, -1 for none
  std::vector<uint8_t> jpeg_;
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

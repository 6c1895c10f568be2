#include "capture_win32.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "frame_convert.h"
#include "media_type.h"
#include "native_guard.h"
#include "srw_hold_win32.h"
#include "object_fields.h"
#include "record_field.h"
#include "video_log.h"

using vkit::ComPtr;

namespace {

const CLSID kSampleGrabber = {0xc1f400a0, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
const CLSID kNullRenderer = {0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
const IID kISampleGrabber = {0x6b652fff, 0x11fe, 0x4fce, {0x92, 0xad, 0x02, 0x66, 0xb5, 0xd7, 0xc7, 0x8f}};
const IID kISampleGrabberCB = {0x0579154a, 0x2b53, 0x4994, {0xb0, 0xd0, 0xe7, 0x73, 0x14, 0x8e, 0xff, 0x85}};

constexpr DWORD kContext = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;

// The record's frame lock, exclusive or shared. nInit runs guarded: a fault that skips the
// destructor has the guard's landing release it.
using ExclusiveLock = guard::SrwHold<false>;
using SharedLock = guard::SrwHold<true>;

// Held exclusively by nInit and nShutDown for their whole length: graphs are built and released
// one at a time, so two Java threads never release one graph twice, release one being built, or
// leave a second graph of one object running.
SRWLOCK g_captureLifecycle = SRWLOCK_INIT;

// QueryInterface into OUT, whose earlier reference goes first.
template <class T>
HRESULT Query(IUnknown* from, REFIID iid, ComPtr<T>& out) {
  return from->QueryInterface(iid, reinterpret_cast<void**>(out.ReleaseAndGetAddressOf()));
}

// The first pin of the given direction in the filter's own order, with a reference of its own
// (null when there is none).
ComPtr<IPin> FirstPin(const ComPtr<IBaseFilter>& filter, PIN_DIRECTION wanted) {
  ComPtr<IEnumPins> pins;
  if (!filter || FAILED(filter->EnumPins(pins.ReleaseAndGetAddressOf())) || !pins) return nullptr;
  ComPtr<IPin> pin;
  while (pins->Next(1, pin.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
    PIN_DIRECTION dir;
    if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == wanted) return pin;
  }
  return nullptr;
}

void FreeHandleLocked(CaptureRecord* record) {
  if (record->objectHandle != nullptr) {
    GCFreeHandle(record->objectHandle);
    record->objectHandle = nullptr;
  }
}

// The types the pin proposes, for the log: their subtypes by name ("YUY2, MJPG": a FOURCC
// subtype by its four characters, RGB by its depth), and whether one is RGB24.
std::string OfferedSubtypes(const ComPtr<IPin>& pin, bool* offersRgb24) {
  *offersRgb24 = false;
  std::string names;
  ComPtr<IEnumMediaTypes> types;
  if (!pin || FAILED(pin->EnumMediaTypes(types.ReleaseAndGetAddressOf())) || !types) return names;
  static const GUID kFourccBase = {0, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
  static const struct {
    const GUID* subtype;
    const char* name;
  } kRgb[] = {{&MEDIASUBTYPE_RGB24, "RGB24"}, {&MEDIASUBTYPE_RGB32, "RGB32"}, {&MEDIASUBTYPE_RGB565, "RGB565"},
              {&MEDIASUBTYPE_RGB555, "RGB555"}, {&MEDIASUBTYPE_RGB8, "RGB8"}};
  AM_MEDIA_TYPE* mt = nullptr;
  for (int n = 0; n < 32 && types->Next(1, &mt, nullptr) == S_OK; ++n) {
    std::string name = "other";
    for (const auto& rgb : kRgb) {
      if (IsEqualGUID(mt->subtype, *rgb.subtype)) name = rgb.name;
    }
    GUID base = mt->subtype;
    base.Data1 = 0;
    if (IsEqualGUID(base, kFourccBase)) {
      name.clear();
      for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>(mt->subtype.Data1 >> (8 * i));
        name += (c >= 0x20 && c < 0x7f) ? c : '?';
      }
    }
    if (IsEqualGUID(mt->subtype, MEDIASUBTYPE_RGB24)) *offersRgb24 = true;
    if (names.find(name) == std::string::npos) names += (names.empty() ? "" : ", ") + name;
    vkit::DeleteMediaType(mt);
  }
  return names;
}

}  // namespace

CaptureClasses g_captureClasses = {kSampleGrabber, kNullRenderer};

HRESULT CaptureGraph::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (IsEqualIID(riid, kISampleGrabberCB) || IsEqualIID(riid, IID_IUnknown)) {
    *out = static_cast<ISampleGrabberCB*>(this);
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT CaptureGraph::BufferCB(double, BYTE* buffer, long length) {
  if (buffer == nullptr || length <= 0) return S_OK;
  ExclusiveLock hold(frameLock_);
  if (discarded_) return S_OK;
  if (frame == nullptr) {
    frame = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(length)));
    if (frame == nullptr) return S_OK;  // tried again at the next frame
    capacity = length;
  }
  std::memcpy(frame, buffer, static_cast<size_t>(length < capacity ? length : capacity));
  if (callback_ != nullptr) callback_(frame, user_);
  return S_OK;
}

void CaptureGraph::SetCallback(CaptureFrameCallback callback, void* user) {
  ExclusiveLock hold(frameLock_);
  callback_ = callback;
  user_ = user;
}

void CaptureGraph::DiscardFrame() {
  ExclusiveLock hold(frameLock_);
  std::free(frame);
  frame = nullptr;
  capacity = 0;
  discarded_ = true;
}

ComPtr<IBaseFilter> FindCaptureDevice() {
  ComPtr<ICreateDevEnum> devices;
  if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, kContext, IID_ICreateDevEnum,
                              reinterpret_cast<void**>(devices.ReleaseAndGetAddressOf()))) ||
      !devices) {
    return nullptr;
  }
  // Declared after the enumerator of devices: released before it.
  ComPtr<IEnumMoniker> monikers;
  if (devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.ReleaseAndGetAddressOf(), 0) !=
          S_OK ||
      !monikers) {
    return nullptr;
  }
  ComPtr<IBaseFilter> found;
  monikers->Reset();
  ComPtr<IMoniker> moniker;
  while (!found && monikers->Next(1, moniker.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
    ComPtr<IPropertyBag> bag;
    if (moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                               reinterpret_cast<void**>(bag.ReleaseAndGetAddressOf())) == S_OK &&
        bag) {
      VARIANT name;
      VariantInit(&name);
      name.vt = VT_BSTR;
      if (bag->Read(L"FriendlyName", &name, nullptr) == S_OK && name.vt == VT_BSTR) {
        const int length = static_cast<int>(SysStringLen(name.bstrVal));
        const int bytes = 2 * length + 2;
        char* ansi = static_cast<char*>(std::calloc(static_cast<size_t>(bytes), 1));
        if (ansi != nullptr) {
          WideCharToMultiByte(CP_ACP, 0, name.bstrVal, length, ansi, bytes - 1, nullptr, nullptr);
          LogMessage("capture device: %s\n", ansi);
          std::free(ansi);
        }
        if (FAILED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                         reinterpret_cast<void**>(found.ReleaseAndGetAddressOf())))) {
          found.Reset();
        }
      }
      VariantClear(&name);
      bag.Reset();
    }
    moniker.Reset();  // the bag goes first, then its moniker
  }
  return found;
}

HRESULT CaptureGraph::BuildCaptureGraph() {
  if (!hold_.Take()) {
    LogMessage("Could not create filter graph\n");
    return E_FAIL;
  }
  if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, kContext, IID_IGraphBuilder,
                              reinterpret_cast<void**>(graph.ReleaseAndGetAddressOf()))) ||
      !graph) {
    graph.Reset();
    hold_.Release();
    LogMessage("Could not create filter graph\n");
    return E_FAIL;
  }
  // Our references for the build: the grabber's filter is released first, then the device, when
  // the build returns (the graph keeps its own).
  ComPtr<IBaseFilter> device = FindCaptureDevice();
  if (!device) {
    LogMessage(
        "No video capture device was detected on your system.\r\n\r\nThis sample requires a "
        "functional video capture device, such\r\nas a USB web camera.\n");
    return E_FAIL;
  }
  HRESULT hr = graph->AddFilter(device.Get(), L"Cap");
  if (FAILED(hr)) {
    LogMessage("Could not put capture device in graph\n");
    return E_FAIL;
  }
  hr = CoCreateInstance(g_captureClasses.sampleGrabber, nullptr, kContext, kISampleGrabber,
                        reinterpret_cast<void**>(grabber.ReleaseAndGetAddressOf()));
  if (FAILED(hr) || !grabber) {
    grabber.Reset();
    LogMessage("Could not create SampleGrabber (is qedit.dll registered?)\n");
    return FAILED(hr) ? hr : E_FAIL;
  }
  ComPtr<IBaseFilter> grabberFilter;
  Query(grabber.Get(), IID_IBaseFilter, grabberFilter);

  AM_MEDIA_TYPE wanted{};
  wanted.majortype = MEDIATYPE_Video;
  wanted.subtype = MEDIASUBTYPE_RGB24;
  hr = grabber->SetMediaType(&wanted);
  if (FAILED(hr)) {
    LogMessage("Could not set media type\n");
    return hr;
  }
  hr = graph->AddFilter(grabberFilter.Get(), L"Grabber");
  if (FAILED(hr)) {
    LogMessage("Could not put sample grabber in graph\n");
    return hr;
  }
  hr = graph->Connect(FirstPin(device, PINDIR_OUTPUT).Get(), FirstPin(grabberFilter, PINDIR_INPUT).Get());
  if (FAILED(hr)) {
    LogMessage(
        "Could not connect capture pin #0 to grabber.\r\nIs the capture device being used by "
        "another application?\n");
    // A camera that offers no RGB24 needs a decoder or converter of the system's between it and
    // the grabber (most USB cameras send YUY2 or MJPG); where none is installed, say so.
    bool offersRgb24 = false;
    const std::string offered = OfferedSubtypes(FirstPin(device, PINDIR_OUTPUT), &offersRgb24);
    if (!offersRgb24 && !offered.empty()) {
      LogMessage("The capture device sends %s, not RGB24, and no filter on this system converts it to "
                 "RGB24 (error 0x%08lx).\n", offered.c_str(), static_cast<unsigned long>(hr));
    }
    return hr;
  }
  hr = CoCreateInstance(g_captureClasses.nullRenderer, nullptr, kContext, IID_IBaseFilter,
                        reinterpret_cast<void**>(nullRenderer.ReleaseAndGetAddressOf()));
  if (FAILED(hr) || !nullRenderer) {
    // Without a renderer the grabber's output stays open and no frame would be delivered: the
    // build fails here rather than run a graph that shows nothing.
    nullRenderer.Reset();
    LogMessage("Could not create NullRenderer\n");
    return FAILED(hr) ? hr : E_FAIL;
  }
  graph->AddFilter(nullRenderer.Get(), L"Null Renderer");
  LogConnectResult(graph->Connect(FirstPin(grabberFilter, PINDIR_OUTPUT).Get(),
                                  FirstPin(nullRenderer, PINDIR_INPUT).Get()));

  AM_MEDIA_TYPE connected{};
  if (SUCCEEDED(grabber->GetConnectedMediaType(&connected))) {
    if (IsEqualGUID(connected.formattype, FORMAT_VideoInfo) && connected.pbFormat != nullptr &&
        connected.cbFormat >= sizeof(VIDEOINFOHEADER)) {
      const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(connected.pbFormat);
      ExclusiveLock hold(frameLock_);
      width = vih->bmiHeader.biWidth;
      height = vih->bmiHeader.biHeight;
      pitch = (3 * width + 3) & ~3;
    }
    vkit::FreeMediaTypeContents(&connected);
  }
  grabber->SetBufferSamples(FALSE);
  grabber->SetOneShot(FALSE);
  grabber->SetCallback(this, 1);

  // A live picture is handed on as it arrives: the graph runs without a reference clock, so the
  // null renderer waits for no sample time (and no clock thread outlives the graph's release).
  {
    ComPtr<IMediaFilter> timing;
    if (SUCCEEDED(Query(graph.Get(), IID_IMediaFilter, timing)) && timing) timing->SetSyncSource(nullptr);
  }
  {
    ComPtr<IMediaControl> control;
    hr = Query(graph.Get(), IID_IMediaControl, control);
    if (SUCCEEDED(hr) && control) hr = control->Run();
  }
  if (FAILED(hr)) {
    LogMessage("Could not run graph\n");
    return hr;
  }
  LogMessage("Previewing Live Video\n");
  return S_OK;
}

void CaptureGraph::ReleaseCaptureGraph() {
  if (!graph) {
    hold_.Release();
    return;
  }
  LogCaptureEvents();
  // Released last, the window before the control (the reverse of their declaration).
  ComPtr<IMediaControl> control;
  ComPtr<IVideoWindow> window;
  if (SUCCEEDED(Query(graph.Get(), IID_IMediaControl, control)) && control) control->Stop();
  if (SUCCEEDED(Query(graph.Get(), IID_IVideoWindow, window)) && window) {
    window->put_Visible(OAFALSE);
    window->put_Owner(0);
  }
  if (grabber) grabber->SetCallback(nullptr, 1);
  // Each field is null before its object goes.
  graph.Reset();
  grabber.Reset();
  nullRenderer.Reset();
  hold_.Release();
}

void CaptureGraph::LogCaptureEvents() {
  // Nothing reads the graph's events while it runs: a camera unplugged or failing mid-capture
  // only stops the frames. What the graph was told is logged when the graph is released, so the
  // log says why the picture froze.
  ComPtr<IMediaEvent> events;
  if (FAILED(Query(graph.Get(), IID_IMediaEvent, events)) || !events) return;
  long code = 0;
  LONG_PTR param1 = 0, param2 = 0;
  for (int n = 0; n < 256 && events->GetEvent(&code, &param1, &param2, 0) == S_OK; ++n) {
    if (code == EC_DEVICE_LOST && param2 == 0) {
      LogMessage("VideoCapture: the capture device was lost while capturing\n");
    } else if (code == EC_ERRORABORT) {
      LogMessage("VideoCapture: capturing stopped on error 0x%08lx\n", static_cast<unsigned long>(param1));
    }
    events->FreeEventParams(code, param1, param2);
  }
}

CaptureRecord* CaptureRecordOf(RniObject* self) {
  if (self == nullptr) return nullptr;
  return static_cast<CaptureRecord*>(rni::recordFromField(rni::readIntField(self, kCaptureRecordField)));
}

// Runs on the streaming thread with the record's frame lock held (from BufferCB).
void OnCaptureFrame(unsigned char*, void* user) {
  auto* record = static_cast<CaptureRecord*>(user);
  if (record->streamingThread == nullptr) {
    record->streamingThread = GetCurrentThread();
    SetThreadPriority(record->streamingThread, THREAD_PRIORITY_LOWEST);
  }
  if (record->objectHandle != nullptr) {
    if (RniObject* object = rni::throughHandle(record->objectHandle)) {
      rni::writeIntField(object, kCaptureFrameReadyField, 1);
    }
  }
}

namespace {

// Stops the record's graph and gives its handle back; the record and its frame stay.
void ReleaseRecord(CaptureRecord* record) {
  // No flag is raised once the callback is gone, even by a streaming thread the stop leaves.
  record->graph->SetCallback(nullptr, nullptr);
  record->graph->ReleaseCaptureGraph();
  ExclusiveLock hold(&record->frameLock);
  FreeHandleLocked(record);
}

}  // namespace

int32_t CaptureInit(RniObject* self) {
  LogMessage("gvortelle_video_VideoCapture_nInit(): start\n");
  ExclusiveLock lifecycle(&g_captureLifecycle);
  // A second nInit on the object: the graph it built first stops and its handle goes, so that
  // only one graph runs per object and no frame of the old one raises the flag. Its frame buffer
  // goes too once the graph has stopped: the object names the new record from here on, so no
  // caller can ask for the old frame again (a reader that still holds the old record finds no
  // frame under the lock and copies nothing). A plain nShutDown keeps the buffer: the last frame
  // stays readable until the next nInit.
  if (CaptureRecord* old = CaptureRecordOf(self)) {
    ReleaseRecord(old);
    old->graph->DiscardFrame();
  }

  auto* record = new CaptureRecord;
  rni::writeIntField(self, kCaptureRecordField, rni::recordToField(record));
  const HRESULT hr = record->graph->BuildCaptureGraph();
  {
    ExclusiveLock hold(&record->frameLock);
    record->objectHandle = GCNewHandle(self);
    record->object = self;
  }
  if (hr != S_OK) return 0;
  record->running = true;
  record->graph->SetCallback(OnCaptureFrame, record);
  LogMessage("gvortelle_video_VideoCapture_nInit(): end\n");
  return 1;
}

int32_t CaptureShutDown(RniObject* self) {
  ExclusiveLock lifecycle(&g_captureLifecycle);
  CaptureRecord* record = CaptureRecordOf(self);  // after an nInit in flight: the record it made
  if (record == nullptr) return 0;
  LogMessage("gvortelle_video_VideoCapture_nShutDown(): start\n");
  ReleaseRecord(record);
  LogMessage("gvortelle_video_VideoCapture_nShutDown(): end\n");
  return 0;
}

namespace {

// Converts the stored frame into the array under the record's lock; false before the first frame.
bool ConvertStoredFrame(CaptureRecord* record, RniIntArray* pixels) {
  CaptureGraph* g = record->graph;
  SharedLock hold(&record->frameLock);
  if (g->frame == nullptr) return false;
  if (pixels == nullptr || g->width <= 0 || g->height <= 0) return true;
  // Whole rows from the top of the picture: as many as the array holds and the buffer has (a
  // first frame shorter than the format holds only the bottom rows).
  const int64_t inBuffer = static_cast<int64_t>(g->capacity) / g->pitch;
  const int64_t available = inBuffer < g->height ? inBuffer : g->height;
  const int64_t fitArray = static_cast<int64_t>(pixels->length) / g->width;
  const int64_t rows = fitArray < available ? fitArray : available;
  if (rows > 0) {
    const unsigned char* top = g->frame + static_cast<size_t>(available - rows) * g->pitch;
    ConvertFrameToArgb(top, g->width, static_cast<int>(rows), g->pitch, pixels->elements);
  }
  return true;
}

}  // namespace

int32_t CaptureGetFrameData(RniObject* self, RniIntArray* pixels) {
  CaptureRecord* record = CaptureRecordOf(self);
  if (record == nullptr) return 0;
  LogMessage("gvortelle_video_VideoCapture_nGetFrameData (): start\n");
  if (!ConvertStoredFrame(record, pixels)) return 0;
  LogMessage("gvortelle_video_VideoCapture_nGetFrameData (): end\n");
  return 0;
}

int32_t CaptureGetWidth(RniObject* self) {
  CaptureRecord* record = CaptureRecordOf(self);
  return record != nullptr && record->running ? record->graph->width : 0;
}

int32_t CaptureGetHeight(RniObject* self) {
  CaptureRecord* record = CaptureRecordOf(self);
  return record != nullptr && record->running ? record->graph->height : 0;
}

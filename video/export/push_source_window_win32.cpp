#include "push_source_window_win32.h"

#include <cstdio>
#include <io.h>
#include <cstring>
#include <new>

#include "screen_grab_win32.h"
#include "video_log.h"
#include "video_types.h"
#include "window_format.h"

const CLSID CLSID_PushSourceWindow = {0xD42BF880, 0x2ACE, 0x11D7, {0xBF, 0xFB, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

namespace {

// Rgb8 leaves the switch and shares the final return with any value outside the enumeration, so
// the function has a result on every path.
vkit::RgbFormat kitFormat(wsrc::RgbKind kind) {
  switch (kind) {
    case wsrc::RgbKind::Rgb32: return vkit::RgbFormat::kRgb32;
    case wsrc::RgbKind::Rgb24: return vkit::RgbFormat::kRgb24;
    case wsrc::RgbKind::Rgb565: return vkit::RgbFormat::kRgb565;
    case wsrc::RgbKind::Rgb555: return vkit::RgbFormat::kRgb555;
    case wsrc::RgbKind::Rgb8: break;
  }
  return vkit::RgbFormat::kRgb8;
}

// Has to agree with the table behind wsrc::FormatAt and with kitFormat: a format added there but
// not here would be offered by GetMediaType and then refused by CheckMediaType.
bool isOfferedSubtype(const GUID& subtype) {
  return IsEqualGUID(subtype, MEDIASUBTYPE_RGB8) || IsEqualGUID(subtype, MEDIASUBTYPE_RGB565) ||
         IsEqualGUID(subtype, MEDIASUBTYPE_RGB555) || IsEqualGUID(subtype, MEDIASUBTYPE_RGB24) ||
         IsEqualGUID(subtype, MEDIASUBTYPE_RGB32);
}

}  // namespace

// ---- the filter ----

CPushSourceWindow* CPushSourceWindow::CreateInstance(IUnknown* outer, HRESULT* hr, WindowGrabParams* params) {
  LogMessage("CPushSourceWindow::CreateInstance()\n");
  auto* filter = new (std::nothrow) CPushSourceWindow(outer, hr, params);
  LogMessage("CPushSourceWindow::CreateInstance() step 1\n");
  // The nothrow allocations report failure as null, so a filter can exist without its pin. Such a
  // filter is deleted here, and the caller sees only null and E_OUTOFMEMORY.
  if (filter != nullptr && filter->pin_ == nullptr) {
    delete filter;  // never referenced
    filter = nullptr;
  }
  if (hr != nullptr) *hr = filter != nullptr ? S_OK : E_OUTOFMEMORY;
  LogMessage("CPushSourceWindow::CreateInstance() step 2\n");
  return filter;
}

CPushSourceWindow::CPushSourceWindow(IUnknown* outer, HRESULT* hr, WindowGrabParams* params)
    : vkit::SourceFilter(outer, CLSID_PushSourceWindow), params_(params) {
  LogMessage("CPushSourceWindow::CPushSourceWindow(%x)", static_cast<unsigned>(reinterpret_cast<uintptr_t>(params)));
  LogMessage("CPushSourceWindow::CPushSourceWindow() step 0\n");
  pin_ = new (std::nothrow) CPushPinWindow(hr, this, params_);
  LogMessage("CPushSourceWindow::CPushSourceWindow() step 1");
  if (hr != nullptr) *hr = pin_ != nullptr ? S_OK : E_OUTOFMEMORY;
  LogMessage("CPushSourceWindow::CPushSourceWindow() step 2");
}

CPushSourceWindow::~CPushSourceWindow() {
  // The pin's thread must be gone before the pin (the base filter would only do it later).
  Stop();
  delete pin_;
}

// ---- the pin ----

CPushPinWindow::CPushPinWindow(HRESULT* hr, CPushSourceWindow* filter, WindowGrabParams* params)
    : vkit::SourceStream(hr, filter, L"Out"), params_(params) {
  // Null parameters count as an increment of 0, which TimingFor answers with its fallback of one
  // frame per second (10,000,000 units of 100 ns), so the frame length is not zero.
  const wsrc::FrameTiming timing = wsrc::TimingFor(params != nullptr ? params->frameIncrement : 0.0);
  frameLength_ = timing.frameLength;
  LogMessage("CPushPinWindow::CPushPinWindow()\n");
  LogMessage("CPushPinWindow::CPushPinWindow() step 1\n");
  const HWND window = params != nullptr ? reinterpret_cast<HWND>(static_cast<uintptr_t>(params->window)) : nullptr;
  if (window != nullptr) {
    // A handle that names no window gives an empty area: nothing can be connected or grabbed.
    if (!GetWindowRect(window, &rect_)) SetRectEmpty(&rect_);
  } else {
    const SIZE screen = ScreenSize();
    rect_ = RECT{0, 0, screen.cx, screen.cy};
  }
  LogMessage("CPushPinWindow::CPushPinWindow() step 2\n");
  std::printf("window to grab: [%x, %d, %d, %d]\n", static_cast<unsigned>(rect_.left), static_cast<int>(rect_.top),
              static_cast<int>(rect_.right), static_cast<int>(rect_.bottom));
  std::fflush(stdout);
  // Measured once, here: a window moved or resized later changes neither the grabbed area nor the
  // offered size. A rectangle of {100, 50, 740, 530} gives 640 x 480.
  imageWidth_ = rect_.right - rect_.left;
  imageHeight_ = rect_.bottom - rect_.top;
  LogMessage("CPushPinWindow::CPushPinWindow() step 3\n");
}

CPushPinWindow::~CPushPinWindow() = default;

HRESULT CPushPinWindow::GetMediaType(int position, AM_MEDIA_TYPE* mt) {
  if (mt == nullptr) return E_POINTER;
  if (position < 0) return E_INVALIDARG;
  const wsrc::RgbFormat* format = wsrc::FormatAt(position);
  // Running past the table is the normal end of the enumeration, hence a success code; only a
  // negative position is an error.
  if (format == nullptr) return VFW_S_NO_MORE_ITEMS;
  vkit::Lock lock(*Source()->StateLock());
  // The multiplexer takes the file's rate from AvgTimePerFrame (and divides by it): the frame
  // length goes there.
  const HRESULT hr = vkit::MakeRgbVideoType(mt, kitFormat(format->kind), imageWidth_, imageHeight_, frameLength_);
  if (FAILED(hr)) return hr;
  if (format->kind == wsrc::RgbKind::Rgb8) {
    // The pixel values GDI writes index its own 8-bit palette: the type carries that palette,
    // so an 8-bit recording shows the colours that were grabbed instead of black.
    auto* info = reinterpret_cast<VIDEOINFO*>(mt->pbFormat);
    ScreenPalette8(info->bmiColors);
  }
  return S_OK;
}

HRESULT CPushPinWindow::CheckMediaType(const AM_MEDIA_TYPE* mt) {
  if (mt == nullptr) return E_POINTER;
  if (!IsEqualGUID(mt->majortype, MEDIATYPE_Video) || !mt->bFixedSizeSamples) return E_INVALIDARG;
  if (!isOfferedSubtype(mt->subtype)) return E_INVALIDARG;
  const VIDEOINFOHEADER* vih = vkit::VideoInfoOf(*mt);
  if (vih == nullptr) return E_INVALIDARG;
  const LONG height = vih->bmiHeader.biHeight;
  // The absolute height is compared first, so for a 240-row area both 240 and -240 pass here; the
  // next line then turns down -240, because the grab delivers bottom-up rows only.
  if (vih->bmiHeader.biWidth != imageWidth_ || (height < 0 ? -height : height) != imageHeight_) return E_INVALIDARG;
  if (height < 0) return E_INVALIDARG;
  // The header must describe what its subtype says, or the grab would write another format (or
  // more bytes) than the connection agreed.
  if (!IsEqualGUID(vkit::SubtypeOfVideoInfo(*mt), mt->subtype)) return E_INVALIDARG;
  return S_OK;
}

HRESULT CPushPinWindow::SetMediaType(const AM_MEDIA_TYPE* mt) {
  // Lock order is the filter's state lock first, then sharedState_ further down; the second keeps
  // the worker from grabbing into a half-replaced target.
  vkit::Lock lock(*Source()->StateLock());
  HRESULT hr = vkit::SourceStream::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  const VIDEOINFOHEADER* vih = mt != nullptr ? vkit::VideoInfoOf(*mt) : nullptr;
  if (vih == nullptr) return E_UNEXPECTED;
  switch (vih->bmiHeader.biBitCount) {
    case 8: case 16: case 24: case 32: break;
    default: return E_INVALIDARG;
  }
  // The grab's target: the header and what follows it (masks or colour table), as far as the
  // format block holds them.
  vkit::Lock fill(sharedState_);
  std::memset(&grabInfo_, 0, sizeof grabInfo_);
  const size_t offset = offsetof(VIDEOINFOHEADER, bmiHeader);
  // Copies no more than the format block holds and grabInfo_ can take. A plain 88-byte
  // VIDEOINFOHEADER has its bitmap header at offset 48, so 40 bytes are copied and the colour
  // entries stay zero from the memset.
  size_t available = mt->cbFormat > offset ? mt->cbFormat - offset : 0;
  if (available > sizeof grabInfo_) available = sizeof grabInfo_;
  std::memcpy(&grabInfo_, &vih->bmiHeader, available);
  grabInfo_.header.biSize = sizeof(BITMAPINFOHEADER);
  // Computed from the dimensions rather than taken from the type's biSizeImage; FillBuffer
  // compares each sample's size with this figure before it grabs.
  imageBytes_ = vkit::ImageSize(vih->bmiHeader.biWidth, vih->bmiHeader.biHeight, vih->bmiHeader.biBitCount);
  grabInfo_.header.biSizeImage = imageBytes_;
  return S_OK;
}

HRESULT CPushPinWindow::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props) {
  if (allocator == nullptr || props == nullptr) return E_POINTER;
  vkit::Lock lock(*Source()->StateLock());
  const AM_MEDIA_TYPE* mt = ConnectedType();
  const VIDEOINFOHEADER* vih = mt != nullptr ? vkit::VideoInfoOf(*mt) : nullptr;
  if (vih == nullptr) return E_UNEXPECTED;
  // Asks for a single buffer as large as the connected type's image. The allocator may settle on
  // other values, so the size it really granted is checked afterwards.
  props->cBuffers = 1;
  props->cbBuffer = static_cast<long>(vih->bmiHeader.biSizeImage);
  if (props->cbAlign <= 0) props->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual = {};
  const HRESULT hr = allocator->SetProperties(props, &actual);
  if (FAILED(hr)) return hr;
  if (actual.cbBuffer < props->cbBuffer) return E_FAIL;
  return S_OK;
}

// Quality messages are declined: the pace comes from the frame request, and nothing here skips
// frames to catch up.
HRESULT CPushPinWindow::Notify(IBaseFilter*, Quality) { return E_FAIL; }

HRESULT CPushPinWindow::Active() {
  {
    vkit::Lock lock(sharedState_);
    lastRequestReturn_ = 0;
  }
  const long delivered = DeliveredCount();
  {
    vkit::Lock lock(haltMutex_);
    halting_ = false;
    parked_ = false;
    refused_ = false;
    deliveredAtRun_ = delivered;
  }
  const HRESULT hr = vkit::SourceStream::Active();
  // No worker came into being (no thread could be made): nothing recorded is on its way, so a
  // halt has nothing to wait for.
  if (FAILED(hr)) MarkParked();
  return hr;
}

// Sets the flag even when there is no worker to wait for; Active clears it at the next run. The
// wait gives haltMutex_ up while it sleeps, which lets the worker set parked_. A timeout is not
// reported to the caller.
void CPushPinWindow::HaltAfterCurrentFrame(DWORD timeoutMs) {
  vkit::Lock lock(haltMutex_);
  halting_ = true;
  if (Source()->CurrentState() == State_Stopped || !IsConnected()) return;  // no worker thread
  // Parked means back in FillBuffer after the last delivery: nothing recorded is still on its way.
  haltChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return parked_; });
}

void CPushPinWindow::MarkParked() {
  {
    vkit::Lock lock(haltMutex_);
    parked_ = true;
  }
  haltChanged_.notify_all();
}

// Announces the park before waiting, since a halt may already be blocked on it. The worker then
// stays here until the stop is signalled, and S_FALSE tells the base class that the sample holds
// no frame.
HRESULT CPushPinWindow::ParkUntilStopped() {
  MarkParked();
  while (!WaitForStop(100)) {
  }
  return S_FALSE;
}

void CPushPinWindow::OnStreamAborted(HRESULT why) {
  LogMessage("CPushPinWindow: downstream refused frame %ld (0x%08lx): nothing more is recorded until the "
             "stop\n",
             static_cast<long>(FrameNumber()), static_cast<unsigned long>(why));
  const long delivered = DeliveredCount();
  {
    vkit::Lock lock(haltMutex_);
    refused_ = true;
    refusal_ = Refusal{delivered - deliveredAtRun_, why, 0};
  }
  MarkParked();  // nothing recorded is on its way any more
  while (!StopRequested()) {
    if (params_ != nullptr && params_->frameRequest != nullptr &&
        params_->frameRequest(params_->user) != kFrameAbandoned) {
      if (params_->frameTaken != nullptr) params_->frameTaken(params_->user);
      vkit::Lock lock(haltMutex_);
      refusal_.answeredAfter += 1;
      continue;
    }
    while (!WaitForStop(100)) {
    }
  }
}

HRESULT CPushPinWindow::OnThreadDestroy() {
  // The grabber's GDI objects first, so that nothing of the recording is left once a stop that
  // waits for the worker returns.
  grabber_.Release();
  MarkParked();
  return S_OK;
}

bool CPushPinWindow::TakeRefusal(Refusal* out) {
  vkit::Lock lock(haltMutex_);
  if (!refused_) return false;
  refused_ = false;
  if (out != nullptr) *out = refusal_;
  return true;
}

int32_t CPushPinWindow::FrameNumber() {
  vkit::Lock lock(sharedState_);
  return frameNumber_;
}

// Reads and clears under one lock, so no frame is counted twice or lost between two calls. It can
// block for as long as FillBuffer waits in the frame request.
CPushPinWindow::Costs CPushPinWindow::TakeCosts() {
  vkit::Lock lock(sharedState_);
  Costs taken = costs_;
  costs_ = Costs{};
  return taken;
}

HRESULT CPushPinWindow::FillBuffer(IMediaSample* sample) {
  if (sample == nullptr) return E_POINTER;
  bool halting;
  {
    vkit::Lock lock(haltMutex_);
    halting = halting_;
  }
  if (halting) return ParkUntilStopped();

  vkit::Lock lock(sharedState_);
  LARGE_INTEGER entered;
  QueryPerformanceCounter(&entered);
  if (lastRequestReturn_ != 0) {
    costs_.cycles += 1;
    costs_.cycleTicks += entered.QuadPart - lastRequestReturn_;
  }
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  const long size = sample->GetSize();
  if (params_ != nullptr && params_->frameRequest != nullptr) {
    if (params_->frameRequest(params_->user) == kFrameAbandoned) {
      lastRequestReturn_ = 0;
      lock.unlock();
      return ParkUntilStopped();
    }
  }
  LARGE_INTEGER returned;
  QueryPerformanceCounter(&returned);
  lastRequestReturn_ = returned.QuadPart;
  // A buffer smaller than the agreed image would be overrun: it keeps what it held.
  GrabTimes grabTimes;
  if (data != nullptr && imageBytes_ != 0 && size >= 0 && static_cast<DWORD>(size) >= imageBytes_)
    grabber_.Grab(rect_, data, reinterpret_cast<BITMAPINFO*>(&grabInfo_), &grabTimes);
  costs_.frames += 1;
  costs_.blitTicks += grabTimes.blitTicks;
  costs_.convertTicks += grabTimes.convertTicks;
  if (params_ != nullptr && params_->frameTaken != nullptr) params_->frameTaken(params_->user);

  const wsrc::SampleTimes times = wsrc::TimesOfFrame(frameNumber_, frameLength_);
  REFERENCE_TIME start = times.start, stop = times.stop;
  sample->SetTime(&start, &stop);
  frameNumber_ += 1;
  // The trace line goes out in one write. Formatted into the stream, the C runtime puts it out a
  // character at a time, and on a standard output it keeps no buffer for (a console, the null
  // device) that is one write per character; the stream's own writes do the same for a whole line
  // there. So the line is formatted here, whatever the stream holds goes first, and the line
  // follows in one write: the same bytes in the same order, under the stream's lock.
  char trace[24];
  const int length = std::snprintf(trace, sizeof trace, "\rframe %d", frameNumber_);
  if (length > 0) {
    _lock_file(stdout);
    std::fflush(stdout);
    _write(_fileno(stdout), trace, static_cast<unsigned>(length));
    _unlock_file(stdout);
  }
  sample->SetSyncPoint(TRUE);
  return S_OK;
}

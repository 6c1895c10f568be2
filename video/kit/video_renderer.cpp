#include "video_renderer.h"

#include <chrono>

namespace vkit {

namespace {

constexpr double kUnitsPerSecond = 10000000.0;  // REFERENCE_TIME counts 100 ns

LONGLONG ToUnits(REFTIME seconds) {
  return static_cast<LONGLONG>(seconds * kUnitsPerSecond + (seconds < 0 ? -0.5 : 0.5));
}
REFTIME ToSeconds(LONGLONG units) { return static_cast<REFTIME>(units) / kUnitsPerSecond; }

bool IsMediaTime(const GUID* format) { return IsEqualGUID(*format, TIME_FORMAT_MEDIA_TIME); }

}  // namespace

VideoRenderer::VideoRenderer(IUnknown* outer, const CLSID& clsid)
    : BaseFilter(outer, clsid), pin_(this, &mutex_, this, L"In") {}

VideoRenderer::~VideoRenderer() = default;

HRESULT VideoRenderer::QueryOwnInterface(REFIID riid, void** out) {
  if (IsEqualIID(riid, IID_IMediaSeeking)) {
    *out = static_cast<IMediaSeeking*>(this);
  } else if (IsEqualIID(riid, IID_IMediaPosition)) {
    *out = static_cast<IMediaPosition*>(this);
  } else if (IsEqualIID(riid, IID_IAMFilterMiscFlags)) {
    *out = static_cast<IAMFilterMiscFlags*>(this);
  } else {
    return BaseFilter::QueryOwnInterface(riid, out);
  }
  return S_OK;
}

IPin* VideoRenderer::PinAt(int index) { return index == 0 ? &pin_ : nullptr; }

// ---- state -------------------------------------------------------------------------------------

void VideoRenderer::PauseLocked() {
  // Nothing will arrive through an unconnected pin: such a pause completes at once.
  if (state_ == State_Stopped) {
    cued_ = !pin_.ConnectedUnderLock();
  } else if (state_ == State_Running) {
    // A sample waiting for its time, or the end of the stream, is what a pause shows.
    cued_ = !pin_.ConnectedUnderLock() || waiting_samples_ > 0 || end_of_stream_;
  }
  state_ = State_Paused;
}

HRESULT VideoRenderer::Stop() {
  Lock lock(mutex_);
  state_ = State_Stopped;
  cued_ = false;
  end_of_stream_ = false;
  complete_sent_ = false;
  ++epoch_;
  changed_.notify_all();
  return S_OK;
}

HRESULT VideoRenderer::Pause() {
  Lock lock(mutex_);
  PauseLocked();
  changed_.notify_all();
  return S_OK;
}

HRESULT VideoRenderer::Run(REFERENCE_TIME start) {
  Lock lock(mutex_);
  if (state_ == State_Stopped) PauseLocked();
  start_time_ = start;
  state_ = State_Running;
  changed_.notify_all();
  return S_OK;
}

HRESULT VideoRenderer::GetState(DWORD timeout_ms, FILTER_STATE* state) {
  if (!state) return E_POINTER;
  Lock lock(mutex_);
  auto settled = [this] { return state_ != State_Paused || cued_; };
  if (!settled()) {
    if (timeout_ms == INFINITE)
      changed_.wait(lock, settled);
    else
      changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), settled);
  }
  *state = state_;
  return settled() ? S_OK : VFW_S_STATE_INTERMEDIATE;
}

REFERENCE_TIME VideoRenderer::TimeUntilLocked(REFERENCE_TIME at) {
  if (!clock_) return 0;
  REFERENCE_TIME now = 0;
  if (FAILED(clock_->GetTime(&now))) return 0;
  return start_time_ + at - now;
}

void VideoRenderer::WaitLocked(std::unique_lock<std::mutex>& lock, REFERENCE_TIME wait) {
  // Woken early by any change of state; the caller looks again either way.
  changed_.wait_for(lock, std::chrono::microseconds(wait / 10 + 1));
}

// ---- streaming ---------------------------------------------------------------------------------

HRESULT VideoRenderer::PinReceive(IMediaSample* sample) {
  REFERENCE_TIME start = 0, end = 0;
  const bool timed = SUCCEEDED(sample->GetTime(&start, &end));

  Lock lock(mutex_);
  if (state_ == State_Stopped) return VFW_E_WRONG_STATE;
  if (flushing_) return S_FALSE;
  if (end_of_stream_) return VFW_E_SAMPLE_REJECTED_EOS;
  const uint64_t epoch = epoch_;
  last_timed_ = timed;
  if (timed) last_end_ = end;

  bool shown = false;
  if (state_ == State_Paused && !cued_) {
    // The cue: the picture at the paused position is shown now, then the pause completes.
    lock.unlock();
    DoRenderSample(sample);
    lock.lock();
    shown = true;
    if (epoch_ == epoch && state_ == State_Paused) {
      cued_ = true;
      changed_.notify_all();
    }
  }

  if (!shown) ++waiting_samples_;
  HRESULT result = S_OK;
  bool show = false;
  for (;;) {
    if (epoch_ != epoch || flushing_) {
      result = state_ == State_Stopped ? VFW_E_WRONG_STATE : S_FALSE;
      break;
    }
    if (state_ == State_Paused) {
      changed_.wait(lock);
      continue;
    }
    if (shown) break;
    const REFERENCE_TIME wait = timed ? TimeUntilLocked(start) : 0;
    if (wait <= 0) {
      show = true;
      break;
    }
    WaitLocked(lock, wait);
  }
  if (!shown) --waiting_samples_;
  lock.unlock();

  if (show) DoRenderSample(sample);
  return result;
}

HRESULT VideoRenderer::PinEndOfStream() {
  Lock lock(mutex_);
  if (state_ == State_Stopped) return S_OK;  // nothing is playing: nothing to complete
  if (flushing_) return S_FALSE;
  if (end_of_stream_) return S_OK;
  end_of_stream_ = true;
  if (state_ == State_Paused) cued_ = true;  // an ended stream has nothing more to cue
  changed_.notify_all();

  // Completion is due when running and the last sample's end time has come.
  const uint64_t epoch = epoch_;
  bool send = false;
  for (;;) {
    if (epoch_ != epoch || flushing_) break;
    if (state_ == State_Paused) {
      changed_.wait(lock);
      continue;
    }
    const REFERENCE_TIME wait = last_timed_ ? TimeUntilLocked(last_end_) : 0;
    if (wait <= 0) {
      send = !complete_sent_;
      complete_sent_ = true;
      break;
    }
    WaitLocked(lock, wait);
  }
  lock.unlock();

  if (send) {
    NotifyEvent(EC_COMPLETE, S_OK,
                reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
  }
  return S_OK;
}

HRESULT VideoRenderer::PinBeginFlush() {
  Lock lock(mutex_);
  flushing_ = true;
  ++epoch_;
  changed_.notify_all();
  return S_OK;
}

HRESULT VideoRenderer::PinEndFlush() {
  Lock lock(mutex_);
  flushing_ = false;
  end_of_stream_ = false;
  complete_sent_ = false;
  last_timed_ = false;
  // A paused renderer waits for the first sample from the new position.
  cued_ = !pin_.ConnectedUnderLock();
  changed_.notify_all();
  return S_OK;
}

// ---- seeking, passed upstream ------------------------------------------------------------------

HRESULT VideoRenderer::UpstreamSeeking(ComPtr<IMediaSeeking>* seeking) {
  ComPtr<IPin> peer = pin_.Peer();
  if (!peer) return VFW_E_NOT_CONNECTED;
  if (FAILED(peer.As(seeking))) return E_NOTIMPL;
  return S_OK;
}

#define VKIT_FORWARD_SEEKING(call)                \
  do {                                            \
    ComPtr<IMediaSeeking> upstream;               \
    HRESULT hr_ = UpstreamSeeking(&upstream);     \
    if (FAILED(hr_)) return hr_;                  \
    return upstream->call;                        \
  } while (0)

HRESULT VideoRenderer::GetCapabilities(DWORD* caps) {
  if (!caps) return E_POINTER;
  VKIT_FORWARD_SEEKING(GetCapabilities(caps));
}
HRESULT VideoRenderer::CheckCapabilities(DWORD* caps) {
  if (!caps) return E_POINTER;
  VKIT_FORWARD_SEEKING(CheckCapabilities(caps));
}
HRESULT VideoRenderer::IsFormatSupported(const GUID* format) {
  if (!format) return E_POINTER;
  return IsMediaTime(format) ? S_OK : S_FALSE;
}
HRESULT VideoRenderer::QueryPreferredFormat(GUID* format) {
  if (!format) return E_POINTER;
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}
HRESULT VideoRenderer::GetTimeFormat(GUID* format) {
  if (!format) return E_POINTER;
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}
HRESULT VideoRenderer::IsUsingTimeFormat(const GUID* format) {
  if (!format) return E_POINTER;
  return IsMediaTime(format) ? S_OK : S_FALSE;
}
HRESULT VideoRenderer::SetTimeFormat(const GUID* format) {
  if (!format) return E_POINTER;
  return IsMediaTime(format) ? S_OK : E_INVALIDARG;
}
HRESULT VideoRenderer::GetDuration(LONGLONG* duration) {
  if (!duration) return E_POINTER;
  VKIT_FORWARD_SEEKING(GetDuration(duration));
}
HRESULT VideoRenderer::GetStopPosition(LONGLONG* stop) {
  if (!stop) return E_POINTER;
  VKIT_FORWARD_SEEKING(GetStopPosition(stop));
}
HRESULT VideoRenderer::GetCurrentPosition(LONGLONG* current) {
  if (!current) return E_POINTER;
  VKIT_FORWARD_SEEKING(GetCurrentPosition(current));
}
HRESULT VideoRenderer::ConvertTimeFormat(LONGLONG* target, const GUID* target_format,
                                         LONGLONG source, const GUID* source_format) {
  if (!target) return E_POINTER;
  VKIT_FORWARD_SEEKING(ConvertTimeFormat(target, target_format, source, source_format));
}
HRESULT VideoRenderer::SetPositions(LONGLONG* current, DWORD current_flags, LONGLONG* stop,
                                    DWORD stop_flags) {
  VKIT_FORWARD_SEEKING(SetPositions(current, current_flags, stop, stop_flags));
}
HRESULT VideoRenderer::GetPositions(LONGLONG* current, LONGLONG* stop) {
  VKIT_FORWARD_SEEKING(GetPositions(current, stop));
}
HRESULT VideoRenderer::GetAvailable(LONGLONG* earliest, LONGLONG* latest) {
  VKIT_FORWARD_SEEKING(GetAvailable(earliest, latest));
}
HRESULT VideoRenderer::SetRate(double rate) { VKIT_FORWARD_SEEKING(SetRate(rate)); }
HRESULT VideoRenderer::GetRate(double* rate) {
  if (!rate) return E_POINTER;
  VKIT_FORWARD_SEEKING(GetRate(rate));
}
HRESULT VideoRenderer::GetPreroll(LONGLONG* preroll) {
  if (!preroll) return E_POINTER;
  VKIT_FORWARD_SEEKING(GetPreroll(preroll));
}

// ---- IMediaPosition ----------------------------------------------------------------------------

HRESULT VideoRenderer::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT VideoRenderer::get_Duration(REFTIME* length) {
  if (!length) return E_POINTER;
  LONGLONG units = 0;
  HRESULT hr = GetDuration(&units);
  if (SUCCEEDED(hr)) *length = ToSeconds(units);
  return hr;
}
HRESULT VideoRenderer::put_CurrentPosition(REFTIME time) {
  LONGLONG units = ToUnits(time);
  return SetPositions(&units, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}
HRESULT VideoRenderer::get_CurrentPosition(REFTIME* time) {
  if (!time) return E_POINTER;
  LONGLONG units = 0;
  HRESULT hr = GetCurrentPosition(&units);
  if (SUCCEEDED(hr)) *time = ToSeconds(units);
  return hr;
}
HRESULT VideoRenderer::get_StopTime(REFTIME* time) {
  if (!time) return E_POINTER;
  LONGLONG units = 0;
  HRESULT hr = GetStopPosition(&units);
  if (SUCCEEDED(hr)) *time = ToSeconds(units);
  return hr;
}
HRESULT VideoRenderer::put_StopTime(REFTIME time) {
  LONGLONG units = ToUnits(time);
  return SetPositions(nullptr, AM_SEEKING_NoPositioning, &units, AM_SEEKING_AbsolutePositioning);
}
HRESULT VideoRenderer::get_PrerollTime(REFTIME* time) {
  if (!time) return E_POINTER;
  LONGLONG units = 0;
  HRESULT hr = GetPreroll(&units);
  if (SUCCEEDED(hr)) *time = ToSeconds(units);
  return hr;
}
HRESULT VideoRenderer::put_PrerollTime(REFTIME) { return E_NOTIMPL; }
HRESULT VideoRenderer::put_Rate(double rate) { return SetRate(rate); }
HRESULT VideoRenderer::get_Rate(double* rate) { return GetRate(rate); }

HRESULT VideoRenderer::CanSeekForward(LONG* can) {
  if (!can) return E_POINTER;
  DWORD caps = 0;
  HRESULT hr = GetCapabilities(&caps);
  if (FAILED(hr)) return hr;
  *can = (caps & AM_SEEKING_CanSeekForwards) ? OATRUE : OAFALSE;
  return S_OK;
}
HRESULT VideoRenderer::CanSeekBackward(LONG* can) {
  if (!can) return E_POINTER;
  DWORD caps = 0;
  HRESULT hr = GetCapabilities(&caps);
  if (FAILED(hr)) return hr;
  *can = (caps & AM_SEEKING_CanSeekBackwards) ? OATRUE : OAFALSE;
  return S_OK;
}

ULONG VideoRenderer::GetMiscFlags() { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

}  // namespace vkit

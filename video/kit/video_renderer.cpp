/*
 * Holds the streaming thread inside a sample or end-of-stream call until the graph's state and
 * clock allow it to go on, and hands each sample to DoRenderSample at that moment. Application
 * calls (Stop, Pause, Run) and flush calls change the shared state under mutex_ and signal
 * changed_; the loops in PinReceive and PinEndOfStream then look at the whole state again instead
 * of trusting the wake-up. Every flush must be closed by PinEndFlush, since nothing else here
 * clears flushing_. Position and rate queries take a separate path that leaves this state alone:
 * the seconds-based methods convert units and call the IMediaSeeking methods, which mostly forward
 * to the connected pin.
 */
#include "video_renderer.h"

#include <chrono>

namespace vkit {

namespace {

constexpr double kUnitsPerSecond = 10000000.0;  // REFERENCE_TIME counts 100 ns

LONGLONG ToUnits(REFTIME seconds) {
  return static_cast<LONGLONG>(seconds * kUnitsPerSecond + (seconds < 0 ? -0.5 : 0.5));
}
REFTIME ToSeconds(LONGLONG units) { return static_cast<REFTIME>(units) / kUnitsPerSecond; }

// Reads through the pointer unchecked, so callers test for null first.
bool IsMediaTime(const GUID* format) { return IsEqualGUID(*format, TIME_FORMAT_MEDIA_TIME); }

}  // namespace

// The pin is given the address of the filter's own mutex_, so one lock covers both the connection
// and the streaming state.
VideoRenderer::VideoRenderer(IUnknown* outer, const CLSID& clsid)
    : BaseFilter(outer, clsid), pin_(this, &mutex_, this, L"In") {}

VideoRenderer::~VideoRenderer() = default;

// Each cast selects the base subobject whose vtable belongs to the requested interface; a plain
// this pointer would have the wrong layout for the caller.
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
  // A Pause while already paused matches neither branch above, so a cue that was already reached
  // is kept.
  state_ = State_Paused;
}

HRESULT VideoRenderer::Stop() try {
  Lock lock(mutex_);
  state_ = State_Stopped;
  cued_ = false;
  end_of_stream_ = false;
  complete_sent_ = false;
  // The next run's end of stream waits for that run's samples, not for the last one of this run
  // (a Run without a seek starts the stream clock again from the new start time).
  last_timed_ = false;
  last_end_ = 0;
  // The state alone would not be enough to release a waiting call: if Pause follows Stop before
  // the thread wakes, it sees State_Paused again. Its saved number, say 4, no longer equals 5, so
  // it still gives up.
  ++epoch_;
  changed_.notify_all();
  return S_OK;
} VKIT_COM_CATCH

HRESULT VideoRenderer::Pause() try {
  Lock lock(mutex_);
  PauseLocked();
  changed_.notify_all();
  return S_OK;
} VKIT_COM_CATCH

HRESULT VideoRenderer::Run(REFERENCE_TIME start) try {
  Lock lock(mutex_);
  // The paused state set here is never visible outside, as the lock is held until State_Running is
  // stored. The first sample of a direct Run therefore waits for its time instead of being shown
  // as a cue.
  if (state_ == State_Stopped) PauseLocked();
  // Set before the wake-up, so waiting calls work out their remaining time from the new start.
  start_time_ = start;
  state_ = State_Running;
  changed_.notify_all();
  return S_OK;
} VKIT_COM_CATCH

HRESULT VideoRenderer::GetState(DWORD timeout_ms, FILTER_STATE* state) try {
  if (!state) return E_POINTER;
  Lock lock(mutex_);
  // Only a pause without its cue is unsettled; stopped and running answer at once.
  auto settled = [this] { return state_ != State_Paused || cued_; };
  if (!settled()) {
    if (timeout_ms == INFINITE)
      changed_.wait(lock, settled);
    else
      changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), settled);
  }
  *state = state_;
  // Tested again because the wait may have timed out; the state is written out in either case.
  return settled() ? S_OK : VFW_S_STATE_INTERMEDIATE;
} VKIT_COM_CATCH

REFERENCE_TIME VideoRenderer::TimeUntilLocked(REFERENCE_TIME at) {
  // With a start time of 50,000,000, a stream time of 10,000,000 and a clock at 55,000,000, the
  // result is 5,000,000, or half a second. A late sample gives a negative number, which callers
  // treat as due.
  if (!clock_) return 0;
  REFERENCE_TIME now = 0;
  if (FAILED(clock_->GetTime(&now))) return 0;
  return start_time_ + at - now;
}

// Converts 100 ns units to microseconds. The added 1 makes up for the truncating division: 25
// units wait 3 microseconds, and 1 to 9 units do not become a zero wait that would spin.
void VideoRenderer::WaitLocked(std::unique_lock<vkit::Mutex>& lock, REFERENCE_TIME wait) {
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
  // Remembers which stretch of streaming this sample belongs to; a different number later means a
  // Stop or flush came in between.
  const uint64_t epoch = epoch_;
  last_timed_ = timed;
  if (timed) last_end_ = end;

  bool shown = false;
  if (state_ == State_Paused && !cued_) {
    // The cue: the picture at the paused position is shown now, then the pause completes.
    lock.unlock();
    // Drawn without the lock, so the state may change meanwhile; the cue counts below only if no
    // Stop or flush intervened and the filter is still paused.
    DoRenderSample(sample);
    lock.lock();
    shown = true;
    if (epoch_ == epoch && state_ == State_Paused) {
      cued_ = true;
      changed_.notify_all();
    }
  }

  // Counts only samples still to be drawn, because PauseLocked takes a nonzero count as a picture
  // in hand.
  if (!shown) ++waiting_samples_;
  HRESULT result = S_OK;
  bool show = false;
  for (;;) {
    // Tested before the pause and the clock, so an abandoned sample neither blocks again nor gets
    // drawn.
    if (epoch_ != epoch || flushing_) {
      result = state_ == State_Stopped ? VFW_E_WRONG_STATE : S_FALSE;
      break;
    }
    if (state_ == State_Paused) {
      changed_.wait(lock);
      continue;
    }
    // The cue sample leaves here once running, without being drawn a second time.
    if (shown) break;
    // Worked out afresh on each pass, since a pause followed by Run moves the start time.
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
    // Waits for the end time, not the start: a last sample spanning 90,000,000 to 90,400,000 stays
    // up 0.04 s before completion.
    const REFERENCE_TIME wait = last_timed_ ? TimeUntilLocked(last_end_) : 0;
    if (wait <= 0) {
      send = !complete_sent_;
      complete_sent_ = true;
      break;
    }
    WaitLocked(lock, wait);
  }
  // The event goes out with mutex_ released, so a handler that calls back into the filter can take
  // it.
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
  // Releases calls already waiting, while flushing_ turns away new ones until PinEndFlush.
  ++epoch_;
  changed_.notify_all();
  return S_OK;
}

HRESULT VideoRenderer::PinEndFlush() {
  Lock lock(mutex_);
  // The epoch need not advance again: calls from before the flush hold an older number, even if
  // they wake only now.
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
  // The two failures differ: no connection at all, or a connected pin that does not offer
  // IMediaSeeking.
  ComPtr<IPin> peer = pin_.Peer();
  if (!peer) return VFW_E_NOT_CONNECTED;
  if (FAILED(peer.As(seeking))) return E_NOTIMPL;
  return S_OK;
}

// Returns from the enclosing method, so nothing after it runs. The local pointer keeps the
// upstream interface referenced during the call. mutex_ is not taken here, because a seek can make
// upstream flush this renderer, and PinBeginFlush needs that lock.
#define VKIT_FORWARD_SEEKING(call)                \
  do {                                            \
    ComPtr<IMediaSeeking> upstream;               \
    HRESULT hr_ = UpstreamSeeking(&upstream);     \
    if (FAILED(hr_)) return hr_;                  \
    return upstream->call;                        \
  } while (0)

HRESULT VideoRenderer::GetCapabilities(DWORD* caps) try {
  if (!caps) return E_POINTER;
  VKIT_FORWARD_SEEKING(GetCapabilities(caps));
} VKIT_COM_CATCH
HRESULT VideoRenderer::CheckCapabilities(DWORD* caps) try {
  if (!caps) return E_POINTER;
  VKIT_FORWARD_SEEKING(CheckCapabilities(caps));
} VKIT_COM_CATCH
HRESULT VideoRenderer::IsFormatSupported(const GUID* format) try {
  if (!format) return E_POINTER;
  // S_FALSE is a success code, so callers must compare with S_OK rather than use SUCCEEDED.
  return IsMediaTime(format) ? S_OK : S_FALSE;
} VKIT_COM_CATCH
HRESULT VideoRenderer::QueryPreferredFormat(GUID* format) try {
  if (!format) return E_POINTER;
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
} VKIT_COM_CATCH
HRESULT VideoRenderer::GetTimeFormat(GUID* format) try {
  if (!format) return E_POINTER;
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
} VKIT_COM_CATCH
HRESULT VideoRenderer::IsUsingTimeFormat(const GUID* format) try {
  if (!format) return E_POINTER;
  return IsMediaTime(format) ? S_OK : S_FALSE;
} VKIT_COM_CATCH
HRESULT VideoRenderer::SetTimeFormat(const GUID* format) try {
  if (!format) return E_POINTER;
  // Nothing is stored or forwarded: media time is already the one format in use.
  return IsMediaTime(format) ? S_OK : E_INVALIDARG;
} VKIT_COM_CATCH
HRESULT VideoRenderer::GetDuration(LONGLONG* duration) try {
  if (!duration) return E_POINTER;
  VKIT_FORWARD_SEEKING(GetDuration(duration));
} VKIT_COM_CATCH
HRESULT VideoRenderer::GetStopPosition(LONGLONG* stop) try {
  if (!stop) return E_POINTER;
  VKIT_FORWARD_SEEKING(GetStopPosition(stop));
} VKIT_COM_CATCH
HRESULT VideoRenderer::GetCurrentPosition(LONGLONG* current) try {
  if (!current) return E_POINTER;
  VKIT_FORWARD_SEEKING(GetCurrentPosition(current));
} VKIT_COM_CATCH
HRESULT VideoRenderer::ConvertTimeFormat(LONGLONG* target, const GUID* target_format,
                                         LONGLONG source, const GUID* source_format) try {
  if (!target) return E_POINTER;
  VKIT_FORWARD_SEEKING(ConvertTimeFormat(target, target_format, source, source_format));
} VKIT_COM_CATCH
HRESULT VideoRenderer::SetPositions(LONGLONG* current, DWORD current_flags, LONGLONG* stop,
                                    DWORD stop_flags) try {
  // Null pointers pass through unchecked, as put_CurrentPosition and put_StopTime each leave one
  // position out.
  VKIT_FORWARD_SEEKING(SetPositions(current, current_flags, stop, stop_flags));
} VKIT_COM_CATCH
HRESULT VideoRenderer::GetPositions(LONGLONG* current, LONGLONG* stop) try {
  VKIT_FORWARD_SEEKING(GetPositions(current, stop));
} VKIT_COM_CATCH
HRESULT VideoRenderer::GetAvailable(LONGLONG* earliest, LONGLONG* latest) try {
  VKIT_FORWARD_SEEKING(GetAvailable(earliest, latest));
} VKIT_COM_CATCH
HRESULT VideoRenderer::SetRate(double rate) try { VKIT_FORWARD_SEEKING(SetRate(rate)); } VKIT_COM_CATCH
HRESULT VideoRenderer::GetRate(double* rate) try {
  if (!rate) return E_POINTER;
  VKIT_FORWARD_SEEKING(GetRate(rate));
} VKIT_COM_CATCH
HRESULT VideoRenderer::GetPreroll(LONGLONG* preroll) try {
  if (!preroll) return E_POINTER;
  VKIT_FORWARD_SEEKING(GetPreroll(preroll));
} VKIT_COM_CATCH

// ---- IMediaPosition ----------------------------------------------------------------------------

HRESULT VideoRenderer::GetTypeInfoCount(UINT* count) try {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
} VKIT_COM_CATCH

HRESULT VideoRenderer::get_Duration(REFTIME* length) try {
  if (!length) return E_POINTER;
  LONGLONG units = 0;
  HRESULT hr = GetDuration(&units);
  // On failure the caller's value stays untouched; on success 25,000,000 units become 2.5 seconds.
  if (SUCCEEDED(hr)) *length = ToSeconds(units);
  return hr;
} VKIT_COM_CATCH
HRESULT VideoRenderer::put_CurrentPosition(REFTIME time) try {
  LONGLONG units = ToUnits(time);
  // Moves only the current position, so 12.5 seconds is sent as 125,000,000 and the stop position
  // stays as it was.
  return SetPositions(&units, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
} VKIT_COM_CATCH
HRESULT VideoRenderer::get_CurrentPosition(REFTIME* time) try {
  if (!time) return E_POINTER;
  LONGLONG units = 0;
  HRESULT hr = GetCurrentPosition(&units);
  if (SUCCEEDED(hr)) *time = ToSeconds(units);
  return hr;
} VKIT_COM_CATCH
HRESULT VideoRenderer::get_StopTime(REFTIME* time) try {
  if (!time) return E_POINTER;
  LONGLONG units = 0;
  HRESULT hr = GetStopPosition(&units);
  if (SUCCEEDED(hr)) *time = ToSeconds(units);
  return hr;
} VKIT_COM_CATCH
HRESULT VideoRenderer::put_StopTime(REFTIME time) try {
  LONGLONG units = ToUnits(time);
  return SetPositions(nullptr, AM_SEEKING_NoPositioning, &units, AM_SEEKING_AbsolutePositioning);
} VKIT_COM_CATCH
HRESULT VideoRenderer::get_PrerollTime(REFTIME* time) try {
  if (!time) return E_POINTER;
  LONGLONG units = 0;
  HRESULT hr = GetPreroll(&units);
  if (SUCCEEDED(hr)) *time = ToSeconds(units);
  return hr;
} VKIT_COM_CATCH
HRESULT VideoRenderer::put_PrerollTime(REFTIME) try { return E_NOTIMPL; } VKIT_COM_CATCH
HRESULT VideoRenderer::put_Rate(double rate) try { return SetRate(rate); } VKIT_COM_CATCH
HRESULT VideoRenderer::get_Rate(double* rate) try { return GetRate(rate); } VKIT_COM_CATCH

HRESULT VideoRenderer::CanSeekForward(LONG* can) try {
  if (!can) return E_POINTER;
  DWORD caps = 0;
  HRESULT hr = GetCapabilities(&caps);
  // Without an upstream that can answer, the caller gets the error, not a false "cannot seek".
  if (FAILED(hr)) return hr;
  *can = (caps & AM_SEEKING_CanSeekForwards) ? OATRUE : OAFALSE;
  return S_OK;
} VKIT_COM_CATCH
HRESULT VideoRenderer::CanSeekBackward(LONG* can) try {
  if (!can) return E_POINTER;
  DWORD caps = 0;
  HRESULT hr = GetCapabilities(&caps);
  if (FAILED(hr)) return hr;
  *can = (caps & AM_SEEKING_CanSeekBackwards) ? OATRUE : OAFALSE;
  return S_OK;
} VKIT_COM_CATCH

ULONG VideoRenderer::GetMiscFlags() { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

}  // namespace vkit

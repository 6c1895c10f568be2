#include "source_stream.h"

#include <chrono>

#include "module_hold.h"

namespace vkit {

SourceStream::SourceStream(HRESULT* hr, SourceFilter* filter, const wchar_t* name)
    : BaseOutputPin(filter, filter->StateLock(), name), source_(filter) {
  filter->AddPin(this);
  if (hr) *hr = S_OK;
}

SourceStream::~SourceStream() {
  // The filter stops its pins before it is released; this is the last resort for one that was not.
  StopThread();
  source_->RemovePin(this);
}

HRESULT SourceStream::Active() {
  if (!IsConnected()) return S_OK;
  StopThread();  // a thread that ended by itself in an earlier run
  HRESULT hr = BaseOutputPin::Active();
  if (FAILED(hr)) return hr;
  ComPtr<IBaseFilter> downstream;
  if (ComPtr<IPin> peer = Peer()) {
    PIN_INFO info{};
    if (SUCCEEDED(peer->QueryPinInfo(&info)) && info.pFilter) downstream.Attach(info.pFilter);
  }
  {
    Lock lock(mutex_);
    stop_ = false;
    halted_ = false;
    flushing_ = false;
    downstream_ = downstream;
  }
  // A system thread, not the C++ runtime's: its thread library duplicates the new thread's handle
  // and ends the process when that is refused.
  DWORD id = 0;
  thread_ = CreateThread(nullptr, 0, &SourceStream::ThreadStart, this, 0, &id);
  if (thread_ != nullptr) worker_id_.store(id, std::memory_order_release);
  if (thread_ == nullptr) {
    BaseOutputPin::Inactive();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT SourceStream::Inactive() {
  StopThread();
  return BaseOutputPin::Inactive();
}

void SourceStream::StopThread() {
  {
    Lock lock(mutex_);
    stop_ = true;
    halted_ = true;
  }
  changed_.notify_all();
  // Wakes a worker waiting for a buffer (GetBuffer answers VFW_E_NOT_COMMITTED).
  if (ComPtr<IMemAllocator> allocator = Allocator()) allocator->Decommit();
  if (thread_ != nullptr) {
    if (worker_id_.load(std::memory_order_acquire) == GetCurrentThreadId()) {
      // Asked from inside a hook: the thread ends on its own, and nobody waits for it to leave
      // the module's code, so the module stays loaded for good.
      PinModule();
    } else {
      vkit::WaitForThreadEnd(thread_, INFINITE);
    }
    CloseHandle(thread_);
    thread_ = nullptr;
    worker_id_.store(0, std::memory_order_release);
  }
  Lock lock(mutex_);
  downstream_.Reset();
}

void SourceStream::HaltDelivery() {
  Lock lock(mutex_);
  halted_ = true;
  changed_.notify_all();
  if (thread_ != nullptr && worker_id_.load(std::memory_order_acquire) == GetCurrentThreadId()) return;
  changed_.wait(lock, [this] { return !delivering_; });
}

HRESULT SourceStream::Flush() {
  if (!IsConnected()) return VFW_E_NOT_CONNECTED;
  {
    Lock lock(mutex_);
    flushing_ = true;
    changed_.wait(lock, [this] { return !delivering_; });
  }
  const HRESULT begin = DeliverBeginFlush();
  const HRESULT end = DeliverEndFlush();
  {
    Lock lock(mutex_);
    flushing_ = false;
  }
  changed_.notify_all();
  return FAILED(begin) ? begin : end;
}

bool SourceStream::DeliveryHalted() {
  Lock lock(mutex_);
  return halted_;
}

long SourceStream::DeliveredCount() {
  Lock lock(mutex_);
  return delivered_;
}

bool SourceStream::StopRequested() {
  Lock lock(mutex_);
  return stop_;
}

bool SourceStream::WaitForStop(DWORD ms) {
  Lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
}

HRESULT SourceStream::DeliverIfAllowed(IMediaSample* sample) {
  ComPtr<IBaseFilter> downstream;
  {
    Lock lock(mutex_);
    if (flushing_) {
      // A sample filled before the flush is stale once it ends.
      changed_.wait(lock, [this] { return !flushing_ || halted_; });
      return S_FALSE;
    }
    if (halted_) return S_FALSE;
    delivering_ = true;
    downstream = downstream_;
  }
  HRESULT hr = S_FALSE;
  FILTER_STATE state = State_Running;
  if (downstream && SUCCEEDED(downstream->GetState(0, &state)) && state == State_Stopped) {
    // The graph is stopping (it stops downstream filters first): deliver nothing more.
    Lock lock(mutex_);
    halted_ = true;
  } else {
    hr = Deliver(sample);
  }
  {
    Lock lock(mutex_);
    delivering_ = false;
    if (hr == S_OK) ++delivered_;
  }
  changed_.notify_all();
  return hr;
}

bool SourceStream::DownstreamStopped() {
  ComPtr<IBaseFilter> downstream;
  {
    Lock lock(mutex_);
    downstream = downstream_;
  }
  FILTER_STATE state = State_Running;
  return downstream && SUCCEEDED(downstream->GetState(0, &state)) && state == State_Stopped;
}

void SourceStream::Abort(HRESULT why) {
  source_->NotifyEvent(EC_ERRORABORT, why, 0);
  OnStreamAborted(why);
}

DWORD WINAPI SourceStream::ThreadStart(void* self) {
  static_cast<SourceStream*>(self)->ThreadMain();
  return 0;
}

void SourceStream::ThreadMain() {
  worker_id_.store(GetCurrentThreadId(), std::memory_order_release);
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  try {
    Stream();
  } catch (...) {
    // An exception must not end the process from a thread of ours: the stream is aborted, and
    // a delivery it cut short no longer holds HaltDelivery or Flush.
    {
      Lock lock(mutex_);
      delivering_ = false;
    }
    changed_.notify_all();
    if (!StopRequested()) source_->NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
  }
  try {
    OnThreadDestroy();
  } catch (...) {
  }
  if (SUCCEEDED(com)) CoUninitialize();
}

void SourceStream::Stream() {
  HRESULT hr = OnThreadCreate();
  if (FAILED(hr)) {
    if (!StopRequested()) {
      source_->NotifyEvent(EC_ERRORABORT, hr, 0);
      DeliverEndOfStream();
      OnStreamAborted(hr);
    }
  } else {
    while (!StopRequested()) {
      ComPtr<IMediaSample> sample;
      hr = GetDeliveryBuffer(sample.ReleaseAndGetAddressOf(), nullptr, nullptr, 0);
      if (FAILED(hr) || !sample) {
        // Decommitted for the stop, or an allocator that gives nothing: the stream is over.
        if (!StopRequested()) Abort(FAILED(hr) ? hr : E_FAIL);
        break;
      }
      hr = FillBuffer(sample.Get());
      if (hr == S_OK) {
        hr = DeliverIfAllowed(sample.Get());
        if (FAILED(hr)) {
          sample.Reset();
          // Refused (a full disk under a writer, a filter in trouble): the graph hears of it,
          // unless the refusing filter has just stopped because the graph is stopping.
          if (!StopRequested() && !DownstreamStopped()) Abort(hr);
          break;
        }
        continue;
      }
      sample.Reset();
      if (StopRequested()) break;
      if (FAILED(hr)) source_->NotifyEvent(EC_ERRORABORT, hr, 0);
      bool halted;
      {
        Lock lock(mutex_);
        halted = halted_;
      }
      if (!halted) DeliverEndOfStream();
      if (FAILED(hr)) OnStreamAborted(hr);
      break;
    }
  }
}

}  // namespace vkit

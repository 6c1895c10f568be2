// Source stream pin: an output pin with a worker thread that pushes samples downstream.
//
// - The thread starts when the filter leaves the stopped state (Active) and runs until the filter
//   stops (Inactive): it takes an empty sample from the agreed allocator, has FillBuffer fill it
//   and delivers it. FillBuffer's S_FALSE ends the stream (end of stream goes downstream and the
//   thread waits for the stop); a failure also ends it, with EC_ERRORABORT sent to the graph.
//   A delivery that downstream refuses ends the deliveries the same way, without end of stream
//   (quietly when the refusing filter has stopped meanwhile: the graph is stopping); S_FALSE from
//   downstream is taken as a dropped sample. After an abort OnStreamAborted runs on the worker.
// - Inactive asks the thread to stop, decommits the allocator (which wakes a wait for a buffer)
//   and waits for the thread: the sample being filled is finished but not delivered.
// - Nothing is delivered once delivery is halted: by HaltDelivery (the owner's call before it
//   stops the graph), by Inactive, or when the filter downstream is already stopped (the graph
//   stops filters from the renderer up, so a sample filled during the stop would otherwise
//   reach a stopped filter). HaltDelivery returns once no delivery is in progress.
// - Flush sends BeginFlush and EndFlush downstream with no delivery in between.
// - The worker thread has COM initialised (multithreaded) for its whole life.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <atomic>
#include <thread>

#include "kit_sync.h"
#include "output_pin.h"
#include "source_filter.h"

namespace vkit {

class SourceStream : public BaseOutputPin {
 public:
  ~SourceStream() override;

  HRESULT Active() override;
  HRESULT Inactive() override;

  // Ends deliveries until the next Active; returns when no delivery is in progress (a receiver
  // that holds a sample while paused, as renderers do, holds this call until it lets go).
  void HaltDelivery();
  // BeginFlush and EndFlush downstream, no sample delivered between them; the worker goes on
  // afterwards. VFW_E_NOT_CONNECTED when not connected.
  HRESULT Flush();

  // Whether deliveries are halted (HaltDelivery, Inactive, or the downstream filter stopped).
  bool DeliveryHalted();
  // Number of samples delivered downstream (accepted with S_OK) since construction.
  long DeliveredCount();

 protected:
  // Adds the pin to `filter` under `name`; *hr (if given) receives S_OK.
  SourceStream(HRESULT* hr, SourceFilter* filter, const wchar_t* name);

  // Fills one sample on the worker thread: S_OK delivers it, S_FALSE ends the stream, a failure
  // aborts it.
  virtual HRESULT FillBuffer(IMediaSample* sample) = 0;
  // On the worker thread, before the first and after the last FillBuffer. A failure of
  // OnThreadCreate aborts the stream (EC_ERRORABORT).
  virtual HRESULT OnThreadCreate() { return S_OK; }
  virtual HRESULT OnThreadDestroy() { return S_OK; }
  // On the worker thread, once a stream that failed (not one asked to stop) has sent
  // EC_ERRORABORT with WHY; the worker ends when it returns.
  virtual void OnStreamAborted(HRESULT why) { (void)why; }

  // True once the thread has been asked to stop: for FillBuffer implementations that wait.
  bool StopRequested();
  // Waits up to `ms` milliseconds or until the stop is asked; true when asked.
  bool WaitForStop(DWORD ms);

  SourceFilter* Source() { return source_; }

 private:
  void ThreadMain();
  void Stream();
  // Delivers unless halted or the downstream filter is stopped; S_FALSE when it delivered nothing.
  HRESULT DeliverIfAllowed(IMediaSample* sample);
  // Whether the filter downstream is stopped now.
  bool DownstreamStopped();
  // EC_ERRORABORT with WHY to the graph, then OnStreamAborted.
  void Abort(HRESULT why);
  void StopThread();

  SourceFilter* source_;
  std::thread thread_;
  // The worker's system thread id, to tell a call from inside it (compared with
  // GetCurrentThreadId: asking the C++ runtime who a platform thread is can fail, see kit_sync.h).
  std::atomic<DWORD> worker_id_{0};
  vkit::Mutex mutex_;  // the flags below
  vkit::CondVar changed_;
  bool stop_ = false;
  bool halted_ = false;
  bool delivering_ = false;
  bool flushing_ = false;
  long delivered_ = 0;
  ComPtr<IBaseFilter> downstream_;    // the peer's filter while active
};

}  // namespace vkit

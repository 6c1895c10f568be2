// Video renderer base: a filter with one input pin "In" that shows each sample at its time.
//
// - Pause from stop waits for the first sample ("cue"): GetState answers VFW_S_STATE_INTERMEDIATE
//   until it has arrived and been shown (or end of stream, or when the pin is unconnected). The
//   cue sample is shown at once, so a paused graph shows the picture at its position (also after
//   a seek), and not again at Run; the streaming thread waits inside Receive until Run, Stop or a
//   flush.
// - While running each sample waits until the graph's reference clock reaches its stream time
//   (start time + the tStart given to Run) and is then handed to DoRenderSample on the streaming
//   thread. Without a clock, or without time stamps, it is shown at once. Late samples are shown,
//   never dropped. Every sample is shown at most once.
// - Stop and BeginFlush wake a waiting Receive, which then answers VFW_E_WRONG_STATE or S_FALSE;
//   Receive while stopped answers VFW_E_WRONG_STATE and while flushing S_FALSE, without waiting.
// - End of stream: once running and the last sample's end time is reached, EC_COMPLETE goes to
//   the graph (param2 = this filter's IBaseFilter), once per stream; Stop and flushes re-arm it
//   and forget the last sample's end time (only samples of the new run count).
// - Seeking goes upstream: IMediaSeeking and IMediaPosition answer from the connected upstream
//   pin's IMediaSeeking (media time only). With IAMFilterMiscFlags this is what makes a graph
//   treat the filter as a renderer.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <cstdint>

#include "kit_sync.h"
#include "base_filter.h"
#include "input_pin.h"

namespace vkit {

class VideoRenderer : public BaseFilter,
                      public IMediaSeeking,
                      public IMediaPosition,
                      public IAMFilterMiscFlags,
                      private InputPinSink {
 public:
  VKIT_PUBLIC_UNKNOWN

  // IMediaFilter
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME start) override;
  STDMETHODIMP GetState(DWORD timeout_ms, FILTER_STATE* state) override;

  int PinCount() override { return 1; }
  IPin* PinAt(int index) override;

  // IMediaSeeking, passed to the upstream pin
  STDMETHODIMP GetCapabilities(DWORD* caps) override;
  STDMETHODIMP CheckCapabilities(DWORD* caps) override;
  STDMETHODIMP IsFormatSupported(const GUID* format) override;
  STDMETHODIMP QueryPreferredFormat(GUID* format) override;
  STDMETHODIMP GetTimeFormat(GUID* format) override;
  STDMETHODIMP IsUsingTimeFormat(const GUID* format) override;
  STDMETHODIMP SetTimeFormat(const GUID* format) override;
  STDMETHODIMP GetDuration(LONGLONG* duration) override;
  STDMETHODIMP GetStopPosition(LONGLONG* stop) override;
  STDMETHODIMP GetCurrentPosition(LONGLONG* current) override;
  STDMETHODIMP ConvertTimeFormat(LONGLONG* target, const GUID* target_format, LONGLONG source,
                                 const GUID* source_format) override;
  STDMETHODIMP SetPositions(LONGLONG* current, DWORD current_flags, LONGLONG* stop,
                            DWORD stop_flags) override;
  STDMETHODIMP GetPositions(LONGLONG* current, LONGLONG* stop) override;
  STDMETHODIMP GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;
  STDMETHODIMP SetRate(double rate) override;
  STDMETHODIMP GetRate(double* rate) override;
  STDMETHODIMP GetPreroll(LONGLONG* preroll) override;

  // IDispatch: no type information
  STDMETHODIMP GetTypeInfoCount(UINT* count) override;
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) override {
    return E_NOTIMPL;
  }
  // IMediaPosition: seconds, translated to the upstream IMediaSeeking's 100 ns units
  STDMETHODIMP get_Duration(REFTIME* length) override;
  STDMETHODIMP put_CurrentPosition(REFTIME time) override;
  STDMETHODIMP get_CurrentPosition(REFTIME* time) override;
  STDMETHODIMP get_StopTime(REFTIME* time) override;
  STDMETHODIMP put_StopTime(REFTIME time) override;
  STDMETHODIMP get_PrerollTime(REFTIME* time) override;
  STDMETHODIMP put_PrerollTime(REFTIME time) override;
  STDMETHODIMP put_Rate(double rate) override;
  STDMETHODIMP get_Rate(double* rate) override;
  STDMETHODIMP CanSeekForward(LONG* can) override;
  STDMETHODIMP CanSeekBackward(LONG* can) override;

  // IAMFilterMiscFlags
  STDMETHODIMP_(ULONG) GetMiscFlags() override;

 protected:
  VideoRenderer(IUnknown* outer, const CLSID& clsid);
  ~VideoRenderer() override;
  HRESULT QueryOwnInterface(REFIID riid, void** out) override;

  // S_OK accepts a proposed type.
  virtual HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) = 0;
  // The agreed type, at connection or when a sample brings a new one.
  virtual HRESULT SetMediaType(const AM_MEDIA_TYPE* mt) = 0;
  // Shows one sample; called on the streaming thread with no lock of the filter held.
  virtual HRESULT DoRenderSample(IMediaSample* sample) = 0;

  BaseInputPin* InputPin() { return &pin_; }

 private:
  HRESULT PinCheckMediaType(const AM_MEDIA_TYPE& mt) override { return CheckMediaType(&mt); }
  HRESULT PinSetMediaType(const AM_MEDIA_TYPE& mt) override { return SetMediaType(&mt); }
  HRESULT PinReceive(IMediaSample* sample) override;
  HRESULT PinEndOfStream() override;
  HRESULT PinBeginFlush() override;
  HRESULT PinEndFlush() override;

  void PauseLocked();
  // How long (100 ns) until stream time `at` is due; 0 when due, no clock, or untimed.
  REFERENCE_TIME TimeUntilLocked(REFERENCE_TIME at);
  void WaitLocked(std::unique_lock<vkit::Mutex>& lock, REFERENCE_TIME wait);
  HRESULT UpstreamSeeking(ComPtr<IMediaSeeking>* seeking);

  BaseInputPin pin_;
  vkit::CondVar changed_;  // state, flush or cue changed; waits on mutex_
  bool cued_ = false;                // paused with a sample (or end of stream) in hand
  bool flushing_ = false;
  bool end_of_stream_ = false;
  bool complete_sent_ = false;
  int waiting_samples_ = 0;          // samples inside Receive not yet shown
  uint64_t epoch_ = 0;               // advanced by Stop and BeginFlush: waiting calls give up
  bool last_timed_ = false;          // whether the last sample had a stream time
  REFERENCE_TIME last_end_ = 0;      // end time of the last sample received
};

}  // namespace vkit

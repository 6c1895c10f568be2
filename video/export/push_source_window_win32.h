// The window source: a push source filter of one output pin ("Out") that copies the screen area
// of a window (or the whole screen) into each sample in an uncompressed RGB format and stamps it
// with synthetic times, frame number x frame length. Before each copy the pin calls the frame
// request of its WindowGrabParams, through which the export waits for the next picture.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <atomic>
#include <cstdint>

#include "kit_sync.h"
#include "screen_grab_win32.h"
#include "source_filter.h"
#include "source_stream.h"

// Called before each grab with the user value; the pin ignores the answer, except
// kFrameAbandoned: the request gave up because the recording is stopping, and the pin then
// records no frame.
typedef int32_t (*FrameRequestCallback)(void* user);
constexpr int32_t kFrameAbandoned = INT32_MIN;
// Called once the picture is in the sample, with the user value: from then on the window may
// show the next picture.
typedef int32_t (*FrameTakenCallback)(void* user);

// What the source is created with. The owner keeps it alive as long as the filter lives.
struct WindowGrabParams {
  uint32_t window;                    // native window handle; 0 records the whole screen
  FrameRequestCallback frameRequest;  // may be null
  void* user;
  double frameIncrement;              // milliseconds between frames
  int32_t compressorIndex;            // read by the export only
  FrameTakenCallback frameTaken;      // may be null
};

// {D42BF880-2ACE-11D7-BFFB-444553540000}
extern const CLSID CLSID_PushSourceWindow;

class CPushPinWindow;

class CPushSourceWindow : public vkit::SourceFilter {
 public:
  // A new filter with reference count 0 (the caller takes the first reference), or null; *hr
  // (if given) receives S_OK or E_OUTOFMEMORY.
  static CPushSourceWindow* CreateInstance(IUnknown* outer, HRESULT* hr, WindowGrabParams* params);
  ~CPushSourceWindow() override;

  CPushPinWindow* Pin() { return pin_; }

 private:
  CPushSourceWindow(IUnknown* outer, HRESULT* hr, WindowGrabParams* params);

  CPushPinWindow* pin_ = nullptr;  // owned
  WindowGrabParams* params_;       // not owned
};

class CPushPinWindow : public vkit::SourceStream {
 public:
  CPushPinWindow(HRESULT* hr, CPushSourceWindow* filter, WindowGrabParams* params);
  ~CPushPinWindow() override;

  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override;
  HRESULT GetMediaType(int position, AM_MEDIA_TYPE* mt) override;
  HRESULT SetMediaType(const AM_MEDIA_TYPE* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props) override;
  STDMETHODIMP Notify(IBaseFilter* sender, Quality q) override;
  HRESULT Active() override;

  // For a stop that must lose no frame: from now until the next run the pin records no new frame;
  // returns once every frame it recorded has been handed downstream (or after TIMEOUTMS). The
  // frame request should give up at the same time (kFrameAbandoned).
  void HaltAfterCurrentFrame(DWORD timeoutMs);

  // What a refusal left behind, for the stop's report: the frames of the run that reached
  // downstream before it, the refusal's result, and the frame requests answered as taken after
  // the refused frame (nothing of them is recorded).
  struct Refusal {
    long delivered = 0;
    HRESULT why = S_OK;
    long answeredAfter = 0;
  };
  // Once per refusal: true with OUT filled when the current or last run was refused.
  bool TakeRefusal(Refusal* out);

  int32_t FrameNumber();
  int64_t FrameLength() const { return frameLength_; }
  int32_t ImageWidth() const { return imageWidth_; }
  int32_t ImageHeight() const { return imageHeight_; }
  RECT GrabRect() const { return rect_; }

  // Figures of the frames since the last TakeCosts, for the benchmark (performance-counter
  // ticks): the screen copy, the conversion into the sample, and the whole cycle from one frame
  // request's return to the next one's call (grab, times, delivery into the multiplexer and the
  // file, the next buffer), which leaves the handshake's wait out.
  struct Costs {
    int64_t frames = 0;
    int64_t blitTicks = 0;
    int64_t convertTicks = 0;
    int64_t cycles = 0;
    int64_t cycleTicks = 0;
  };
  Costs TakeCosts();

 protected:
  HRESULT FillBuffer(IMediaSample* sample) override;
  // Downstream refused a frame (a full disk under the file writer): logged, and from then on
  // nothing is recorded, while the frame request and frame-taken calls go on being answered
  // until the stop, so that the other side of the handshake is never left waiting.
  void OnStreamAborted(HRESULT why) override;
  // The worker is gone: a halt has nothing left to wait for, and the screen grabber's GDI
  // objects go with it (nothing is kept once the export stops).
  HRESULT OnThreadDestroy() override;

 private:
  HRESULT ParkUntilStopped();
  void MarkParked();

  int32_t frameNumber_ = 0;
  int64_t frameLength_ = 0;
  RECT rect_ = {};
  int32_t imageHeight_ = 0;
  int32_t imageWidth_ = 0;
  vkit::Mutex sharedState_;  // held while a sample is filled
  WindowGrabParams* params_;

  // The current type's bitmap header with its masks or colour table: the grab's target format.
  struct {
    BITMAPINFOHEADER header;
    RGBQUAD colors[256];
  } grabInfo_ = {};
  DWORD imageBytes_ = 0;
  ScreenGrabber grabber_;  // the worker thread's, kept between its frames

  vkit::Mutex haltMutex_;
  vkit::CondVar haltChanged_;
  bool halting_ = false;
  bool parked_ = false;
  bool refused_ = false;    // the run was refused; refusal_ tells how
  Refusal refusal_;
  long deliveredAtRun_ = 0;  // the stream's delivered count when the run began

  Costs costs_;
  int64_t lastRequestReturn_ = 0;  // 0: no cycle under way
};

// Camera capture behind gvortelle.video.VideoCapture: the first usable video input device, a
// graph through the system's sample grabber (RGB24) and null renderer, every frame copied into
// the record's frame buffer and announced through the Java object's frame-ready flag.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include <cstdint>

#include "com_ptr.h"
#include "module_hold.h"
#include "rni.h"

// Byte positions of the VideoCapture object's fields in the runtime's object layout.
constexpr int kCaptureFrameReadyField = 16;
constexpr int kCaptureRecordField = 24;

typedef void (*CaptureFrameCallback)(unsigned char* pixels, void* user);

// The system's filters the graph is built from. Tests may point one at a class that does not
// exist, to see how the build copes.
struct CaptureClasses {
  CLSID sampleGrabber;
  CLSID nullRenderer;
};
extern CaptureClasses g_captureClasses;

// The grabber's callback object and the graph. Its reference count is not counted: it lives as
// long as its record (forever; only the frame buffer of a replaced record is freed).
class CaptureGraph final : public ISampleGrabberCB {
 public:
  explicit CaptureGraph(SRWLOCK* frameLock) : frameLock_(frameLock) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP SampleCB(double, IMediaSample*) override { return S_OK; }
  STDMETHODIMP BufferCB(double sampleTime, BYTE* buffer, long length) override;

  // The build takes a hold on the library (module_hold.h) that the release gives back: the
  // grabber's streaming thread calls BufferCB for as long as the graph exists.
  HRESULT BuildCaptureGraph();
  // Stops and releases the graph, after logging the device loss and stream errors it reported.
  void ReleaseCaptureGraph();
  // Installs or removes the frame callback under the frame lock: once it returns with null, no
  // call of the previous callback runs or will run.
  void SetCallback(CaptureFrameCallback callback, void* user);
  // Frees the frame buffer under the frame lock, for a graph that has stopped for good (its
  // record replaced by a later nInit); a frame that still reaches BufferCB is dropped, so the
  // buffer is never made again.
  void DiscardFrame();

  int32_t width = 0, height = 0, pitch = 0;
  int32_t capacity = 0;              // frame buffer bytes, fixed by the first frame
  unsigned char* frame = nullptr;    // latest frame, bottom-up 24-bit rows; freed by DiscardFrame
  vkit::ComPtr<IGraphBuilder> graph;
  vkit::ComPtr<ISampleGrabber> grabber;
  vkit::ComPtr<IBaseFilter> nullRenderer;

 private:
  void LogCaptureEvents();
  SRWLOCK* frameLock_;  // the record's
  CaptureFrameCallback callback_ = nullptr;
  void* user_ = nullptr;
  bool discarded_ = false;  // DiscardFrame ran: no frame is stored any more
  vkit::ModuleHold hold_;
};

struct CaptureRecord {
  CaptureGraph* graph = nullptr;
  RniObject** objectHandle = nullptr;  // the streaming thread reaches the object only through it
  RniObject* object = nullptr;         // as passed to nInit; not read
  HANDLE streamingThread = nullptr;    // set by the first frame
  bool running = false;                // nInit succeeded: width and height are answered
  // Guards the frame buffer and its geometry, the callback and the object handle between the
  // streaming thread and the Java threads: no frame is read half written.
  SRWLOCK frameLock = SRWLOCK_INIT;
  CaptureRecord() : graph(new CaptureGraph(&frameLock)) {}
};

// The capture filter of the first device with a readable friendly name that binds; or null.
vkit::ComPtr<IBaseFilter> FindCaptureDevice();
void OnCaptureFrame(unsigned char* pixels, void* user);
CaptureRecord* CaptureRecordOf(RniObject* self);

// Bodies of the natives (the exported natives add the guard).
int32_t CaptureInit(RniObject* self);
int32_t CaptureShutDown(RniObject* self);
int32_t CaptureGetFrameData(RniObject* self, RniIntArray* pixels);
int32_t CaptureGetWidth(RniObject* self);
int32_t CaptureGetHeight(RniObject* self);

// The window export behind gvortelle.video.VideoExport: the window source, optionally a
// compressor from the catalogue, and the AVI multiplexer with its file writer, in one graph built
// by Window2Avi; frames are taken one at a time through a handshake in the Java object's fields.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <new>
#include <utility>

#include "kit_sync.h"
#include "com_ptr.h"
#include "module_hold.h"
#include "push_source_window_win32.h"
#include "rni.h"

class ExportFileWriter;

// Byte positions of VideoExport's fields.
constexpr int kExportRecordField = 4;
constexpr int kExportFrameReadyField = 8;
constexpr int kExportFrameTakenField = 12;
constexpr int kExportFrameCounterField = 20;
constexpr int kExportFrameIncrementField = 24;  // double
constexpr int kExportCompressorIndexField = 40;

// The handshake's poll: every 30 ms, at most 100 sleeps (about 3 s) per frame.
constexpr DWORD kExportPollMs = 30;
constexpr int kExportPollSleeps = 100;

class Window2Avi {
 public:
  Window2Avi(const wchar_t* outputFile, uint32_t window, FrameRequestCallback frameRequest, void* user,
             double frameIncrement, int32_t compressorIndex);
  ~Window2Avi();
  Window2Avi(const Window2Avi&) = delete;
  Window2Avi& operator=(const Window2Avi&) = delete;

  // False when the multiplexer's input is not connected: such a graph must not run.
  bool Runnable() const { return runnable_; }
  // Lets every frame already recorded reach the file, then stops the graph; a frame request
  // waiting in the handshake must give up (kFrameAbandoned) for this to return promptly. False
  // when the platform's graph did not return from its stop in time (see Abandoned). EVERYFILTER
  // also stops each filter itself, for a graph whose run failed part of the way.
  bool StopKeepingFrames(const char* native, bool everyFilter = false);
  // Runs the graph (bounded like the stop); the graph's own result, or E_ABORT after the bound.
  HRESULT RunBounded(const char* native);
  // A call into the platform's graph did not return within kExportGraphWaitMs: the graph is
  // left to it, never touched or released again (releasing it would wait for the same call).
  bool Abandoned() const { return abandoned_; }
  // True once the graph has run: a later run writes the file anew.
  bool HasRun() const { return hasRun_; }
  // After a stop: when downstream refused a frame during the run (a full disk), logs where the
  // file ends and how many frames the handshake answered as taken without recording them, once.
  // NATIVE names the calling native in the line.
  void ReportRefusal(const char* native);
  // The video frames stored whole in the output file as it is now (0 when it is no AVI file);
  // -1 when it cannot be opened.
  int64_t StoredFrames();

  vkit::ComPtr<IMediaControl> mediaControl;
  vkit::ComPtr<IMediaEvent> mediaEvent;
  vkit::ComPtr<IBaseFilter> aviWriter;  // the multiplexer
  vkit::ComPtr<ICaptureGraphBuilder2> m_pBuild;
  vkit::ComPtr<IGraphBuilder> graph;
  CPushSourceWindow* source = nullptr;  // the graph holds it; sourceFilter keeps it for us
  vkit::ComPtr<IBaseFilter> sourceFilter;
  ExportFileWriter* ownWriter = nullptr;  // when our writer replaced the platform's; graph-owned
  wchar_t outputFile[256];
  WindowGrabParams params;

 private:
  HRESULT BuildMuxAndWriterByHand();
  HRESULT AddMuxAndWriter(IGraphBuilder* into);
  HRESULT EnsureWriterTakesStreams();
  bool MuxInputConnected();
  // The multiplexer exists and its output is connected to a file writer.
  bool MuxFeedsWriter();
  void RemoveFiltersBut(std::initializer_list<IBaseFilter*> keep);
  bool runnable_ = false;
  bool abandoned_ = false;
  bool hasRun_ = false;
  // The library stays loaded while this graph exists: its worker runs the handshake in our code.
  vkit::ModuleHold libraryHold_;
};

// How long a native waits for the platform's graph to run, stop or be released. The graph can
// wait for ever on a filter that never reaches the state it asks for (under Wine, a multiplexer
// whose writes failed); the Java thread, and every recording behind the export lock, must not.
constexpr DWORD kExportGraphWaitMs = 10000;
// Runs CALL on a thread of its own and waits for it at most kExportGraphWaitMs; false (logged
// with NATIVE and WHAT) when it did not return in time: it is left running. When no thread (or
// nothing to hand it) can be made, the call is made here, unbounded: it is never skipped.
bool BoundedGraphCallBoxed(const char* native, const char* what, std::function<void()>&& call);
template <typename Call>
bool BoundedGraphCall(const char* native, const char* what, Call call) {
  std::function<void()> boxed;
  try {
    boxed = call;  // may allocate: the callers run in natives and destructors
  } catch (const std::bad_alloc&) {
    call();
    return true;
  }
  return BoundedGraphCallBoxed(native, what, std::move(boxed));
}

struct ExportRecord {
  Window2Avi* graph = nullptr;
  wchar_t wszOutputFile[256] = {};
  uint32_t window = 0;
  RniObject* object = nullptr;
  RniObject** objectHandle = nullptr;
  // Set while the export stops: the handshake gives up its wait.
  std::atomic<bool> stopping{false};
  // A run that did not start the graph still answers the handshake (nothing is recorded), so
  // the Java side never waits for ever: this thread does it until the stop.
  vkit::Mutex answererMutex;
  HANDLE answerer = nullptr;
  std::atomic<long> answered{0};
};

// The frame request: waits (polling) until the Java side reports the next picture ready, or
// about 3 s; 1 when it was reported, 0 when the wait ran out, kFrameAbandoned when stopping.
int32_t AwaitExportFrame(void* user);
// Once the picture is grabbed: frame-taken set, frame-ready cleared, counter raised (its new
// value returned). Only now may the Java side draw the next picture.
int32_t MarkExportFrameTaken(void* user);

// Starts the record's answerer (once; nothing when it runs already), and stops it, logging with
// NATIVE how many frames it answered when it ran.
void StartAnsweringUnrecorded(ExportRecord* record);
void StopAnsweringUnrecorded(ExportRecord* record, const char* native);

// Bodies of the VideoExport natives.
void ExportInit(RniObject* self, RniString* path, int32_t window);
void ExportRun(RniObject* self);
void ExportStop(RniObject* self);
void ExportShutdown(RniObject* self);
// The record named by the object's field, or null.
ExportRecord* ExportRecordOf(RniObject* self);

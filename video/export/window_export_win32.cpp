#include "window_export_win32.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <vector>

#include "kit_sync.h"
#include "compressors_win32.h"
#include "file_writer_win32.h"
#include "object_fields.h"
#include "record_field.h"
#include "video_log.h"
#include "window_format.h"

using vkit::ComPtr;

namespace {

// Flushes after each text, so that a step begun with a message is visible even if the graph call
// after it hangs or crashes.
void say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// The first pin of FILTER in direction DIR (connected or not as asked, when CONNECTED is given).
ComPtr<IPin> findPin(IBaseFilter* filter, PIN_DIRECTION dir, const bool* connected = nullptr) {
  ComPtr<IEnumPins> pins;
  if (filter == nullptr || FAILED(filter->EnumPins(pins.ReleaseAndGetAddressOf())) || !pins) return nullptr;
  for (;;) {
    ComPtr<IPin> pin;
    // Any result but S_OK ends the search, so a filter without a matching pin gives null.
    if (pins->Next(1, pin.ReleaseAndGetAddressOf(), nullptr) != S_OK || !pin) return nullptr;
    PIN_DIRECTION d;
    if (FAILED(pin->QueryDirection(&d)) || d != dir) continue;
    if (connected != nullptr) {
      ComPtr<IPin> peer;
      // ConnectedTo fails on a pin that has no peer; that failure counts as "not connected" here,
      // not as an error.
      const bool isConnected = SUCCEEDED(pin->ConnectedTo(peer.ReleaseAndGetAddressOf())) && peer;
      if (isConnected != *connected) continue;
    }
    return pin;
  }
}

// Copies the eight bytes with memcpy, which needs neither a double-aligned address nor a double
// object at that place.
double readDoubleField(RniObject* object, int position) {
  double value;
  std::memcpy(&value, reinterpret_cast<unsigned char*>(object) + position, sizeof value);
  return value;
}

}  // namespace

// ---- the graph ----

Window2Avi::Window2Avi(const wchar_t* file, uint32_t window, FrameRequestCallback frameRequest, void* user,
                       double frameIncrement, int32_t compressorIndex) {
  std::wcsncpy(outputFile, file, 255);
  outputFile[255] = L'\0';
  params = WindowGrabParams{window, frameRequest, user, frameIncrement, compressorIndex, MarkExportFrameTaken};
  LogMessage(" Window2Avi(%S, %d, %lf, %ld)\n", outputFile, static_cast<int>(window), frameIncrement,
             static_cast<long>(compressorIndex));
  if (!libraryHold_.Take()) return;  // no graph: nothing will run

  HRESULT hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                                reinterpret_cast<void**>(m_pBuild.ReleaseAndGetAddressOf()));
  LogMessage(" Window2Avi() step 1\n");
  if (FAILED(hr) || !m_pBuild) {
    LogMessage(" Window2Avi(): no capture graph builder (0x%08lx)\n", static_cast<unsigned long>(hr));
    return;
  }

  hr = m_pBuild->SetOutputFileName(&MEDIASUBTYPE_Avi, outputFile, aviWriter.ReleaseAndGetAddressOf(), nullptr);
  if (FAILED(hr)) {
    LogMessage(" Window2Avi(): SetOutputFileName failed (0x%08lx): multiplexer and file writer built by hand\n",
               static_cast<unsigned long>(hr));
    hr = BuildMuxAndWriterByHand();
  }
  m_pBuild->GetFiltergraph(graph.ReleaseAndGetAddressOf());
  if (SUCCEEDED(hr) && graph) EnsureWriterTakesStreams();
  LogMessage(" Window2Avi() step 2\n");
  if (!graph) {
    LogMessage(" Window2Avi(): no filter graph\n");
    return;
  }

  HRESULT created = S_OK;
  source = CPushSourceWindow::CreateInstance(nullptr, &created, &params);
  LogMessage(" Window2Avi() step 3\n");
  if (source == nullptr) return;
  source->NonDelegatingUnknown()->QueryInterface(IID_IBaseFilter,
                                                 reinterpret_cast<void**>(sourceFilter.ReleaseAndGetAddressOf()));
  graph->AddFilter(sourceFilter.Get(), L"Source Filter");
  LogMessage(" Window2Avi() step 4\n");

  if (!MuxFeedsWriter()) {
    // Nothing could be recorded, and connecting the source would do harm: RenderStream without
    // a sink renders to the platform's own renderers (a window of this thread, which the graph's
    // release then waits for), and the platform's multiplexer faults when a compressor is
    // connected to it while its output is not connected.
    LogMessage(" Window2Avi(): no multiplexer feeding a file writer: the source is not connected\n");
  } else if (source->Pin()->ImageWidth() <= 0 || source->Pin()->ImageHeight() <= 0) {
    // A source without an area offers no type; the platform's intelligent connect then tries
    // every filter it knows on it, and some of them are never given back.
    LogMessage(" Window2Avi(): the area to record is empty: the source is not connected\n");
  } else if (compressorIndex < 0) {
    say("m_pBuild->RenderStream() without compressor \n");
    m_pBuild->RenderStream(nullptr, nullptr, sourceFilter.Get(), nullptr, aviWriter.Get());
  } else {
    ComPtr<IBaseFilter> compressor;
    GetCompressor(compressorIndex, compressor.ReleaseAndGetAddressOf());
    say("adding compressor");
    hr = compressor ? graph->AddFilter(compressor.Get(), L"Compressor Filter") : E_POINTER;
    say(FAILED(hr) ? "fail\n" : "success\n");
    std::printf("m_pBuild->RenderStream(%x) with compressor\n",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(compressor.Get())));
    hr = m_pBuild->RenderStream(nullptr, nullptr, sourceFilter.Get(), compressor.Get(), aviWriter.Get());
    say(FAILED(hr) ? "fail\n" : "success\n");
    if (FAILED(hr) && compressor) {
      // The compressor takes none of the source's types: leave it out and record uncompressed.
      LogMessage(" Window2Avi(): the compressor cannot be connected (0x%08lx): recording uncompressed\n",
                 static_cast<unsigned long>(hr));
      // Everything the failed attempt added or connected goes with it. The multiplexer too: the
      // failed intelligent connect tried its inputs and left it refusing every type (measured);
      // a fresh one with its writer takes its place.
      RemoveFiltersBut({sourceFilter.Get()});
      ownWriter = nullptr;
      if (SUCCEEDED(AddMuxAndWriter(graph.Get()))) EnsureWriterTakesStreams();
      hr = MuxFeedsWriter() ? m_pBuild->RenderStream(nullptr, nullptr, sourceFilter.Get(), nullptr, aviWriter.Get())
                            : E_FAIL;
      if (FAILED(hr))
        LogMessage(" Window2Avi(): the source cannot be connected uncompressed either (0x%08lx)\n",
                   static_cast<unsigned long>(hr));
    }
  }

  LogMessage(" Window2Avi() step 5\n");
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(mediaControl.ReleaseAndGetAddressOf()));
  graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(mediaEvent.ReleaseAndGetAddressOf()));
  LogMessage(" Window2Avi() step 6\n");

  runnable_ = mediaControl && MuxInputConnected();
  if (!runnable_) LogMessage(" Window2Avi(): the multiplexer is not connected on both sides: the graph will not run\n");
}

// Replaces what SetOutputFileName would have done. The new graph is given to the builder before it
// is filled, so that the later GetFiltergraph and RenderStream calls work on the same graph as
// AddMuxAndWriter.
HRESULT Window2Avi::BuildMuxAndWriterByHand() {
  ComPtr<IGraphBuilder> made;
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(made.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) return hr;
  hr = m_pBuild->SetFiltergraph(made.Get());
  if (FAILED(hr)) return hr;
  return AddMuxAndWriter(made.Get());
}

// Adds a new multiplexer and a file writer to the graph and joins them. It overwrites aviWriter,
// so in the uncompressed retry RenderStream and MuxInputConnected see the new multiplexer and not
// the removed one.
HRESULT Window2Avi::AddMuxAndWriter(IGraphBuilder* into) {
  HRESULT hr = CoCreateInstance(CLSID_AviDest, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(aviWriter.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) return hr;
  hr = into->AddFilter(aviWriter.Get(), L"AVI Mux");
  if (FAILED(hr)) return hr;
  // This multiplexer starts in a mode it cannot run (no interleaving) and refuses to pause with
  // E_NOTIMPL; of the other modes it runs full interleaving only (measured).
  ComPtr<IConfigInterleaving> interleaving;
  if (SUCCEEDED(aviWriter.As(&interleaving))) interleaving->put_Mode(INTERLEAVE_FULL);
  ComPtr<IBaseFilter> writer;
  hr = CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        reinterpret_cast<void**>(writer.ReleaseAndGetAddressOf()));
  ComPtr<IFileSinkFilter> sink;
  // Each step runs only if the one before succeeded, so a single check below catches a writer that
  // cannot be created, has no file sink, refuses the name or cannot join the graph.
  if (SUCCEEDED(hr)) hr = writer.As(&sink);
  if (SUCCEEDED(hr)) hr = sink->SetFileName(outputFile, nullptr);
  if (SUCCEEDED(hr)) hr = into->AddFilter(writer.Get(), L"File Writer");
  if (FAILED(hr)) {
    // No platform writer: ours takes its place.
    LogMessage(" Window2Avi(): no platform file writer (0x%08lx)\n", static_cast<unsigned long>(hr));
    ownWriter = new (std::nothrow) ExportFileWriter(outputFile);
    if (ownWriter == nullptr) return E_OUTOFMEMORY;
    // The local writer pointer takes a counted reference here; after AddFilter the graph holds its
    // own, and that one keeps the object alive once this function returns.
    ownWriter->NonDelegatingUnknown()->QueryInterface(IID_IBaseFilter,
                                                      reinterpret_cast<void**>(writer.ReleaseAndGetAddressOf()));
    hr = into->AddFilter(writer.Get(), L"File Writer");
    if (FAILED(hr)) return hr;
  }
  ComPtr<IPin> out = findPin(aviWriter.Get(), PINDIR_OUTPUT), in = findPin(writer.Get(), PINDIR_INPUT);
  if (!out || !in) return E_FAIL;
  // ConnectDirect puts no other filter in between, and the null media type leaves the two pins to
  // agree on one.
  return into->ConnectDirect(out.Get(), in.Get(), nullptr);
}

HRESULT Window2Avi::EnsureWriterTakesStreams() {
  ComPtr<IPin> muxOut = findPin(aviWriter.Get(), PINDIR_OUTPUT);
  if (!muxOut) return E_FAIL;
  ComPtr<IPin> writerIn;
  if (FAILED(muxOut->ConnectedTo(writerIn.ReleaseAndGetAddressOf())) || !writerIn) return E_FAIL;
  ComPtr<IStream> stream;
  if (SUCCEEDED(writerIn.As(&stream))) return S_OK;
  // The multiplexer writes through IStream on the pin it feeds; a writer without it fails the run
  // (E_NOINTERFACE). Ours takes its place.
  LogMessage(" Window2Avi(): the file writer offers no IStream: the export's own writer takes its place\n");
  PIN_INFO info = {};
  writerIn->QueryPinInfo(&info);
  ComPtr<IBaseFilter> platformWriter;
  platformWriter.Attach(info.pFilter);
  graph->Disconnect(muxOut.Get());
  graph->Disconnect(writerIn.Get());
  if (platformWriter) graph->RemoveFilter(platformWriter.Get());
  ownWriter = new (std::nothrow) ExportFileWriter(outputFile);
  if (ownWriter == nullptr) return E_OUTOFMEMORY;
  ComPtr<IBaseFilter> writer;
  ownWriter->NonDelegatingUnknown()->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(writer.ReleaseAndGetAddressOf()));
  HRESULT hr = graph->AddFilter(writer.Get(), L"File Writer");
  if (FAILED(hr)) {
    ownWriter = nullptr;
    return hr;
  }
  // Its pins cannot be listed when their enumerator cannot be allocated; the platform's graph
  // faults on a null pin.
  ComPtr<IPin> in = findPin(writer.Get(), PINDIR_INPUT);
  hr = in ? graph->ConnectDirect(muxOut.Get(), in.Get(), nullptr) : E_OUTOFMEMORY;
  if (FAILED(hr)) LogMessage(" Window2Avi(): the export's own writer cannot be connected (0x%08lx)\n",
                             static_cast<unsigned long>(hr));
  return hr;
}

// Removes every filter the graph lists except those in KEEP, which are compared by their
// IBaseFilter address. Afterwards the source's output pin is left unconnected, ready for another
// RenderStream.
void Window2Avi::RemoveFiltersBut(std::initializer_list<IBaseFilter*> keep) {
  ComPtr<IEnumFilters> filters;
  if (FAILED(graph->EnumFilters(filters.ReleaseAndGetAddressOf())) || !filters) return;
  // The filters are gathered first and removed afterwards, because removing one changes the graph
  // and puts a running enumerator out of step with it. The counted pointers keep them valid in
  // between.
  std::vector<ComPtr<IBaseFilter>> extra;
  for (;;) {
    ComPtr<IBaseFilter> filter;
    if (filters->Next(1, filter.ReleaseAndGetAddressOf(), nullptr) != S_OK || !filter) break;
    if (std::find(keep.begin(), keep.end(), filter.Get()) == keep.end()) extra.push_back(filter);
  }
  for (const auto& filter : extra) graph->RemoveFilter(filter.Get());
  // What the kept filters were connected to is gone; the source's pin may still name a peer.
  if (ComPtr<IPin> out = findPin(sourceFilter.Get(), PINDIR_OUTPUT)) {
    ComPtr<IPin> peer;
    if (SUCCEEDED(out->ConnectedTo(peer.ReleaseAndGetAddressOf())) && peer) {
      graph->Disconnect(peer.Get());
      graph->Disconnect(out.Get());
    }
  }
}

bool Window2Avi::MuxFeedsWriter() {
  const bool connected = true;
  return aviWriter && findPin(aviWriter.Get(), PINDIR_OUTPUT, &connected);
}

bool Window2Avi::MuxInputConnected() {
  // Both sides: a multiplexer without input crashes when the graph runs, and one without a
  // writer reads through a null stream on its own thread (Wine's) and never stops.
  const bool connected = true;
  return findPin(aviWriter.Get(), PINDIR_INPUT, &connected) && findPin(aviWriter.Get(), PINDIR_OUTPUT, &connected);
}

namespace {

struct GraphCall {
  std::function<void()> call;
  std::atomic<long> refs{2};  // the caller's and the thread's
  // The thread's own reference on the library: a call left running when its native returns may
  // end after the runtime has freed the library, and the thread gives it back as it exits.
  HMODULE module = nullptr;
  void Release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

// What the call cannot allocate it leaves undone: no thread of ours, and no destructor, may let
// the allocation's exception end the process.
void makeGraphCall(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::bad_alloc&) {
  }
}

DWORD WINAPI runGraphCall(void* param) {
  auto* graphCall = static_cast<GraphCall*>(param);
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  makeGraphCall(graphCall->call);
  if (SUCCEEDED(com)) CoUninitialize();
  const HMODULE module = graphCall->module;
  graphCall->Release();
  FreeLibraryAndExitThread(module, 0);
}

}  // namespace

bool BoundedGraphCallBoxed(const char* native, const char* what, std::function<void()>&& call) {
  auto* graphCall = new (std::nothrow) GraphCall{std::move(call)};
  if (graphCall == nullptr) {
    makeGraphCall(call);  // not moved from: the allocation failed before the object was made
    return true;
  }
  if (graphCall != nullptr &&
      !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&runGraphCall),
                          &graphCall->module))
    graphCall->module = nullptr;
  HANDLE thread = graphCall != nullptr && graphCall->module != nullptr
                      ? CreateThread(nullptr, 0, runGraphCall, graphCall, 0, nullptr)
                      : nullptr;
  if (thread == nullptr) {
    if (graphCall != nullptr && graphCall->module != nullptr) FreeLibrary(graphCall->module);
    // No thread to bound it with: the call is made here.
    if (graphCall != nullptr) {
      makeGraphCall(graphCall->call);
      delete graphCall;
    }
    return true;
  }
  const bool inTime = WaitForSingleObject(thread, kExportGraphWaitMs) == WAIT_OBJECT_0;
  CloseHandle(thread);
  graphCall->Release();
  if (!inTime)
    LogMessage("%s: the platform's graph did not return from %s within %lu s: the graph is left to it and never "
               "released\n",
               native, what, static_cast<unsigned long>(kExportGraphWaitMs / 1000));
  return inTime;
}

bool Window2Avi::StopKeepingFrames(const char* native, bool everyFilter) {
  if (!mediaControl || abandoned_) return !abandoned_;
  if (source != nullptr) {
    source->Pin()->HaltAfterCurrentFrame(5000);
    // The multiplexer must receive nothing once it has stopped.
    source->HaltDelivery();
  }
  // The graph is held by the call, so that a call left behind never uses a released one.
  ComPtr<IMediaControl> control = mediaControl;
  ComPtr<IGraphBuilder> held = graph;
  if (!BoundedGraphCall(native, "its stop", [control, held, everyFilter] {
        control->Stop();
        if (!everyFilter) return;
        // After a run that failed part of the way, the graph counts itself stopped and stops
        // nothing, while the filters it paused before the failure stay paused; a graph holding a
        // filter that is not stopped can never be released (Wine's loops for ever). Each is told.
        ComPtr<IEnumFilters> filters;
        if (FAILED(held->EnumFilters(filters.ReleaseAndGetAddressOf())) || !filters) return;
        std::vector<ComPtr<IBaseFilter>> all;
        for (ComPtr<IBaseFilter> filter; filters->Next(1, filter.ReleaseAndGetAddressOf(), nullptr) == S_OK && filter;)
          all.push_back(filter);
        for (const auto& filter : all) filter->Stop();
      }))
    abandoned_ = true;
  return !abandoned_;
}

HRESULT Window2Avi::RunBounded(const char* native) {
  if (!mediaControl || abandoned_) return E_ABORT;
  hasRun_ = true;
  std::shared_ptr<std::atomic<HRESULT>> result;
  try {
    result = std::make_shared<std::atomic<HRESULT>>(E_ABORT);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  ComPtr<IMediaControl> control = mediaControl;
  ComPtr<IGraphBuilder> held = graph;
  if (!BoundedGraphCall(native, "its run", [control, held, result] { result->store(control->Run()); })) {
    abandoned_ = true;
    return E_ABORT;
  }
  return result->load();
}

void Window2Avi::ReportRefusal(const char* native) {
  CPushPinWindow::Refusal refusal;
  if (source == nullptr || !source->Pin()->TakeRefusal(&refusal)) return;
  // Where the file ends is read from the file itself: the multiplexer may hold frames it has
  // accepted and write them later, so the frames delivered before the refusal are not all stored.
  const long refused = refusal.delivered + 1;  // counted from 1 in this run
  const int64_t stored = StoredFrames();
  char end[64];
  if (ownWriter != nullptr && ownWriter->CreationError() != 0)
    std::snprintf(end, sizeof end, "the file was never made");
  else if (stored > 0)
    std::snprintf(end, sizeof end, "the file ends at frame %lld", static_cast<long long>(stored));
  else if (stored == 0)
    std::snprintf(end, sizeof end, "the file holds no frame");
  else
    std::snprintf(end, sizeof end, "the file cannot be read to count its frames");
  LogMessage("%s: the recording was refused at frame %ld (0x%08lx): %s, and the %ld frames answered as taken "
             "after the refusal are not in it\n",
             native, refused, static_cast<unsigned long>(refusal.why), end, refusal.answeredAfter);
}

int64_t Window2Avi::StoredFrames() {
  HANDLE file = CreateFileW(outputFile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  LARGE_INTEGER size = {};
  int64_t frames = -1;
  if (GetFileSizeEx(file, &size)) {
    frames = wsrc::CountStoredVideoFrames(
        [file](uint64_t offset, void* into, uint32_t count) {
          OVERLAPPED at = {};
          at.Offset = static_cast<DWORD>(offset);
          at.OffsetHigh = static_cast<DWORD>(offset >> 32);
          DWORD done = 0;
          return ReadFile(file, into, count, &done, &at) && done == count;
        },
        static_cast<uint64_t>(size.QuadPart));
    if (frames < 0) frames = 0;  // not even the start of an AVI file: no frame in it
  }
  CloseHandle(file);
  return frames;
}

Window2Avi::~Window2Avi() {
  StopKeepingFrames(" ~Window2Avi()");
  mediaControl.Reset();
  mediaEvent.Reset();
  aviWriter.Reset();
  m_pBuild.Reset();
  sourceFilter.Reset();
  source = nullptr;
  ownWriter = nullptr;
  graph.Reset();
  libraryHold_.Release();
}

// ---- the handshake ----

int32_t AwaitExportFrame(void* user) {
  auto* record = static_cast<ExportRecord*>(user);
  if (record == nullptr || record->objectHandle == nullptr) return kFrameAbandoned;
  // The object is reached through its handle at every look: the collector may move it during a
  // wait of seconds.
  for (int sleeps = 0;; ++sleeps) {
    // Looked at before the ready field, so a stop wins even when a picture is waiting.
    if (record->stopping.load(std::memory_order_acquire)) return kFrameAbandoned;
    RniObject* object = rni::throughHandle(record->objectHandle);
    if (object == nullptr) return kFrameAbandoned;
    if (rni::readIntField(object, kExportFrameReadyField) != 0) return 1;
    // Tested after the ready field, so a picture that arrives during the last sleep still counts:
    // 101 looks with 100 sleeps of 30 ms between them, about 3 s.
    if (sleeps == kExportPollSleeps) return 0;
    Sleep(kExportPollMs);
  }
}

int32_t MarkExportFrameTaken(void* user) {
  auto* record = static_cast<ExportRecord*>(user);
  if (record == nullptr || record->objectHandle == nullptr) return 0;
  RniObject* object = rni::throughHandle(record->objectHandle);
  if (object == nullptr) return 0;
  rni::writeIntField(object, kExportFrameTakenField, 1);
  rni::writeIntField(object, kExportFrameReadyField, 0);
  // With a counter of 4 in the object, 5 is stored and returned. A missing record, handle or
  // object returns 0 and changes no field.
  const int32_t count = rni::readIntField(object, kExportFrameCounterField) + 1;
  rni::writeIntField(object, kExportFrameCounterField, count);
  return count;
}

// ---- the natives' bodies ----

ExportRecord* ExportRecordOf(RniObject* self) {
  if (self == nullptr) return nullptr;
  return static_cast<ExportRecord*>(rni::recordFromField(rni::readIntField(self, kExportRecordField)));
}

void ExportInit(RniObject* self, RniString* path, int32_t window) {
  if (self == nullptr) return;
  const int32_t compressorIndex = rni::readIntField(self, kExportCompressorIndexField);
  const double frameIncrement = readDoubleField(self, kExportFrameIncrementField);
  LogMessage("VideoExport_nInit() \n");
  LogMessage("       compressorIndex: %ld\n", static_cast<long>(compressorIndex));
  LogMessage("       frameIncrement: %lf\n", frameIncrement);

  // A record still in place belongs to an earlier nInit: its graph stops and goes first.
  ExportShutdown(self);

  const uint16_t* chars = path != nullptr ? javaStringStart(path) : nullptr;
  size_t length = 0;
  if (chars != nullptr)
    while (length < 256 && chars[length] != 0) ++length;
  if (chars == nullptr || length > 255) {
    // A longer path cut short would name another file.
    LogMessage("VideoExport_nInit(): the output path is missing or longer than 255 characters: nothing recorded\n");
    return;
  }
  if (!wsrc::FrameIncrementUsable(frameIncrement)) {
    LogMessage("VideoExport_nInit(): frameIncrement must lie above 0 and at most 2000 ms: nothing recorded\n");
    return;
  }

  // An allocation refused on the way must not leave the native: what is made so far is given
  // back here (a fault past the natives' guard would leave it held by nobody).
  auto* record = new (std::nothrow) ExportRecord;
  if (record == nullptr) {
    LogMessage("VideoExport_nInit(): no memory for the export's record: nothing recorded\n");
    return;
  }
  record->object = self;
  record->objectHandle = GCNewHandle(self);
  record->window = static_cast<uint32_t>(window);
  std::memcpy(record->wszOutputFile, chars, length * sizeof(wchar_t));
  record->wszOutputFile[length] = L'\0';
  int32_t field = 0;
  try {
    field = rni::recordToField(record);
  } catch (const std::bad_alloc&) {
    field = 0;
  }
  if (field == 0) {
    if (record->objectHandle != nullptr) GCFreeHandle(record->objectHandle);
    delete record;
    LogMessage("VideoExport_nInit(): no memory for the export's record: nothing recorded\n");
    return;
  }
  rni::writeIntField(self, kExportRecordField, field);
  LogMessage(" pRec->wszOutputFile: %S\n", record->wszOutputFile);
  try {
    record->graph = new (std::nothrow) Window2Avi(record->wszOutputFile, record->window, AwaitExportFrame, record,
                                                  frameIncrement, compressorIndex);
  } catch (const std::bad_alloc&) {
    // The construction gave back what it had made as it unwound: the record stays, without a
    // graph, as when the graph itself cannot be allocated.
    record->graph = nullptr;
  }
  if (record->graph == nullptr) LogMessage("VideoExport_nInit(): no memory for the export graph\n");
}

void ExportRun(RniObject* self) {
  ExportRecord* record = ExportRecordOf(self);
  if (record == nullptr) return;
  Window2Avi* graph = record->graph;
  if (graph == nullptr || !graph->mediaControl) {
    LogMessage("VideoExport_nRun(): the export graph was not built: not run\n");
    StartAnsweringUnrecorded(record);
    return;
  }
  if (graph->Abandoned()) return;
  if (!graph->Runnable()) {
    LogMessage("VideoExport_nRun(): the export graph is not connected: not run\n");
    StartAnsweringUnrecorded(record);
    return;
  }
  if (graph->HasRun()) {
    // The multiplexer writes its file from the start at every run: what the earlier one stored
    // is lost, and the Java side must be able to read that.
    const int64_t stored = graph->StoredFrames();
    if (stored > 0)
      LogMessage("VideoExport_nRun(): %S is written anew from its start: the %lld frames the earlier run stored "
                 "are no longer in it\n",
                 graph->outputFile, static_cast<long long>(stored));
  }
  const HRESULT hr = graph->RunBounded("VideoExport_nRun()");
  if (FAILED(hr) && !graph->Abandoned()) {
    // A graph left half paused would have its source fill samples that nothing takes.
    LogMessage("VideoExport_nRun(): the graph does not run (0x%08lx)\n", static_cast<unsigned long>(hr));
    record->stopping.store(true, std::memory_order_release);
    const bool stopped = graph->StopKeepingFrames("VideoExport_nRun()", true);
    record->stopping.store(false, std::memory_order_release);
    if (stopped) StartAnsweringUnrecorded(record);
  }
  if (graph->Abandoned()) record->stopping.store(true, std::memory_order_release);
}

namespace {

DWORD WINAPI answerUnrecorded(void* param) {
  auto* record = static_cast<ExportRecord*>(param);
  // As the pin answers after a refusal: each frame request waited for, then marked taken.
  while (AwaitExportFrame(record) != kFrameAbandoned) {
    MarkExportFrameTaken(record);
    record->answered.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

}  // namespace

void StartAnsweringUnrecorded(ExportRecord* record) {
  std::lock_guard<vkit::Mutex> hold(record->answererMutex);
  if (record->answerer != nullptr) return;
  record->answerer = CreateThread(nullptr, 0, answerUnrecorded, record, 0, nullptr);
  if (record->answerer == nullptr)
    LogMessage("VideoExport_nRun(): no thread to answer the frame requests of a recording that does not run\n");
}

void StopAnsweringUnrecorded(ExportRecord* record, const char* native) {
  HANDLE answerer;
  {
    std::lock_guard<vkit::Mutex> hold(record->answererMutex);
    answerer = record->answerer;
    record->answerer = nullptr;
  }
  if (answerer == nullptr) return;
  // The caller has set the record stopping: the wait gives up at its next look.
  WaitForSingleObject(answerer, INFINITE);
  CloseHandle(answerer);
  LogMessage("%s: the recording never ran: the %ld frames answered as taken are not in the file\n", native,
             record->answered.exchange(0));
}

void ExportStop(RniObject* self) {
  ExportRecord* record = ExportRecordOf(self);
  if (record == nullptr) return;
  record->stopping.store(true, std::memory_order_release);
  StopAnsweringUnrecorded(record, "VideoExport_nStop()");
  if (record->graph == nullptr || record->graph->Abandoned()) {
    record->stopping.store(record->graph != nullptr, std::memory_order_release);
    return;
  }
  if (!record->graph->StopKeepingFrames("VideoExport_nStop()")) return;  // stays stopping
  record->stopping.store(false, std::memory_order_release);
  record->graph->ReportRefusal("VideoExport_nStop()");
}

void ExportShutdown(RniObject* self) {
  ExportRecord* record = ExportRecordOf(self);
  if (record == nullptr) return;
  // The graph stops before the record goes: the source's worker must not call into a freed one.
  record->stopping.store(true, std::memory_order_release);
  StopAnsweringUnrecorded(record, "VideoExport_nShutdown()");
  bool release = record->graph != nullptr && !record->graph->Abandoned();
  if (release) {
    // A recording shut down without nStop reports a refusal too.
    release = record->graph->StopKeepingFrames("VideoExport_nShutdown()");
    if (release) record->graph->ReportRefusal("VideoExport_nShutdown()");
  }
  if (release) {
    Window2Avi* graph = record->graph;
    release = BoundedGraphCall("VideoExport_nShutdown()", "the graph's release", [graph] { delete graph; });
  }
  if (record->objectHandle != nullptr) GCFreeHandle(record->objectHandle);
  record->objectHandle = nullptr;
  rni::writeIntField(self, kExportRecordField, 0);
  // A graph left to a call that never returned may still call the record's handshake (which
  // gives up, the record stopping): both stay.
  if (record->graph == nullptr || release) {
    record->graph = nullptr;
    delete record;
  }
}

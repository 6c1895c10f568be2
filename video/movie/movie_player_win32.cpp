#include "movie_player_win32.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "frame_convert.h"
#include "native_guard.h"
#include "srw_hold_win32.h"
#include "object_fields.h"
#include "record_field.h"
#include "texture_renderer.h"

using vkit::ComPtr;

namespace {

// The longest path the runtime's 256-byte string buffer holds, counted in the bytes of its ANSI
// form. A longer path is refused, as it always was; the graph itself is given the path's UTF-16
// characters, so a name outside the ANSI code page reaches the file system unchanged.
constexpr size_t kMaxPathBytes = 255;

// Made once: a record for an object that has none, published in its field. Two first nInits of
// one object on two threads get the same record.
SRWLOCK g_recordCreation = SRWLOCK_INIT;

// Frees the frame buffer; the caller holds the frame lock.
void freeFrameLocked(MovieRecord* record) {
  std::free(record->frame);
  record->frame = nullptr;
}

void freeHandleLocked(MovieRecord* record) {
  if (record->objectHandle != nullptr) {
    GCFreeHandle(record->objectHandle);
    record->objectHandle = nullptr;
  }
}

// The record's frame lock, exclusive or shared. The natives that take it run guarded: a fault
// that skips the destructor has the guard's landing release it.
template <bool kShared>
struct FrameLockOf : guard::SrwHold<kShared> {
  explicit FrameLockOf(MovieRecord* record) : guard::SrwHold<kShared>(&record->frameLock) {}
};
using FrameLock = FrameLockOf<false>;
using SharedFrameLock = FrameLockOf<true>;

}  // namespace

MovieRecord* MovieRecordOf(RniObject* self) {
  if (self == nullptr) return nullptr;
  return static_cast<MovieRecord*>(rni::recordFromField(rni::readIntField(self, kVideoRecordField)));
}

HRESULT BuildMovieGraph(MovieGraph* graph, const wchar_t* path,
                        void (*callback)(unsigned char*, long, void*), void* user) {
  if (!graph->hold.Take()) return E_FAIL;
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr,
                                CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(graph->graphBuilder.ReleaseAndGetAddressOf()));
  if (FAILED(hr) || !graph->graphBuilder) {
    graph->graphBuilder.Reset();
    graph->hold.Release();
    return E_FAIL;
  }

  HRESULT created = E_FAIL;
  auto* renderer = new (std::nothrow) CTextureRenderer(nullptr, &created, callback, user);
  if (renderer != nullptr && FAILED(created)) {
    delete renderer;  // never referenced: no one else can hold it
    return E_FAIL;
  }
  graph->renderer = renderer;

  // Our reference to the renderer for the rest of the build; the graph keeps its own.
  ComPtr<IBaseFilter> rendererFilter;
  if (renderer != nullptr)
    renderer->QueryInterface(IID_IBaseFilter,
                             reinterpret_cast<void**>(rendererFilter.ReleaseAndGetAddressOf()));
  hr = graph->graphBuilder->AddFilter(rendererFilter.Get(), L"TEXTURERENDERER");
  if (FAILED(hr)) {
    // Not in the graph: our reference was the only one, and the renderer goes with it.
    graph->renderer = nullptr;
    return hr;
  }

  ComPtr<IBaseFilter> source;
  hr = graph->graphBuilder->AddSourceFilter(path, L"SOURCE", source.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  ComPtr<IPin> input, output;
  hr = rendererFilter->FindPin(L"In", input.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  hr = source->FindPin(L"Output", output.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  hr = graph->graphBuilder->Connect(output.Get(), input.Get());
  if (FAILED(hr)) return hr;
  // Top-down where the platform offers it: it then skips flipping every frame.
  hr = PreferTopDownRgb(graph->graphBuilder.Get(), input.Get());
  if (FAILED(hr)) return hr;

  auto* builder = graph->graphBuilder.Get();
  builder->QueryInterface(IID_IMediaControl,
                          reinterpret_cast<void**>(graph->mediaControl.ReleaseAndGetAddressOf()));
  builder->QueryInterface(IID_IMediaPosition,
                          reinterpret_cast<void**>(graph->mediaPosition.ReleaseAndGetAddressOf()));
  builder->QueryInterface(IID_IMediaEvent,
                          reinterpret_cast<void**>(graph->mediaEvent.ReleaseAndGetAddressOf()));
  return S_OK;
}

void ReleaseMovieGraph(MovieRecord* record) {
  MovieGraph* graph = record->graph;
  // No frame of this graph may reach the record once it is being released.
  if (graph->renderer != nullptr) graph->renderer->SetCallback(nullptr, nullptr);
  if (graph->mediaControl) {
    graph->mediaControl->Stop();
    graph->mediaControl.Reset();
  }
  graph->mediaPosition.Reset();
  graph->mediaEvent.Reset();
  {
    FrameLock hold(record);
    graph->renderer = nullptr;
  }
  if (graph->graphBuilder) {
    // The field is null before the graph goes.
    ComPtr<IGraphBuilder> last(std::move(graph->graphBuilder));
    last.Reset();
  }
  graph->hold.Release();
}

void OnMovieFrame(unsigned char* pixels, long length, void* user) {
  auto* record = static_cast<MovieRecord*>(user);
  if (record->streamingThread == nullptr) {
    record->streamingThread = GetCurrentThread();
    SetThreadPriority(record->streamingThread, THREAD_PRIORITY_LOWEST);
  }
  FrameLock hold(record);
  CTextureRenderer* renderer = record->graph->renderer;
  if (renderer == nullptr || pixels == nullptr) return;
  const int64_t size = static_cast<int64_t>(renderer->pitch) * renderer->height;
  if (size <= 0 || size > INT32_MAX) return;
  // A sample holding less than a whole frame (an upstream whose buffers are smaller than its
  // format, or a new type in an old buffer) is skipped: the copy never reads past it.
  if (length < size) return;
  // A new media type after the first frame changes the geometry: the buffer follows it, so no
  // copy can pass the end of either buffer.
  if (record->frame != nullptr && record->frameSize != size) freeFrameLocked(record);
  if (record->frame == nullptr) {
    record->frame = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size)));
    if (record->frame == nullptr) return;  // tried again at the next frame
    record->frameSize = static_cast<int32_t>(size);
  }
  std::memcpy(record->frame, pixels, static_cast<size_t>(size));
  record->frameWidth = renderer->width;
  record->frameHeight = renderer->height;
  record->framePitch = renderer->pitch;
  record->frameTopDown = renderer->topDown;
  if (record->objectHandle != nullptr) {
    if (RniObject* object = rni::throughHandle(record->objectHandle))
      rni::writeIntField(object, kVideoFrameReadyField, 1);
  }
}

namespace {

// The shutdown's work; the caller holds the record's graph lock exclusively.
void shutDownLocked(RniObject* self, MovieRecord* record) {
  if (rni::readIntField(self, kVideoGraphActiveField) != 0) {
    if (record->graph->mediaControl) record->graph->mediaControl->Stop();
    ReleaseMovieGraph(record);
    rni::writeIntField(self, kVideoGraphActiveField, 0);
  }
  FrameLock hold(record);
  freeHandleLocked(record);
  freeFrameLocked(record);
}

// The object's record, made and published when it has none; null when memory runs out (then
// neither record is kept).
MovieRecord* recordFor(RniObject* self) {
  if (MovieRecord* record = MovieRecordOf(self)) return record;
  guard::SrwHold<false> creating(&g_recordCreation);
  if (MovieRecord* record = MovieRecordOf(self)) return record;
  auto* fresh = new (std::nothrow) MovieRecord;
  MovieGraph* graph = fresh != nullptr ? new (std::nothrow) MovieGraph : nullptr;
  if (graph == nullptr) {
    delete fresh;
    return nullptr;
  }
  fresh->graph = graph;
  rni::writeIntField(self, kVideoRecordField, rni::recordToField(fresh));
  return fresh;
}

}  // namespace

int32_t MovieShutDown(RniObject* self) {
  MovieRecord* record = MovieRecordOf(self);
  if (record == nullptr) return 0;
  guard::SrwHold<false> change(&record->graphLock);
  shutDownLocked(self, record);
  return 1;
}

void MovieFinalize(RniObject* self) {
  MovieRecord* record = MovieRecordOf(self);
  if (record == nullptr) return;
  FrameLock hold(record);
  freeHandleLocked(record);
  freeFrameLocked(record);
}

int32_t MovieInit(RniObject* self, RniString* path) {
  // Both records or neither: a graph record that cannot be made takes its movie record with it.
  MovieRecord* record = recordFor(self);
  if (record == nullptr) return 0;
  // The old movie goes and the new one is built in one hold: a native of another thread sees the
  // old graph or the new one, never one being released or half built.
  guard::SrwHold<false> change(&record->graphLock);
  shutDownLocked(self, record);

  // The runtime copies at most size - 1 bytes; a larger buffer shows whether the path fits 255.
  char pathBytes[kMaxPathBytes + 2] = {};
  if (path != nullptr) javaString2CString(path, pathBytes, sizeof pathBytes);
  const uint16_t* chars = path != nullptr ? javaStringStart(path) : nullptr;
  const bool pathUsable = chars != nullptr && std::strlen(pathBytes) <= kMaxPathBytes;

  {
    FrameLock hold(record);
    record->streamingThread = nullptr;
    freeFrameLocked(record);
    freeHandleLocked(record);
  }
  // A graph that the shutdown kept (graph-active flag clear) would go on delivering frames into
  // this record with the old movie's geometry: it goes before the new one is built.
  if (record->graph->graphBuilder || record->graph->renderer != nullptr || record->graph->hold.Taken())
    ReleaseMovieGraph(record);
  if (!pathUsable) return 0;

  std::wstring widePath;
  for (const uint16_t* c = chars; *c != 0; ++c) widePath.push_back(static_cast<wchar_t>(*c));
  if (BuildMovieGraph(record->graph, widePath.c_str(), OnMovieFrame, record) != S_OK) return 0;
  FrameLock hold(record);
  record->objectHandle = GCNewHandle(self);
  record->object = self;
  return 1;
}

void MovieGetFrameData(RniObject* self, RniIntArray* pixels) {
  MovieRecord* record = MovieRecordOf(self);
  if (record == nullptr || pixels == nullptr) return;
  SharedFrameLock hold(record);
  if (record->frame != nullptr && record->frameWidth > 0 && record->frameHeight > 0) {
    // Whole rows from the top of the picture, as many as the array holds.
    const int64_t rowsFit = static_cast<int64_t>(pixels->length) / record->frameWidth;
    const int rows = static_cast<int>(rowsFit < record->frameHeight ? rowsFit : record->frameHeight);
    if (rows > 0) {
      // The conversion reads its first row at frame + (rows - 1) * pitch and steps back by pitch:
      // a bottom-up frame's top rows are its last in memory; a top-down frame's are its first,
      // read forwards by negating the pitch. No copy either way.
      const int pitch = record->framePitch;
      if (record->frameTopDown) {
        const unsigned char* last = record->frame + static_cast<size_t>(rows - 1) * pitch;
        ConvertFrameToArgb(last, record->frameWidth, rows, -pitch, pixels->elements);
      } else {
        const unsigned char* top =
            record->frame + static_cast<size_t>(record->frameHeight - rows) * pitch;
        ConvertFrameToArgb(top, record->frameWidth, rows, pitch, pixels->elements);
      }
    }
  }
}

int32_t MovieIsEnded(RniObject* self) {
  return WithMovieGraph<int32_t>(self, 0, [](MovieGraph& graph) -> int32_t {
    if (!graph.mediaEvent) return 0;
    long code = 0;
    LONG_PTR first = 0, second = 0;
    if (graph.mediaEvent->GetEvent(&code, &first, &second, 0) != S_OK) return 0;
    graph.mediaEvent->FreeEventParams(code, first, second);
    return code == EC_COMPLETE ? 1 : 0;
  });
}

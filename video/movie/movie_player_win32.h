// The movie player behind gvortelle.video.Video: one filter graph per Java object, reading a
// movie file, decoding its video and ending in the library's texture renderer, whose frame
// callback fills the object's frame buffer.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <cstdint>

#include "com_ptr.h"
#include "module_hold.h"
#include "rni.h"
#include "srw_hold_win32.h"

class CTextureRenderer;

// Byte positions of the Video object's fields in the runtime's object layout.
constexpr int kVideoRecordField = 12;
constexpr int kVideoFrameReadyField = 16;
constexpr int kVideoGraphActiveField = 24;

struct MovieGraph {
  vkit::ComPtr<IGraphBuilder> graphBuilder;
  vkit::ComPtr<IMediaControl> mediaControl;
  vkit::ComPtr<IMediaPosition> mediaPosition;
  vkit::ComPtr<IMediaEvent> mediaEvent;
  CTextureRenderer* renderer = nullptr;  // owned by the graph, not counted here
  // Keeps the library loaded from the build until the graph is released: its streaming thread
  // calls the renderer for as long as the graph exists.
  vkit::ModuleHold hold;
};

// A record, once made, lives as long as the process: its locks are always there to take.
struct MovieRecord {
  MovieGraph* graph = nullptr;
  // The graph's parts (graph->*) are replaced and released only with this lock held exclusively
  // (nInit, nShutDown); every native that calls into them holds it shared for the whole call.
  // So a shutdown on one Java thread waits for a seek or a run in flight on another, and no call
  // ever reaches a graph, an interface or a renderer that is being released.
  SRWLOCK graphLock = SRWLOCK_INIT;
  RniObject** objectHandle = nullptr;  // the streaming thread reaches the object only through it
  RniObject* object = nullptr;         // as passed to the successful nInit; not read
  unsigned char* frame = nullptr;      // latest frame, 24-bit rows in the sample's row order
  int32_t frameSize = 0;
  HANDLE streamingThread = nullptr;    // set by the first frame after each nInit

  // The frame buffer, its geometry and the object handle are shared between the streaming thread
  // and Java threads; this lock keeps a buffer from being freed, resized or read mid-copy.
  SRWLOCK frameLock = SRWLOCK_INIT;
  int32_t frameWidth = 0, frameHeight = 0, framePitch = 0;  // geometry of the buffer's frame
  bool frameTopDown = false;  // the buffer's first row is the picture's top row
};

// The record named by the object's record field (null when there is none).
MovieRecord* MovieRecordOf(RniObject* self);

// Builds the graph for the movie at PATH (wide, zero-terminated). The caller holds the record's
// graph lock exclusively, or is the only one to know the record.
HRESULT BuildMovieGraph(MovieGraph* graph, const wchar_t* path,
                        void (*callback)(unsigned char*, long, void*), void* user);
// Stops and releases the graph and gives its hold on the library back; the record keeps an empty
// graph part. Same lock as BuildMovieGraph.
void ReleaseMovieGraph(MovieRecord* record);
void OnMovieFrame(unsigned char* pixels, long length, void* user);

// Bodies of the natives (unguarded; the exported natives add the guard where they have one).
int32_t MovieInit(RniObject* self, RniString* path);
int32_t MovieShutDown(RniObject* self);
void MovieFinalize(RniObject* self);
void MovieGetFrameData(RniObject* self, RniIntArray* pixels);
int32_t MovieIsEnded(RniObject* self);

// Runs use(graph) with the record's graph lock held shared, for the natives that call into the
// graph; NEUTRAL when the object has no record. The natives that run guarded have the guard's
// landing release the lock if a fault skips the destructor.
template <typename R, typename Use>
R WithMovieGraph(RniObject* self, R neutral, Use use) {
  MovieRecord* record = MovieRecordOf(self);
  if (record == nullptr) return neutral;
  guard::SrwHold<true> hold(&record->graphLock);
  return use(*record->graph);
}

// The movie player behind gvortelle.video.Video: one filter graph per Java object, reading a
// movie file, decoding its video and ending in the library's texture renderer, whose frame
// callback fills the object's frame buffer.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <wrl/client.h>

#include <cstdint>

#include "rni.h"

class CTextureRenderer;

// Byte positions of the Video object's fields in the runtime's object layout.
constexpr int kVideoRecordField = 12;
constexpr int kVideoFrameReadyField = 16;
constexpr int kVideoGraphActiveField = 24;

struct MovieGraph {
  Microsoft::WRL::ComPtr<IGraphBuilder> graphBuilder;
  Microsoft::WRL::ComPtr<IMediaControl> mediaControl;
  Microsoft::WRL::ComPtr<IMediaPosition> mediaPosition;
  Microsoft::WRL::ComPtr<IMediaEvent> mediaEvent;
  CTextureRenderer* renderer = nullptr;  // owned by the graph, not counted here
};

struct MovieRecord {
  MovieGraph* graph = nullptr;
  RniObject** objectHandle = nullptr;  // the streaming thread reaches the object only through it
  RniObject* object = nullptr;         // as passed to the successful nInit; not read
  unsigned char* frame = nullptr;      // latest frame, bottom-up 24-bit rows
  int32_t frameSize = 0;
  HANDLE streamingThread = nullptr;    // set by the first frame after each nInit

  // The frame buffer, its geometry and the object handle are shared between the streaming thread
  // and Java threads; this lock keeps a buffer from being freed, resized or read mid-copy.
  SRWLOCK frameLock = SRWLOCK_INIT;
  int32_t frameWidth = 0, frameHeight = 0, framePitch = 0;  // geometry of the buffer's frame
};

// The record named by the object's record field (null when there is none).
MovieRecord* MovieRecordOf(RniObject* self);

HRESULT BuildMovieGraph(MovieGraph* graph, const char* path,
                        void (*callback)(unsigned char*, long, void*), void* user);
void ReleaseMovieGraph(MovieRecord* record);
void OnMovieFrame(unsigned char* pixels, long length, void* user);

// Bodies of the natives (unguarded; the exported natives add the guard where they have one).
int32_t MovieInit(RniObject* self, RniString* path);
int32_t MovieShutDown(RniObject* self);
void MovieFinalize(RniObject* self);
void MovieGetFrameData(RniObject* self, RniIntArray* pixels);
int32_t MovieIsEnded(RniObject* self);

// The natives of gvortelle.video.Video, as the runtime calls them: undecorated cdecl functions
// taking the object first. Each takes its arguments, calls the player and answers; an object
// without a record (or without the graph part a native needs) gets the neutral answer.
#include <windows.h>

#include "movie_player_win32.h"
#include "native_guard.h"
#include "object_fields.h"
#include "texture_renderer.h"

#define VIDEO_NATIVE extern "C" __cdecl

namespace {

// Calls use(interface) with the record's graph lock held shared for the whole call, so that a
// shutdown or a new nInit on another thread waits for it instead of releasing what it calls;
// nothing when the object has no record or its graph lacks the part.
template <typename Use>
void withControl(RniObject* self, Use use) {
  WithMovieGraph<int>(self, 0, [&](MovieGraph& graph) {
    if (graph.mediaControl) use(graph.mediaControl.Get());
    return 0;
  });
}

template <typename Use>
void withPosition(RniObject* self, Use use) {
  WithMovieGraph<int>(self, 0, [&](MovieGraph& graph) {
    if (graph.mediaPosition) use(graph.mediaPosition.Get());
    return 0;
  });
}

// The renderer's geometry, read while the lock keeps the graph (which owns the renderer) alive.
int32_t rendererSize(RniObject* self, bool width) {
  return WithMovieGraph<int32_t>(self, 0, [&](MovieGraph& graph) -> int32_t {
    if (graph.renderer == nullptr) return 0;
    return width ? graph.renderer->width : graph.renderer->height;
  });
}

}  // namespace

VIDEO_NATIVE int32_t gvortelle_video_Video_nInit(RniObject* self, RniString* path) {
  return RunGuarded<int32_t>("gvortelle_video_Video_nInit()\n", 0,
                             [&] { return MovieInit(self, path); });
}

VIDEO_NATIVE int32_t gvortelle_video_Video_nShutDown(RniObject* self) {
  return RunGuarded<int32_t>("exception in gvortelle_video_Video_nShutDown\n", 0,
                             [&] { return MovieShutDown(self); });
}

VIDEO_NATIVE void gvortelle_video_Video_nFinalize(RniObject* self) { MovieFinalize(self); }

VIDEO_NATIVE void gvortelle_video_Video_nRun(RniObject* self) {
  withControl(self, [](IMediaControl* control) { control->Run(); });
}

VIDEO_NATIVE void gvortelle_video_Video_nPause(RniObject* self) {
  withControl(self, [](IMediaControl* control) { control->Pause(); });
}

VIDEO_NATIVE void gvortelle_video_Video_nStop(RniObject* self) {
  withControl(self, [](IMediaControl* control) { control->Stop(); });
}

VIDEO_NATIVE double gvortelle_video_Video_nGetDuration(RniObject* self) {
  double seconds = 0.0;
  withPosition(self, [&](IMediaPosition* position) { position->get_Duration(&seconds); });
  return seconds;
}

VIDEO_NATIVE double gvortelle_video_Video_nGetCurrentPosition(RniObject* self) {
  double seconds = 0.0;
  withPosition(self, [&](IMediaPosition* position) { position->get_CurrentPosition(&seconds); });
  return seconds;
}

VIDEO_NATIVE void gvortelle_video_Video_nSetCurrentPosition(RniObject* self, double seconds) {
  RunGuarded<int>("exception in gvortelle_video_Video_nSetCurrentPosition\n", 0, [&] {
    withPosition(self, [&](IMediaPosition* position) { position->put_CurrentPosition(seconds); });
    return 0;
  });
}

VIDEO_NATIVE double gvortelle_video_Video_nGetRate(RniObject* self) {
  double rate = 0.0;  // no graph: 0; a graph that does not answer: 1
  withPosition(self, [&](IMediaPosition* position) {
    rate = 1.0;
    position->get_Rate(&rate);
  });
  return rate;
}

VIDEO_NATIVE void gvortelle_video_Video_nSetRate(RniObject* self, double rate) {
  withPosition(self, [&](IMediaPosition* position) { position->put_Rate(rate); });
}

VIDEO_NATIVE int32_t gvortelle_video_Video_nCanSeekForward(RniObject* self) {
  LONG answer = OAFALSE;
  withPosition(self, [&](IMediaPosition* position) { position->CanSeekForward(&answer); });
  return answer == OATRUE ? 1 : 0;
}

VIDEO_NATIVE int32_t gvortelle_video_Video_nCanSeekBackward(RniObject* self) {
  LONG answer = OAFALSE;
  withPosition(self, [&](IMediaPosition* position) { position->CanSeekBackward(&answer); });
  return answer == OATRUE ? 1 : 0;
}

VIDEO_NATIVE int32_t gvortelle_video_Video_nGetWidth(RniObject* self) {
  return rendererSize(self, true);
}

VIDEO_NATIVE int32_t gvortelle_video_Video_nGetHeight(RniObject* self) {
  return rendererSize(self, false);
}

VIDEO_NATIVE int32_t gvortelle_video_Video_nIsMovieEnded(RniObject* self) {
  return RunGuarded<int32_t>("exception in gvortelle_video_Video_nIsMovieEnded\n", 0,
                             [&] { return MovieIsEnded(self); });
}

VIDEO_NATIVE void gvortelle_video_Video_nGetFrameData(RniObject* self, RniIntArray* pixels) {
  MovieGetFrameData(self, pixels);
}

VIDEO_NATIVE int32_t gvortelle_video_Video_nGrabFrameDataPoiner(RniObject* self) {
  if (self == nullptr) return 0;
  return rni::readIntField(self, kVideoRecordField);
}

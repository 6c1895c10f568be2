// The natives of gvortelle.video.VideoExport and VideoExportInfo, as the runtime calls them:
// undecorated cdecl functions taking the object first. Each hands its arguments to the export or
// the catalogue; an object without a record gets nothing done.
#include <windows.h>

#include "compressors_win32.h"
#include "native_guard.h"
#include "srw_hold_win32.h"
#include "window_export_win32.h"

#define VIDEO_NATIVE extern "C" __cdecl

namespace {

// nShutdown (and nInit, which shuts an earlier export down first) deletes the record and its
// graph: they hold this lock exclusively, and nRun and nStop hold it shared for their whole call,
// so neither ever reaches a record or a graph that another Java thread is deleting. Records come
// and go with each nInit, so the lock cannot live in one: it is the library's. The natives run
// guarded: a fault that skips a hold's destructor has the guard's landing release it.
SRWLOCK g_exportLifecycle = SRWLOCK_INIT;
using ExportChange = guard::SrwHold<false>;
using ExportUse = guard::SrwHold<true>;

}  // namespace

VIDEO_NATIVE void gvortelle_video_VideoExport_nInit(RniObject* self, RniString* path, int32_t window) {
  RunGuarded<int>("exception in gvortelle_video_VideoExport_nInit\n", 0, [&] {
    ExportChange hold(&g_exportLifecycle);
    ExportInit(self, path, window);
    return 0;
  });
}

VIDEO_NATIVE void gvortelle_video_VideoExport_nRun(RniObject* self) {
  RunGuarded<int>("exception in gvortelle_video_VideoExport_nRun\n", 0, [&] {
    ExportUse hold(&g_exportLifecycle);
    ExportRun(self);
    return 0;
  });
}

VIDEO_NATIVE void gvortelle_video_VideoExport_nStop(RniObject* self) {
  RunGuarded<int>("exception in gvortelle_video_VideoExport_nStop\n", 0, [&] {
    ExportUse hold(&g_exportLifecycle);
    ExportStop(self);
    return 0;
  });
}

VIDEO_NATIVE void gvortelle_video_VideoExport_nShutdown(RniObject* self) {
  RunGuarded<int>("exception in gvortelle_video_VideoExport_nShutdown\n", 0, [&] {
    ExportChange hold(&g_exportLifecycle);
    ExportShutdown(self);
    return 0;
  });
}

VIDEO_NATIVE void gvortelle_video_VideoExportInfo_nInit(RniObject* self) {
  RunGuarded<int>("exception in gvortelle_video_VideoExportInfo_nInit\n", 0, [&] {
    CompressorCatalogueInit(self);
    return 0;
  });
}

VIDEO_NATIVE int32_t gvortelle_video_VideoExportInfo_nGetCompressorsCount(RniObject* self) {
  return CompressorCatalogueCount(self);
}

VIDEO_NATIVE RniString* gvortelle_video_VideoExportInfo_nGetCompressorName(RniObject* self, int32_t index) {
  return CompressorCatalogueName(self, index);
}

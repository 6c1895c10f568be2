// showcase_export: records three seconds of an animated window into out\export.avi through the
// VideoExport natives and their handshake, as the Java application does, lists the machine's
// video compressors through VideoExportInfo, and puts what ffprobe says of the file and a
// contact sheet of its frames on the report page.
//
//   showcase_export.exe --dist DIR --out DIR
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "../util/tests/test_files.h"
#include "report.h"
#include "rni_standin.h"
#include "showcase_main.h"

namespace {

// Byte offsets counted from the RniObject pointer. The fields at 4, 8, 20 and 40 are read or
// written as int32, while the one at 24 is a double and fills bytes 24 to 31.
constexpr int kRecord = 4, kReady = 8, kCounter = 20, kIncrement = 24, kCompressor = 40;
// 75 frames at 40 ms make the 3.0 s recording. The verdict's search strings, the report texts and
// the 5x2 contact sheet repeat these numbers as literals, so change them together.
constexpr int kWidth = 320, kHeight = 240, kFrames = 75;
// A double because run copies its eight bytes straight into the object's field.
constexpr double kFrameIncrement = 40;

// The acquire pairs with a release on the writing side: once a changed value is seen, what was
// written before it is visible too.
int32_t load(RniObject* o, int at) {
  return __atomic_load_n(reinterpret_cast<int32_t*>(reinterpret_cast<char*>(o) + at), __ATOMIC_ACQUIRE);
}
// The release keeps the work done before the store, such as drawing a frame, ahead of the flag
// that announces it.
void store(RniObject* o, int at, int32_t v) {
  __atomic_store_n(reinterpret_cast<int32_t*>(reinterpret_cast<char*>(o) + at), v, __ATOMIC_RELEASE);
}

// Empties the queue and returns instead of waiting for a message. It serves windows of the calling
// thread, so call it on the thread that created the window.
void pump() {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
}

// Frame K: a sky that darkens, a ball that crosses the window and the frame's number.
void drawFrame(HWND window, int k) {
  HDC dc = GetDC(window);
  // Falls from 255 at frame 0 to 107 at frame 74, taking green from 187 to 113. From frame 128 on
  // it would be negative and no longer a valid colour value.
  const int shade = 255 - k * 2;
  HBRUSH sky = CreateSolidBrush(RGB(40, shade / 2 + 60, shade));
  RECT all = {0, 0, kWidth, kHeight};
  FillRect(dc, &all, sky);
  DeleteObject(sky);
  HBRUSH ball = CreateSolidBrush(RGB(255, 200, 0));
  HGDIOBJ old = SelectObject(dc, ball);
  // x advances 3.2 pixels a frame, from 20 to 256 at frame 74, so the 40-pixel ball ends at 296 of
  // 320. y repeats every 25 frames: 60 at step 0, 164 at step 12, 68 at step 24, which keeps the
  // ball's lower edge at 204 or above.
  const int x = 20 + k * (kWidth - 80) / kFrames, y = 60 + (k % 25 < 12 ? k % 25 : 25 - k % 25) * 8;
  Ellipse(dc, x, y, x + 40, y + 40);
  // The brush has to be out of the device context before it can be deleted.
  SelectObject(dc, old);
  DeleteObject(ball);
  char label[32];
  std::snprintf(label, sizeof label, "frame %d", k);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(255, 255, 255));
  TextOutA(dc, 8, 8, label, static_cast<int>(std::strlen(label)));
  ReleaseDC(window, dc);
  // GDI may batch drawing calls, so they are pushed out before the wait below starts.
  GdiFlush();
  // The X server draws asynchronously: give it the picture before it is reported ready.
  for (int i = 0; i < 3; ++i) {
    pump();
    Sleep(5);
  }
}

std::string quoted(const std::string& path) { return "'" + utiltest::unixPath(path) + "'"; }

int run(const showcase::Options& options) {
  const std::string dll = options.dist + "\\gvortelleVideo.dll";
  HMODULE module = LoadLibraryA(dll.c_str());
  if (module == nullptr) throw std::runtime_error("cannot load " + dll);
  auto native = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(module, name)); };
  auto init = reinterpret_cast<void(__cdecl*)(RniObject*, RniString*, int32_t)>(native("gvortelle_video_VideoExport_nInit"));
  auto runGraph = reinterpret_cast<void(__cdecl*)(RniObject*)>(native("gvortelle_video_VideoExport_nRun"));
  auto stop = reinterpret_cast<void(__cdecl*)(RniObject*)>(native("gvortelle_video_VideoExport_nStop"));
  auto shutdown = reinterpret_cast<void(__cdecl*)(RniObject*)>(native("gvortelle_video_VideoExport_nShutdown"));
  auto infoInit = reinterpret_cast<void(__cdecl*)(RniObject*)>(native("gvortelle_video_VideoExportInfo_nInit"));
  auto count = reinterpret_cast<int32_t(__cdecl*)(RniObject*)>(native("gvortelle_video_VideoExportInfo_nGetCompressorsCount"));
  auto name = reinterpret_cast<RniString*(__cdecl*)(RniObject*, int32_t)>(native("gvortelle_video_VideoExportInfo_nGetCompressorName"));
  // GetProcAddress gives null for an export it cannot find, so all seven pointers are checked
  // before the first is called.
  if (!init || !runGraph || !stop || !shutdown || !infoInit || !count || !name)
    throw std::runtime_error("a VideoExport native is missing");
  CoInitialize(nullptr);

  showcase::ReportSection report("25", "export", "gvortelleVideo: window export and compressors");

  // The compressor catalogue.
  RniObject* info = rnitest_newObject(8);
  infoInit(info);
  std::string list;
  // The number printed is the same zero-based position that is passed to the native. With no
  // compressors the list stays empty.
  for (int i = 0; i < count(info); ++i) list += std::to_string(i) + ": " + rnitest_stringUtf8(name(info, i)) + "\n";
  std::printf("video compressors:\n%s", list.c_str());
  report.text("The machine's video compressors, as VideoExportInfo lists them for the user to pick by position:");
  report.pre(list);

  // The recording.
  WNDCLASSA wc = {};
  // The default procedure is enough because drawFrame paints straight into the window's device
  // context, not in answer to WM_PAINT. The class has no background brush, so erasing does not
  // paint over a frame.
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "OrvaneExportShowcase";
  RegisterClassA(&wc);
  // A popup without border or caption has a client area of the full 320 x 240, which the drawing
  // coordinates and the size check rely on. Topmost keeps ordinary windows from covering the
  // picture.
  HWND window = CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, "export", WS_POPUP | WS_VISIBLE, 80,
                                80, kWidth, kHeight, nullptr, nullptr, nullptr, nullptr);
  pump();
  RniObject* exporter = rnitest_newObject(48);
  // Copied as bytes, since the object is not declared as holding a double. This and the compressor
  // are in place before nInit is called.
  std::memcpy(reinterpret_cast<char*>(exporter) + kIncrement, &kFrameIncrement, sizeof kFrameIncrement);
  // Catalogue positions start at 0, so -1 names none of them and the recording is uncompressed.
  store(exporter, kCompressor, -1);
  const std::string file = options.out + "\\export.avi";
  // Removes the file of an earlier run, so that ffprobe cannot report on an old recording. A
  // missing file is no problem.
  DeleteFileA(file.c_str());
  // Window handles have 32 significant bits even in a 64-bit process, so the narrowing loses
  // nothing.
  init(exporter, rnitest_newString(file.c_str()), static_cast<int32_t>(reinterpret_cast<intptr_t>(window)));
  // nInit returns nothing; a zero in this field is how its failure shows.
  if (load(exporter, kRecord) == 0) throw std::runtime_error("nInit built no export");
  const ULONGLONG start = GetTickCount64();
  runGraph(exporter);
  for (int k = 0; k < kFrames; ++k) {
    drawFrame(window, k);
    // The counter must be read before the flag is raised. Read afterwards, it could already
    // include this frame, and the loop would then wait out its full ten seconds for a change that
    // had happened.
    const int32_t before = load(exporter, kCounter);
    store(exporter, kReady, 1);
    // Limits the wait for one frame. After a timeout the loop goes on with the next picture, and
    // the shortfall shows in the final counter.
    const ULONGLONG until = GetTickCount64() + 10000;
    while (load(exporter, kCounter) == before && GetTickCount64() < until) Sleep(1);
  }
  const double seconds = (GetTickCount64() - start) / 1000.0;
  // The export is stopped and shut down before the window it was given is destroyed.
  stop(exporter);
  shutdown(exporter);
  DestroyWindow(window);
  std::printf("\nrecorded %d frames in %.1f s of drawing\n", load(exporter, kCounter), seconds);

  const std::string probeText = options.out + "\\export-probe.txt", sheet = options.out + "\\export-sheet.png";
  // -count_frames makes ffprobe decode the stream, so nb_read_frames counts frames really read.
  // Its error messages go into the same text file and so reach the report.
  utiltest::runHostCommand("ffprobe -v error -count_frames -show_entries "
                           "stream=codec_name,width,height,r_frame_rate,nb_read_frames:format=duration,size "
                           "-of default=nw=1 " + quoted(file) + " > " + quoted(probeText) + " 2>&1",
                           options.out + "\\export-probe.done");
  // The filter keeps frames whose number divides by 8: 0, 8, up to 72, ten in all, which exactly
  // fill the 5x2 tile.
  utiltest::runHostCommand("ffmpeg -v error -y -i " + quoted(file) +
                               " -vf \\\"select='not(mod(n,8))',format=rgb24,scale=160:-1,tile=5x2\\\" -frames:v 1 " + quoted(sheet),
                           options.out + "\\export-sheet.done");
  DeleteFileA((options.out + "\\export-probe.done").c_str());
  DeleteFileA((options.out + "\\export-sheet.done").c_str());
  const std::string probed = utiltest::readFile(probeText);
  std::printf("ffprobe says of export.avi:\n%s", probed.c_str());

  report.textf("A %d x %d window drawn %d times by the program, each picture handed over through the "
               "frame-ready handshake, recorded uncompressed at %.0f ms per frame into export.avi:",
               kWidth, kHeight, kFrames, kFrameIncrement);
  report.pre(probed);
  report.image("export-sheet.png", "every 8th frame of export.avi read back by ffmpeg (its tile filter), "
                                   "in order from the top left: frames 0, 8, ..., 72, each with its number "
                                   "drawn top left; the ball crosses and the sky darkens");
  report.figure("frames taken by the native", std::to_string(load(exporter, kCounter)));
  // Four characters of the six-decimal text: 1.234567 becomes 1.23 and 12.345678 becomes 12.3.
  report.figure("drawing time", std::to_string(seconds).substr(0, 4) + " s for a 3.0 s recording");
  report.figure("benchmark", "make bench runs export_bench: cost per frame against ffmpeg x11grab");
  // The counter tells what the native took and ffprobe what the file holds; both must agree with
  // the frames drawn.
  const bool passed = load(exporter, kCounter) == kFrames && probed.find("nb_read_frames=75") != std::string::npos &&
                      probed.find("width=320") != std::string::npos && probed.find("height=240") != std::string::npos;
  report.files("gvortelleVideo.dll");
  report.summary("75 drawn pictures recorded into an AVI that ffprobe reads: frame count, size, rate", passed,
                 std::to_string(load(exporter, kCounter)) + " of 75 frames in export.avi");
  if (!report.write(options.out)) throw std::runtime_error("cannot write the report section");
  // The exit code depends on the counter alone; a failed ffprobe check shows in the report's
  // verdict.
  return load(exporter, kCounter) == kFrames ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return showcase::runMain("showcase_export", argc, argv, run); }

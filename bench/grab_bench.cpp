// How long one _grabScreenToDIB of the whole screen takes, against the bare screen copy of the
// same area in the same run (BitBlt from a display context into a bitmap, both made once), the
// bound any grab pays for reading the screen; and where the grab's time goes: the display
// context, bitmap and picture memory, the copy of the screen pixels, their conversion into the
// picture's 24-bit rows and the file write. Beside it the grab as it was made before (GetDIBits
// converting to 24 bits) and ImageMagick's `import -window root` writing a BMP of the same screen
// (median of 20 each). Against ffmpeg's Windows build under the same Wine (when
// tools/ffmpeg-peer.sh has installed it): `-f gdigrab -frames:v 1` to a 24-bit BMP, a whole
// process per picture, so its start-up is in that figure; a longer run at the same rate gives its
// cost per picture without the start-up, at gdigrab's default rate (about 30 a second, which may
// pace it; 21 pictures) and at -framerate 1000 (101 pictures).
// `--sizes`: only the cost against size, one line per size for scripts (320x240 to 1920x1080 windows
// at (50, 50); the display must hold them): _grabWindowToDIB of the window (median of 10), gdigrab
// of the same window to a 24-bit BMP per picture (21 pictures minus 1 over 20 at -framerate 1000,
// median of 3), and the bound: the window's area read in bands plus one WriteFile of the BMP's
// bytes (medians of 20), ours / bound.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_jvm.h"
#include "bench_screen.h"
#include "ffmpeg_peer.h"
#include "grab_win32.h"
#include "test_files.h"
#include "util_library.h"

namespace {

constexpr int kRounds = 20;

using bench::median;
using bench::nowMs;

double medianMs(const std::function<bool()>& step) {
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) {
    const double t0 = nowMs();
    if (!step()) return -1;
    times.push_back(nowMs() - t0);
  }
  return median(times);
}

constexpr char kWindowTitle[] = "Orvane grab bench";

HWND makeWindow(int x, int y, int w, int h) {
  return bench::makeStripedWindow("OrvaneGrabBench", kWindowTitle, x, y, w, h);
}

// Cost against size (see the top of the file).
int sizesMain(utiltest::UtilLibrary& lib, orvane::testing::FakeJvm& jvm, const utiltest::TempFolder& folder) {
  namespace gu = gvortelle::util;
  const auto screen = gu::screenInfo();
  if (!screen) return 2;
  std::printf("grab cost against size: display %dx%d; _grabWindowToDIB median of 10; gdigrab of the same window "
              "to BMP (21 pictures minus 1, over 20, -framerate 1000), median of 3; bound = banded copy + one "
              "WriteFile of the BMP's bytes (medians of 20)\n", screen->width, screen->height);
  const int sizes[][2] = {{320, 240}, {640, 480}, {1280, 720}, {1920, 1080}};
  const int x = 50, y = 50;
  for (const auto& size : sizes) {
    const int w = size[0], h = size[1];
    if (x + w > screen->width || y + h > screen->height) {
      std::printf("grab %dx%d: not measured, the display (%dx%d) is too small\n", w, h, screen->width,
                  screen->height);
      continue;
    }
    HWND window = makeWindow(x, y, w, h);
    const std::string bmp = folder / "window.bmp";
    const jstring file = jvm.newString(bmp);
    const jint handle = static_cast<jint>(reinterpret_cast<intptr_t>(window));
    for (int i = 0; i < 2; ++i) lib.grabWindowToDIB(jvm.env(), nullptr, handle, file);
    std::vector<double> ours;
    for (int i = 0; i < 10; ++i) {
      const double t0 = nowMs();
      lib.grabWindowToDIB(jvm.env(), nullptr, handle, file);
      ours.push_back(nowMs() - t0);
    }
    const size_t bytes = utiltest::readFile(bmp).size();
    // The bound: the area in bands, and one write of the file's bytes.
    const double bandsMs = bench::bandedReadMs(x, y, w, h, static_cast<int>(gu::kScreenBandBytes), 20);
    std::vector<double> writes;
    const std::string raw(bytes, '\x5a');
    const std::string boundFile = folder / "bound.bmp";
    for (int i = 0; i < 20; ++i) {
      const double t0 = nowMs();
      HANDLE out = CreateFileA(boundFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
      DWORD done = 0;
      WriteFile(out, raw.data(), static_cast<DWORD>(raw.size()), &done, nullptr);
      CloseHandle(out);
      writes.push_back(nowMs() - t0);
    }
    const double bound = bandsMs + median(writes), mine = median(ours);
    std::vector<double> theirs;
    for (int round = 0; round < 3 && !peer::FfmpegPath().empty(); ++round) {
      auto run = [&](int frames, const std::string& out) {
        return peer::RunFfmpeg({"-v", "fatal", "-nostdin", "-y", "-f", "gdigrab", "-draw_mouse", "0", "-framerate",
                                "1000", "-i", std::string("title=") + kWindowTitle, "-vsync", "0", "-frames:v",
                                std::to_string(frames), "-c:v", "bmp", "-pix_fmt", "bgr24", out});
      };
      const peer::Run one = run(1, folder / "gdigrab.bmp"), many = run(21, folder / "gdigrab%03d.bmp");
      if (one.ok && many.ok) theirs.push_back((many.wallMs - one.wallMs) / 20);
    }
    char peerText[64] = "gdigrab not measured";
    if (!theirs.empty()) std::snprintf(peerText, sizeof peerText, "gdigrab %.2f ms", median(theirs));
    std::printf("grab %dx%d: ours %.2f ms, %s, bound %.2f ms, ours/bound %.2f  (bound: copy %.2f + write %.2f of "
                "%zu bytes)\n", w, h, mine, peerText, bound, mine / bound, bandsMs, median(writes), bytes);
    std::fflush(stdout);
    DestroyWindow(window);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace gu = gvortelle::util;
  utiltest::UtilLibrary lib;
  orvane::testing::FakeJvm jvm;
  utiltest::TempFolder folder("orvane-grab-bench");
  if (argc >= 2 && std::string(argv[1]) == "--sizes") return sizesMain(lib, jvm, folder);
  const auto screen = gu::screenInfo();
  if (!screen) return 2;
  std::printf("screen %d x %d at %d bits per pixel; median of %d rounds each\n", screen->width,
              screen->height, screen->bits, kRounds);

  const jstring file = jvm.newString(folder / "screen.bmp");
  for (int i = 0; i < 3; ++i) lib.grabScreenToDIB(jvm.env(), nullptr, file);  // warm-up: display, kept block

  // The native against the bare screen copy of the same area (a display context and a bitmap
  // made once, BitBlt only), round by round, so that the machine's load falls on all alike: the
  // copy in one BitBlt, and in the grab's bands (the screen-read bound under Wine, where one BitBlt
  // is one X image request and a large reply costs far more than the same pixels in smaller ones).
  std::optional<bench::ScreenCopier> copier(std::in_place, screen->width, screen->height);
  const int bandRows = std::max(1, static_cast<int>(gu::kScreenBandBytes / (4 * screen->width)));
  auto timed = [](const std::function<bool()>& step) {
    const double t0 = nowMs();
    return step() ? nowMs() - t0 : -1e9;
  };
  std::vector<double> grabs, bares, bands;
  for (int i = 0; i < kRounds; ++i) {
    grabs.push_back(timed([&] { return lib.grabScreenToDIB(jvm.env(), nullptr, file) == 0; }));
    bares.push_back(timed([&] { return copier->whole(0, 0); }));
    bands.push_back(timed([&] { return copier->banded(0, 0, static_cast<int>(gu::kScreenBandBytes)); }));
  }
  const double grab = median(grabs), bare = median(bares), bareBands = median(bands);
  if (grab < 0 || bare < 0 || bareBands < 0) return 1;
  copier.reset();

  // The grab's steps, as the native takes them.
  const gu::bmp::Rect all{0, 0, screen->width, screen->height};
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  std::vector<double> setup, copy, convert;
  std::optional<gu::Picture> kept = gu::captureScreenRect(all);
  for (int i = 0; i < kRounds; ++i) {
    gu::CaptureTimes t;
    kept = gu::captureScreenRect(all, &t, std::move(*kept));  // in the last picture's block, as the native
    if (!kept) return 1;
    setup.push_back(t.setupTicks * 1000.0 / frequency.QuadPart);
    copy.push_back(t.copyTicks * 1000.0 / frequency.QuadPart);
    convert.push_back(t.convertTicks * 1000.0 / frequency.QuadPart);
  }
  auto picture = gu::captureScreenRect(all);
  const std::wstring stepFile = utiltest::widen(folder / "step.bmp");
  const double write = medianMs([&] { return gu::savePicture(*picture, stepFile.c_str()) == gu::kSaved; });

  // The grab as it was: a compatible bitmap converted by GetDIBits to 24 bits.
  const double gdiGrab = medianMs([&] {
    auto p = gu::captureScreenRectByGdi(all);
    return p && gu::savePicture(*p, stepFile.c_str()) == gu::kSaved;
  });
  const gu::OwnedBitmap bitmap = gu::copyScreen(all);
  const double gdiConvert = medianMs([&] { return gu::toPicture(bitmap.get()).has_value(); });

  // ImageMagick's import, timed by the shell around each run.
  const std::string times = folder / "import.txt";
  const std::string out = utiltest::unixPath(folder / "import.bmp");
  std::ostringstream cmd;
  cmd << "for i in $(seq " << kRounds << "); do s=$(date +%s%N); /usr/bin/import -window root 'bmp:" << out
      << "'; e=$(date +%s%N); echo $(( (e - s) / 1000 )) >> '" << utiltest::unixPath(times) << "'; done";
  double import = -1;
  if (utiltest::runHostCommand(cmd.str(), folder / "import.done", 300000)) {
    std::istringstream in(utiltest::readFile(times));
    std::vector<double> ms;
    for (double us; in >> us;) ms.push_back(us / 1000.0);
    if (static_cast<int>(ms.size()) == kRounds) import = median(ms);
  }

  const double steps = median(setup) + median(copy) + median(convert) + write;
  std::printf("_grabScreenToDIB            %7.2f ms  (file %zu bytes)\n", grab,
              utiltest::readFile(folder / "screen.bmp").size());
  std::printf("  bitmap, context, memory   %7.2f ms\n", median(setup));
  std::printf("  copy screen (BitBlt)      %7.2f ms  (%s)\n", median(copy),
              screen->bits == 32 ? "in bands, into a 32-bit DIB section" : "into a compatible bitmap");
  std::printf("  convert to 24 bits        %7.2f ms  (%s)\n", median(convert),
              screen->bits == 32 ? "our packer" : "GetDIBits");
  std::printf("  write file                %7.2f ms\n", write);
  std::printf("  the rest                  %7.2f ms  (the display context, the native's own work)\n",
              grab - steps);
  std::printf("bare screen copy, 1 BitBlt %7.2f ms  (display context and bitmap made once)\n", bare);
  std::printf("  the same in bands         %7.2f ms  (%d rows per BitBlt)\n", bareBands, bandRows);
  std::printf("grab / bare screen copy = %.2f (goal: at most 1.25); grab / bare copy in bands = %.2f\n", grab / bare,
              grab / bareBands);
  std::printf("grab by GetDIBits (before)  %7.2f ms  (its conversion %.2f ms); grab / before = %.2f\n", gdiGrab,
              gdiConvert, grab / gdiGrab);
  if (import > 0) {
    std::printf("import -window root (BMP)   %7.2f ms  (file %zu bytes)\n", import,
                utiltest::readFile(folder / "import.bmp").size());
    std::printf("grab / import = %.2f (goal: at most 0.50)\n", grab / import);
  } else {
    std::printf("import -window root: did not run (ImageMagick missing?)\n");
  }
  if (peer::FfmpegPath().empty()) {
    std::printf("gdigrab: ffmpeg's Windows build is not installed (tools/ffmpeg-peer.sh install)\n");
    return grab > 0 ? 0 : 1;
  }
  auto gdigrab = [&](int frames, const std::string& out, const char* rate) {
    std::vector<std::string> args = {"-v", "fatal", "-nostdin", "-y", "-f", "gdigrab", "-draw_mouse", "0"};
    if (rate != nullptr) args.insert(args.end(), {"-framerate", rate});
    // -vsync 0: every picture written is one gdigrab read. Its default for a picture sequence is a
    // constant rate, which repeats the last picture whenever the reads fall behind the nominal
    // rate: at -framerate 1000 about two of three files were copies, and the figure a third of
    // the true cost.
    args.insert(args.end(), {"-i", "desktop", "-vsync", "0", "-frames:v", std::to_string(frames), "-c:v", "bmp",
                             "-pix_fmt", "bgr24", out});
    return peer::RunFfmpeg(args);
  };
  // Three rounds at each rate of a 1-picture run and a longer one at the same rate; per picture,
  // the median of the rounds' differences over the extra pictures. At the default rate (about 30
  // a second) 20 extra pictures take 600 ms; at -framerate 1000 they would take less than the
  // noise of a process start, so that rate gets 100.
  struct Rate {
    const char* name;
    const char* arg;
    int extra;
    std::vector<double> per;
  };
  Rate rates[] = {{"default rate", nullptr, 20, {}}, {"-framerate 1000", "1000", 100, {}}};
  std::vector<double> one;
  for (int round = 0; round < 3; ++round) {
    for (Rate& rate : rates) {
      const peer::Run single = gdigrab(1, folder / "gdigrab.bmp", rate.arg);
      const peer::Run longer = gdigrab(1 + rate.extra, folder / "gdigrab%03d.bmp", rate.arg);
      if (!single.ok || !longer.ok) {
        std::printf("gdigrab: a run failed\n");
        return 1;
      }
      if (rate.arg == nullptr) one.push_back(single.wallMs);
      rate.per.push_back((longer.wallMs - single.wallMs) / rate.extra);
    }
  }
  const double single = median(one);
  std::printf("gdigrab -frames:v 1 (BMP)   %7.2f ms  (median of 3, a whole process; file %zu bytes)\n", single,
              utiltest::readFile(folder / "gdigrab.bmp").size());
  for (const Rate& rate : rates) {
    const double perPicture = median(rate.per);
    std::printf("  per picture, %-15s %7.2f ms  (%d pictures in one run minus 1, over %d; median of 3); "
                "grab / it = %.2f\n", rate.name, perPicture, 1 + rate.extra, rate.extra, grab / perPicture);
  }
  std::printf("grab / gdigrab single = %.3f\n", grab / single);
  return grab > 0 ? 0 : 1;
}

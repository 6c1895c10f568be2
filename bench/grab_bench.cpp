// How long one _grabScreenToDIB of the whole screen takes, against ImageMagick's
// `import -window root` writing a BMP of the same screen in the same run (median of 20 each),
// and where the grab's time goes: copying the screen pixels (BitBlt), converting them to the
// packed picture (GetDIBits) and writing the file. Against ffmpeg's Windows build under the same
// Wine (when tools/ffmpeg-peer.sh has installed it): `-f gdigrab -frames:v 1` to a 24-bit BMP,
// a whole process per picture, so its start-up is in that figure; 21 pictures in one run give
// its cost per picture without the start-up.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_jvm.h"
#include "ffmpeg_peer.h"
#include "grab_win32.h"
#include "test_files.h"
#include "util_library.h"

namespace {

constexpr int kRounds = 20;

double nowMs() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return c.QuadPart * 1000.0 / f.QuadPart;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double medianMs(const std::function<bool()>& step) {
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) {
    const double t0 = nowMs();
    if (!step()) return -1;
    times.push_back(nowMs() - t0);
  }
  return median(times);
}

}  // namespace

int main() {
  namespace gu = gvortelle::util;
  utiltest::UtilLibrary lib;
  orvane::testing::FakeJvm jvm;
  utiltest::TempFolder folder("orvane-grab-bench");
  const auto screen = gu::screenInfo();
  if (!screen) return 2;
  std::printf("screen %d x %d at %d bits per pixel; median of %d rounds each\n", screen->width,
              screen->height, screen->bits, kRounds);

  const jstring file = jvm.newString(folder / "screen.bmp");
  lib.grabScreenToDIB(jvm.env(), nullptr, file);  // warm-up: first use sets up the display
  const double grab = medianMs([&] { return lib.grabScreenToDIB(jvm.env(), nullptr, file) == 0; });

  // The same steps one at a time.
  const gu::bmp::Rect all{0, 0, screen->width, screen->height};
  const double copy = medianMs([&] { return static_cast<bool>(gu::copyScreen(all)); });
  const gu::OwnedBitmap bitmap = gu::copyScreen(all);
  const double convert = medianMs([&] { return gu::toPicture(bitmap.get()).has_value(); });
  auto picture = gu::toPicture(bitmap.get());
  const std::wstring stepFile = utiltest::widen(folder / "step.bmp");
  const double write = medianMs([&] { return gu::savePicture(*picture, stepFile.c_str()) == gu::kSaved; });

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

  std::printf("_grabScreenToDIB            %7.2f ms  (file %zu bytes)\n", grab,
              utiltest::readFile(folder / "screen.bmp").size());
  std::printf("  copy screen (BitBlt)      %7.2f ms\n", copy);
  std::printf("  convert (GetDIBits, 24)   %7.2f ms\n", convert);
  std::printf("  write file                %7.2f ms\n", write);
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
  auto gdigrab = [&](int frames, const std::string& out) {
    return peer::RunFfmpeg({"-v", "fatal", "-nostdin", "-y", "-f", "gdigrab", "-draw_mouse", "0", "-i", "desktop",
                            "-frames:v", std::to_string(frames), "-c:v", "bmp", "-pix_fmt", "bgr24", out});
  };
  std::vector<double> one;
  for (int i = 0; i < 5; ++i) {
    const peer::Run r = gdigrab(1, folder / "gdigrab.bmp");
    if (r.ok) one.push_back(r.wallMs);
  }
  const peer::Run many = gdigrab(21, folder / "gdigrab%02d.bmp");
  if (one.size() != 5 || !many.ok) {
    std::printf("gdigrab -frames:v 1: failed\n");
    return 1;
  }
  const double single = median(one), perPicture = (many.wallMs - single) / 20;
  std::printf("gdigrab -frames:v 1 (BMP)   %7.2f ms  (median of 5, a whole process; file %zu bytes)\n", single,
              utiltest::readFile(folder / "gdigrab.bmp").size());
  std::printf("  of which per picture      %7.2f ms  (21 pictures in one run minus 1, over 20)\n", perPicture);
  std::printf("  so start-up about         %7.2f ms\n", single - perPicture);
  std::printf("grab / gdigrab single = %.3f; grab / gdigrab per picture = %.2f\n", grab / single, grab / perPicture);
  return grab > 0 ? 0 : 1;
}

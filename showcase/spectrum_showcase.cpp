// The showcase stands in for the Java application: it loads the built libraries from dist/, drives
// them the way the application's classes do, prints what happens and writes what they produced
// into out/.
//
//   showcase_spectrum.exe --dist DIR --out DIR
//
// Spectrum: the player stand-in plays a synthetic spectrum; the showcase starts the listener,
// follows the playback through _isDataUpdated and _getSpectrumData in each channel mode, shows a
// live bar display with the statistics, injects values of its own, and ends the process through
// _destroy (exit code 0).
#include <windows.h>

#include <cstdio>
#include <exception>
#include <cstring>
#include <string>
#include <vector>

#include "fake_jvm.h"
#include "report.h"
#include "showcase_main.h"
#include "util_library.h"
#include "win/standin_client.h"

namespace {

using WinampControl = utiltest::UtilLibrary;

constexpr int kBars = 24;
constexpr const char* kModeNames[] = {"left", "right", "min", "max", "mean"};

// One line of bars: the average of the 3 largest bands of each of kBars slices, 0..255 in 8 steps.
std::string barLine(const WinampControl& wc, JNIEnv* env, int length, std::vector<double>& bars) {
  static const char kLevels[] = " .:-=+*#@";
  std::string line;
  bars.assign(kBars, 0.0);
  for (int b = 0; b < kBars; ++b) {
    const int start = b * length / kBars;
    const int end = (b + 1) * length / kBars;
    bars[b] = wc.getMaxAvg(env, nullptr, start, end, 3);
    int level = static_cast<int>(bars[b] * 8.0 / 255.0 + 0.5);
    if (level < 0) level = 0;
    if (level > 8) level = 8;
    line += kLevels[level];
    line += kLevels[level];
  }
  return line;
}

int runSpectrum(const std::string& dist, const std::string& out) {
  const std::string dll = dist + "\\gvortelleUtil.dll";
  if (GetFileAttributesA(dll.c_str()) == INVALID_FILE_ATTRIBUTES) {
    std::fprintf(stderr, "no %s\n", dll.c_str());
    return 2;
  }
  const WinampControl wc(dll.c_str());
  orvane::testing::FakeJvm jvm;
  JNIEnv* env = jvm.env();
  const int length = wc.getSpectrumLength(env, nullptr);
  std::printf("== spectrum bridge (%s)\n", dll.c_str());
  std::printf("channels %d, spectrum length %d\n", wc.getNumChannels(env, nullptr), length);

  const std::string csvPath = out + "\\spectrum.csv";
  FILE* csv = std::fopen(csvPath.c_str(), "w");
  if (csv == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", csvPath.c_str());
    return 2;
  }
  std::fprintf(csv, "frame,ms,mode,max,sum,maxavg10");
  for (int b = 0; b < kBars; ++b) std::fprintf(csv, ",bar%d", b);
  std::fprintf(csv, "\n");

  int frames = 0, framesPerMode[5] = {};
  int peakValue = -1, peakBand = -1;
  {
    winbench::StandinProcess player("Showcase player");
    wc.init(env, nullptr);
    // The listener announces itself to the player; wait for that before playing.
    if (player.waitForLogLine("msg 1024 1 300", 10000).empty()) {
      std::fprintf(stderr, "the listener did not announce itself to the player\n");
      return 3;
    }
    std::printf("listener announced itself to the player; playing 5 s at 30 packets/s\n");
    player.command("play 5 30");

    jintArray values = jvm.newIntArray(length);
    const ULONGLONG start = GetTickCount64();
    int mode = -1;
    while (GetTickCount64() - start < 5300) {
      const int wantMode = static_cast<int>((GetTickCount64() - start) / 1000) % 5;
      if (wantMode != mode) {
        mode = wc.setChannelMode(env, nullptr, wantMode);
        std::printf("-- channel mode %d (%s)\n", mode, kModeNames[mode]);
      }
      if (wc.isDataUpdated(env, nullptr) == 1) {
        wc.getSpectrumData(env, nullptr, values);
        ++frames;
        ++framesPerMode[mode];
        const auto v = jvm.intArray(values);
        for (int i = 0; i < length; ++i)
          if (v[i] > peakValue) peakValue = v[i], peakBand = i;
        std::vector<double> bars;
        const std::string line = barLine(wc, env, length, bars);
        const int max = wc.getMax(env, nullptr, 0, length);
        const int sum = wc.getSum(env, nullptr, 0, length);
        const double avg10 = wc.getMaxAvg(env, nullptr, 0, length, 10);
        const auto ms = static_cast<unsigned long long>(GetTickCount64() - start);
        std::fprintf(csv, "%d,%llu,%d,%d,%d,%.2f", frames, ms, mode, max, sum, avg10);
        for (double b : bars) std::fprintf(csv, ",%.1f", b);
        std::fprintf(csv, "\n");
        if (frames % 6 == 1)
          std::printf("|%s| max %3d sum %6d top10 %6.1f\n", line.c_str(), max, sum, avg10);
      }
      Sleep(10);
    }
    const std::string done = player.waitForLogLine("play-done", 3000);
    std::printf("player: %s\n", done.empty() ? "(still playing)" : done.c_str());
  }

  // The application may show values of its own in place of the player's.
  std::vector<jbyte> ramp(length);
  for (int i = 0; i < length; ++i) ramp[i] = static_cast<jbyte>(i * 255 / (length - 1));
  wc.setSpectrumData(env, nullptr, jvm.newByteArray(ramp));
  jintArray injected = jvm.newIntArray(length);
  wc.getSpectrumData(env, nullptr, injected);
  std::vector<double> bars;
  std::printf("injected ramp:\n|%s| max %d, updated flag stays %d\n",
              barLine(wc, env, length, bars).c_str(), wc.getMax(env, nullptr, 0, length),
              wc.isDataUpdated(env, nullptr));
  wc.setSpectrumData(env, nullptr, nullptr);
  std::fclose(csv);

  std::printf("summary: %d spectrum frames in 5 s (%.1f/s); per mode", frames, frames / 5.3);
  for (int m = 0; m < 5; ++m) std::printf(" %s %d", kModeNames[m], framesPerMode[m]);
  std::printf("; highest value %d at band %d\n", peakValue, peakBand);
  std::printf("wrote %s\n", csvPath.c_str());

  showcase::ReportSection report("30", "spectrum", "gvortelleUtil: spectrum bridge");
  report.text("The player stand-in played a synthetic spectrum for 5 s at 30 packets per second; "
              "the library's listener window received it and the natives folded it in each "
              "channel mode (one mode per second). Every frame is in spectrum.csv.");
  report.figure("spectrum frames seen", std::to_string(frames));
  report.figure("frames per second", std::to_string(frames / 5.3).substr(0, 5));
  for (int m = 0; m < 5; ++m)
    report.figure(std::string("frames in mode ") + kModeNames[m], std::to_string(framesPerMode[m]));
  report.figure("highest value (band)", std::to_string(peakValue) + " (" + std::to_string(peakBand) + ")");
  report.pre("injected ramp through _setSpectrumData:\n|" + barLine(wc, env, length, bars) + "|");
  report.raw("<p><a href=\"spectrum.csv\">spectrum.csv</a></p>\n");
  if (!report.write(out)) std::fprintf(stderr, "cannot write the report section\n");
  const std::string problems = jvm.check();
  if (!problems.empty()) {
    std::printf("JNI faults:\n%s\n", problems.c_str());
    return 4;
  }
  if (frames == 0) return 5;

  std::printf("calling _destroy: the process ends with exit code 0\n");
  std::fflush(stdout);
  wc.destroy(env, nullptr);
  return 6;  // not reached
}

}  // namespace

int main(int argc, char** argv) {
  return showcase::runMain("showcase_spectrum", argc, argv,
                           [](const showcase::Options& o) { return runSpectrum(o.dist, o.out); });
}

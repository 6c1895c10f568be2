// The showcase stands in for the Java application: it loads the built libraries from dist/, drives
// them the way the application's classes do, prints what happens and writes what they produced
// into out/.
//
//   showcase_spectrum.exe --dist DIR --out DIR
//
// Spectrum, the real road: the player's registry value names the player stand-in (a copy named
// winamp.exe in a scratch player folder); orvane_setup from DIST copies the plug-ins into its
// plug-in folder and the libraries into a scratch Windows folder; the utility library from there
// starts the player (_runWinamp), whose general-purpose plug-in answers the listener's
// announcement; the player plays a short tune through our visualisation plug-in, and what
// _getSpectrumData sees becomes a spectrogram picture beside the notes played. Then 1 kHz left and
// 5 kHz right through each channel mode, the clear messages at stop and quit, injected values,
// and the end of the process through _destroy (exit code 0).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "band_analyser.h"
#include "fake_jvm.h"
#include "listener_messages.h"
#include "report.h"
#include "showcase_main.h"
#include "util_library.h"
#include "win/child_process.h"
#include "win/player_registry.h"
#include "win/standin_protocol.h"

namespace fs = std::filesystem;

namespace {

using WinampControl = utiltest::UtilLibrary;
using orvane::audio::bandOf;

constexpr const char* kModeNames[] = {"left", "right", "min", "max", "mean"};
constexpr int kTuneMs = 5400;
constexpr int kColumnMs = 10;  // one picture column per 10 ms poll

std::string withoutCR(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

std::string readText(const fs::path& p) {
  std::string text;
  if (FILE* f = std::fopen(p.string().c_str(), "rb")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
  }
  return withoutCR(text);
}

bool waitForLine(const fs::path& log, const std::string& line, DWORD ms) {
  for (const ULONGLONG until = GetTickCount64() + ms; GetTickCount64() < until; Sleep(20))
    if (("\n" + readText(log)).find("\n" + line + "\n") != std::string::npos) return true;
  return false;
}

LRESULT command(const std::string& text, DWORD timeoutMs = 10000) {
  const HWND player = FindWindowA(winbench::kPlayerClass, nullptr);
  if (player == nullptr) return winbench::kNoListener;
  COPYDATASTRUCT cds{winbench::kControlTag, static_cast<DWORD>(text.size()), const_cast<char*>(text.data())};
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutA(player, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL, timeoutMs, &result))
    return winbench::kBadCommand;
  return static_cast<LRESULT>(result);
}

// Value 0..255 as a colour (blue, bgra bytes): dark blue through magenta and orange to pale yellow.
void colour(int v, unsigned char* bgra) {
  const double x = v / 255.0;
  const double r = std::clamp(1.6 * x - 0.1, 0.0, 1.0);
  const double g = std::clamp(2.0 * x * x - 0.25, 0.0, 1.0);
  const double b = std::clamp(0.25 + 1.2 * x - 2.2 * x * x + 1.5 * x * x * x * x, 0.0, 1.0);
  bgra[0] = static_cast<unsigned char>(b * 255);
  bgra[1] = static_cast<unsigned char>(g * 255);
  bgra[2] = static_cast<unsigned char>(r * 255);
  bgra[3] = 255;
}

// Axes, ticks and the colour scale around the plain spectrogram (PLAIN x BANDS pixels, one column
// per 10 ms), as an ImageMagick drawing that `make run` turns into spectrogram.png.
bool writeSpectrogramAxes(const std::string& file, int plain, int bands) {
  FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) return false;
  const int left = 110, top = 74, right = 120, bottom = 70;
  const int w = left + plain + right, h = top + bands + bottom;
  std::fprintf(f, "viewbox 0 0 %d %d\nfill white rectangle 0,0 %d,%d\n", w, h, w, h);
  std::fprintf(f, "image over %d,%d %d,%d 'spectrogram-plain.png'\n", left, top, plain, bands);
  std::fprintf(f, "font DejaVu-Sans font-size 15 fill black stroke none\n");
  std::fprintf(f, "text %d,22 'Spectrum seen by the Java side (channel mode 0)'\n", left);
  std::fprintf(f, "font-size 12\n");
  // The notes' names above their time.
  for (const auto& n : orvane::audio::tuneNotes()) {
    const double x = left + n.start * 1000 / kColumnMs;
    const std::string name = n.what.substr(0, n.what.find(' '));
    std::fprintf(f, "stroke #888888 line %.0f,%d %.0f,%d stroke none fill #333333 text %.0f,%d '%s'\n", x, top - 12, x,
                 top, x + 3, top - 3, name.c_str());
  }
  std::fprintf(f, "stroke black stroke-width 1 fill none rectangle %d,%d %d,%d\n", left - 1, top - 1, left + plain,
               top + bands);
  // Time ticks every half second.
  for (int ms = 0; ms <= plain * kColumnMs; ms += 500) {
    const int x = left + ms / kColumnMs;
    std::fprintf(f, "stroke black line %d,%d %d,%d stroke none fill black text %d,%d '%.1f'\n", x, top + bands, x,
                 top + bands + 6, x - 9, top + bands + 20, ms / 1000.0);
  }
  std::fprintf(f, "font-size 13 text %d,%d 'time since the tune started (s)'\n", left + plain / 2 - 95, h - 22);
  // Band ticks every 100 bands, with their frequency.
  std::fprintf(f, "font-size 12\n");
  for (int band = 0; band < bands; band += 100) {
    const int y = top + bands - 1 - band;
    std::fprintf(f, "stroke black line %d,%d %d,%d stroke none fill black text %d,%d '%d  %.1f kHz'\n", left - 6, y,
                 left, y, 8, y + 4, band, band * 44100.0 / 2048 / 1000);
  }
  std::fprintf(f, "font-size 13 text 8,%d 'band  (frequency)'\n", top - 26);
  // The colour scale: value 0 at the bottom to 255 at the top.
  const int sx = left + plain + 30, sy = top + (bands - 256) / 2;
  for (int v = 0; v < 256; v += 4) {
    unsigned char c[4];
    colour(v, c);
    std::fprintf(f, "fill #%02X%02X%02X rectangle %d,%d %d,%d\n", c[2], c[1], c[0], sx, sy + 255 - v - 3, sx + 18,
                 sy + 255 - v);
  }
  std::fprintf(f, "fill none stroke black rectangle %d,%d %d,%d stroke none fill black font-size 12\n", sx, sy, sx + 18,
               sy + 255);
  for (int v = 0; v <= 255; v += 85)
    std::fprintf(f, "text %d,%d '%d'\n", sx + 24, sy + 255 - v + 4, v);
  std::fprintf(f, "text %d,%d 'value'\n", sx - 4, sy - 10);
  return std::fclose(f) == 0;
}

struct Seen {
  int ms;
  std::vector<jint> values;
};

int runSpectrum(const std::string& dist, const std::string& out) {
  const std::string setupExe = dist + "\\orvane_setup.exe";
  if (GetFileAttributesA(setupExe.c_str()) == INVALID_FILE_ATTRIBUTES) {
    std::fprintf(stderr, "no %s\n", setupExe.c_str());
    return 2;
  }
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  const fs::path root = fs::path(temp) / "orvane_spectrum_showcase";
  const fs::path windows = root / "WINDOWS", player = root / "Player", plugins = player / "plugins";
  const fs::path log = player / "winamp.exe.log";
  fs::remove_all(root);
  fs::create_directories(windows);
  fs::create_directories(plugins);
  fs::copy_file(winbench::besideExe("winamp_standin.exe"), player / "winamp.exe");

  showcase::ReportSection report("30", "spectrum", "gvortelleUtil and the player plug-ins: the spectrum road");
  orvane::testing::FakeJvm jvm;
  JNIEnv* env = jvm.env();
  std::unique_ptr<WinampControl> wc;
  std::vector<Seen> tune;
  std::string modeTable;
  std::vector<std::vector<std::string>> modeRows;
  bool announcement = false;
  std::string framesText;
  int failures = 0;
  {
    const winbench::PlayerRegistryValue saved;  // put back before the process ends
    winbench::PlayerRegistryValue::set((player / "winamp.exe").string() + ",1");

    std::printf("== orvane_setup from %s\n", dist.c_str());
    winbench::ChildOptions options;
    options.captureStdout = true;
    options.workingDirectory = dist;
    options.environment = winbench::currentEnvironment();
    winbench::setEnvironmentVariable(*options.environment, "windir", windows.string());
    std::string setupOut;
    {
      winbench::ChildProcess setup(setupExe, {}, options);
      setup.waitExit(30000);
      setupOut = withoutCR(setup.output());
    }
    std::printf("%s", setupOut.c_str());
    const bool setupClean = setupOut.find("**") == std::string::npos;
    failures += !setupClean;

    wc = std::make_unique<WinampControl>((windows / "gvortelleUtil.dll").string().c_str());
    std::printf("== _runWinamp: the registered player starts and loads its general-purpose plug-ins\n");
    wc->runWinamp(env, nullptr);
    if (!waitForLine(log, "gen-init gen_vortelle_proxy.dll 0", 10000)) {
      std::fprintf(stderr, "the player did not load gen_vortelle_proxy.dll:\n%s\n", readText(log).c_str());
      return 3;
    }
    wc->init(env, nullptr);
    const bool announced = waitForLine(log, "sent 1024 1 300", 10000);
    const int answer = wc->sendUserMessage(env, nullptr, 1, 300);
    std::printf("listener announced itself: %s; the announcement's answer: 0x%X (%s)\n",
                announced ? "yes" : "no", answer,
                answer == orvane::plugins::kAnnounceAnswer ? "the plug-ins are installed" : "no plug-in");
    failures += !announced || answer != orvane::plugins::kAnnounceAnswer;
    for (int i = 0; i < 100 && !utiltest::waitForListenerWindow(GetCurrentProcessId(), 0); ++i) Sleep(20);

    // The tune, seen as the Java side sees it: mode 0, polled every 10 ms.
    const std::string vis = (plugins / "vis_vortelle.dll").string();
    wc->setChannelMode(env, nullptr, 0);
    std::printf("== the player plays a tune through vis_vortelle.dll at 70 frames a second\n");
    command("vis-start|" + vis + "|tune|tune|70|0|");
    jintArray values = jvm.newIntArray(576);
    const ULONGLONG start = GetTickCount64();
    for (ULONGLONG now; (now = GetTickCount64()) - start < kTuneMs; Sleep(kColumnMs)) {
      if (wc->isDataUpdated(env, nullptr) != 1) continue;
      wc->getSpectrumData(env, nullptr, values);
      tune.push_back({static_cast<int>(now - start), jvm.intArray(values)});
    }
    const long rendered = command("vis-stop");
    std::printf("frames rendered %ld, seen by the Java side %zu\n", rendered, tune.size());

    // One tone per channel through each channel mode.
    command("vis-start|" + vis + "|tone:1000|tone:5000|70|0|");
    Sleep(300);
    modeTable = "mode       peak band  value  (1 kHz left is band " + std::to_string(bandOf(1000)) +
                ", 5 kHz right is band " + std::to_string(bandOf(5000)) + ")\n";
    for (int mode = 0; mode < 5; ++mode) {
      wc->setChannelMode(env, nullptr, mode);
      Sleep(60);
      wc->isDataUpdated(env, nullptr);
      wc->getSpectrumData(env, nullptr, values);
      const auto v = jvm.intArray(values);
      const int band = static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
      char line[160];
      const int max = wc->getMax(env, nullptr, 0, 576), sum = wc->getSum(env, nullptr, 0, 576);
      std::snprintf(line, sizeof line, "%d %-6s  %9d  %5d   max %d, sum %d\n", mode, kModeNames[mode], band,
                    v[band], max, sum);
      modeTable += line;
      static const char* const kExpected[] = {"46 (1 kHz, left)", "232 (5 kHz, right)", "0 (all 0: no band is in both)",
                                              "232 (both peaks)", "232 (both peaks, halved)"};
      modeRows.push_back({std::to_string(mode) + " " + kModeNames[mode], std::to_string(band), kExpected[mode],
                          std::to_string(v[band]), std::to_string(max) + " / " + std::to_string(sum)});
    }
    std::printf("%s", modeTable.c_str());
    command("vis-stop");
    wc->getSpectrumData(env, nullptr, values);
    const int afterStop = wc->getMax(env, nullptr, 0, 576);
    command("packet 1 1152 const:9");
    command("quit");
    waitForLine(log, "gen-quit gen_vortelle_proxy.dll", 5000);
    Sleep(100);
    wc->getSpectrumData(env, nullptr, values);
    const int afterQuit = wc->getMax(env, nullptr, 0, 576);
    std::printf("largest value after the visualisation stopped: %d; after a packet of 9s and the "
                "player's quit: %d\n", afterStop, afterQuit);
    failures += afterStop != 0 || afterQuit != 0;

    report.text("The player's registry value named the player stand-in; orvane_setup from dist/ "
                "copied the libraries and our two plug-ins into place, and the utility library it "
                "placed started the player. The general-purpose plug-in answered the listener's "
                "announcement; the visualisation plug-in sent every rendered frame (the stand-in "
                "analyses the tune it plays into 576 bands per channel) to the listener.");
    report.pre(setupOut);
    char answerText[96];
    std::snprintf(answerText, sizeof answerText, "0x%X (%s)", static_cast<unsigned>(answer),
                  answer == orvane::plugins::kAnnounceAnswer ? "\"VORT\": the plug-ins are installed"
                                                             : "not the plug-in's answer");
    report.figure("_sendUserMessage(1, 300), the listener's announcement, answered", answerText);
    announcement = answer == orvane::plugins::kAnnounceAnswer;
    framesText = std::to_string(rendered) + " rendered, " + std::to_string(tune.size()) + " seen";
    report.figure("frames rendered / seen by _getSpectrumData", std::to_string(rendered) + " / " + std::to_string(tune.size()));
    report.figure("largest value after stop (vis clear) / after quit (proxy clear)",
                  std::to_string(afterStop) + " / " + std::to_string(afterQuit));
  }

  // The spectrogram: time across (one column per 10 ms, each showing the latest frame seen), band
  // up (band 0 at the bottom), value as colour.
  const int width = kTuneMs / kColumnMs, height = 576;
  std::vector<unsigned char> picture(static_cast<std::size_t>(width) * height * 4, 0);
  std::size_t next = 0;
  const std::vector<jint>* current = nullptr;
  for (int x = 0; x < width; ++x) {
    while (next < tune.size() && tune[next].ms <= x * kColumnMs) current = &tune[next++].values;
    for (int band = 0; band < height; ++band)
      colour(current ? (*current)[band] : 0, &picture[(static_cast<std::size_t>(height - 1 - band) * width + x) * 4]);
  }
  const std::string raw = out + "\\spectrogram-plain-" + std::to_string(width) + "x" + std::to_string(height) + ".bgra";
  if (FILE* f = std::fopen(raw.c_str(), "wb")) {
    std::fwrite(picture.data(), 1, picture.size(), f);
    std::fclose(f);
  }

  // The notes beside it: when each was played and the band the Java side saw peak most often.
  std::string notes = "time s      what                     expected band  seen band\n";
  std::vector<std::vector<std::string>> noteRows;
  int notesRight = 0, notesChecked = 0;
  for (const auto& n : orvane::audio::tuneNotes()) {
    std::map<int, int> votes;
    for (const Seen& s : tune)
      if (s.ms >= n.start * 1000 + 100 && s.ms < n.end * 1000) {
        const int band = static_cast<int>(std::max_element(s.values.begin(), s.values.end()) - s.values.begin());
        if (s.values[band] > 0) ++votes[band];
      }
    int seen = -1, best = 0;
    for (const auto& [band, count] : votes)
      if (count > best) best = count, seen = band;
    const bool sweep = n.what.rfind("sweep", 0) == 0, chord = n.what.rfind("chord", 0) == 0;
    std::string expected = "moves up, band 9 to 279";
    bool right = true;
    if (chord) {
      expected = "24, 31 or 36 (the loudest of the three)";
      right = seen == 24 || seen == 31 || seen == 36;
    } else if (!sweep) {
      const int band = bandOf(std::atof(n.what.substr(3).c_str()));
      expected = std::to_string(band);
      right = seen == band;
    }
    if (!sweep) {
      ++notesChecked;
      notesRight += right;
    }
    char time[32];
    std::snprintf(time, sizeof time, "%.1f to %.1f", n.start, n.end);
    char line[160];
    std::snprintf(line, sizeof line, "%4.1f-%-4.1f  %-24s %13s  %9s\n", n.start, n.end, n.what.c_str(),
                  expected.c_str(), sweep ? "(moving)" : std::to_string(seen).c_str());
    notes += line;
    noteRows.push_back({time, n.what, expected, sweep ? "(see the picture)" : std::to_string(seen)});
  }
  std::printf("%s", notes.c_str());
  const bool drawn = writeSpectrogramAxes(out + "\\spectrogram.mvg", width, height);
  report.image(drawn ? "spectrogram.png" : "spectrogram-plain.png",
               "What _getSpectrumData saw in channel mode 0 while the player played the tune: time "
               "across (one column per 10 ms poll), band up (band k is centred on k x 21.5 Hz), the "
               "value 0 to 255 as colour (scale on the right). The four notes are bright lines, the "
               "chord three, the sweep a rising line from 200 Hz to 6 kHz.");
  report.table({"time (s)", "played", "band expected", "band seen most"}, noteRows,
               "The tune's notes and the band each peaked at");
  report.table({"channel mode", "peak band", "expected", "value there", "_getMax / _getSum"}, modeRows,
               "1 kHz on the left channel, 5 kHz on the right, through each channel mode");
  const bool passed = failures == 0 && !tune.empty() && notesRight == notesChecked && announcement;
  report.files("gvortelleUtil.dll, vis_vortelle.dll and gen_vortelle_proxy.dll, put in place by orvane_setup.exe");
  report.summary("the plug-ins placed by the setup tool, the player started, the announcement answered, each "
                 "note seen in its band, the channel modes, the clear messages at stop and quit",
                 passed,
                 std::to_string(notesRight) + " of " + std::to_string(notesChecked) + " notes in their band; frames " +
                     framesText);

  // The application may show values of its own in place of the player's.
  std::vector<jbyte> ramp(576);
  for (int i = 0; i < 576; ++i) ramp[i] = static_cast<jbyte>(i * 255 / 575);
  wc->setSpectrumData(env, nullptr, jvm.newByteArray(ramp));
  jintArray injected = jvm.newIntArray(576);
  wc->getSpectrumData(env, nullptr, injected);
  std::printf("injected ramp: max %d, updated flag stays %d\n", wc->getMax(env, nullptr, 0, 576),
              wc->isDataUpdated(env, nullptr));
  wc->setSpectrumData(env, nullptr, nullptr);
  if (!report.write(out)) std::fprintf(stderr, "cannot write the report section\n");
  const std::string problems = jvm.check();
  if (!problems.empty()) {
    std::printf("JNI faults:\n%s\n", problems.c_str());
    return 4;
  }
  if (tune.empty() || failures) return 5;

  std::printf("calling _destroy: the process ends with exit code 0\n");
  std::fflush(stdout);
  wc->destroy(env, nullptr);
  return 6;  // not reached
}

}  // namespace

int main(int argc, char** argv) {
  return showcase::runMain("showcase_spectrum", argc, argv,
                           [](const showcase::Options& o) { return runSpectrum(o.dist, o.out); });
}

// The setup tool's fault sweep: orvane_setup.exe started under the fault agent
// (testing/fault/program_sweep.h) installs the five files into a scratch Windows folder and a
// scratch player's plug-in folder (empty, and over an earlier install), once per platform call
// of its own failed. Each run is judged by what it printed and what it left: a file not copied
// whole always gets its two failure lines and the exit status 1, never the status of a tool that
// installed everything; an earlier file a copy failed over is kept; nothing is left beside the
// targets (no part file), and a failed registry read prints its two texts.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fault/program_sweep.h"
#include "setup_sources.h"
#include "win/player_registry.h"

namespace fs = std::filesystem;

namespace {

using namespace setuptest;

constexpr const char* kRegistryError = "error extracting Winamp dir from the registryerror number ";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

struct Folders {
  fs::path root, source, windows, player, plugins;
};

Folders& folders() {
  static Folders f = [] {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    Folders d;
    d.root = fs::path(temp) / ("orvane-setup-sweep-" + std::to_string(GetCurrentProcessId()));
    d.source = d.root / "source";
    d.windows = d.root / "windows";
    d.player = d.root / "Player";
    d.plugins = d.player / "plugins";
    for (const fs::path& p : {d.source, d.windows, d.plugins}) fs::create_directories(p);
    for (const Source& s : kSources) std::ofstream(d.source / s.name, std::ios::binary) << contentsFor(s);
    return d;
  }();
  return f;
}

// What an earlier install left in place, for the install over it.
std::string oldContentsFor(const Source& s) { return std::string("an earlier ") + s.name; }

// One install; with OVEREARLIER the five targets hold an earlier install's files, which a failed
// copy must leave as they were.
fault::Outcome installRun(const std::vector<std::string>& rules, unsigned bound, bool overEarlier) {
  const Folders& d = folders();
  for (const fs::path& dir : {d.windows, d.plugins})
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  if (overEarlier)
    for (const Source& s : kSources)
      std::ofstream((s.library ? d.windows : d.plugins) / s.name, std::ios::binary) << oldContentsFor(s);
  winbench::ChildOptions options;
  options.captureStdout = true;
  options.workingDirectory = d.source.string();
  options.environment = winbench::currentEnvironment();
  winbench::setEnvironmentVariable(*options.environment, "windir", d.windows.string());
  fault::AgentChild run("orvane_setup.exe", {}, options, rules);
  fault::Outcome o;
  const auto code = run.child().waitExit(bound * 1000);
  if (!code) run.child().kill();
  const std::vector<std::string> left = fault::childrenOf(run.child().pid());
  const std::vector<std::string> out = lines(run.child().output());
  o.report = run.report();
  if (!code) {
    o.kind = fault::Outcome::kHang;
    o.detail = "did not end";
    return o;
  }
  if (fault::crashCode(*code)) {
    o.kind = fault::Outcome::kCrash;
    char text[48];
    std::snprintf(text, sizeof text, "process ended with 0x%08lX", static_cast<unsigned long>(*code));
    o.detail = text;
    return o;
  }
  std::string wrong;
  const auto add = [&](const std::string& what) { wrong += (wrong.empty() ? "" : "; ") + what; };
  const bool registryFailed =
      o.report.firedAny("advapi32.dll!RegOpenKeyExA") || o.report.firedAny("advapi32.dll!RegQueryValueExA");
  if (registryFailed && (out.empty() || out[0].rfind(kRegistryError, 0) != 0))
    add("the registry read failed without its two texts");
  bool allWhole = true;
  for (const Source& s : kSources) {
    const fs::path folder = s.library ? d.windows : d.plugins;
    const std::string now = readAll(folder / s.name);
    const bool whole = now == contentsFor(s);
    allWhole &= whole;
    if (!whole && overEarlier && now != oldContentsFor(s)) add(std::string("the earlier ") + s.name + " was lost");
    // The failure lines name the folder the copy went to (empty when the plug-in folder could not
    // be derived).
    bool reported = false;
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i].rfind("**Error copying " + std::string(s.name) + " to ", 0) != 0) continue;
      reported = true;
      if (i + 1 >= out.size() || out[i + 1] != (s.library ? kLibraryReason : kPluginReason))
        add(std::string(s.name) + ": its error line without its reason line");
    }
    if (!whole && !reported) add(std::string(s.name) + " not copied whole and no error line");
  }
  if (allWhole != (*code == 0))
    add(std::string("exit status ") + std::to_string(*code) + (allWhole ? " though every file arrived" : " though a file did not arrive"));
  if (!wrong.empty()) {
    o.kind = fault::Outcome::kFalseSuccess;
    o.detail = wrong;
    return o;
  }
  // Nothing beside the five targets: no part file, no copy anywhere else.
  std::string extra;
  for (const fs::path& dir : {d.windows, d.plugins, d.player, d.source})
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      bool expected = dir == d.player ? name == "plugins" : false;
      for (const Source& s : kSources) expected |= name == s.name && (dir == d.source || (dir == d.windows) == s.library);
      if (!expected) extra += " " + e.path().string();
    }
  if (!extra.empty() || !left.empty()) {
    o.kind = fault::Outcome::kLeftBehind;
    for (const std::string& p : left) extra += " still running: " + p;
    o.detail = "left behind:" + extra;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // The player's registry value names the scratch player; the value found is put back at the end.
  winbench::PlayerRegistryValue saved;
  if (!winbench::PlayerRegistryValue::set((folders().player / "winamp.exe").string() + ",1")) {
    std::fprintf(stderr, "the player's registry value could not be set\n");
    return 2;
  }
  const std::vector<fault::ProgramScenario> scenarios = {
      {"setup-install", [](const std::vector<std::string>& rules, unsigned bound) { return installRun(rules, bound, false); }},
      {"setup-reinstall", [](const std::vector<std::string>& rules, unsigned bound) { return installRun(rules, bound, true); }},
  };
  // The start-up code of the C and C++ runtimes that the tool links statically (its copy of the
  // arguments before main, the i686 build's thread support) faults or aborts when its own first
  // allocations or thread-local slots are refused: the tool's code has not run yet. Not ours to
  // mend; listed.
  const char* runtime = "the runtimes' start-up code linked into the tool ends the process";
  const std::vector<fault::KnownDefect> known = {
      {"setup-install", "msvcrt.dll!malloc", 1, "crash", runtime},
      {"setup-reinstall", "msvcrt.dll!malloc", 1, "crash", runtime},
      {"setup-install", "msvcrt.dll!malloc", 2, "crash", runtime},
      {"setup-reinstall", "msvcrt.dll!malloc", 2, "crash", runtime},
#ifndef _WIN64
      {"setup-install", "msvcrt.dll!malloc", 6, "crash", runtime},
      {"setup-reinstall", "msvcrt.dll!malloc", 6, "crash", runtime},
      {"setup-install", "msvcrt.dll!calloc", 0, "crash", runtime},
      {"setup-reinstall", "msvcrt.dll!calloc", 0, "crash", runtime},
      {"setup-install", "kernel32.dll!TlsAlloc", 0, "crash", runtime},
      {"setup-reinstall", "kernel32.dll!TlsAlloc", 0, "crash", runtime},
      {"setup-install", "kernel32.dll!DuplicateHandle", 0, "crash", runtime},
      {"setup-reinstall", "kernel32.dll!DuplicateHandle", 0, "crash", runtime},
#endif
  };
  const int result = fault::programSweepMain(argc, argv, {"setup", scenarios, known});
  std::error_code ignored;
  fs::remove_all(folders().root, ignored);
  return result;
}

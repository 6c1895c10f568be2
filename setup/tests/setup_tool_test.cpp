// orvane_setup.exe under Wine: started with CreateProcess from a scratch folder, with an
// environment block of the test's own (Wine would otherwise set "windir" itself) and the player's
// registry value set in the prefix in each of its forms. Checks the exact lines, the exit status
// and the files that arrive.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fault/program_sweep.h"
#include "setup_sources.h"
#include "win/child_process.h"
#include "win/player_registry.h"

namespace fs = std::filesystem;

namespace {

using namespace setuptest;

void writeBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    out.push_back(line);
  }
  return out;
}

// Sets the player's registry value, or removes it when VALUE is nothing.
void setIconValue(const std::optional<std::string>& value) {
  ASSERT_TRUE(winbench::PlayerRegistryValue::setOrRemove(value));
  ASSERT_EQ(winbench::PlayerRegistryValue::read(), value);
}

struct SetupRun {
  DWORD exitCode = 0xFFFFFFFF;
  std::vector<std::string> lines;
};

// "windir" in the child's environment: a value, or unset.
using Windir = std::optional<std::string>;

class SetupTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    root_ = fs::path(temp) / "orvane_setup_test" /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    fs::create_directories(source());
    fs::create_directories(windows());
    fs::create_directories(plugins());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path source() const { return root_ / "source"; }
  fs::path windows() const { return root_ / "windows"; }
  fs::path player() const { return root_ / "Player"; }
  fs::path plugins() const { return player() / "plugins"; }
  std::string playerValue() const { return (player() / "winamp.exe").string() + ",1"; }

  void writeSources() {
    for (const Source& s : kSources) writeBytes(source() / s.name, contentsFor(s));
  }

  SetupRun run(const Windir& windir) {
    winbench::ChildOptions options;
    options.captureStdout = true;
    options.workingDirectory = source().string();
    options.environment = winbench::currentEnvironment();
    if (windir) winbench::setEnvironmentVariable(*options.environment, "windir", *windir);
    else winbench::unsetEnvironmentVariable(*options.environment, "windir");
    winbench::ChildProcess child("orvane_setup.exe", {}, options);
    SetupRun r;
    const auto code = child.waitExit(20000);
    EXPECT_TRUE(code.has_value()) << "orvane_setup did not end";
    if (code) r.exitCode = *code;
    r.lines = lines(child.output());
    return r;
  }

  std::string copyingLine(const Source& s, const fs::path& folder) const {
    return "copying file " + std::string(s.name) + "(" + std::to_string(s.size) + ") to " +
           (folder / s.name).string();
  }

  fs::path root_;
  winbench::PlayerRegistryValue savedValue_;  // put back when the test ends
};

std::string errorLine(const char* name, const std::string& folder) {
  return "**Error copying " + std::string(name) + " to " + folder;
}

}  // namespace

// Each form of the registry value, with all five sources present and "windir" naming a scratch
// Windows folder: the libraries always arrive; the plug-ins only when a folder could be derived.
TEST_F(SetupTool, RegistryValueForms) {
  struct Case {
    const char* what;
    std::optional<std::string> value;  // nothing: key missing
    bool pluginFolder;                 // a folder comes out of it
  };
  const std::vector<Case> cases = {
      {"plain", playerValue(), true},
      {"in double quotes", "\"" + (player() / "winamp.exe").string() + "\",1", true},
      {"without a backslash", std::string("winamp.exe,1"), false},
      {"missing", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& dir : {windows(), plugins()})
      for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    writeSources();
    setIconValue(c.value);
    const SetupRun r = run(windows().string());

    std::vector<std::string> want;
    if (!c.value) want.push_back("error extracting Winamp dir from the registryerror number 2");
    const std::string pluginText = c.pluginFolder ? plugins().string() : "";
    want.push_back("winamp plugin path is " + pluginText + ", windows path is " +
                   windows().string());
    for (const Source& s : kSources) {
      if (s.library || c.pluginFolder) {
        want.push_back(copyingLine(s, s.library ? windows() : plugins()));
      } else {
        want.push_back(errorLine(s.name, ""));
        want.push_back(kPluginReason);
      }
    }
    EXPECT_EQ(r.lines, want);
    EXPECT_EQ(r.exitCode, c.pluginFolder ? 0u : 1u);
    for (const Source& s : kSources) {
      const fs::path target = (s.library ? windows() : plugins()) / s.name;
      if (s.library || c.pluginFolder) EXPECT_EQ(readAll(target), contentsFor(s)) << s.name;
      else EXPECT_FALSE(fs::exists(target)) << s.name;
    }
    // Nothing lands anywhere else: not in a "plugins" folder beside the sources, not in the
    // player's own folder.
    EXPECT_FALSE(fs::exists(source() / "plugins"));
    size_t inPlayer = 0;
    for (const auto& e : fs::directory_iterator(player())) (void)e, ++inPlayer;
    EXPECT_EQ(inPlayer, 1u);
  }
}

// "windir" set, unset and empty, run where none of the five files is: every copy fails with its
// two lines, no "copying file" line, and nothing is written (so the prefix's own Windows folder is
// never touched by the default).
TEST_F(SetupTool, WindowsFolderAndNoSources) {
  setIconValue(playerValue());
  const std::vector<std::pair<Windir, std::string>> cases = {
      {windows().string(), windows().string()},
      {std::nullopt, "C:\\WINDOWS"},
      {std::string(), "C:\\WINDOWS"},
  };
  for (const auto& [windir, folder] : cases) {
    SCOPED_TRACE(windir ? "windir \"" + *windir + "\"" : "windir unset");
    const SetupRun r = run(windir);
    std::vector<std::string> want = {"winamp plugin path is " + plugins().string() +
                                     ", windows path is " + folder};
    for (const Source& s : kSources) {
      want.push_back(errorLine(s.name, s.library ? folder : plugins().string()));
      want.push_back(s.library ? kLibraryReason : kPluginReason);
    }
    EXPECT_EQ(r.lines, want);
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_TRUE(fs::is_empty(windows()));
    EXPECT_TRUE(fs::is_empty(plugins()));
  }
}

// An empty source: its "copying file" line with size 0, then its failure lines with the cause;
// an older file there is kept as it was; the other files still arrive.
TEST_F(SetupTool, EmptySource) {
  setIconValue(playerValue());
  writeSources();
  writeBytes(source() / "gvortelleVideo.dll", "");
  writeBytes(windows() / "gvortelleVideo.dll", "older version");
  const SetupRun r = run(windows().string());
  ASSERT_GE(r.lines.size(), 5u);
  EXPECT_EQ(r.lines[2], "copying file gvortelleVideo.dll(0) to " +
                            (windows() / "gvortelleVideo.dll").string());
  EXPECT_EQ(r.lines[3], errorLine("gvortelleVideo.dll", windows().string()));
  EXPECT_EQ(r.lines[4], kLibraryReason);
  EXPECT_EQ(r.lines[5], "**Cause: the source is empty");
  EXPECT_EQ(r.lines.size(), 9u);
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(readAll(windows() / "gvortelleVideo.dll"), "older version");
  EXPECT_EQ(readAll(windows() / "Keyrail.dll"), contentsFor(kSources[2]));
  EXPECT_EQ(readAll(plugins() / "vis_vortelle.dll"), contentsFor(kSources[4]));
}

// A target that another process holds open without write sharing (as a running program holds a
// library it loaded) cannot be opened for writing: that copy fails with its reason line and the
// held file keeps its contents; the others arrive.
TEST_F(SetupTool, TargetInUseByAnotherProcess) {
  setIconValue(playerValue());
  writeSources();
  struct Held {
    const char* name;
    fs::path folder;
    const char* reason;
  };
  for (const Held& held : {Held{"Keyrail.dll", windows(), kLibraryReason},
                           Held{"vis_vortelle.dll", plugins(), kPluginReason}}) {
    SCOPED_TRACE(held.name);
    const fs::path target = held.folder / held.name;
    writeBytes(target, "in use");
    winbench::ChildOptions holderOptions;
    holderOptions.captureStdout = true;
    winbench::ChildProcess holder("file_holder.exe", {target.string()}, holderOptions);
    for (int i = 0; i < 500 && holder.output(0).find("held") == std::string::npos; ++i) Sleep(10);
    ASSERT_NE(holder.output(0).find("held"), std::string::npos) << holder.output(0);

    const SetupRun r = run(windows().string());
    EXPECT_EQ(r.exitCode, 1u);
    std::vector<std::string> want = {"winamp plugin path is " + plugins().string() +
                                     ", windows path is " + windows().string()};
    for (const Source& s : kSources) {
      const fs::path folder = s.library ? windows() : plugins();
      if (s.name == std::string(held.name)) {
        want.push_back(errorLine(s.name, folder.string()));
        want.push_back(held.reason);
      } else {
        want.push_back(copyingLine(s, folder));
      }
    }
    EXPECT_EQ(r.lines, want);
    EXPECT_EQ(readAll(target), "in use");
    EXPECT_EQ(readAll(windows() / "gvortelleUtil.dll"), contentsFor(kSources[0]));
  }
}

// Started with "windir" naming the folder it runs from, each library's target is its source: the
// libraries are left whole and their copies fail with the usual lines; the plug-ins arrive.
TEST_F(SetupTool, RunFromTheWindowsFolderLeavesTheLibrariesWhole) {
  setIconValue(playerValue());
  writeSources();
  for (const std::string& windir : {source().string(), std::string(".")}) {
    SCOPED_TRACE("windir " + windir);
    const SetupRun r = run(windir);
    std::vector<std::string> want = {"winamp plugin path is " + plugins().string() +
                                     ", windows path is " + windir};
    for (const Source& s : kSources) {
      if (s.library) {
        want.push_back(errorLine(s.name, windir));
        want.push_back(kLibraryReason);
      } else {
        want.push_back(copyingLine(s, plugins()));
      }
    }
    EXPECT_EQ(r.lines, want);
    EXPECT_EQ(r.exitCode, 1u);
    for (const Source& s : kSources) {
      EXPECT_EQ(fs::file_size(source() / s.name), s.size) << s.name;
      EXPECT_TRUE(readAll(source() / s.name) == contentsFor(s)) << s.name;
    }
  }
}

// Target folders that do not exist: both kinds of copy fail, no folder is created.
TEST_F(SetupTool, TargetFolderMissing) {
  writeSources();
  const fs::path noWindows = root_ / "no_windows";
  const fs::path noPlayer = root_ / "no_player";
  setIconValue((noPlayer / "winamp.exe").string() + ",1");
  const SetupRun r = run(noWindows.string());
  std::vector<std::string> want = {"winamp plugin path is " + (noPlayer / "plugins").string() +
                                   ", windows path is " + noWindows.string()};
  for (const Source& s : kSources) {
    want.push_back(errorLine(s.name, s.library ? noWindows.string()
                                               : (noPlayer / "plugins").string()));
    want.push_back(s.library ? kLibraryReason : kPluginReason);
  }
  EXPECT_EQ(r.lines, want);
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_FALSE(fs::exists(noWindows));
  EXPECT_FALSE(fs::exists(noPlayer));
}

// Each allocation of a whole install refused in turn, under the fault agent: a refused
// allocation fails the copy it hits (its lines, no part file) and the tool goes on with the next
// file; it never ends through the runtime's abort (exit 3), and its status is 0 only when every
// file arrived whole. The C runtime's start-up code, linked into the program, faults on its own
// first allocations (its copy of the arguments); those runs end before the tool's code and are
// only counted.
TEST_F(SetupTool, EachRefusedAllocationFailsOnlyTheCopyItHits) {
  setIconValue(playerValue());
  writeSources();
  const auto runWith = [&](const std::vector<std::string>& rules, fault::AgentReport* report) {
    for (const auto& dir : {windows(), plugins()})
      for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    winbench::ChildOptions options;
    options.captureStdout = true;
    options.workingDirectory = source().string();
    options.environment = winbench::currentEnvironment();
    winbench::setEnvironmentVariable(*options.environment, "windir", windows().string());
    fault::AgentChild child("orvane_setup.exe", {}, options, rules);
    SetupRun r;
    const auto code = child.child().waitExit(20000);
    EXPECT_TRUE(code.has_value()) << "orvane_setup did not end";
    if (code) r.exitCode = *code;
    r.lines = lines(child.child().output());
    *report = child.report();
    return r;
  };
  fault::AgentReport clean;
  ASSERT_EQ(runWith({}, &clean).exitCode, 0u);
  unsigned allocations = 0;
  for (const auto& c : clean.counts)
    if (c.name == "msvcrt.dll!malloc") allocations = c.calls;
  ASSERT_GT(allocations, 10u);
  unsigned startupFaults = 0, failedCopies = 0;
  for (unsigned n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations));
    fault::AgentReport report;
    const SetupRun r = runWith({"fail msvcrt.dll!malloc " + std::to_string(n)}, &report);
    EXPECT_NE(r.exitCode, 3u) << "ended through the runtime's abort";
    if (r.exitCode == 0xC0000005u && r.lines.empty()) {
      ++startupFaults;
      continue;
    }
    ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.exitCode;
    bool allWhole = true;
    for (const Source& s : kSources) {
      const fs::path target = (s.library ? windows() : plugins()) / s.name;
      const bool whole = readAll(target) == contentsFor(s);
      allWhole &= whole;
      const auto error = std::find_if(r.lines.begin(), r.lines.end(), [&](const std::string& l) {
        return l.rfind("**Error copying " + std::string(s.name) + " to ", 0) == 0;
      });
      if (!whole) {
        ++failedCopies;
        ASSERT_NE(error, r.lines.end()) << s.name << " did not arrive and no line says so";
        ASSERT_NE(error + 1, r.lines.end());
        EXPECT_EQ(*(error + 1), s.library ? kLibraryReason : kPluginReason);
      }
      EXPECT_FALSE(fs::exists(target.string() + ".new")) << "part file left for " << s.name;
    }
    EXPECT_EQ(r.exitCode, allWhole ? 0u : 1u);
  }
  EXPECT_LE(startupFaults, 3u);
  EXPECT_GT(failedCopies, 0u) << "no refused allocation reached a copy";
}

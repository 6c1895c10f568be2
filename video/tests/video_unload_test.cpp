// gvortelleVideo freed by its runtime while a graph of it runs (a Java class loader going without
// nShutDown): a movie playing, a camera capturing, an export waiting in its handshake. Each runs
// in a probe process of its own (video_unload_probe.cpp), since a module unmapped under a
// streaming thread ends the process.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "vcam_registry.h"
#include "win/child_process.h"
#include "../../util/tests/test_files.h"

namespace {

std::string moviePath(const char* name) {
  const char* dir = std::getenv("ORVANE_TEST_MOVIES");
  std::string path = std::string("Z:") + (dir ? dir : "/tmp") + "/" + name;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// The probe's output, after checking that it ended normally.
std::string probe(const std::vector<std::string>& args) {
  winbench::ChildOptions options;
  options.captureStdout = true;
  winbench::ChildProcess child("video_unload_probe.exe", args, options);
  const auto code = child.waitExit(60000);
  std::string out = child.output();
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  EXPECT_TRUE(code.has_value()) << args[0] << ": still running\n" << out;
  if (code) {
    EXPECT_EQ(*code, 0u) << args[0] << "\n" << out;
  }
  return out;
}

// The marks appear in OUT in this order (the library's own lines may come between).
void expectInOrder(const std::string& out, const std::vector<std::string>& marks) {
  size_t at = 0;
  for (const std::string& mark : marks) {
    const size_t found = out.find(mark + "\n", at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << mark << "\n" << out;
    at = found + mark.size();
  }
}

// What every mode shows once its graph ran on after the unload: a later load finds the same
// module, and after the graph's shutdown the library unloads.
const char kStayed[] = "[unload 1, still mapped 1]";
const char kLoadedAgain[] = "[loaded again, same module 1]";
const char kUnloadedAfter[] = "[unloaded after the shutdown 1]";

TEST(VideoUnload, MoviePlayingWhenTheLibraryIsFreed) {
  const std::string out = probe({"movie", moviePath("raw.avi")});
  expectInOrder(out, {"[first frame 1]", kStayed, "[frames after the unload 3]", kLoadedAgain, "[shutdown 1]",
                      kUnloadedAfter});
}

TEST(VideoUnload, CameraCapturingWhenTheLibraryIsFreed) {
  vcam::Settings s;
  s.width = 320;
  s.height = 240;
  ASSERT_EQ(vcam::WriteSettings(s), ERROR_SUCCESS);
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring dll(exe);
  dll = dll.substr(0, dll.find_last_of(L'\\') + 1) + L"vcam.dll";
  ASSERT_EQ(vcam::RegisterDevices(dll, {{L"1", L"Camera"}}, false), ERROR_SUCCESS);
  const std::string out = probe({"camera"});
  vcam::UnregisterAll(false);
  expectInOrder(out, {"[first frame 1]", kStayed, "[frames after the unload 3]", kLoadedAgain, "[frame read 1]",
                      kUnloadedAfter});
}

TEST(VideoUnload, ExportWaitingInItsHandshakeWhenTheLibraryIsFreed) {
  utiltest::TempFolder folder("orvane-unload");
  const std::string file = folder / "export.avi";
  const std::string out = probe({"export", file});
  expectInOrder(out, {"[first frame taken 1]", kStayed, "[frame taken after the unload 1]", kLoadedAgain,
                      kUnloadedAfter});
  EXPECT_TRUE(utiltest::fileExists(file));
}

// A call into the platform's graph that outlived its bound (its thread left running when the
// native returned) ends after the runtime freed the library: the thread held the library and
// gives it back as it exits.
TEST(VideoUnload, GraphCallLeftRunningWhenTheLibraryIsFreed) {
  const std::string out = probe({"graph-call"});
  expectInOrder(out, {"[returned in time 0]", kStayed, "[unloaded when the call ended 1]"});
}

}  // namespace

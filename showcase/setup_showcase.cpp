// The setup tool as a person installing Orvane would run it, inside the showcase's Wine prefix:
//
//   showcase_setup.exe --dist DIR --out DIR
//
// A scratch install folder gets the libraries and the player's plug-ins built in DIST; a
// scratch Windows folder (given through "windir") and a stand-in player folder (named by the
// player's registry value, restored afterwards) receive them. orvane_setup.exe from DIST runs
// twice: once for the install, once while a running player holds one plug-in open. The showcase
// prints the tool's lines and lists what arrived, with sizes.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "report.h"
#include "win/player_registry.h"
#include "showcase_main.h"
#include "win/child_process.h"

namespace fs = std::filesystem;

namespace {

// The two lists are kept apart by destination: libraries go to the Windows folder, plug-ins to the
// player's plug-in folder. The checks and texts below count five files in all, so a name added
// here means changing those as well.
const char* const kLibraries[] = {"gvortelleUtil.dll", "gvortelleVideo.dll", "Keyrail.dll"};
const char* const kPlugins[] = {"gen_vortelle_proxy.dll", "vis_vortelle.dll"};


std::string withoutCR(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

// The initial exit code stays when the tool has not ended within the wait. It is neither 0 nor 1,
// so such a run never passes as expected.
struct ToolRun {
  DWORD exitCode = 0xFFFFFFFF;
  std::string output;
};

// The tool starts in FROM, the scratch install folder. "windir" is changed in a copy of the
// environment that only the child gets, so this process keeps its own Windows folder.
ToolRun runTool(const std::string& exe, const fs::path& from, const fs::path& windir) {
  winbench::ChildOptions options;
  options.captureStdout = true;
  options.workingDirectory = from.string();
  options.environment = winbench::currentEnvironment();
  winbench::setEnvironmentVariable(*options.environment, "windir", windir.string());
  winbench::ChildProcess tool(exe, {}, options);
  ToolRun run;
  if (const auto code = tool.waitExit(30000)) run.exitCode = *code;
  run.output = withoutCR(tool.output());
  return run;
}

// Reads in binary, so that the comparison is byte for byte. A file that cannot be opened gives an
// empty string, not an error.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "folder\file  size bytes  same as source / differs" for every file in FOLDER.
std::string listing(const fs::path& folder, const fs::path& sources, std::vector<std::vector<std::string>>* rows,
                    const std::string& label) {
  std::string text;
  // Looks at this one folder without descending. A folder that does not exist throws, which
  // runMain turns into a message and exit code 2.
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    const auto size = fs::file_size(e.path());
    // The source is checked for existence first, since a missing one would read as empty and so
    // match an empty file.
    const bool same = fs::exists(sources / name) && readAll(e.path()) == readAll(sources / name);
    char line[512];
    std::snprintf(line, sizeof line, "%-40s %8llu bytes  %s\n", (label + "\\" + name).c_str(),
                  static_cast<unsigned long long>(size), same ? "same as source" : "differs");
    text += line;
    // Rows are added to what the vector already holds, so two calls can fill one table. The caller
    // compares the third cell with "same as source", so the wording must agree in both places.
    if (rows) rows->push_back({label + "\\" + name, std::to_string(size), same ? "same as source" : "differs"});
  }
  if (text.empty()) text = "(" + label + " is empty)\n";
  return text;
}

int runSetupShowcase(const std::string& dist, const std::string& out) {
  const std::string exe = dist + "\\orvane_setup.exe";
  if (GetFileAttributesA(exe.c_str()) == INVALID_FILE_ATTRIBUTES) {
    std::fprintf(stderr, "no %s\n", exe.c_str());
    return 2;
  }
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  const fs::path root = fs::path(temp) / "orvane_setup_showcase";
  const fs::path install = root / "install", windows = root / "WINDOWS",
                 player = root / "Player", plugins = player / "plugins";
  // Clears what an interrupted run may have left. Old files would otherwise make copy_file throw,
  // or be listed as if the tool had just put them there.
  fs::remove_all(root);
  // Creating the plug-in folder also creates the player folder above it.
  for (const auto& d : {install, windows, plugins}) fs::create_directories(d);

  // The libraries and the player's plug-ins as built.
  std::vector<std::string> missing;
  for (const auto& names : {std::vector<const char*>(std::begin(kLibraries), std::end(kLibraries)),
                            std::vector<const char*>(std::begin(kPlugins), std::end(kPlugins))})
    for (const char* file : names) {
      const fs::path built = fs::path(dist) / file;
      // A file that is not built does not stop the showcase; it is noted, and the first run is
      // then expected to end with status 1 instead of 0.
      if (fs::exists(built)) fs::copy_file(built, install / file);
      else missing.push_back(file);
    }

  showcase::ReportSection report("50", "setup", "orvane_setup: putting the files in place");
  // The player's registry value, put back as it was when the showcase ends.
  const winbench::PlayerRegistryValue registry;
  winbench::PlayerRegistryValue::set((player / "winamp.exe").string() + ",1");
  std::printf("== orvane_setup (%s)\n", exe.c_str());
  std::printf("install folder %s\nWindows folder (windir) %s\nplayer registry value %s\n",
              install.string().c_str(), windows.string().c_str(),
              winbench::PlayerRegistryValue::read().value_or("(unset)").c_str());

  const ToolRun first = runTool(exe, install, windows);
  std::printf("-- first run, exit status %lu:\n%s", first.exitCode, first.output.c_str());
  std::vector<std::vector<std::string>> arrivedRows;
  // Listed before the second run, so that the table shows the work of the first run alone.
  const std::string arrived = listing(windows, install, &arrivedRows, "WINDOWS") +
                              listing(plugins, install, &arrivedRows, "Player\\plugins");
  std::printf("-- what arrived:\n%s", arrived.c_str());

  report.textf("orvane_setup.exe from dist ran from a scratch install folder in the showcase's "
               "Wine prefix (%s), with \"windir\" naming a scratch Windows folder and the "
               "player's registry value naming a stand-in player folder. The libraries and the "
               "player's two plug-ins are the ones built.",
               root.string().c_str());
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    report.text("Not built yet, so not in the install folder: " + names +
                ". The tool reports each as a failed copy.");
  }
  report.textf("First run: exit status %lu (0 when all five files were copied, 1 otherwise). The tool's "
               "lines:", first.exitCode);
  report.pre(first.output);
  report.table({"file that arrived", "bytes", "against the install folder's copy"}, arrivedRows,
               "What the first run put in place: the libraries in the Windows folder, the plug-ins in "
               "the player's plug-in folder");

  // A running player keeps its plug-in open without letting others write to it.
  HANDLE held = CreateFileA((plugins / "vis_vortelle.dll").string().c_str(), GENERIC_READ,
                            FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // The handle opened above shares reading only, so while it is open any attempt to open the
  // plug-in for writing fails.
  const ToolRun second = runTool(exe, install, windows);
  // Closed before the scratch folder is removed at the end, since the open handle does not share
  // deletion either.
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  std::printf("-- second run while the player holds vis_vortelle.dll, exit status %lu:\n%s",
              second.exitCode, second.output.c_str());
  report.textf("Second run while a running player holds vis_vortelle.dll open (expected: exit status 1, "
               "that copy fails with its two \"**\" lines, the other four are copied again): exit "
               "status %lu. The tool's lines:",
               second.exitCode);
  report.pre(second.output);
  // With all five files built the tool should end with 0; with one or more missing, with 1.
  const bool firstAsExpected = first.exitCode == (missing.empty() ? 0u : 1u);
  // Status 1 alone could come from any failed copy, so the output must also name the held plug-in.
  const bool secondAsExpected =
      second.exitCode == 1 && second.output.find("**Error copying vis_vortelle.dll") != std::string::npos;
  // The count comes first because the loop alone would accept an empty table. Four matching files
  // out of five give false.
  bool allSame = arrivedRows.size() == 5;
  for (const auto& row : arrivedRows) allSame = allSame && row[2] == "same as source";
  report.files("orvane_setup.exe and the five files it copies");
  // The summary row asks for more than the exit code below: files that were not built, or copies
  // that differ, mark it as not passed even when both runs ended as expected.
  report.summary("five files copied into the Windows and plug-in folders, byte for byte; a held plug-in "
                 "reported and the run's status 1",
                 firstAsExpected && secondAsExpected && allSame && missing.empty(),
                 "first run status " + std::to_string(first.exitCode) + ", " + std::to_string(arrivedRows.size()) +
                     " of 5 files in place; held file: status " + std::to_string(second.exitCode));
  if (!report.write(out)) std::fprintf(stderr, "cannot write the report section\n");

  // The report lies in OUT, not under this folder, so it stays. If an exception skips this line,
  // the next run clears the folder at its start.
  fs::remove_all(root);
  return firstAsExpected && secondAsExpected ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  return showcase::runMain("showcase_setup", argc, argv,
                           [](const showcase::Options& o) { return runSetupShowcase(o.dist, o.out); });
}

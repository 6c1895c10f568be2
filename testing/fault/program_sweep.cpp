// Whole programs under the fault agent: the launcher and the per-program sweep loop.
#include "fault/program_sweep.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fault {

// ---- loading the agent ----

namespace {

// ntdll's NtMapViewOfSection, which maps a section into another process.
using MapViewOfSection = LONG(NTAPI*)(HANDLE section, HANDLE process, void** base, ULONG_PTR zeroBits,
                                      SIZE_T commitSize, LARGE_INTEGER* offset, SIZE_T* viewSize,
                                      DWORD inheritDisposition, ULONG allocationType, ULONG protect);
using UnmapViewOfSection = LONG(NTAPI*)(HANDLE process, void* base);

}  // namespace

std::string loadBeforeEntry(HANDLE process, HANDLE, const std::wstring& dll) {
  // The path goes into the child, and a thread of the child's own runs LoadLibraryW on it. The
  // child's main thread is still suspended before its entry point; the new thread runs the
  // process's start-up (the loader binds the program's imports first), then loads the agent,
  // whose start attaches the layer. kernel32 sits at the same address in every process of one
  // machine type, so its LoadLibraryW here is the child's.
  // The path reaches the child in a section written here and mapped into the child, not by
  // WriteProcessMemory: under an emulated i386 user space the emulator's process memory is not
  // what the kernel lets another process write (error 5), while the child maps a view itself.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto mapView = reinterpret_cast<MapViewOfSection>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtMapViewOfSection")));
  const auto unmapView = reinterpret_cast<UnmapViewOfSection>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtUnmapViewOfSection")));
  if (mapView == nullptr || unmapView == nullptr) return "no NtMapViewOfSection in ntdll";
  const size_t bytes = (dll.size() + 1) * sizeof(wchar_t);
  HANDLE section =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(bytes), nullptr);
  if (section == nullptr) return "CreateFileMappingW failed (error " + std::to_string(GetLastError()) + ")";
  void* local = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, bytes);
  if (local == nullptr) {
    const DWORD e = GetLastError();
    CloseHandle(section);
    return "MapViewOfFile failed (error " + std::to_string(e) + ")";
  }
  std::memcpy(local, dll.c_str(), bytes);
  UnmapViewOfFile(local);
  void* remote = nullptr;
  SIZE_T viewSize = 0;
  const LONG status = mapView(section, process, &remote, 0, 0, nullptr, &viewSize, 2 /* ViewUnmap */, 0, PAGE_READONLY);
  CloseHandle(section);
  if (status < 0) {
    char text[80];
    std::snprintf(text, sizeof text, "NtMapViewOfSection into the child failed (0x%08lx)",
                  static_cast<unsigned long>(status));
    return text;
  }
  std::string error;
  const auto load = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW")));
  HANDLE thread = CreateRemoteThread(process, nullptr, 0, load, remote, 0, nullptr);
  if (thread == nullptr) {
    error = "CreateRemoteThread failed (error " + std::to_string(GetLastError()) + ")";
  } else {
    DWORD code = 0;
    if (WaitForSingleObject(thread, 20000) != WAIT_OBJECT_0) error = "the agent's loading did not end";
    else if (!GetExitCodeThread(thread, &code) || code == 0) error = "the child could not load the agent";
    CloseHandle(thread);
  }
  if (error.find("did not end") == std::string::npos) unmapView(process, remote);
  return error;
}

bool AgentReport::firedAny(const std::string& name) const {
  return std::any_of(fired.begin(), fired.end(), [&](const FiredCall& f) { return f.name == name; });
}

namespace {

std::wstring widen(const std::string& s) {
  std::wstring w(s.size() + 1, L'\0');
  const int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, w.data(), static_cast<int>(w.size()));
  w.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
  return w;
}

std::atomic<unsigned> g_runs{0};

}  // namespace

AgentChild::AgentChild(const std::string& program, const std::vector<std::string>& args,
                       winbench::ChildOptions options, const std::vector<std::string>& rules) {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  folder_ = std::string(temp) + "orvane-agent-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(++g_runs);
  CreateDirectoryA(folder_.c_str(), nullptr);
  control_ = folder_ + "\\control.txt";
  report_ = folder_ + "\\report.txt";
  {
    std::ofstream control(control_);
    control << "report " << report_ << "\n";
    for (const std::string& r : rules) control << r << "\n";
  }
  if (!options.environment) options.environment = winbench::currentEnvironment();
  winbench::setEnvironmentVariable(*options.environment, "ORVANE_FAULT_AGENT", control_);
  const std::wstring agent = widen(winbench::besideExe("fault_agent.dll"));
  options.beforeResume = [agent](HANDLE process, HANDLE thread) { return loadBeforeEntry(process, thread, agent); };
  try {
    child_ = std::make_unique<winbench::ChildProcess>(program, args, options);
  } catch (...) {
    DeleteFileA(control_.c_str());
    RemoveDirectoryA(folder_.c_str());
    throw;
  }
}

AgentChild::~AgentChild() {
  child_.reset();
  DeleteFileA(control_.c_str());
  DeleteFileA(report_.c_str());
  RemoveDirectoryA(folder_.c_str());
}

AgentReport AgentChild::report() const {
  AgentReport r;
  std::ifstream in(report_);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string tag, name;
    unsigned n = 0;
    words >> tag;
    if (tag == "attached") {
      r.loaded = true;
      words >> r.slots;
    } else if (tag == "count" && words >> name >> n) {
      r.counts.push_back({name, n});
    } else if (tag == "fired" && words >> name >> n) {
      r.fired.push_back({name, n});
    } else if (tag == "end") {
      r.ended = true;
    }
  }
  return r;
}

std::vector<std::string> childrenOf(DWORD pid) {
  std::vector<std::string> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32 e{};
  e.dwSize = sizeof e;
  // Wine's own processes of a prefix (its desktop, its services) are started by whichever program
  // first needs them and serve the prefix to its end: not the program's to end.
  const char* const wine[] = {"explorer.exe", "services.exe", "winedevice.exe", "plugplay.exe",
                              "svchost.exe",  "rpcss.exe",    "conhost.exe"};
  for (BOOL more = Process32First(snap, &e); more; more = Process32Next(snap, &e))
    if (e.th32ParentProcessID == pid && e.th32ProcessID != pid &&
        std::none_of(std::begin(wine), std::end(wine), [&](const char* w) { return _stricmp(w, e.szExeFile) == 0; }))
      out.push_back(std::string(e.szExeFile) + " (" + std::to_string(e.th32ProcessID) + ")");
  CloseHandle(snap);
  return out;
}

bool crashCode(DWORD code) {
  return (code & 0xF0000000u) == 0xC0000000u || code == 0x80000003u || code == 3;
}

// ---- the sweep ----

namespace {

const char* kindName(Outcome::Kind k) {
  switch (k) {
    case Outcome::kCrash: return "crash";
    case Outcome::kHang: return "hang";
    case Outcome::kLeftBehind: return "leak";
    case Outcome::kFalseSuccess: return "false success";
    default: return "";
  }
}

const KnownDefect* knownAs(const ProgramSweep& sweep, const char* scenario, const std::string& function, unsigned call,
                           Outcome::Kind kind) {
  for (const KnownDefect& k : sweep.known) {
    if (std::strcmp(scenario, k.scenario) != 0 || function != k.function) continue;
    if (k.call != 0 && k.call != call) continue;
    if (std::strcmp(k.kind, kindName(kind)) == 0) return &k;
  }
  return nullptr;
}

}  // namespace

int programSweepMain(int argc, char** argv, const ProgramSweep& sweep) {
  bool full = false;
  std::string only;
  unsigned bound = sweep.boundSeconds;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--full") full = true;
    if (a == "--only" && i + 1 < argc) only = argv[++i];
    if (a == "--bound" && i + 1 < argc) bound = static_cast<unsigned>(std::atoi(argv[++i]));
    if (a == "--case" && i + 2 < argc) {
      // One case by hand: --case FUNCTION CALL [--only SCENARIO]; prints how each run went.
      const std::string function = argv[i + 1];
      const std::string call = argv[i + 2];
      for (const ProgramScenario& scenario : sweep.scenarios) {
        if (i + 4 < argc && std::string(argv[i + 3]) == "--only" && argv[i + 4] != std::string(scenario.name)) continue;
        const Outcome o = scenario.run({"fail " + function + " " + call}, bound);
        std::printf("%s: %s %s call %s: %s%s%s (fired: %s)\n", scenario.name, o.kind == Outcome::kSound ? "sound" : kindName(o.kind),
                    function.c_str(), call.c_str(), o.detail.c_str(), o.report.ended ? "" : " [no report at its end]",
                    o.report.loaded ? "" : " [agent not loaded]", o.report.firedAny(function) ? "yes" : "no");
      }
      return 0;
    }
  }
  if (const char* e = std::getenv("ORVANE_FAULT_FULL"); e && *e == '1') full = true;
  const char* build = sizeof(void*) == 8 ? "win64" : "win32";
  const ULONGLONG started = GetTickCount64();
  SweepTotals totals;
  bool broken = false;
  for (const ProgramScenario& scenario : sweep.scenarios) {
    if (!only.empty() && only != scenario.name) continue;
    const ULONGLONG scenarioStart = GetTickCount64();
    ++totals.scenarios;
    // 1. Count, in a run without failures (which must itself be sound, the agent loaded).
    const auto complete = [](const Outcome& o) { return o.kind == Outcome::kSound && o.report.loaded && o.report.ended; };
    Outcome clean = scenario.run({}, bound);
    if (!complete(clean)) {
      // Once more, said aloud: the first program of a fresh Wine session may meet the prefix's
      // own start-up; two clean runs that fail are a broken scenario.
      std::printf("%s: the run without failures did not complete (%s); once more\n", scenario.name, clean.detail.c_str());
      clean = scenario.run({}, bound);
    }
    if (!complete(clean)) {
      std::printf("%s: the run without failures did not complete (%s%s%s)\n", scenario.name,
                  clean.report.loaded ? "" : "agent not loaded; ", clean.report.ended ? "" : "no report at its end; ",
                  clean.detail.c_str());
      broken = true;
      continue;
    }
    // 2. Plan.
    struct Case {
      std::string function;
      unsigned call;
    };
    std::vector<Case> cases;
    unsigned counted = 0, functions = 0;
    for (const CallCount& c : clean.report.counts) {
      if (!isHookable(c.name) || neverFailed(c.name)) continue;
      if (std::find(scenario.skip.begin(), scenario.skip.end(), c.name) != scenario.skip.end()) continue;
      if (c.name == "ole32.dll!CoCreateInstance") continue;  // swept through its class-qualified names
      counted += c.calls;
      ++functions;
      if (std::getenv("ORVANE_FAULT_TRACE")) std::printf("  counted: %s %u\n", c.name.c_str(), c.calls);
      for (unsigned k : sweepCallNumbers(c.calls, full)) {
        // The thinned pass leaves out the calls of known defects (a defect of any call number:
        // the function); the whole pass runs them, to see them mended.
        bool listed = false;
        for (const KnownDefect& d : sweep.known)
          listed |= c.name == d.function && std::strcmp(scenario.name, d.scenario) == 0 && (d.call == 0 || d.call == k);
        if (listed && !full) {
          std::printf("  known, not run in the thinned pass: %s %s call %u\n", scenario.name, c.name.c_str(), k);
          continue;
        }
        cases.push_back({c.name, k});
      }
    }
    // 3. Run and judge, one program run per case.
    int failed = 0, notReached = 0, bad = 0;
    for (const Case& c : cases) {
      const Outcome o = scenario.run({"fail " + c.function + " " + std::to_string(c.call)}, bound);
      ++totals.cases;
      // A run that ended before its report (a crash, a hang killed) reached the call, as far as
      // anyone can tell.
      const bool hit = o.report.firedAny(c.function) || (o.kind != Outcome::kSound && !o.report.ended);
      if (!hit) {
        ++notReached;
        continue;
      }
      ++failed;
      if (o.kind == Outcome::kSound) continue;
      if (const KnownDefect* k = knownAs(sweep, scenario.name, c.function, c.call, o.kind)) {
        ++totals.allowed;
        std::printf("  known %s: %s %s call %u: %s (%s)\n", kindName(o.kind), scenario.name, c.function.c_str(), c.call,
                    o.detail.c_str(), k->why);
        continue;
      }
      ++bad;
      std::printf("  %s: %s %s call %u: %s\n", kindName(o.kind), scenario.name, c.function.c_str(), c.call,
                  o.detail.c_str());
      switch (o.kind) {
        case Outcome::kCrash: ++totals.crashes; break;
        case Outcome::kHang: ++totals.hangs; break;
        case Outcome::kLeftBehind: ++totals.leaks; break;
        default: ++totals.falseSuccesses; break;
      }
      std::fflush(stdout);
    }
    totals.failedCalls += failed;
    printScenarioLine(scenario.name, counted, functions, cases.size(), failed, notReached, bad,
                      (GetTickCount64() - scenarioStart) / 1000.0);
  }
  const double seconds = (GetTickCount64() - started) / 1000.0;
  return reportSweep(build, sweep.library, full, totals, broken, seconds);
}

}  // namespace fault

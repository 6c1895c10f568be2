// The fault sweep's driver: the parent plans and judges, a child process runs the cases.
#include "fault/fault_sweep.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "fault/fault_layer.h"
#include "win/child_process.h"
#include "win/gdi_count.h"

namespace fault {
namespace {

// Set by startChild, so it stays null in the parent, which leaves loading the DLL to its children.
HMODULE g_module = nullptr;

// Never failed by the sweep: calls that cannot fail, and the message box, which the sweep answers
// itself (a modal box would stop the run).
const char* const kNeverFailed[] = {"msvcrt.dll!free", "user32.dll!MessageBoxA"};

// ---- figures of this process ----

struct Figures {
  // All four are signed because a Figures also holds differences, which go negative when a run
  // releases something held since before it.
  long handles = 0, gdi = 0, threads = 0;
  long long heap = 0;
};

Figures measure() {
  Figures f;
  f.handles = winbench::HandleCount();
  f.gdi = winbench::GdiObjectCount();
  f.threads = winbench::ThreadCount();
  f.heap = static_cast<long long>(heapHeld().bytes);
  return f;
}

Figures delta(const Figures& before, const Figures& after) {
  return {after.handles - before.handles, after.gdi - before.gdi, after.threads - before.threads,
          after.heap - before.heap};
}

// What grew beyond ALLOWED, as text ("" when nothing did).
std::string grown(const Figures& d, const Figures& allowed) {
  std::string out;
  const auto add = [&](const char* what, long long by, long long limit) {
    // Growth equal to the limit still passes, and the text gives the whole growth, not the excess:
    // 5 more handles with 2 allowed reads "handles +5".
    if (by > limit) out += (out.empty() ? "" : ", ") + std::string(what) + " +" + std::to_string(by);
  };
  add("handles", d.handles, allowed.handles);
  add("GDI objects", d.gdi, allowed.gdi);
  add("threads", d.threads, allowed.threads);
  add("heap bytes", d.heap, allowed.heap);
  return out;
}

// Waits up to 4 s for the figures to come back within ALLOWED of BEFORE (platform threads end
// a little after their objects are released); the last difference.
Figures settle(const Figures& before, const Figures& allowed) {
  Figures d;
  // The figures are measured at least once and the time is checked only after a measurement, so
  // the difference returned is the last one judged. A run that is already within ALLOWED costs no
  // wait.
  for (const ULONGLONG end = GetTickCount64() + 4000;;) {
    d = delta(before, measure());
    if (grown(d, allowed).empty() || GetTickCount64() > end) break;
    Sleep(50);
  }
  return d;
}

// ---- the child's side ----

class Progress {
 public:
  // FILE_APPEND_DATA without general write access puts each write at the end of the file, and
  // OPEN_ALWAYS keeps what is there, so successive children add to one file. The sharing flags let
  // the parent read it while the child still runs.
  explicit Progress(const std::string& path)
      : file_(CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Progress() { CloseHandle(file_); }
  // One line, written at once (it survives the process's end).
  void line(const std::string& text) {
    const std::string l = text + "\n";
    DWORD written = 0;
    WriteFile(file_, l.data(), static_cast<DWORD>(l.size()), &written, nullptr);
  }

 private:
  HANDLE file_;
};

// Modal boxes are answered at once, as a user pressing OK would.
void answerBoxes() { failEvery("user32.dll!MessageBoxA", {IDOK, std::nullopt}); }

// The pointer refers into the sweep's own list, so the sweep must outlive it. Null means that the
// name is unknown, which sweepMain turns into exit code 2.
const Scenario* findScenario(const Sweep& sweep, const std::string& name) {
  for (const Scenario& s : sweep.scenarios)
    if (name == s.name) return &s;
  return nullptr;
}

// Brings a child to the point where cases can run: the DLL loaded and attached, message boxes
// answered and, unless the scenario is a processLifetime one, one run already made. Both child
// modes call it before they take any baseline. False means that the DLL did not load.
bool startChild(const Sweep& sweep, const Scenario& scenario) {
  g_module = LoadLibraryA(sweep.dll);
  if (g_module == nullptr) {
    std::fprintf(stderr, "%s did not load (error %lu)\n", sweep.dll, GetLastError());
    return false;
  }
  // This comes before attach, so calls the module makes during the preparation are neither counted
  // nor failed.
  if (scenario.prepare) scenario.prepare();
  attach(g_module);
  // GetModuleHandleA finds only modules that are already loaded, so this has to follow the loading
  // of the DLL and the preparation, either of which may bring them in.
  for (const char* other : sweep.alsoAttach) attach(GetModuleHandleA(other));
  answerBoxes();
  // childCases gives such a scenario a fresh process for each case, and a run made here would come
  // ahead of the one under test.
  if (scenario.processLifetime) return true;
  // The first run brings up what the platform makes once per process.
  const std::string first = scenario.run();
  // This also empties the list behind fired(), but it drops the message box rule with the others,
  // so answerBoxes has to follow each disarm.
  disarm();
  answerBoxes();
  if (!first.empty()) std::fprintf(stderr, "%s: the run without failures: %s\n", scenario.name, first.c_str());
  return true;
}

// Makes the reference run: one run without failures, whose calls become the parent's plan and
// whose leftovers become the allowance of the later cases. The closing "done" line and exit code 0
// together tell the parent that the file is complete.
int childCount(const Sweep& sweep, const Scenario& scenario, const std::string& out) {
  if (!startChild(sweep, scenario)) return 2;
  Progress progress(out);
  if (std::getenv("ORVANE_FAULT_TRACE")) {
    for (int round = 0; round < 4; ++round) {
      const Figures b = measure();
      scenario.run();
      const Figures d = settle(b, Figures{});
      std::fprintf(stderr, "clean run %d: handles %+ld, GDI %+ld, threads %+ld, heap %+lld (%zu blocks held)\n", round,
                   d.handles, d.gdi, d.threads, d.heap, heapHeld().blocks);
    }
  }
  // The baseline and the reset come after the start and the trace runs, so the counts cover
  // exactly one run. They are read before settle, which keeps calls made during that wait out of
  // the plan.
  const Figures before = measure();
  resetCounts();
  const std::string reason = scenario.run();
  std::vector<CallCount> calls = counts();
  const Figures d = settle(before, Figures{});
  // A figure that shrank is written as 0. A negative value would become a negative allowance, and
  // then a case that leaves nothing behind would be reported as growth.
  progress.line("ref " + std::to_string(std::max(0L, d.handles)) + " " + std::to_string(std::max(0L, d.gdi)) + " " +
                std::to_string(std::max(0L, d.threads)) + " " + std::to_string(std::max(0LL, d.heap)));
  progress.line("sound " + std::string(reason.empty() ? "1 " : "0 ") + reason);
  for (const CallCount& c : calls) progress.line("count " + c.name + " " + std::to_string(c.calls));
  progress.line("done");
  return 0;
}

// Runs the cases from index FROM on, in one process as long as they let it live. The case file
// holds the four reference figures and then pairs of name and call number, read by whitespace, so
// a name must not contain a blank. Each case leaves a "start" line and, if it survives, an "end"
// line; the parent works out the rest from which of them are there.
int childCases(const Sweep& sweep, const Scenario& scenario, const std::string& caseFile, size_t from,
               const std::string& out, unsigned bound) {
  std::ifstream in(caseFile);
  Figures ref;
  in >> ref.handles >> ref.gdi >> ref.threads >> ref.heap;
  // What a run without failures leaves (Wine's filter graph keeps registry keys and events; a
  // camera record or a compressor list is kept for the process's life by design), with room for
  // the spread of those between runs.
  Figures allowed = ref;
  // Only a figure that was above 0 in the reference run gets extra room: 3 handles allow 5, and
  // 1000 heap bytes allow 1000 + 500 + 64 = 1564. A figure of 0 stays strict, and GDI objects and
  // threads get no extra at all.
  if (ref.handles > 0) allowed.handles += 2;
  if (ref.heap > 0) allowed.heap += ref.heap / 2 + 64;
  std::vector<std::pair<std::string, unsigned>> cases;
  for (std::string name; in >> name;) {
    unsigned n = 0;
    in >> n;
    cases.push_back({name, n});
  }
  if (!startChild(sweep, scenario)) return 2;
  Progress progress(out);
  // The watchdog: a run past the bound is reported with its case and the process ends.
  std::atomic<ULONGLONG> deadline{0};
  // The index the watchdog reports. It is atomic, as is the deadline, because the watchdog thread
  // reads both while the main thread writes them; a deadline of 0 switches the watchdog off.
  std::atomic<size_t> current{0};
  // The line is written before the process ends, since nothing can be reported afterwards.
  // TerminateProcess is used because a normal exit would run cleanup code that the stuck run may
  // be blocking.
  std::thread([&] {
    for (;;) {
      Sleep(100);
      const ULONGLONG d = deadline.load();
      if (d != 0 && GetTickCount64() > d) {
        progress.line("hang " + std::to_string(current.load()));
        TerminateProcess(GetCurrentProcess(), 3);
      }
    }
  }).detach();
  // One case per process: the child ends after it without "done", unless it was the last, and the
  // parent starts the next child at the following index. Leaks are not measured here, so the leak
  // field between the two tabs stays empty.
  if (scenario.processLifetime) {
    progress.line("start " + std::to_string(from));
    deadline = GetTickCount64() + bound * 1000ull;
    failCall(cases[from].first, cases[from].second);
    const std::string reason = scenario.run();
    const std::vector<FiredCall> failedCalls = fired();
    // fired() also lists message boxes answered by the standing rule, so only an entry with the
    // case's own name shows that the planned call was reached.
    const bool hit = std::any_of(failedCalls.begin(), failedCalls.end(),
                                 [&](const FiredCall& f) { return f.name == cases[from].first; });
    progress.line("end " + std::to_string(from) + " " + (hit ? "1" : "0") + "\t\t" + reason);
    if (from + 1 == cases.size()) progress.line("done");
    // TerminateProcess skips the C runtime's shutdown, which would otherwise write out buffered
    // output.
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), 0);  // what the run started ends with the process
  }
  for (size_t i = from; i < cases.size(); ++i) {
    // Taken before the run, so that a leak report can tell the blocks made since from those
    // already held.
    const auto blocksBefore = heapBlocks();
    const Figures before = measure();
    current = i;
    // Written before the rule is armed: if the run takes the process down, a "start" without its
    // "end" is what names the guilty case.
    progress.line("start " + std::to_string(i));
    deadline = GetTickCount64() + bound * 1000ull;
    failCall(cases[i].first, cases[i].second);
    const std::string reason = scenario.run();
    const std::vector<FiredCall> failedCalls = fired();
    const bool hit = std::any_of(failedCalls.begin(), failedCalls.end(),
                                 [&](const FiredCall& f) { return f.name == cases[i].first; });
    // Disarmed before the wait, because a rule whose call was not reached is still pending and
    // could otherwise fire during settling or in the next case.
    disarm();
    answerBoxes();
    // The parent does not read this tag, but the line makes the file grow, which restarts the
    // stall clock in runChild. The "again" line below does the same.
    progress.line("ran " + std::to_string(i));
    const ULONGLONG settleStart = GetTickCount64();
    std::string leak = grown(settle(before, allowed), allowed);
    if (!leak.empty()) {
      // A leak is what grows again when the same call fails again: what the platform or the C++
      // runtime makes once (the unwinder's tables at the first exception) and what the library
      // frees at its next start (a camera's last frame) are none.
      progress.line("again " + std::to_string(i));
      // A fresh baseline that already includes what the first failure left, so one-time growth
      // does not show again. The deadline is not renewed: both runs and both waits share the bound
      // set above.
      const Figures middle = measure();
      failCall(cases[i].first, cases[i].second);
      scenario.run();
      disarm();
      answerBoxes();
      const std::string again = grown(settle(middle, allowed), allowed);
      leak = again.empty() ? "" : leak + " (again when failed again: " + again + ")";
      if (!leak.empty()) {
        // The sizes of the module's blocks made since, as a hint to which allocation it is.
        std::set<const void*> old;
        for (const auto& b : blocksBefore) old.insert(b.first);
        std::string sizes;
        int shown = 0;
        // Blocks are told apart by address alone and at most six sizes are listed, so this is a
        // hint and has no part in the verdict.
        for (const auto& b : heapBlocks())
          if (!old.count(b.first) && shown++ < 6) sizes += (sizes.empty() ? "" : ", ") + std::to_string(b.second);
        if (!sizes.empty()) leak += "; new blocks of " + sizes + " bytes";
      }
    }
    // Switches the watchdog off until the next case sets its own deadline.
    deadline = 0;
    if (std::getenv("ORVANE_FAULT_TRACE"))
      std::fprintf(stderr, "case %zu: settled in %llu ms\n", i, GetTickCount64() - settleStart);
    // Tabs separate the fields because the leak and the reason are free text with blanks: index
    // and hit flag, then the leak, then the reason.
    progress.line("end " + std::to_string(i) + " " + (hit ? "1" : "0") + "\t" + leak + "\t" + reason);
  }
  progress.line("done");
  return 0;
}

// ---- the parent's side ----

struct Case {
  std::string function;
  unsigned call;
  // The order matters: the judging step takes every state from kCrash on as a defect, so a new
  // harmless state belongs before it and a new defect after it.
  enum State { kPending, kPassed, kNotReached, kCrash, kHang, kLeak, kFalseSuccess } state = kPending;
  std::string detail;
  bool fired = false;
};

// These words are also what a KnownDefect's kind is compared with, so changing one here stops the
// matching entries from applying.
const char* kindName(Case::State s) {
  switch (s) {
    case Case::kCrash: return "crash";
    case Case::kHang: return "hang";
    case Case::kLeak: return "leak";
    case Case::kFalseSuccess: return "false success";
    default: return "";
  }
}

// A file that cannot be opened gives no lines, which the parent sees as a child that reported
// nothing.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
  }
  return lines;
}

// The process id keeps sweeps that run at the same time apart. The result ends in a backslash, so
// callers append file names directly.
std::string scratchFolder(const char* library) {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  std::string folder = std::string(temp) + "orvane-fault-" + library + "-" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(folder.c_str(), nullptr);
  return folder + "\\";
}

std::string exeName() {
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path);
  // With no backslash in the path, find_last_of gives npos, and npos + 1 wraps to 0, so the whole
  // string is returned.
  return p.substr(p.find_last_of('\\') + 1);
}


// Runs a child to its end or until PROGRESS has not grown for STALLMS; true when it ended by itself.
bool runChild(const std::vector<std::string>& args, const std::string& progress, DWORD stallMs, DWORD* exitCode) {
  winbench::ChildOptions options;
  options.captureStdout = true;  // the libraries' own trace lines
  winbench::ChildProcess child(exeName(), args, options);
  ULONGLONG lastChange = GetTickCount64();
  size_t lastSize = 0;
  for (;;) {
    if (auto code = child.waitExit(200)) {
      *exitCode = *code;
      return true;
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // A file that does not exist yet counts as size 0, the starting value, so the stall clock runs
    // from the child's launch until its first line.
    const size_t size = GetFileAttributesExA(progress.c_str(), GetFileExInfoStandard, &data) ? data.nFileSizeLow : 0;
    if (size != lastSize) {
      lastSize = size;
      lastChange = GetTickCount64();
    }
    // The second line of defence: for cases the parent passes the bound plus 15 s, so the child's
    // own watchdog normally acts first and can name the case. This catches a child too stuck for
    // that.
    if (GetTickCount64() - lastChange > stallMs) {
      child.kill();
      *exitCode = 0;
      return false;
    }
  }
}

// Scenario, function and kind must all match, and a call number of 0 in the entry stands for every
// call. A function listed for a leak is therefore still reported when it crashes. WHICH is written
// only when the result is true.
bool known(const Sweep& sweep, const std::string& scenario, const Case& c, const KnownDefect** which) {
  for (const KnownDefect& k : sweep.known) {
    if (scenario != k.scenario || c.function != k.function) continue;
    if (k.call != 0 && k.call != c.call) continue;
    if (std::strcmp(k.kind, kindName(c.state)) != 0) continue;
    *which = &k;
    return true;
  }
  return false;
}

// Takes each scenario through four steps: a counting child, a plan made from its counts, children
// that run the cases, and the verdict. All exchange goes through files in the scratch folder, so a
// child may die at any point without losing what it had written.
int parent(const Sweep& sweep, bool full, const std::string& only, unsigned bound) {
  const std::string folder = scratchFolder(sweep.library);
  const ULONGLONG started = GetTickCount64();
  const char* build = sizeof(void*) == 8 ? "win64" : "win32";
  SweepTotals totals;
  bool broken = false;
  for (const Scenario& scenario : sweep.scenarios) {
    if (!only.empty() && only != scenario.name) continue;
    const ULONGLONG scenarioStart = GetTickCount64();
    ++totals.scenarios;
    // 1. Count.
    const std::string countFile = folder + scenario.name + ".count";
    DeleteFileA(countFile.c_str());
    DWORD code = 0;
    // The counting child has no watchdog, so this stall limit is its only bound. Its file first
    // grows after the counting run has settled, so the start, the first run and the counting run
    // must fit into it together; a bound of 60 gives 90 s.
    const bool ended = runChild({"--child-count", scenario.name, countFile}, countFile, (bound + 30) * 1000, &code);
    Figures ref;
    std::vector<std::pair<std::string, unsigned>> calls;
    bool done = false, sound = false;
    std::string unsound;
    for (const std::string& line : readLines(countFile)) {
      std::istringstream words(line);
      std::string tag;
      words >> tag;
      if (tag == "ref") words >> ref.handles >> ref.gdi >> ref.threads >> ref.heap;
      if (tag == "sound") {
        int ok = 0;
        words >> ok;
        sound = ok == 1;
        std::getline(words, unsound);
      }
      if (tag == "count") {
        std::string name;
        unsigned n = 0;
        words >> name >> n;
        calls.push_back({name, n});
      }
      if (tag == "done") done = true;
    }
    // Without a sound reference there is nothing to compare with, so the scenario is dropped and
    // the others go on. The flag still makes the whole sweep return 1.
    if (!ended || code != 0 || !done || !sound) {
      std::printf("%s: the run without failures did not complete (%s, exit code %lu)%s\n", scenario.name,
                  ended ? "ended" : "stalled", static_cast<unsigned long>(code), unsound.c_str());
      broken = true;
      continue;
    }
    // 2. Plan.
    std::vector<Case> cases;
    unsigned counted = 0, functions = 0;
    for (const auto& [name, n] : calls) {
      if (!isHookable(name)) continue;
      if (std::find(std::begin(kNeverFailed), std::end(kNeverFailed), name) != std::end(kNeverFailed)) continue;
      if (std::find(scenario.skip.begin(), scenario.skip.end(), name) != scenario.skip.end()) continue;
      // The plain CoCreateInstance is swept through its class-qualified names.
      if (name == "ole32.dll!CoCreateInstance") continue;
      // Added before the known defects are filtered out, so the totals in the scenario's line
      // include functions that the thinned pass then skips.
      counted += n;
      ++functions;
      const std::vector<unsigned> numbers = sweepCallNumbers(n, full);
      // The thinned pass leaves out the known defects (the whole pass runs them, to see them mended).
      bool listed = false;
      // Neither the call number nor the kind is looked at here: one entry for this scenario and
      // function takes all calls of that function out of the thinned pass.
      for (const KnownDefect& k : sweep.known) listed |= name == k.function && std::strcmp(scenario.name, k.scenario) == 0;
      if (listed && !full) {
        std::printf("  known, not run in the thinned pass: %s %s\n", scenario.name, name.c_str());
        continue;
      }
      for (unsigned k : numbers) {
        Case c;
        c.function = name;
        c.call = k;
        cases.push_back(c);
      }
    }
    const std::string caseFile = folder + scenario.name + ".cases";
    {
      std::ofstream out(caseFile);
      // Must keep the order in which childCases reads the figures back.
      out << ref.handles << " " << ref.gdi << " " << ref.threads << " " << ref.heap << "\n";
      for (const Case& c : cases) out << c.function << " " << c.call << "\n";
    }
    // 3. Run, a child again after each case that ended its process.
    const std::string progress = folder + scenario.name + ".progress";
    // Deleted once per scenario, not per child: the children append, and the loop below reads the
    // whole history again each time.
    DeleteFileA(progress.c_str());
    size_t from = 0;
    // Each turn that does not leave the loop moves FROM past at least one case, so a child that
    // dies at once every time still cannot keep the loop going for ever.
    while (from < cases.size()) {
      DWORD exitCode = 0;
      const bool byItself = runChild({"--child-cases", scenario.name, caseFile, std::to_string(from), progress,
                                      std::to_string(bound)},
                                     progress, (bound + 15) * 1000, &exitCode);
      long startedCase = -1, hungCase = -1, lastEnded = -1;
      bool finished = false;
      for (const std::string& line : readLines(progress)) {
        std::istringstream words(line);
        std::string tag;
        words >> tag;
        long i = -1;
        if (tag == "start") {
          words >> i;
          if (i >= static_cast<long>(from)) startedCase = i;  // earlier lines are earlier processes'
        } else if (tag == "hang") {
          words >> i;
          if (i >= static_cast<long>(from)) hungCase = i;
        } else if (tag == "end") {
          words >> i;
          int hit = 0;
          words >> hit;
          std::string rest;
          std::getline(words, rest);
          // REST starts at the tab after the hit flag. For "\thandles +3\t" the tabs are at 0 and
          // 11, so the leak is the 10 characters from 1 on and the reason is empty.
          const size_t tab1 = rest.find('\t'), tab2 = rest.find('\t', tab1 + 1);
          const std::string leak = rest.substr(tab1 + 1, tab2 - tab1 - 1), reason = rest.substr(tab2 + 1);
          Case& c = cases[static_cast<size_t>(i)];
          c.fired = hit == 1;
          // The order sets the priority: a case whose call was not reached is not judged at all,
          // and a false success hides a leak found in the same case.
          if (!c.fired) {
            c.state = Case::kNotReached;
          } else if (!reason.empty()) {
            c.state = Case::kFalseSuccess;
            c.detail = reason;
          } else if (!leak.empty()) {
            c.state = Case::kLeak;
            c.detail = leak;
          } else {
            c.state = Case::kPassed;
          }
          // An ended case can no longer be the one that took the process down; what is left in
          // startedCase after the last line is.
          if (startedCase == i) startedCase = -1;
          lastEnded = std::max(lastEnded, i);
        } else if (tag == "done") {
          finished = true;
        }
      }
      if (finished) break;
      // The normal end of a processLifetime child: exit code 0, its case ended and nothing left
      // open. An exit code of 0 with a case still open falls through and counts as a crash.
      if (hungCase < 0 && startedCase < 0 && byItself && exitCode == 0 && lastEnded >= static_cast<long>(from)) {
        from = static_cast<size_t>(lastEnded) + 1;  // a process per run
        continue;
      }
      // The case that was running when the process ended.
      long last = hungCase >= 0 ? hungCase : startedCase;
      if (last < 0) {
        // Ended before its first case (while starting): the next case counts as crashed.
        last = static_cast<long>(from);
      }
      Case& c = cases[static_cast<size_t>(last)];
      // Assumed, since the child did not live to report whether the planned call was reached.
      c.fired = true;
      if (hungCase >= 0 || !byItself) {
        c.state = Case::kHang;
        c.detail = "past the bound of " + std::to_string(bound) + " s";
      } else {
        c.state = Case::kCrash;
        char text[64];
        std::snprintf(text, sizeof text, "process ended with 0x%08lX", static_cast<unsigned long>(exitCode));
        c.detail = text;
      }
      from = static_cast<size_t>(last) + 1;
    }
    // 4. Judge.
    int failed = 0, notReached = 0, bad = 0;
    for (Case& c : cases) {
      if (c.fired) ++failed;
      if (c.state == Case::kNotReached) ++notReached;
      if (c.state < Case::kCrash) continue;
      const KnownDefect* k = nullptr;
      if (known(sweep, scenario.name, c, &k)) {
        // A known defect is counted apart, so it does not affect the exit code.
        ++totals.allowed;
        std::printf("  known %s: %s %s call %u: %s (%s)\n", kindName(c.state), scenario.name, c.function.c_str(),
                    c.call, c.detail.c_str(), k->why);
        continue;
      }
      ++bad;
      std::printf("  %s: %s %s call %u: %s\n", kindName(c.state), scenario.name, c.function.c_str(), c.call,
                  c.detail.c_str());
      switch (c.state) {
        case Case::kCrash: ++totals.crashes; break;
        case Case::kHang: ++totals.hangs; break;
        case Case::kLeak: ++totals.leaks; break;
        default: ++totals.falseSuccesses; break;
      }
    }
    totals.failedCalls += failed;
    totals.cases += static_cast<int>(cases.size());
    printScenarioLine(scenario.name, counted, functions, cases.size(), failed, notReached, bad,
                      (GetTickCount64() - scenarioStart) / 1000.0);
  }
  const double seconds = (GetTickCount64() - started) / 1000.0;
  return reportSweep(build, sweep.library, full, totals, broken, seconds);
}

}  // namespace

// Valid inside a scenario's prepare and run, since startChild sets it before calling either.
HMODULE sweepModule() { return g_module; }

void printScenarioLine(const char* scenario, unsigned counted, unsigned functions, size_t runs, int failed,
                       int notReached, int defects, double seconds) {
  std::printf("%s: %u calls of %u functions counted; %zu runs, %d with the call failed, %d not reached, %d defects (%.1f s)\n",
              scenario, counted, functions, runs, failed, notReached, defects, seconds);
  std::fflush(stdout);
}

// Prints the summary, writes the same figures as one line of eight numbers beside the executable,
// and returns the exit code: 1 for any defect or a broken scenario, otherwise 0. Known defects are
// printed but do not count. If the results file cannot be opened it is skipped and the exit code
// stays the same.
int reportSweep(const char* build, const char* library, bool full, const SweepTotals& totals, bool broken,
                double seconds) {
  std::printf("fault sweep (%s, %s%s): %d scenarios, %d failed calls, %d crashes, %d hangs, %d leaks, %d false successes"
              " (%d runs, %d known defects allowed, %.1f s)\n",
              build, library, full ? ", full" : "", totals.scenarios, totals.failedCalls, totals.crashes, totals.hangs,
              totals.leaks, totals.falseSuccesses, totals.cases, totals.allowed, seconds);
  std::fflush(stdout);
  const std::string results = winbench::besideExe("fault-sweep-" + std::string(library) + ".txt");
  if (FILE* f = std::fopen(results.c_str(), "w")) {
    // The line has no field for a broken scenario, so it is added to the false successes: a sweep
    // without defects but with a broken scenario writes 1 there.
    std::fprintf(f, "%d %d %d %d %d %d %d %.1f\n", totals.scenarios, totals.failedCalls, totals.crashes, totals.hangs,
                 totals.leaks, totals.falseSuccesses + (broken ? 1 : 0), totals.cases, seconds);
    std::fclose(f);
  }
  return broken || totals.crashes || totals.hangs || totals.leaks || totals.falseSuccesses ? 1 : 0;
}

// Gives 1-based call numbers in rising order without repeats, with the first and the last call
// always among them. The thinned pass takes just those two: 5 calls give 1 and 5, a single call
// gives 1.
std::vector<unsigned> sweepCallNumbers(unsigned n, bool full) {
  std::vector<unsigned> numbers;
  if (n == 0) return numbers;
  if (full) {
    // Every call up to the 32nd, then 16 more spread evenly up to the last: a camera's frames
    // repeat the same calls thousands of times.
    for (unsigned k = 1; k <= n && k <= 32; ++k) numbers.push_back(k);
    for (unsigned j = 1; n > 32 && j <= 16; ++j) {
      // The product is taken in 64 bits because (n - 32) * 16 can exceed 32 bits. For n = 1000 the
      // first step is 968 / 16 = 60, so call 92, and the last is 1000. For n = 33 the first 15
      // steps all give 32, which the next line drops, and the 16th gives 33.
      const unsigned k = 32 + static_cast<unsigned>((static_cast<unsigned long long>(n - 32) * j) / 16);
      if (k != numbers.back()) numbers.push_back(k);
    }
  } else {
    numbers.push_back(1);
    if (n > 1) numbers.push_back(n);
  }
  return numbers;
}

bool neverFailed(const std::string& name) {
  return std::find(std::begin(kNeverFailed), std::end(kNeverFailed), name) != std::end(kNeverFailed);
}

// One executable plays both roles: the parent starts it again with a --child option first,
// followed by arguments in the order that runChild's callers pass them. Exit code 2 means that the
// scenario was not found or the DLL did not load.
int sweepMain(int argc, char** argv, const Sweep& sweep) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "--child-count") {
    const Scenario* s = findScenario(sweep, args[1]);
    return s ? childCount(sweep, *s, args[2]) : 2;
  }
  if (args.size() >= 6 && args[0] == "--child-cases") {
    const Scenario* s = findScenario(sweep, args[1]);
    return s ? childCases(sweep, *s, args[2], std::strtoul(args[3].c_str(), nullptr, 10), args[4],
                          static_cast<unsigned>(std::atoi(args[5].c_str())))
             : 2;
  }
  bool full = false;
  std::string only;
  unsigned bound = sweep.boundSeconds;
  // An option that takes a value consumes the next argument too; unknown arguments are ignored,
  // and the last of a repeated option wins.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--full") full = true;
    if (args[i] == "--only" && i + 1 < args.size()) only = args[++i];
    if (args[i] == "--bound" && i + 1 < args.size()) bound = static_cast<unsigned>(std::atoi(args[++i].c_str()));
  }
  // The variable can only switch the full pass on; any other value leaves the command line's
  // choice as it is.
  if (const char* e = std::getenv("ORVANE_FAULT_FULL"); e && *e == '1') full = true;
  return parent(sweep, full, only, bound);
}

}  // namespace fault

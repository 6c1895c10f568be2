#include "box_notifier_win32.h"

#include <windows.h>

#include <atomic>
#include <cstdio>

#include "load_time_init.h"

namespace gvortelle::util {

namespace {

// The threads that have a box open, by id (0: a free place). The listener thread and the Java
// threads reach this without anything made on first use, so a refused allocation or thread
// handle cannot end the process here.
constexpr int kOpenBoxPlaces = 64;
std::atomic<DWORD> g_openBoxThreads[kOpenBoxPlaces] = {};

// Takes a place for THREAD; -1 when it holds one already (a box of its own is open) or when every
// place is taken.
int takeBoxPlace(DWORD thread) {
  for (const auto& place : g_openBoxThreads)
    if (place.load() == thread) return -1;
  for (int i = 0; i < kOpenBoxPlaces; ++i) {
    DWORD free = 0;
    if (g_openBoxThreads[i].compare_exchange_strong(free, thread)) return i;
  }
  return -1;
}

class BoxNotifier final : public Notifier {
public:
  constexpr BoxNotifier() = default;
  // A box's modal loop goes on dispatching the thread's messages, so on the listener thread
  // each packet that arrives while a box is open would open another box inside it: enough
  // senders at once would nest boxes until the stack runs out. One box at a time per thread;
  // a report made while one is open is not shown again (nor one made while 64 threads have
  // boxes open).
  void box(const char* text, const char* caption) override {
    const int place = takeBoxPlace(GetCurrentThreadId());
    if (place < 0) return;
    MessageBoxA(nullptr, text, caption, MB_OK);
    g_openBoxThreads[place].store(0);
  }
  void console(const char* text) override {
    std::fputs(text, stdout);
    std::fflush(stdout);
  }
};

GVORTELLE_LOAD_TIME_INIT BoxNotifier g_notifier;

}  // namespace

Notifier& boxNotifier() { return g_notifier; }

}  // namespace gvortelle::util

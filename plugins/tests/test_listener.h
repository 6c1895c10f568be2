// A listener window of the test's own ("vortelleWinampListener", class and title) on a thread of
// its own, recording what the plug-ins send it: spectrum packets (bytes, sender) and clear
// messages. It can stop serving messages for a while (a hung listener) and be closed and created
// again (a new handle).
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pluginstest {

class TestListener {
 public:
  struct Packet {
    ULONG_PTR tag;
    WPARAM sender;
    std::vector<unsigned char> bytes;
  };

  TestListener() : thread_([this] { run(); }) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return started_; });
  }
  ~TestListener() {
    PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }

  HWND window() const { return window_.load(); }

  // Stops serving messages for MS milliseconds (the thread sleeps), starting now.
  void hang(DWORD ms) { PostMessageA(window(), WM_APP, ms, 0); }
  // Destroys the window and creates a new one; the new handle.
  HWND recreate() {
    const HWND old = window();
    SendMessageA(old, WM_APP + 1, 0, 0);
    return window();
  }
  // Destroys the window for good.
  void close() { SendMessageA(window(), WM_APP + 2, 0, 0); }
  // Creates the window again after close(); the new handle (null when it could not be made).
  HWND reopen() {
    if (window() != nullptr) return window();
    PostThreadMessageA(threadId_, WM_APP + 3, 0, 0);
    for (const ULONGLONG until = GetTickCount64() + 2000; window() == nullptr && GetTickCount64() < until;) Sleep(1);
    return window();
  }

  std::vector<Packet> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  int clears() {
    std::lock_guard<std::mutex> lock(mutex_);
    return clears_;
  }
  // Time (GetTickCount64) of the first packet at or after FROM; 0 when none.
  ULONGLONG firstPacketAfter(ULONGLONG from) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (ULONGLONG t : times_)
      if (t >= from) return t;
    return 0;
  }
  void forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.clear();
    times_.clear();
    clears_ = 0;
  }

 private:
  static constexpr const char* kName = "vortelleWinampListener";

  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<TestListener*>(GetWindowLongPtrA(w, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcA(w, msg, wp, lp);
    if (msg == WM_COPYDATA) {
      const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
      const auto* p = static_cast<const unsigned char*>(cds->lpData);
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->packets_.push_back({cds->dwData, wp, std::vector<unsigned char>(p, p + (p ? cds->cbData : 0))});
      self->times_.push_back(GetTickCount64());
      return 1;
    }
    if (msg == WM_USER && wp == 1 && lp == 301) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      ++self->clears_;
      return 1;
    }
    if (msg == WM_APP) {
      Sleep(static_cast<DWORD>(wp));
      return 0;
    }
    if (msg == WM_APP + 1) {
      DestroyWindow(w);
      self->create();
      return 0;
    }
    if (msg == WM_APP + 2) {
      DestroyWindow(w);
      self->window_ = nullptr;
      return 0;
    }
    return DefWindowProcA(w, msg, wp, lp);
  }

  void create() {
    const HWND w = CreateWindowExA(0, kName, kName, 0, 0, 0, 10, 10, nullptr, nullptr,
                                   GetModuleHandleA(nullptr), nullptr);
    SetWindowLongPtrA(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    window_ = w;
  }

  void run() {
    threadId_ = GetCurrentThreadId();
    WNDCLASSA wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = kName;
    RegisterClassA(&wc);  // a second listener of the process finds the class registered
    create();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      started_ = true;
    }
    ready_.notify_all();
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
      if (m.hwnd == nullptr && m.message == WM_APP + 3) {
        if (window() == nullptr) create();
        continue;
      }
      DispatchMessageA(&m);
    }
    if (window()) DestroyWindow(window());
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  DWORD threadId_ = 0;
  std::atomic<HWND> window_{nullptr};
  std::vector<Packet> packets_;
  std::vector<ULONGLONG> times_;
  int clears_ = 0;
  std::thread thread_;
};

}  // namespace pluginstest

// What keeps the module that the kit is linked into loaded while threads of the platform can
// still call its code. A runtime that loaded the library frees it when it no longer needs it (a
// Java class loader going); a graph left running, a streaming thread inside one of our filters or
// a worker of ours must never find the code unmapped under it.
//
// - A ModuleHold stands for one graph of ours: taken when the graph comes into being, given back
//   when it has been released. While any hold is taken the module keeps one reference of its own
//   (GetModuleHandleExW), so a FreeLibrary of the runtime leaves it loaded.
// - Every object of the kit counts itself while it lives: the graph that released its last
//   reference may not have held the last reference to our filters, and a platform thread may
//   still call one. The reference goes back only once no hold is taken and no object lives.
// - The reference is given back only by Release, which runs inside a call of the runtime into the
//   library (the runtime holds its own reference during the call) or on a thread of ours that
//   holds a reference of its own and gives it back with FreeLibraryAndExitThread: the module is
//   never unmapped under the thread giving ours back. An object that dies later on a
//   platform thread only counts itself out; the next release gives the reference back.
// - PinModule keeps the module for the life of the process, for a thread of ours that nobody
//   waits for.
#pragma once

#include <windows.h>

namespace vkit {

class ModuleHold {
 public:
  ModuleHold() = default;
  ~ModuleHold() { Release(); }
  ModuleHold(const ModuleHold&) = delete;
  ModuleHold& operator=(const ModuleHold&) = delete;

  // Takes the hold (once: taking it again does nothing); false when the module's reference cannot
  // be had, and then nothing is held.
  bool Take();
  // Gives the hold back (nothing when it is not taken); the module's reference goes with the last
  // hold once no object of the kit lives. Called from inside a call of the runtime into the
  // library or on a thread of ours holding its own reference, never from a platform thread.
  void Release();
  bool Taken() const { return taken_; }

 private:
  bool taken_ = false;
};

// Objects of the kit alive now (ComObject counts them).
long LiveObjects();
void CountObjectIn();
void CountObjectOut();

// The module stays loaded until the process ends.
void PinModule();

}  // namespace vkit

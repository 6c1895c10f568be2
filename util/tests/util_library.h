// Loads gvortelleUtil.dll (or a copy of it under another name) the way the Java runtime does and
// resolves the natives of WinampControl, WinUtil and FileIO by the names the runtime looks up
// (jni_export.h).
#pragma once

#include <windows.h>
#include <jni.h>
#include <jni_export.h>

#include <stdexcept>
#include <string>

namespace utiltest {

// Gives tests a typed function pointer per native, all filled in by the constructor, so a missing
// export throws an exception naming it before a test calls anything. The private get() builds the
// symbol, looks it up in the loaded module and casts the address to the type asked for. The
// pointers lead into that module and hold only until unload(). Separately, waitForListenerWindow
// polls until a given process owns a listener window.
struct UtilLibrary {
  using IntFn = jint(JNICALL*)(JNIEnv*, jobject);
  using VoidFn = void(JNICALL*)(JNIEnv*, jobject);
  using IntIntFn = jint(JNICALL*)(JNIEnv*, jobject, jint);
  using RangeFn = jint(JNICALL*)(JNIEnv*, jobject, jint, jint);
  using MaxAvgFn = jdouble(JNICALL*)(JNIEnv*, jobject, jint, jint, jint);
  using IntArrayFn = jintArray(JNICALL*)(JNIEnv*, jobject, jintArray);
  using ByteArrayFn = jbyteArray(JNICALL*)(JNIEnv*, jobject, jbyteArray);
  using SetBytesFn = void(JNICALL*)(JNIEnv*, jobject, jbyteArray);
  using SendFn = jint(JNICALL*)(JNIEnv*, jobject, jint, jint);
  using CopydataFn = jint(JNICALL*)(JNIEnv*, jobject, jstring, jint);
  using StringFn = jstring(JNICALL*)(JNIEnv*, jobject);
  using FileNameFn = jint(JNICALL*)(JNIEnv*, jobject, jstring);
  using WindowFileFn = jint(JNICALL*)(JNIEnv*, jobject, jint, jstring);
  using WriteFn = jint(JNICALL*)(JNIEnv*, jobject, jstring, jbyteArray, jint);

  explicit UtilLibrary(const char* name = "gvortelleUtil.dll") : module(LoadLibraryA(name)) {
    if (module == nullptr) throw std::runtime_error(std::string("cannot load ") + name);
    // The type named here must match the native's Java signature, since the cast in get() checks
    // nothing. Names are given without their leading underscore, which get() adds.
    init = get<IntFn>("init");
    destroy = get<VoidFn>("destroy");
    setChannelMode = get<IntIntFn>("setChannelMode");
    getSpectrumData = get<IntArrayFn>("getSpectrumData");
    setSpectrumData = get<SetBytesFn>("setSpectrumData");
    getWaveformData = get<ByteArrayFn>("getWaveformData");
    getMax = get<RangeFn>("getMax");
    getMaxAvg = get<MaxAvgFn>("getMaxAvg");
    getSum = get<RangeFn>("getSum");
    isDataUpdated = get<IntFn>("isDataUpdated");
    getNumChannels = get<IntFn>("getNumChannels");
    getSpectrumLength = get<IntFn>("getSpectrumLength");
    getWinampLoadState = get<IntFn>("getWinampLoadState");
    sendCommandMessage = get<SendFn>("sendCommandMessage");
    sendUserMessage = get<SendFn>("sendUserMessage");
    sendCopydataMessage = get<CopydataFn>("sendCopydataMessage");
    getWinampPath = get<StringFn>("getWinampPath");
    runWinamp = get<IntFn>("runWinamp");
    grabScreenToDIB = get<FileNameFn>("grabScreenToDIB", "WinUtil");
    grabWindowToDIB = get<WindowFileFn>("grabWindowToDIB", "WinUtil");
    findWindow = get<FileNameFn>("findWindow", "WinUtil");
    writeBufferToFile = get<WriteFn>("writeBufferToFile", "FileIO");
  }
  // Unloading is only safe while no listener thread runs code of the module.
  void unload() {
    // A second call does nothing, as module is null by then. The function pointers keep their old
    // values and must not be called afterwards.
    if (module) FreeLibrary(module);
    module = nullptr;
  }

  HMODULE module;
  IntFn init, isDataUpdated, getNumChannels, getSpectrumLength;
  VoidFn destroy;
  IntIntFn setChannelMode;
  IntArrayFn getSpectrumData;
  SetBytesFn setSpectrumData;
  ByteArrayFn getWaveformData;
  RangeFn getMax, getSum;
  MaxAvgFn getMaxAvg;
  // Remote control (WinampControl).
  IntFn getWinampLoadState, runWinamp;
  SendFn sendCommandMessage, sendUserMessage;
  CopydataFn sendCopydataMessage;
  StringFn getWinampPath;
  // WinUtil and FileIO.
  FileNameFn grabScreenToDIB, findWindow;
  WindowFileFn grabWindowToDIB;
  WriteFn writeBufferToFile;

private:
  template <typename Fn>
  Fn get(const char* method, const char* cls = "WinampControl") {
    // JNI writes an underscore inside a Java name as _1, so "getMax" becomes
    // Java_gvortelle_util_WinampControl__1getMax, the export for _getMax.
    const std::string symbol = std::string("Java_gvortelle_util_") + cls + "__1" + method;
    FARPROC p = GetProcAddress(module, jnitest::jniExportName<Fn>(symbol).c_str());
    if (p == nullptr) throw std::runtime_error("missing export " + jnitest::jniExportName<Fn>(symbol));
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
  }
};

// The listener window of this process, or null once TIMEOUTMS have passed.
inline HWND waitForListenerWindow(DWORD pid, DWORD timeoutMs) {
  // The tick count wraps at 32 bits, so the loop tests the signed difference, not which value is
  // larger: from 0xFFFFFFF0 with 100 ms, until is 0x54, and at tick 0x10 the difference is still
  // 68.
  const DWORD until = GetTickCount() + timeoutMs;
  do {
    HWND w = nullptr;
    // Passing the last window back in continues the search after it. Other processes may own
    // windows of the same class, so the first hit is not enough.
    while ((w = FindWindowExA(nullptr, w, "vortelleWinampListener", nullptr)) != nullptr) {
      DWORD owner = 0;
      GetWindowThreadProcessId(w, &owner);
      if (owner == pid) return w;
    }
    Sleep(10);
  } while (static_cast<LONG>(until - GetTickCount()) > 0);
  return nullptr;
}

}  // namespace utiltest

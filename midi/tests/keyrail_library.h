// Loads Keyrail.dll the way the Java runtime does and resolves the natives of tonbrel.Keyrail by
// the names the runtime looks up (jni_export.h). Used by the tests, the showcase and the benchmark.
#pragma once

#include <windows.h>
#include <jni.h>
#include <jni_export.h>

#include <stdexcept>
#include <string>

namespace keyrailtest {

struct KeyrailLibrary {
  using ClassIntFn = jint(JNICALL*)(JNIEnv*, jclass, jint);
  using NameFn = jstring(JNICALL*)(JNIEnv*, jclass, jint, jint);
  using IntFn = jint(JNICALL*)(JNIEnv*, jobject);
  using ShortFn = jint(JNICALL*)(JNIEnv*, jobject, jint, jint, jint);
  using LongFn = jint(JNICALL*)(JNIEnv*, jobject, jbyteArray, jint, jint);
  using ReadFn = jint(JNICALL*)(JNIEnv*, jobject, jbyteArray, jint);
  using ReadObjectFn = jint(JNICALL*)(JNIEnv*, jobject, jobject, jint);

  explicit KeyrailLibrary(const char* path = "Keyrail.dll") : module(LoadLibraryA(path)) {
    if (module == nullptr) throw std::runtime_error(std::string("cannot load ") + path);
    getNumDevices = get<ClassIntFn>("nGetNumDevices");
    getDeviceName = get<NameFn>("nGetDeviceName");
    open = get<IntFn>("nOpen");
    close = get<IntFn>("nClose");
    writeShortMessage = get<ShortFn>("nWriteShortMessage");
    writeLongMessage = get<LongFn>("nWriteLongMessage");
    readMessage = get<ReadFn>("nReadMessage");
    readMessageToObject = get<ReadObjectFn>("nReadMessageToObject");
    messagesWaiting = get<IntFn>("nMessagesWaiting");
    resetInput = get<IntFn>("nResetInput");
  }
  ~KeyrailLibrary() { unload(); }
  KeyrailLibrary(const KeyrailLibrary&) = delete;
  KeyrailLibrary& operator=(const KeyrailLibrary&) = delete;
  // Safe once the port is closed: no driver thread runs code of the module then.
  void unload() {
    if (module) FreeLibrary(module);
    module = nullptr;
  }

  HMODULE module;
  ClassIntFn getNumDevices;
  NameFn getDeviceName;
  IntFn open, close, messagesWaiting, resetInput;
  ShortFn writeShortMessage;
  LongFn writeLongMessage;
  ReadFn readMessage;
  ReadObjectFn readMessageToObject;

 private:
  template <typename Fn>
  Fn get(const char* method) {
    const std::string symbol = std::string("Java_tonbrel_Keyrail_") + method;
    FARPROC p = GetProcAddress(module, jnitest::jniExportName<Fn>(symbol).c_str());
    if (p == nullptr) throw std::runtime_error("missing export " + jnitest::jniExportName<Fn>(symbol));
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
  }
};

}  // namespace keyrailtest

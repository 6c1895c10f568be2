// A video object as the Java side sees it, for the video soaks: a native of the library by its
// class and method, a 32-bit field by its byte position, and the wait for a flag the library
// raises.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "rni_standin.h"

namespace soak {

// The library's native CLASS_METHOD (an RNI export, undecorated cdecl), or null.
template <typename F>
F Native(HMODULE module, const char* javaClass, const char* method) {
  const std::string name = "gvortelle_video_" + std::string(javaClass) + "_" + method;
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name.c_str())));
}

inline int32_t& Field(RniObject* object, int position) {
  return *reinterpret_cast<int32_t*>(reinterpret_cast<char*>(object) + position);
}

// True once the field at POSITION reads 1 (the library's release store), false after TIMEOUTMS.
inline bool WaitFlag(RniObject* object, int position, DWORD timeoutMs) {
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  while (GetTickCount64() < end) {
    if (__atomic_load_n(&Field(object, position), __ATOMIC_ACQUIRE) == 1) return true;
    Sleep(2);
  }
  return false;
}

}  // namespace soak

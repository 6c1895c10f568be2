// The fields of a video object as the Java side sees them, for the video soaks: a 32-bit field
// by its byte position, and the wait for the frame-ready flag the library raises.
#pragma once

#include <windows.h>

#include <cstdint>

#include "rni_standin.h"

namespace soak {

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

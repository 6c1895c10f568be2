// Reading and writing a Java object's 32-bit fields in place, at byte positions of the runtime's
// object layout. The streaming threads share some of these fields with Java threads without a
// lock, so every access is a single aligned 32-bit atomic load or store (plain moves on x86).
#pragma once

#include <cstdint>

#include "rni.h"

namespace rni {

inline int32_t* fieldAddress(RniObject* object, int bytePosition) {
  return reinterpret_cast<int32_t*>(reinterpret_cast<unsigned char*>(object) + bytePosition);
}

inline int32_t readIntField(RniObject* object, int bytePosition) {
  return __atomic_load_n(fieldAddress(object, bytePosition), __ATOMIC_ACQUIRE);
}

// Release order: whatever the thread wrote before (a whole frame) is visible before the field.
inline void writeIntField(RniObject* object, int bytePosition, int32_t value) {
  __atomic_store_n(fieldAddress(object, bytePosition), value, __ATOMIC_RELEASE);
}

// The object's current address through its handle (null when the cell is empty).
inline RniObject* throughHandle(RniObject** handle) {
  return __atomic_load_n(handle, __ATOMIC_ACQUIRE);
}

}  // namespace rni

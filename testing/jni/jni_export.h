// The export name a Windows Java runtime looks up for a JNI native of type Fn: on x64 the plain
// name; on i686 the stdcall spelling `_NAME@N`, where N is the bytes of every argument (the
// environment and the receiver included), each taking at least one 4-byte stack slot.
#pragma once

#include <jni.h>

#include <cstddef>
#include <string>

namespace jnitest {

template <typename Fn>
struct ArgumentBytes;
template <typename R, typename... A>
struct ArgumentBytes<R(JNICALL*)(A...)> {
  static constexpr std::size_t value = (((sizeof(A) + 3) / 4 * 4) + ... + 0);
};

template <typename Fn>
std::string jniExportName(const std::string& name) {
#if defined(_WIN32) && !defined(_WIN64)
  return "_" + name + "@" + std::to_string(ArgumentBytes<Fn>::value);
#else
  return name;
#endif
}

}  // namespace jnitest

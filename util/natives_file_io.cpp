// JNI native of gvortelle.util.FileIO: a byte array written to a file, with one backup. The class
// or object argument is not used.
#include <jni.h>

#include <cstdint>
#include <optional>
#include <string>

#include "backup_writer.h"
#include "jni_utf.h"
#include "wide_files_win32.h"

using gvortelle::util::JniChars;

// A null path or array is refused before any file is touched: -2 (nothing could be opened) and
// -3 (nothing was written). Only the bytes the array holds are ever read.
extern "C" JNIEXPORT jint JNICALL Java_gvortelle_util_FileIO__1writeBufferToFile(
    JNIEnv* env, jobject, jstring path, jbyteArray data, jint length) {
  if (path == nullptr) return gvortelle::util::kOpenFailed;
  if (data == nullptr) return gvortelle::util::kWriteIncomplete;
  // The name Java gave, whatever the ANSI code page holds; one no file can have opens nothing.
  static_assert(sizeof(jchar) == sizeof(wchar_t), "Java characters are UTF-16 units");
  std::optional<std::string> name;
  {
    const JniChars chars(env, path);
    if (!chars) return gvortelle::util::kOpenFailed;
    const auto wide = gvortelle::util::fileNameFromJava(
        reinterpret_cast<const wchar_t*>(chars.get()), chars.length());
    if (wide) name = gvortelle::util::utf8FromWide(*wide);
  }
  if (!name) return gvortelle::util::kOpenFailed;
  const jsize available = env->GetArrayLength(data);
  jbyte* bytes = available > 0 ? env->GetByteArrayElements(data, nullptr) : nullptr;
  if (available > 0 && bytes == nullptr) return gvortelle::util::kWriteIncomplete;
  gvortelle::util::WideFiles files;
  const jint result = gvortelle::util::writeWithBackup(
      files, *name, reinterpret_cast<const uint8_t*>(bytes), length,
      static_cast<std::size_t>(available));
  if (bytes != nullptr) env->ReleaseByteArrayElements(data, bytes, 0);
  return result;
}

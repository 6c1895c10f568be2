// JNI native of gvortelle.util.FileIO: a byte array written to a file, with one backup. The class
// or object argument is not used.
#include <jni.h>

#include <cstdint>
#include <new>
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
  // No memory for a name or a path copy is a failure answered like the others, never an
  // exception out of the native into the Java runtime.
  std::optional<std::string> name;
  try {
    const JniChars chars(env, path);
    if (!chars) return gvortelle::util::kOpenFailed;
    const auto wide = gvortelle::util::fileNameFromJava(
        reinterpret_cast<const wchar_t*>(chars.get()), chars.length());
    if (wide) name = gvortelle::util::utf8FromWide(*wide);
  } catch (const std::bad_alloc&) {
    return gvortelle::util::kOpenFailed;  // no file touched
  }
  if (!name) return gvortelle::util::kOpenFailed;
  const jsize available = env->GetArrayLength(data);
  jbyte* bytes = available > 0 ? env->GetByteArrayElements(data, nullptr) : nullptr;
  if (available > 0 && bytes == nullptr) return gvortelle::util::kWriteIncomplete;
  jint result = gvortelle::util::kWriteIncomplete;
  try {
    gvortelle::util::WideFiles files;
    result = gvortelle::util::writeWithBackup(files, *name, reinterpret_cast<const uint8_t*>(bytes), length,
                                              static_cast<std::size_t>(available));
  } catch (const std::bad_alloc&) {
    // Somewhere between the backup and the write: the data is not known to be stored.
    result = gvortelle::util::kWriteIncomplete;
  }
  if (bytes != nullptr) env->ReleaseByteArrayElements(data, bytes, 0);
  return result;
}

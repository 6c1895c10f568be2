// JNI native of gvortelle.util.FileIO: a byte array written to a file, with one backup. The class
// or object argument is not used.
#include <jni.h>

#include <cstdint>

#include "backup_writer.h"
#include "jni_utf.h"

using gvortelle::util::JniUtf;

// A null path or array is refused before any file is touched: -2 (nothing could be opened) and
// -3 (nothing was written). Only the bytes the array holds are ever read.
extern "C" JNIEXPORT jint JNICALL Java_gvortelle_util_FileIO__1writeBufferToFile(
    JNIEnv* env, jobject, jstring path, jbyteArray data, jint length) {
  if (path == nullptr) return gvortelle::util::kOpenFailed;
  if (data == nullptr) return gvortelle::util::kWriteIncomplete;
  const JniUtf name(env, path);
  if (!name) return gvortelle::util::kOpenFailed;
  const jsize available = env->GetArrayLength(data);
  jbyte* bytes = available > 0 ? env->GetByteArrayElements(data, nullptr) : nullptr;
  if (available > 0 && bytes == nullptr) return gvortelle::util::kWriteIncomplete;
  gvortelle::util::StdioFiles files;
  const jint result = gvortelle::util::writeWithBackup(
      files, name.get(), reinterpret_cast<const uint8_t*>(bytes), length,
      static_cast<std::size_t>(available));
  if (bytes != nullptr) env->ReleaseByteArrayElements(data, bytes, 0);
  return result;
}

// The natives of tonbrel.Keyrail: each takes its arguments from the Java runtime, calls the port
// (port_win32.h) and hands the result back. Only nGetNumDevices, nGetDeviceName and nOpen look
// at the class or object they are called on; the port is one per process.
#include <jni.h>

#include <cstdio>
#include <string>

#include "port_win32.h"

namespace {

enum class Direction { kInput, kOutput, kNone };

// The selector against the class's static KEYRAIL_INPUT and KEYRAIL_OUTPUT, read at every call.
// A missing field leaves the runtime's pending error and selects nothing.
Direction selected(JNIEnv* env, jclass cls, jint selector) {
  jfieldID inputId = env->GetStaticFieldID(cls, "KEYRAIL_INPUT", "I");
  if (!inputId) return Direction::kNone;
  const jint input = env->GetStaticIntField(cls, inputId);
  jfieldID outputId = env->GetStaticFieldID(cls, "KEYRAIL_OUTPUT", "I");
  if (!outputId) return Direction::kNone;
  const jint output = env->GetStaticIntField(cls, outputId);
  if (selector == input) return Direction::kInput;
  if (selector == output) return Direction::kOutput;
  return Direction::kNone;
}

// A driver's 8-bit name (the system code page) as modified UTF-8, so that NewStringUTF gets
// valid text for any character.
std::string modifiedUtf8FromAnsi(const char* ansi) {
  wchar_t wide[64] = {};
  if (MultiByteToWideChar(CP_ACP, 0, ansi, -1, wide, 64) == 0) return "";
  std::string out;
  for (const wchar_t* w = wide; *w; ++w) {
    const unsigned c = static_cast<unsigned short>(*w);
    if (c >= 0x01 && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_tonbrel_Keyrail_nGetNumDevices(JNIEnv* env, jclass cls, jint selector) {
  switch (selected(env, cls, selector)) {
    case Direction::kInput: return keyrail::NumDevices(true);
    case Direction::kOutput: return keyrail::NumDevices(false);
    default: return -1;
  }
}

JNIEXPORT jstring JNICALL Java_tonbrel_Keyrail_nGetDeviceName(JNIEnv* env, jclass cls, jint selector,
                                                            jint device) {
  const Direction d = selected(env, cls, selector);
  if (d == Direction::kNone) return nullptr;
  char name[32];
  if (!keyrail::DeviceName(d == Direction::kInput, static_cast<uint32_t>(device), name)) return nullptr;
  return env->NewStringUTF(modifiedUtf8FromAnsi(name).c_str());
}

JNIEXPORT jint JNICALL Java_tonbrel_Keyrail_nOpen(JNIEnv* env, jobject port) {
  jclass cls = env->GetObjectClass(port);
  jfieldID inputId = env->GetFieldID(cls, "inputDeviceNumber", "I");
  if (!inputId) return -1;
  jfieldID outputId = env->GetFieldID(cls, "outputDeviceNumber", "I");
  if (!outputId) return -1;
  const jint input = env->GetIntField(port, inputId);
  const jint output = env->GetIntField(port, outputId);
  return keyrail::OpenPort(input, output);
}

JNIEXPORT jint JNICALL Java_tonbrel_Keyrail_nClose(JNIEnv*, jobject) {
  keyrail::ClosePort();
  return 0;
}

JNIEXPORT jint JNICALL Java_tonbrel_Keyrail_nWriteShortMessage(JNIEnv*, jobject, jint status, jint data1,
                                                             jint data2) {
  return keyrail::WriteShortMessage(status, data1, data2);
}

// The driver reads the message straight from the array's elements: a null array, a length of 0
// or less, or one longer than the array is refused (-1) before anything is sent.
JNIEXPORT jint JNICALL Java_tonbrel_Keyrail_nWriteLongMessage(JNIEnv* env, jobject, jbyteArray data,
                                                            jint length, jint timeout) {
  if (!data || length <= 0 || length > env->GetArrayLength(data)) return -1;
  jbyte* bytes = env->GetByteArrayElements(data, nullptr);
  if (!bytes) return -1;
  bool driverKeepsBytes = false;
  const jint result = keyrail::WriteLongMessage(bytes, length, timeout, &driverKeepsBytes);
  // Elements a driver still reads after its reset are never released: a leak, not a use of
  // memory the runtime has freed or moved.
  if (!driverKeepsBytes) env->ReleaseByteArrayElements(data, bytes, 0);
  return result;
}

namespace {

// Reads the next message (or its next part) into ARRAY, at most MAXLENGTH bytes and never more
// than the array holds. -1 when nothing may be read into it: no array, a length of 0 or less, or
// an empty array. Otherwise the number of bytes read, with the message's timestamp in *STAMP.
jint readInto(JNIEnv* env, jbyteArray array, jint maxLength, int32_t* stamp) {
  if (!array || maxLength <= 0) return -1;
  const jsize capacity = env->GetArrayLength(array);
  if (capacity <= 0) return -1;
  jbyte* bytes = env->GetByteArrayElements(array, nullptr);
  if (!bytes) return -1;
  const jint n = keyrail::Queue().read(stamp, reinterpret_cast<uint8_t*>(bytes),
                                       maxLength < capacity ? maxLength : capacity);
  env->ReleaseByteArrayElements(array, bytes, 0);
  return n;
}

}  // namespace

// Nothing can be read into a missing or empty array, or with a length of 0 or less: 0 bytes.
JNIEXPORT jint JNICALL Java_tonbrel_Keyrail_nReadMessage(JNIEnv* env, jobject, jbyteArray buffer,
                                                       jint maxLength) {
  int32_t stamp = 0;
  const jint n = readInto(env, buffer, maxLength, &stamp);
  return n < 0 ? 0 : n;
}

JNIEXPORT jint JNICALL Java_tonbrel_Keyrail_nReadMessageToObject(JNIEnv* env, jobject, jobject message,
                                                               jint maxLength) {
  if (!message) return -1;
  jclass cls = env->GetObjectClass(message);
  jfieldID stampId = env->GetFieldID(cls, "timeStamp", "D");
  if (!stampId) return -1;
  jfieldID dataId = env->GetFieldID(cls, "messageData", "[B");
  if (!dataId) return -1;
  jbyteArray data = static_cast<jbyteArray>(env->GetObjectField(message, dataId));
  int32_t stamp = 0;
  // No array, an empty one or a length of 0 or less: refused instead of crashing the runtime.
  const jint n = readInto(env, data, maxLength, &stamp);
  // Nothing read gives no timestamp: the field keeps its value.
  if (n > 0) {
    std::printf("Timestamp is %i\n\n", static_cast<int>(stamp));
    env->SetDoubleField(message, stampId, stamp * 0.001);
  }
  return n;
}

JNIEXPORT jint JNICALL Java_tonbrel_Keyrail_nMessagesWaiting(JNIEnv*, jobject) {
  return keyrail::Queue().messagesWaiting();
}

JNIEXPORT jint JNICALL Java_tonbrel_Keyrail_nResetInput(JNIEnv*, jobject) { return keyrail::ResetInput(); }

}  // extern "C"

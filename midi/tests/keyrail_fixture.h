// A Java side for Keyrail: the class tonbrel.Keyrail with its selector fields and device numbers,
// a message class, the loaded library and the loopback driver it loaded.
#pragma once

#include <memory>

#include "fake_jvm.h"
#include "keyrail_library.h"
#include "loopback_control.h"

namespace keyrailtest {

constexpr jint kInputSelector = 1;   // the class's KEYRAIL_INPUT in these tests
constexpr jint kOutputSelector = 2;  // KEYRAIL_OUTPUT

struct KeyrailJava {
  explicit KeyrailJava(const char* path = "Keyrail.dll") : lib(path) {
    keyrailClass = jvm.defineClass("tonbrel/Keyrail", {{"KEYRAIL_INPUT", "I", true},
                                                      {"KEYRAIL_OUTPUT", "I", true},
                                                      {"inputDeviceNumber", "I"},
                                                      {"outputDeviceNumber", "I"}});
    jvm.setStaticInt(keyrailClass, "KEYRAIL_INPUT", kInputSelector);
    jvm.setStaticInt(keyrailClass, "KEYRAIL_OUTPUT", kOutputSelector);
    port = jvm.newObject(keyrailClass);
    messageClass = jvm.defineClass("tonbrel/KeyrailMessage", {{"messageData", "[B"}, {"timeStamp", "D"}});
    driver = std::make_unique<LoopbackDriver>();
  }

  jint open(jint input = 0, jint output = 0) {
    jvm.setInt(port, "inputDeviceNumber", input);
    jvm.setInt(port, "outputDeviceNumber", output);
    return lib.open(env, port);
  }
  jint close() { return lib.close(env, port); }
  jobject newMessage(jsize capacity) {
    jobject m = jvm.newObject(messageClass);
    jvm.setObject(m, "messageData", jvm.newByteArray(capacity));
    return m;
  }

  orvane::testing::FakeJvm jvm;
  JNIEnv* env = jvm.env();
  KeyrailLibrary lib;
  jclass keyrailClass;
  jclass messageClass;
  jobject port;
  std::unique_ptr<LoopbackDriver> driver;
};

}  // namespace keyrailtest

// JNI natives of gvortelle.util.WinampControl: the spectrum bridge and the player's remote
// control. Each takes its arguments from the runtime, calls the bridge or the remote control and
// hands the result back. The class or object argument is not used.
#include <jni.h>

#include <cstdint>
#include <string>

#include "ansi_text_win32.h"
#include "box_notifier_win32.h"
#include "band_listener.h"
#include "jni_utf.h"
#include "remote_control_win32.h"

using gvortelle::util::boxNotifier;
using gvortelle::util::SpectrumBridge;
using gvortelle::util::spectrumBridge;

// WM_COMMAND and WM_USER, without pulling the Windows header into the natives.
constexpr unsigned kCommandMessage = 0x0111;
constexpr unsigned kUserMessage = 0x0400;

#define WINAMP_NATIVE(ret, name) extern "C" JNIEXPORT ret JNICALL Java_gvortelle_util_WinampControl__1##name

WINAMP_NATIVE(jint, init)(JNIEnv*, jobject) {
  gvortelle::util::startSpectrumListener();
  return 0;
}

WINAMP_NATIVE(void, destroy)(JNIEnv*, jobject) {
  gvortelle::util::stopListenerAndExit();
}

WINAMP_NATIVE(jint, setChannelMode)(JNIEnv*, jobject, jint mode) {
  return spectrumBridge().setChannelMode(mode);
}

// A null array is handed back untouched: nothing can be read from it or written to it.
WINAMP_NATIVE(jintArray, getSpectrumData)(JNIEnv* env, jobject, jintArray values) {
  if (values == nullptr) return values;
  SpectrumBridge& bridge = spectrumBridge();
  if (!bridge.dataUpdated()) return values;
  if (const int32_t* folded = bridge.fetchSpectrum(env->GetArrayLength(values), boxNotifier())) {
    // A short array makes the runtime's region check raise its index exception.
    env->SetIntArrayRegion(values, 0, SpectrumBridge::kSpectrumLength,
                           reinterpret_cast<const jint*>(folded));
  }
  return values;
}

WINAMP_NATIVE(void, setSpectrumData)(JNIEnv* env, jobject, jbyteArray values) {
  SpectrumBridge& bridge = spectrumBridge();
  if (values == nullptr) {
    bridge.endInjection();
    return;
  }
  const jint count = SpectrumBridge::injectCount(env->GetArrayLength(values));
  env->GetByteArrayRegion(values, 0, count, bridge.injectBuffer());
  bridge.inject(count);
}

WINAMP_NATIVE(jbyteArray, getWaveformData)(JNIEnv* env, jobject, jbyteArray data) {
  if (data == nullptr) return data;
  SpectrumBridge& bridge = spectrumBridge();
  if (!bridge.waveformUpdated()) return data;
  uint8_t bytes[SpectrumBridge::kPacketCapacity];
  if (bridge.fetchWaveform(env->GetArrayLength(data), bytes, boxNotifier())) {
    env->SetByteArrayRegion(data, 0, SpectrumBridge::kPacketCapacity,
                            reinterpret_cast<const jbyte*>(bytes));
  }
  return data;
}

WINAMP_NATIVE(jint, getMax)(JNIEnv*, jobject, jint start, jint end) {
  return spectrumBridge().getMax(start, end);
}

WINAMP_NATIVE(jdouble, getMaxAvg)(JNIEnv*, jobject, jint start, jint end, jint count) {
  return spectrumBridge().getMaxAvg(start, end, count, boxNotifier());
}

WINAMP_NATIVE(jint, getSum)(JNIEnv*, jobject, jint start, jint end) {
  return spectrumBridge().getSum(start, end);
}

WINAMP_NATIVE(jint, isDataUpdated)(JNIEnv*, jobject) {
  return spectrumBridge().dataUpdated() ? 1 : 0;
}

WINAMP_NATIVE(jint, getNumChannels)(JNIEnv*, jobject) { return SpectrumBridge::kChannels; }

WINAMP_NATIVE(jint, getSpectrumLength)(JNIEnv*, jobject) { return SpectrumBridge::kSpectrumLength; }

// --- remote control: the player's window is looked up afresh on every call ---

WINAMP_NATIVE(jint, getWinampLoadState)(JNIEnv*, jobject) {
  return gvortelle::util::playerRunning() ? 1 : 0;
}

// The Java side's numbers go out unchanged: on 64-bit Windows the unsigned wParam (and dwData) is
// zero-extended and the signed lParam sign-extended, as a 32-bit caller's would be. The player's
// answer comes back unchanged (its low 32 bits).
namespace {
uintptr_t unsignedParam(jint v) { return static_cast<uintptr_t>(static_cast<uint32_t>(v)); }
}  // namespace

WINAMP_NATIVE(jint, sendCommandMessage)(JNIEnv*, jobject, jint wParam, jint lParam) {
  return static_cast<jint>(gvortelle::util::sendToPlayer(
      kCommandMessage, unsignedParam(wParam), lParam));
}

WINAMP_NATIVE(jint, sendUserMessage)(JNIEnv*, jobject, jint wParam, jint lParam) {
  return static_cast<jint>(gvortelle::util::sendToPlayer(
      kUserMessage, unsignedParam(wParam), lParam));
}

// A null text sends nothing and gives 0, as a player that is not running does.
WINAMP_NATIVE(jint, sendCopydataMessage)(JNIEnv* env, jobject, jstring text, jint data) {
  const gvortelle::util::JniUtf bytes(env, text);
  if (!bytes) return 0;
  return static_cast<jint>(gvortelle::util::sendTextToPlayer(
      bytes.get(), unsignedParam(data)));
}

// The registry gives the path in the system code page; the runtime takes modified UTF-8.
WINAMP_NATIVE(jstring, getWinampPath)(JNIEnv* env, jobject) {
  const std::string path = gvortelle::util::modifiedUtf8FromAnsi(gvortelle::util::playerPath(true));
  return env->NewStringUTF(path.c_str());
}

WINAMP_NATIVE(jint, runWinamp)(JNIEnv*, jobject) {
  gvortelle::util::launchPlayer();
  return 0;
}

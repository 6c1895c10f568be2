// JNI natives of gvortelle.util.WinampControl: the spectrum bridge. Each takes its arguments
// from the runtime, calls the bridge and hands the result back. The class or object argument
// is not used.
#include <jni.h>

#include <cstdint>

#include "box_notifier_win32.h"
#include "band_listener.h"

using gvortelle::util::boxNotifier;
using gvortelle::util::SpectrumBridge;
using gvortelle::util::spectrumBridge;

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

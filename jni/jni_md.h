/* Machine-dependent part of the JNI declarations for the Windows builds (and the Linux host
 * build of portable code). Natives use the callee-cleans convention on 32-bit Windows, which
 * gives them their `@N` decoration; x64 has one calling convention. */
#ifndef ORVANE_JNI_MD_H
#define ORVANE_JNI_MD_H

#if defined(_WIN32)
#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall
#else
#define JNIEXPORT __attribute__((visibility("default")))
#define JNIIMPORT
#define JNICALL
#endif

typedef int jint;
typedef long long jlong;
typedef signed char jbyte;

#endif

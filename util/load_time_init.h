// Marks an object of the library that its threads reach without a first-use guard: the compiler
// must make it by constant initialization, at load, before any code runs. A local static with a
// dynamic initializer would instead be guarded by the C++ runtime's lock, and that lock's first
// use on a thread asks the system for memory and a thread handle and ends the process when the
// system refuses.
#pragma once

#if defined(__clang__)
#define GVORTELLE_LOAD_TIME_INIT [[clang::require_constant_initialization]]
#elif defined(__GNUC__)
#define GVORTELLE_LOAD_TIME_INIT __constinit
#else
#define GVORTELLE_LOAD_TIME_INIT
#endif

# Shared part of the two MinGW-w64 toolchains: the posix thread model compilers, and a
# runtime linked in statically so that the shipped files import only system DLLs.
set(CMAKE_C_COMPILER ${ORVANE_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVANE_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVANE_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ORVANE_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Debug information for what ships: `make dist` moves it out of the shipped files into a separate
# file beside each, so a crash address can still be resolved to a function, file and line. Line
# tables (-g1) are all that needs; test code turns it off (cmake/orvane.cmake).
set(CMAKE_C_FLAGS_INIT "-g1")
set(CMAKE_CXX_FLAGS_INIT "-g1")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(ORVANE_OBJDUMP ${ORVANE_TRIPLE}-objdump)

# Build helpers shared by every folder.

if(WIN32)
  set(ORVANE_WINDOWS ON)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(ORVANE_WIN32 ON)
  else()
    set(ORVANE_WIN64 ON)
  endif()
endif()

# Windows test programs run under Wine through one wrapper: it prepares this build's prefix
# once, starts an Xvfb display when none is set, and runs the program with wine. The i686 build's
# programs run in Wine's WoW64 mode, in the chroot of tools/wow64-chroot.sh (this kernel runs no
# 32-bit process).
if(ORVANE_WINDOWS)
  set(ORVANE_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  if(ORVANE_WIN32)
    set(ORVANE_WOW64 ON)
  else()
    set(ORVANE_WOW64 OFF)
  endif()
  # The MIDI tests' folder: Keyrail.dll's copy beside the loopback winmm.dll and the test programs.
  set(ORVANE_MIDI_TEST_DIR ${CMAKE_BINARY_DIR}/bin/midi)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
endif()

function(orvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(ORVANE_SANITIZE AND NOT ORVANE_WINDOWS)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# GoogleTest from Debian's source package, built with whichever compiler this preset uses.
macro(orvane_add_googletest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  if(ORVANE_SANITIZE AND NOT ORVANE_WINDOWS)
    foreach(t gtest gtest_main)
      target_compile_options(${t} PRIVATE -fsanitize=address,undefined)
    endforeach()
  endif()
endmacro()

# A DLL's exports are spelled by hand in one .def file in their 32-bit form: each JNI native as
# `Java_X@N` plus the alias line `_Java_X@N = Java_X@N`. x64 has no stdcall decoration, so its
# .def is derived from the same file: alias lines dropped, `@N` removed.
function(orvane_exports target def_file)
  if(ORVANE_WIN32)
    target_sources(${target} PRIVATE ${def_file})
  else()
    file(STRINGS ${def_file} lines)
    set(out "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*_Java_.*=")
        continue()
      endif()
      string(REGEX REPLACE "@[0-9]+" "" line "${line}")
      string(APPEND out "${line}\n")
    endforeach()
    get_filename_component(name ${def_file} NAME)
    set(derived ${CMAKE_CURRENT_BINARY_DIR}/x64-${name})
    file(WRITE ${derived} "${out}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def_file})
    target_sources(${target} PRIVATE ${derived})
  endif()
endfunction()

# A GoogleTest program: run natively on the host, under Wine for the Windows presets.
function(orvane_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE gtest ${T_LIBS})
  orvane_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

# Checks a built DLL's machine type, its exports against a list of JNI natives (with their
# `@N` on 32-bit) and that it imports only system DLLs. A third argument RNI checks natives bound
# through the Raw Native Interface (undecorated names, RNIGetCompatibleVersion).
function(orvane_export_check target natives_file)
  set(binding "")
  if(ARGV2 STREQUAL "RNI")
    set(binding --rni)
  endif()
  if(ORVANE_WIN32)
    set(machine i386)
  else()
    set(machine x86-64)
  endif()
  add_test(NAME ${target}_exports
           COMMAND python3 ${PROJECT_SOURCE_DIR}/testing/exports/check_exports.py
                   ${ORVANE_OBJDUMP} $<TARGET_FILE:${target}> ${natives_file} --machine ${machine} ${binding})
endfunction()

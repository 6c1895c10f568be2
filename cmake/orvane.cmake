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
  # The registry view and system folder of this build's programs, for tests that register
  # something from outside a test program: in a 64-bit prefix a 32-bit program reads the 32-bit
  # view (Wow6432Node), which `wine-run.sh reg add ... ${ORVANE_REG_VIEW}` writes, and the
  # system programs of its bitness (regsvr32.exe, reg.exe) are in ${ORVANE_WINE_SYSTEM_DIR}.
  if(ORVANE_WIN32)
    set(ORVANE_WOW64 ON)
    set(ORVANE_REG_VIEW /reg:32)
    set(ORVANE_WINE_SYSTEM_DIR "C:\\windows\\syswow64")
  else()
    set(ORVANE_WOW64 OFF)
    set(ORVANE_REG_VIEW /reg:64)
    set(ORVANE_WINE_SYSTEM_DIR "C:\\windows\\system32")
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

# GoogleTest. On the host, Debian's prebuilt library (libgtest-dev): the sanitizers need not
# reach into the test framework, and compiling it with them cost minutes. The Windows presets
# build it from Debian's source package once per preset, lightly optimised and without debug
# information: no test's speed depends on the framework's own code.
macro(orvane_add_googletest)
  if(ORVANE_WINDOWS)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    foreach(t gtest gtest_main)
      target_compile_options(${t} PRIVATE -O1 -g0)
    endforeach()
  else()
    find_package(GTest REQUIRED)
    add_library(gtest ALIAS GTest::gtest)
    add_library(gtest_main ALIAS GTest::gtest_main)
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

# Test programs: compiled at -O1, on the Windows presets without debug information. Only what
# ships keeps -g (make dist moves it into dist/debug/); for test code it more than doubled the
# compile time and nothing reads it.
function(orvane_test_code target)
  if(ORVANE_WINDOWS)
    target_compile_options(${target} PRIVATE -O1 -g0)
  else()
    # Sanitized host tests keep their debug information for the reports' file and line; -O1
    # is what the sanitizers are meant for, and -O2 made the largest test files take minutes.
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

# A folder of test code (tests, stand-ins, benchmarks, showcases): no debug information on the
# Windows presets. Benchmarks keep the preset's optimisation, so their figures stay those of a
# release build.
macro(orvane_test_directory)
  if(ORVANE_WINDOWS)
    add_compile_options(-g0)
  endif()
endmacro()

# A GoogleTest program: run natively on the host, under Wine for the Windows presets.
function(orvane_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE gtest ${T_LIBS})
  orvane_warnings(${name})
  orvane_test_code(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

# Checks a built DLL's machine type, its exports against a list of JNI natives (with their
# `@N` on 32-bit) and that it imports only system DLLs. A third argument RNI checks natives bound
# through the Raw Native Interface (undecorated names, RNIGetCompatibleVersion); PLAIN takes the
# list's lines as the export names themselves (the player plug-ins).
function(orvane_export_check target natives_file)
  set(binding "")
  if(ARGV2 STREQUAL "RNI")
    set(binding --rni)
  elseif(ARGV2 STREQUAL "PLAIN")
    set(binding --plain)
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

# A libFuzzer target over portable code, built by clang with AddressSanitizer and UBSan (the host
# compiler may be g++, which has no libFuzzer). It runs as a test for SECONDS seconds from its
# seeds in the tree (SEEDS, a folder) into a scratch corpus in the build, so a test run never
# writes into the source tree; tools/fuzz.sh runs it for longer by hand.
#   orvane_fuzzer(name SECONDS n SEEDS dir SOURCES a.cpp ... INCLUDES dir ... [MAX_LEN n])
function(orvane_fuzzer name)
  if(ORVANE_WINDOWS)
    return()
  endif()
  cmake_parse_arguments(F "" "SECONDS;SEEDS;MAX_LEN" "SOURCES;INCLUDES" ${ARGN})
  find_program(ORVANE_CLANGXX clang++ REQUIRED)
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  set(bin ${CMAKE_BINARY_DIR}/bin/${name}.bin)
  set(includes "")
  set(headers_all "")
  foreach(i IN LISTS F_INCLUDES)
    get_filename_component(abs ${i} ABSOLUTE)
    list(APPEND includes -I${abs})
    file(GLOB headers ${abs}/*.h)
    list(APPEND headers_all ${headers})
  endforeach()
  set(flags -std=c++17 -g -O1 -Wall -Wextra -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined)
  # One object per source, so a source keeps its own compile options (an instruction set).
  set(objects "")
  foreach(s IN LISTS F_SOURCES)
    get_filename_component(abs ${s} ABSOLUTE)
    get_filename_component(base ${s} NAME_WE)
    get_source_file_property(options ${abs} COMPILE_OPTIONS)
    if(NOT options)
      set(options "")
    endif()
    set(object ${CMAKE_BINARY_DIR}/fuzz-obj/${name}/${base}.o)
    add_custom_command(OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fuzz-obj/${name}
      COMMAND ${ORVANE_CLANGXX} ${flags} ${options} ${includes} -c ${abs} -o ${object}
      DEPENDS ${abs} ${headers_all}
      COMMENT "Compiling ${base} for ${name} with clang")
    list(APPEND objects ${object})
  endforeach()
  add_custom_command(OUTPUT ${bin}
    COMMAND ${ORVANE_CLANGXX} ${flags} ${objects} -o ${bin}
    DEPENDS ${objects}
    COMMENT "Linking ${name}")
  add_custom_target(build_${name} ALL DEPENDS ${bin})
  get_filename_component(seeds ${F_SEEDS} ABSOLUTE)
  set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  # What tools/fuzz.sh hands the target besides the time: its length limit, corpus and seeds.
  file(WRITE ${CMAKE_BINARY_DIR}/bin/${name}.args "-max_len=${F_MAX_LEN} ${corpus} ${seeds}\n")
  add_test(NAME ${name}
           COMMAND ${bin} -max_total_time=${F_SECONDS} -rss_limit_mb=1024 -print_final_stats=1
                   -seed=1 -max_len=${F_MAX_LEN} ${corpus} ${seeds})
  set_tests_properties(${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
endfunction()

# The version of the shipped libraries and the setup tool (the host program keeps the block of
# its own resource script).
set(ORVANE_VERSION 1.0.0.1)

# Gives a shipped DLL or program a version block: file and product version, description,
# internal and original file name (cmake/version.rc.in).
function(orvane_version_resource target description)
  if(NOT ORVANE_WINDOWS)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(type STREQUAL "SHARED_LIBRARY")
    set(V_FILETYPE VFT_DLL)
    set(V_FILENAME ${name}.dll)
  else()
    set(V_FILETYPE VFT_APP)
    set(V_FILENAME ${name}.exe)
  endif()
  set(V_DESCRIPTION "${description}")
  set(V_INTERNAL ${name})
  string(REPLACE "." "," ORVANE_VERSION_COMMAS ${ORVANE_VERSION})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

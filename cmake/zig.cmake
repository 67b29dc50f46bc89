# Cross-compiling with the Zig toolchain's Clang (`zig c++`), which carries the C libraries and
# system headers of macOS and of musl-based Linux. Included by a toolchain file that sets
# MIVO_ZIG_TARGET; the zig program is found on the PATH or named by MIVO_ZIG (also in the
# environment).
if(NOT MIVO_ZIG)
  if(DEFINED ENV{MIVO_ZIG})
    set(MIVO_ZIG "$ENV{MIVO_ZIG}")
  else()
    find_program(MIVO_ZIG zig REQUIRED)
  endif()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MIVO_ZIG)
# Every target here is 64-bit; CMake cannot ask zig, whose linker refuses the question's -v.
set(CMAKE_SIZEOF_VOID_P 8)
set(CMAKE_C_COMPILER "${MIVO_ZIG}" cc -target ${MIVO_ZIG_TARGET})
set(CMAKE_CXX_COMPILER "${MIVO_ZIG}" c++ -target ${MIVO_ZIG_TARGET})
# Archives are made by zig's own archiver, which writes the index the target's linker reads.
set(CMAKE_AR "${MIVO_ZIG}")
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> ar qc <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> ar q <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "<CMAKE_AR> ranlib <TARGET>")
endforeach()
if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  # Only an install would rewrite the program's library paths; nothing here installs it.
  find_program(CMAKE_INSTALL_NAME_TOOL NAMES install_name_tool llvm-install-name-tool
               llvm-install-name-tool-14 REQUIRED)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

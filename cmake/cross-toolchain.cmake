# Cross build for an ARM board, 32-bit (Debian armhf) or 64-bit (arm64):
#
#   cmake -S . -B build-ARCH -DCMAKE_TOOLCHAIN_FILE=cmake/cross-toolchain.cmake \
#         -DVOSTEL_CROSS_ARCH=ARCH -DVOSTEL_CROSS_SYSROOT="$(tools/cross-sysroot ARCH)"
#
# ARCH is a Debian architecture of cmake/cross-targets.txt. The compiler is
# Debian's cross compiler with its own C library and libstdc++
# (/usr/TRIPLE). The sysroot made by tools/cross-sysroot adds the target's
# Python interpreter, its headers and the runtime libraries, and is the root
# that qemu-user runs target programs in: CMake uses the emulator for every
# target program it runs (tests, test discovery) and the module's build asks
# the target's interpreter itself for its version and paths.

# The toolchain file is read again for every try_compile: the architecture
# and the sysroot must reach those projects too.
foreach(var VOSTEL_CROSS_ARCH VOSTEL_CROSS_SYSROOT)
  if(NOT ${var} AND DEFINED ENV{${var}})
    set(${var} "$ENV{${var}}")
  endif()
endforeach()
set(VOSTEL_CROSS_ARCH "${VOSTEL_CROSS_ARCH}" CACHE STRING
    "Debian architecture of the board (a line of cmake/cross-targets.txt)")
set(VOSTEL_CROSS_SYSROOT "${VOSTEL_CROSS_SYSROOT}" CACHE PATH
    "Sysroot with the target's Python (made by tools/cross-sysroot ARCH)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VOSTEL_CROSS_ARCH VOSTEL_CROSS_SYSROOT)

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/cross-targets.txt target_line
     REGEX "^${VOSTEL_CROSS_ARCH}[ \t]")
if(NOT VOSTEL_CROSS_ARCH OR NOT target_line)
  message(FATAL_ERROR "VOSTEL_CROSS_ARCH '${VOSTEL_CROSS_ARCH}' is not in "
                      "${CMAKE_CURRENT_LIST_DIR}/cross-targets.txt")
endif()
string(REGEX REPLACE "[ \t]+" ";" target_line "${target_line}")
list(GET target_line 1 VOSTEL_CROSS_TRIPLE)
list(GET target_line 2 processor)
list(GET target_line 3 qemu)
list(GET target_line 4 VOSTEL_CROSS_LONG_BYTES)
list(GET target_line 5 VOSTEL_CROSS_LEFT_OUT)
string(REPLACE "," ";" VOSTEL_CROSS_LEFT_OUT "${VOSTEL_CROSS_LEFT_OUT}")
list(REMOVE_ITEM VOSTEL_CROSS_LEFT_OUT -)

if(NOT VOSTEL_CROSS_SYSROOT OR NOT IS_DIRECTORY "${VOSTEL_CROSS_SYSROOT}")
  message(FATAL_ERROR "VOSTEL_CROSS_SYSROOT is not a directory: give "
                      "-DVOSTEL_CROSS_SYSROOT=\"$(tools/cross-sysroot ${VOSTEL_CROSS_ARCH})\"")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${processor})
set(CMAKE_C_COMPILER ${VOSTEL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VOSTEL_CROSS_TRIPLE}-g++)
# GCC notes on ARM that the passing of some aggregates changed in GCC 7.1;
# everything here is built by one compiler, so the note is noise.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Libraries and headers come from the cross compiler's tree and the sysroot,
# never from the host; programs run on the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VOSTEL_CROSS_TRIPLE} ${VOSTEL_CROSS_SYSROOT})
set(CMAKE_LIBRARY_ARCHITECTURE ${VOSTEL_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Target programs run under qemu's user-mode emulation, with the sysroot as
# their root for the dynamic loader and libraries.
find_program(VOSTEL_CROSS_QEMU NAMES ${qemu} ${qemu}-static)
if(NOT VOSTEL_CROSS_QEMU)
  message(FATAL_ERROR "${qemu} not found (Debian package qemu-user)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${VOSTEL_CROSS_QEMU} -L ${VOSTEL_CROSS_SYSROOT})

# The module is built for the sysroot's interpreter unless told otherwise.
set(VOSTEL_PYTHONS "${VOSTEL_CROSS_SYSROOT}/usr/bin/python3.11" CACHE STRING
    "Interpreters to build the module for (paths)")

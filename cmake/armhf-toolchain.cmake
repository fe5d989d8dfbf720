# Cross build for the 32-bit ARM board (Debian armhf, arm-linux-gnueabihf):
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake \
#         -DVOSTEL_ARMHF_SYSROOT="$(tools/armhf-sysroot)"
#
# The compiler is Debian's cross compiler with its own C library and
# libstdc++ (/usr/arm-linux-gnueabihf). The sysroot made by tools/armhf-sysroot
# adds the armhf Python interpreter, its headers and the runtime libraries, and
# is the root that qemu-arm runs target programs in: CMake uses the emulator
# for every target program it runs (tests, test discovery) and the module's
# build asks the armhf interpreter itself for its version and paths.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VOSTEL_ARMHF_TRIPLE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${VOSTEL_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VOSTEL_ARMHF_TRIPLE}-g++)
# GCC notes on ARM that the passing of some aggregates changed in GCC 7.1;
# everything here is built by one compiler, so the note is noise.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# The toolchain file is read again for every try_compile: the sysroot must
# reach those projects too.
if(NOT VOSTEL_ARMHF_SYSROOT AND DEFINED ENV{VOSTEL_ARMHF_SYSROOT})
  set(VOSTEL_ARMHF_SYSROOT "$ENV{VOSTEL_ARMHF_SYSROOT}")
endif()
set(VOSTEL_ARMHF_SYSROOT "${VOSTEL_ARMHF_SYSROOT}" CACHE PATH
    "armhf sysroot with the target's Python (made by tools/armhf-sysroot)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VOSTEL_ARMHF_SYSROOT)
if(NOT VOSTEL_ARMHF_SYSROOT OR NOT IS_DIRECTORY "${VOSTEL_ARMHF_SYSROOT}")
  message(FATAL_ERROR "VOSTEL_ARMHF_SYSROOT is not a directory: "
                      "give -DVOSTEL_ARMHF_SYSROOT=\"$(tools/armhf-sysroot)\"")
endif()

# Libraries and headers come from the cross compiler's tree and the sysroot,
# never from the host; programs run on the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VOSTEL_ARMHF_TRIPLE} ${VOSTEL_ARMHF_SYSROOT})
set(CMAKE_LIBRARY_ARCHITECTURE ${VOSTEL_ARMHF_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Target programs run under qemu's user-mode emulation, with the sysroot as
# their root for the dynamic loader and libraries.
find_program(VOSTEL_QEMU_ARM qemu-arm)
if(NOT VOSTEL_QEMU_ARM)
  message(FATAL_ERROR "qemu-arm not found (Debian package qemu-user)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${VOSTEL_QEMU_ARM} -L ${VOSTEL_ARMHF_SYSROOT})

# The module is built for the sysroot's interpreter unless told otherwise.
set(VOSTEL_PYTHONS "${VOSTEL_ARMHF_SYSROOT}/usr/bin/python3.11" CACHE STRING
    "Interpreters to build the module for (paths)")

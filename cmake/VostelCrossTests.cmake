# Tests of a cross build (cmake/cross-toolchain.cmake), run under qemu's
# user-mode emulation with the virtual board cross-compiled too; ARCH is the
# build's VOSTEL_CROSS_ARCH:
#
#   ARCH-abi             the data model of the target: long and pointers of
#                        4 bytes (armhf) or 8 (arm64), 8-byte off_t with
#                        large files
#   python-X.Y-ARCH.S    the Python suite S (tests/python/S.py), on the
#                        target's interpreter; every suite but those the
#                        board's line of cmake/cross-targets.txt leaves out
#
# The interpreter is reached through a small host launcher, <build>/guest/
# pythonX.Y (tools/cross-guest.c), that runs it as
#   QEMU -L SYSROOT -0 LAUNCHER -E LD_PRELOAD=... -E PYTHONPATH=... INTERP
# and is what the guest's sys.executable names, so the suites' peer radios,
# started with sys.executable, come back through it. <build>/guest/lib links
# to the interpreter's library, so sys.prefix is <build>/guest.
# The C++ tests are not built here: GoogleTest is not in the sysroot.

find_program(VOSTEL_HOST_CC NAMES gcc cc REQUIRED)
set(VOSTEL_GUEST_SOURCE ${CMAKE_SOURCE_DIR}/tools/cross-guest.c)
set(arch ${VOSTEL_CROSS_ARCH})
get_filename_component(qemu_name ${VOSTEL_CROSS_QEMU} NAME)

add_executable(cross_abi ${CMAKE_SOURCE_DIR}/tests/cross/abi.cpp)
# As the Python headers define it, so the figures are the module's.
target_compile_definitions(cross_abi PRIVATE _FILE_OFFSET_BITS=64)
add_test(NAME ${arch}-abi COMMAND cross_abi)
set(long_bytes ${VOSTEL_CROSS_LONG_BYTES})
set_tests_properties(${arch}-abi PROPERTIES TIMEOUT 60 PASS_REGULAR_EXPRESSION
  "sizeof\\(long\\) = ${long_bytes}\nsizeof\\(void \\*\\) = ${long_bytes}\nsizeof\\(off_t\\) = 8\n.*sizeof\\(struct spi_ioc_transfer\\) = 32\n")

# A launcher per interpreter, built with the host's compiler. The paths it
# holds are also written to a file of their own, rewritten only when they
# change, so a new sysroot rebuilds the launcher.
function(vostel_guest_launcher interp ver out)
  set(launcher ${CMAKE_BINARY_DIR}/guest/python${ver})
  set(paths_file ${CMAKE_BINARY_DIR}/guest/python${ver}.paths)
  set(paths "${VOSTEL_CROSS_QEMU}\n${VOSTEL_CROSS_SYSROOT}\n${interp}\n")
  set(old_paths "")
  if(EXISTS ${paths_file})
    file(READ ${paths_file} old_paths)
  endif()
  if(NOT old_paths STREQUAL paths)
    file(WRITE ${paths_file} "${paths}")
  endif()
  # The launcher's directory is a prefix of the interpreter's own: its
  # lib/ is the interpreter's, so the interpreter, started as the launcher,
  # finds its library next to it and needs none of qemu's path mapping.
  get_filename_component(bindir ${interp} DIRECTORY)
  get_filename_component(prefix ${bindir} DIRECTORY)
  file(CREATE_LINK ${prefix}/lib ${CMAKE_BINARY_DIR}/guest/lib SYMBOLIC)
  add_custom_command(OUTPUT ${launcher}
    COMMAND ${VOSTEL_HOST_CC} -static -O2 -Wall -Wextra
            "-DQEMU=\"${VOSTEL_CROSS_QEMU}\"" "-DSYSROOT=\"${VOSTEL_CROSS_SYSROOT}\""
            "-DGUEST=\"${interp}\"" -o ${launcher} ${VOSTEL_GUEST_SOURCE}
    DEPENDS ${VOSTEL_GUEST_SOURCE} ${paths_file}
    COMMENT "Host launcher for the ${arch} Python ${ver}: ${launcher}"
    VERBATIM)
  add_custom_target(guest_python${ver} ALL DEPENDS ${launcher})
  set(${out} ${launcher} PARENT_SCOPE)
endfunction()

get_property(modules GLOBAL PROPERTY VOSTEL_MODULES)
set(launchers "")
set(all_modules "")
foreach(entry IN LISTS modules)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 1 interp)
  list(GET parts 2 ver)
  vostel_guest_launcher(${interp} ${ver} launcher)
  list(APPEND launchers ${launcher})
  list(APPEND all_modules "${launcher}=${CMAKE_BINARY_DIR}/py${ver}")
endforeach()
string(REPLACE ";" "," all_modules "${all_modules}")

# One test per suite file, so that the suites, slow under emulation, run side
# by side (ctest -j); each has an air of its own.
file(GLOB suite_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/python/test_*.py)
# The suites that take longest start first, so that on two cores none of
# them starts last and runs alone (ctest starts the highest COST first; it
# learns the costs itself only from an earlier run of the same build).
set(longest_suites test_waits_and_signals test_stress test_faults test_shared_board test_air_monitor test_wait_callback)
foreach(entry IN LISTS modules)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 2 ver)
  list(POP_FRONT launchers launcher)
  foreach(file IN LISTS suite_files)
    get_filename_component(suite ${file} NAME_WE)
    if(suite IN_LIST VOSTEL_CROSS_LEFT_OUT)
      continue()  # see cmake/cross-targets.txt
    endif()
    set(name python-${ver}-${arch}.${suite})
    add_test(NAME ${name} COMMAND ${launcher} -m unittest -v ${suite})
    # The launcher hands LD_PRELOAD and PYTHONPATH to the guest (qemu's -E);
    # everything else reaches the guest as qemu's own environment.
    # VOSTEL_TEST_EMULATOR tells a test that what qemu-user does not
    # emulate (address-space limits, for one) is not there.
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:vostelsim>;PYTHONPATH=${CMAKE_BINARY_DIR}/py${ver}:${CMAKE_SOURCE_DIR}/tests/python;VOSTEL_SIM_LIB=$<TARGET_FILE:vostelsim>;PYTHONDONTWRITEBYTECODE=1;VOSTEL_AIR=${CMAKE_BINARY_DIR}/air/${name};VOSTEL_TEST_MODULES=${all_modules};VOSTEL_TEST_EMULATOR=${qemu_name}"
      TIMEOUT 600)
    list(FIND longest_suites ${suite} rank)
    if(rank GREATER -1)
      list(LENGTH longest_suites n)
      math(EXPR cost "${n} - ${rank}")
      set_tests_properties(${name} PROPERTIES COST ${cost})
    endif()
  endforeach()
endforeach()

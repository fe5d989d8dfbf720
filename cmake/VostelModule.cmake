# Builds the extension module once per interpreter. Each build is a separate
# target, Vostel_pyXY, written to <build>/pyX.Y/ under the interpreter's own
# extension suffix. The module is not linked against libpython: its symbols
# come from the interpreter that loads it.

set(VOSTEL_SOURCES
    ${CMAKE_SOURCE_DIR}/src/spi.cpp
    ${CMAKE_SOURCE_DIR}/src/gpio_sysfs.cpp
    ${CMAKE_SOURCE_DIR}/src/gpio_lines.cpp
    ${CMAKE_SOURCE_DIR}/src/gpio_cdev.cpp
    ${CMAKE_SOURCE_DIR}/src/lora.cpp
    ${CMAKE_SOURCE_DIR}/src/lora_airtime.cpp
    ${CMAKE_SOURCE_DIR}/src/Vostel.cpp)

function(vostel_find_pythons out)
  set(found "")
  if(VOSTEL_PYTHONS)
    set(found ${VOSTEL_PYTHONS})
  else()
    find_program(PYENV pyenv)
    if(NOT PYENV)
      message(FATAL_ERROR "pyenv not found: give the interpreters with -DVOSTEL_PYTHONS=...")
    endif()
    foreach(ver IN LISTS VOSTEL_PYENV_VERSIONS)
      execute_process(COMMAND ${PYENV} prefix ${ver} OUTPUT_VARIABLE prefix
                      RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(rc EQUAL 0 AND EXISTS "${prefix}/bin/python${ver}")
        list(APPEND found "${prefix}/bin/python${ver}")
      else()
        message(WARNING "pyenv has no Python ${ver}; its module is not built")
      endif()
    endforeach()
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Cross builds: the interpreter is a target program, run through the
# emulator, unless VOSTEL_CROSS_PYTHON_INFO gives its answer
# ("major;minor;include dir;extension suffix;multiarch include dir").
# Debian's headers keep pyconfig.h in the multiarch directory, reached from
# the generic one as <TRIPLE/pythonX.Y/pyconfig.h>; the directory above both
# is searched after the compiler's own, so its C library headers never
# shadow the cross compiler's.
set(VOSTEL_CROSS_PYTHON_INFO "" CACHE STRING
    "Cross builds: the target interpreter's major;minor;include;EXT_SUFFIX;multiarch include")

function(vostel_cross_python_info interp out)
  if(VOSTEL_CROSS_PYTHON_INFO)
    set(${out} "${VOSTEL_CROSS_PYTHON_INFO}" PARENT_SCOPE)
    return()
  endif()
  execute_process(
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${interp} -c "import os, sys, sysconfig; inc = sysconfig.get_paths()['include']; print('%d;%d;%s;%s;%s' % (sys.version_info[0], sys.version_info[1], inc, sysconfig.get_config_var('EXT_SUFFIX') or '.so', os.path.join(os.path.dirname(inc), sysconfig.get_config_var('MULTIARCH') or '', os.path.basename(inc))))"
    OUTPUT_VARIABLE info RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${interp} does not run under '${CMAKE_CROSSCOMPILING_EMULATOR}'")
  endif()
  set(${out} "${info}" PARENT_SCOPE)
endfunction()

function(vostel_add_module interp)
  if(CMAKE_CROSSCOMPILING)
    vostel_cross_python_info(${interp} info)
  else()
    execute_process(
      COMMAND ${interp} -c "import sys, sysconfig; print('%d;%d;%s;%s' % (sys.version_info[0], sys.version_info[1], sysconfig.get_paths()['include'], sysconfig.get_config_var('EXT_SUFFIX') or '.so'))"
      OUTPUT_VARIABLE info RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${interp} does not run")
    endif()
  endif()
  list(GET info 0 major)
  list(GET info 1 minor)
  list(GET info 2 incdir)
  list(GET info 3 suffix)
  set(target Vostel_py${major}${minor})
  add_library(${target} MODULE ${VOSTEL_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME Vostel PREFIX "" SUFFIX "${suffix}"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/py${major}.${minor}
)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_include_directories(${target} SYSTEM PRIVATE ${incdir})
  if(CMAKE_CROSSCOMPILING)
    list(GET info 4 multiarch_incdir)
    get_filename_component(incroot ${incdir} DIRECTORY)
    target_include_directories(${target} SYSTEM PRIVATE ${multiarch_incdir})
    target_compile_options(${target} PRIVATE -idirafter ${incroot})
  endif()
  if(major EQUAL 2)
    target_compile_definitions(${target} PRIVATE VOSTEL_SPI_SPEED_HZ=8000000 VOSTEL_READBACKS=0)
  else()
    target_compile_definitions(${target} PRIVATE VOSTEL_SPI_SPEED_HZ=5000000 VOSTEL_READBACKS=1)
  endif()
  target_link_libraries(${target} PRIVATE Threads::Threads)
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/src/exports.map
    # The module needs the C library and POSIX threads only: the few C++
    # runtime pieces it uses are linked in, and stay hidden.
    -static-libstdc++ -static-libgcc)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/src/exports.map)
  set_property(GLOBAL APPEND PROPERTY VOSTEL_MODULES "${target}|${interp}|${major}.${minor}")
  message(STATUS "Vostel module for Python ${major}.${minor}: ${interp}")
endfunction()

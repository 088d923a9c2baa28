# cmake -DBUILD_DIR=... -DWORK_DIR=... -DLIBDIR=... -DBINDIR=... -DDATADIR=... -DVERSION=...
#       -DSOVERSION=... -DPROJECT_DIR=... -DAPP_SOURCE=... -DCXX=... -DCXX_FLAGS=... -DLINK_FLAGS=...
#       -DGENERATOR=... -DRUN=ON -DDEMO=ON -P check_install.cmake
# Installs the already built tree into a fresh prefix under WORK_DIR (nothing is rebuilt), checks
# what was installed, then builds APP_SOURCE against the installed copy twice, once through
# find_package(tickwire) and once through pkg-config, with the tree's compiler and flags (a
# sanitizer tree's library needs its runtime in the program too), and runs both programs. With
# DEMO, it then runs the installed replay server on the installed sample and the installed demo
# consumer against it.
cmake_minimum_required(VERSION 3.25)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${ARGN}\n${out}\n${err}")
  endif()
  message(STATUS "${what}: ok")
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

foreach(v BUILD_DIR WORK_DIR LIBDIR BINDIR DATADIR VERSION SOVERSION PROJECT_DIR APP_SOURCE CXX GENERATOR)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "${v} is not given")
  endif()
endforeach()
if(NOT EXISTS "${APP_SOURCE}")
  message(FATAL_ERROR "no application source ${APP_SOURCE}")
endif()

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
run("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

# The library under its full version, its soname and its development name.
set(lib "${prefix}/${LIBDIR}")
foreach(pair "libtickwire.so;libtickwire.so.${SOVERSION}"
             "libtickwire.so.${SOVERSION};libtickwire.so.${VERSION}")
  list(GET pair 0 link)
  list(GET pair 1 expected)
  if(NOT IS_SYMLINK "${lib}/${link}")
    message(FATAL_ERROR "${lib}/${link} is not a symbolic link")
  endif()
  file(READ_SYMLINK "${lib}/${link}" target)
  if(NOT target STREQUAL expected)
    message(FATAL_ERROR "${link} points to ${target}, not ${expected}")
  endif()
endforeach()
if(IS_SYMLINK "${lib}/libtickwire.so.${VERSION}" OR NOT EXISTS "${lib}/libtickwire.so.${VERSION}")
  message(FATAL_ERROR "no library file libtickwire.so.${VERSION}")
endif()

# Only what an application uses (the library, its headers, the CMake package and the .pc
# file), and the replay server, the demo consumer and the sample they run on.
set(programs replay replay-consumer)
set(sample sample_field_map.txt sample_white_list.xml sample_md_1.json sample_md_2.json field_map.txt)
file(GLOB_RECURSE installed RELATIVE "${prefix}" "${prefix}/*")
foreach(f IN LISTS installed)
  if(NOT f MATCHES "^include/(tickwire|md-message-mt)/[A-Za-z_]+\\.h$"
     AND NOT f MATCHES "^${LIBDIR}/libtickwire\\.so(\\.${SOVERSION}|\\.${VERSION})?$"
     AND NOT f MATCHES "^${LIBDIR}/cmake/tickwire/tickwire[A-Za-z-]*\\.cmake$"
     AND NOT f MATCHES "^${LIBDIR}/pkgconfig/tickwire\\.pc$"
     AND NOT f MATCHES "^${BINDIR}/(replay|replay-consumer)$"
     AND NOT f MATCHES "^${DATADIR}/tickwire/(sample_[a-z_0-9]+\\.(txt|xml|json)|field_map\\.txt)$")
    message(FATAL_ERROR "installed, but no application needs it: ${f}")
  endif()
endforeach()
foreach(f IN LISTS programs)
  if(NOT EXISTS "${prefix}/${BINDIR}/${f}")
    message(FATAL_ERROR "the program ${f} was not installed")
  endif()
endforeach()
foreach(f IN LISTS sample)
  if(NOT EXISTS "${prefix}/${DATADIR}/tickwire/${f}")
    message(FATAL_ERROR "the sample file ${f} was not installed")
  endif()
endforeach()
if(EXISTS "${prefix}/include/private")
  message(FATAL_ERROR "the private headers were installed")
endif()

# An installed copy names its soname and has no run path into the build tree.
run("readelf" readelf -d "${lib}/libtickwire.so.${VERSION}")
if(NOT run_output MATCHES "\\(SONAME\\)[^\n]*\\[libtickwire\\.so\\.${SOVERSION}\\]")
  message(FATAL_ERROR "no soname libtickwire.so.${SOVERSION}:\n${run_output}")
endif()
if(run_output MATCHES "\\((RUNPATH|RPATH)\\)[^\n]*")
  message(FATAL_ERROR "the installed library keeps a run path: ${CMAKE_MATCH_0}")
endif()
# The installed demo consumer takes the installed library, not the build tree's.
run("readelf replay-consumer" readelf -d "${prefix}/${BINDIR}/replay-consumer")
string(FIND "${run_output}" "${BUILD_DIR}" into_build_tree)
if(NOT run_output MATCHES "\\((RUNPATH|RPATH)\\)[^\n]*\\[\\$ORIGIN/[^]\n]*\\]"
   OR NOT into_build_tree EQUAL -1)
  message(FATAL_ERROR "replay-consumer has no run path to the installed library:\n${run_output}")
endif()

set(flags "-Wall -Wextra ${CXX_FLAGS}")

# As a CMake project would.
run("configure with find_package" "${CMAKE_COMMAND}" -S "${PROJECT_DIR}" -B "${WORK_DIR}/cmake"
  -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX}"
  "-DCMAKE_CXX_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}"
  "-DTICKWIRE_APP_SOURCE=${APP_SOURCE}")
run("build with find_package" "${CMAKE_COMMAND}" --build "${WORK_DIR}/cmake")

# As a Makefile would, with the flags pkg-config gives.
set(ENV{PKG_CONFIG_PATH} "${lib}/pkgconfig")
run("pkg-config" pkg-config --cflags --libs tickwire)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
run("pkg-config libdir" pkg-config --variable=libdir tickwire)
string(STRIP "${run_output}" pc_libdir)
separate_arguments(cxx_flags UNIX_COMMAND "${flags}")
separate_arguments(link_flags UNIX_COMMAND "${LINK_FLAGS}")
file(MAKE_DIRECTORY "${WORK_DIR}/pkg-config")
run("build with pkg-config" "${CXX}" -std=c++20 ${cxx_flags} "${APP_SOURCE}" ${pc_flags} ${link_flags}
  "-Wl,-rpath,${pc_libdir}" -o "${WORK_DIR}/pkg-config/installed_consumer")

if(RUN)
  run("run the find_package build" "${WORK_DIR}/cmake/installed_consumer")
  message(STATUS "${run_output}")
  run("run the pkg-config build" "${WORK_DIR}/pkg-config/installed_consumer")
endif()

if(DEMO)
  file(MAKE_DIRECTORY "${WORK_DIR}/demo")
  run("run the installed demo" /usr/bin/python3 "${PROJECT_DIR}/run_installed_demo.py"
    "${prefix}/${BINDIR}" "${prefix}/${DATADIR}/tickwire" "${WORK_DIR}/demo")
  message(STATUS "${run_output}")
endif()

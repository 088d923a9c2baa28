# What `cmake --install` puts under the prefix: what an application needs to build against
# libtickwire and run, and a replay server with a sample recording and the demo consumer, so
# that such an application has a server to try itself against without the source tree. No
# tests or internal static modules: those are all inside the shared library or the server.
#   include/tickwire/           the consumer's public headers
#   include/md-message-mt/      the message library's headers, through which data callbacks
#                               read the delivered messages
#   lib/libtickwire.so*         the library, its soname link and its development link
#   lib/cmake/tickwire/         find_package(tickwire CONFIG): the target tickwire::tickwire
#   lib/pkgconfig/tickwire.pc   pkg-config --cflags --libs tickwire
#   bin/replay                  the replay server
#   bin/replay-consumer         the demo's replay-mode consumer, built on libtickwire alone
#   share/tickwire/             the sample field map, white list and recording the demo serves
include(CMakePackageConfigHelpers)

set(TICKWIRE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tickwire)

install(TARGETS tickwire EXPORT tickwireTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tickwire
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/md-message-mt/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/md-message-mt
  FILES_MATCHING PATTERN "*.h")

# The shared library links all its dependencies privately and its headers include only the
# standard library's, so the package has no dependency for find_dependency to find.
install(EXPORT tickwireTargets
  NAMESPACE tickwire::
  DESTINATION ${TICKWIRE_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tickwireConfig.cmake.in
  ${CMAKE_BINARY_DIR}/tickwireConfig.cmake
  INSTALL_DESTINATION ${TICKWIRE_CMAKE_DIR})
# The major version is the soname's: a package of another major version is another interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/tickwireConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/tickwireConfig.cmake ${CMAKE_BINARY_DIR}/tickwireConfigVersion.cmake
  DESTINATION ${TICKWIRE_CMAKE_DIR})

# The path from one folder under the prefix to another, without a closing "/": files installed
# find each other through it wherever the prefix is moved to.
function(tickwire_relative_install_path out from to)
  file(RELATIVE_PATH _path "/p/${from}" "/p/${to}")
  string(REGEX REPLACE "/$" "" _path "${_path}")
  set(${out} "${_path}" PARENT_SCOPE)
endfunction()

# The prefix is given at install time (cmake --install --prefix), not at configure time, so the
# .pc file finds it from its own folder, as the exported CMake targets do.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TICKWIRE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(TICKWIRE_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(TICKWIRE_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  tickwire_relative_install_path(_up "${CMAKE_INSTALL_LIBDIR}/pkgconfig" "")
  set(TICKWIRE_PC_PREFIX "\${pcfiledir}/${_up}")
  set(TICKWIRE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(TICKWIRE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tickwire.pc.in ${CMAKE_BINARY_DIR}/tickwire.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tickwire.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The replay server links no shared library of this project. The demo consumer finds the
# libtickwire installed beside it, wherever the prefix is moved to.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(_tickwire_rpath "${CMAKE_INSTALL_LIBDIR}")
else()
  tickwire_relative_install_path(_tickwire_rpath "${CMAKE_INSTALL_BINDIR}" "${CMAKE_INSTALL_LIBDIR}")
  set(_tickwire_rpath "$ORIGIN/${_tickwire_rpath}")
endif()
set_target_properties(replay-consumer PROPERTIES INSTALL_RPATH "${_tickwire_rpath}")
install(TARGETS replay replay-consumer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES
    ${PROJECT_SOURCE_DIR}/data/sample_field_map.txt
    ${PROJECT_SOURCE_DIR}/data/sample_white_list.xml
    ${PROJECT_SOURCE_DIR}/data/sample_md_1.json
    ${PROJECT_SOURCE_DIR}/data/sample_md_2.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tickwire)
# The name the message library looks for in a CONFIG_PATH folder, so that pointing CONFIG_PATH at
# the installed sample finds its field map.
install(FILES ${PROJECT_SOURCE_DIR}/data/sample_field_map.txt
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tickwire RENAME field_map.txt)

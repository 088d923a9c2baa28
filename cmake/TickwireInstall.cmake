# What `cmake --install` puts under the prefix: what an application needs to build against
# libtickwire and run, nothing else (no tests, programs or internal static modules; they are
# all inside the shared library).
#   include/tickwire/           the consumer's public headers
#   include/md-message-mt/      the message library's headers, through which data callbacks
#                               read the delivered messages
#   lib/libtickwire.so*         the library, its soname link and its development link
#   lib/cmake/tickwire/         find_package(tickwire CONFIG): the target tickwire::tickwire
#   lib/pkgconfig/tickwire.pc   pkg-config --cflags --libs tickwire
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

# The prefix is given at install time (cmake --install --prefix), not at configure time, so the
# .pc file finds it from its own folder, as the exported CMake targets do.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TICKWIRE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(TICKWIRE_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(TICKWIRE_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH _up "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" _up "${_up}")
  set(TICKWIRE_PC_PREFIX "\${pcfiledir}/${_up}")
  set(TICKWIRE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(TICKWIRE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tickwire.pc.in ${CMAKE_BINARY_DIR}/tickwire.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tickwire.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

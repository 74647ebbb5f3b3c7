# `cmake --install` puts the client library where a C program finds it: the
# shared library with its soname links, its header, a pkg-config file and a
# CMake package (find_package(velto_client)), and the three programs, under
# CMAKE_INSTALL_PREFIX (/usr/local by default) in the GNU folders.
include(CMakePackageConfigHelpers)

if(NOT TARGET velto_client)
  return()
endif()

set(VELTO_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velto_client)

install(TARGETS velto_client EXPORT velto_client_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/velto_client.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(program tunnel_device tunnel_client client_libinfo)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(EXPORT velto_client_targets NAMESPACE velto_client:: FILE velto_clientTargets.cmake
  DESTINATION ${VELTO_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/velto_clientConfig.cmake.in
  ${PROJECT_BINARY_DIR}/generated/velto_clientConfig.cmake
  INSTALL_DESTINATION ${VELTO_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/generated/velto_clientConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/generated/velto_clientConfig.cmake
  ${PROJECT_BINARY_DIR}/generated/velto_clientConfigVersion.cmake
  DESTINATION ${VELTO_CMAKE_PACKAGE_DIR})

# The pkg-config file names its prefix, which `cmake --install --prefix` may
# change after configuring: the prefix line is written at install time.
configure_file(${PROJECT_SOURCE_DIR}/cmake/velto_client.pc.in ${PROJECT_BINARY_DIR}/generated/velto_client.pc.body @ONLY)
install(CODE "
  file(READ \"${PROJECT_BINARY_DIR}/generated/velto_client.pc.body\" body)
  file(WRITE \"${PROJECT_BINARY_DIR}/generated/install/velto_client.pc\" \"prefix=\${CMAKE_INSTALL_PREFIX}\\n\${body}\")
  file(INSTALL \"${PROJECT_BINARY_DIR}/generated/install/velto_client.pc\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
")

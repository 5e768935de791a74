# cmake --install puts in place: include/taskhistory.h; LICENSE and
# CHANGELOG.md; the shared library
# (and on Windows its MinGW and MSVC import libraries); the CMake package
# that gives taskhistory::taskhistory to find_package(taskhistory); and
# taskhistory.pc for pkg-config.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TH_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/taskhistory)

install(TARGETS taskhistory EXPORT taskhistoryTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/taskhistory.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The terms under which the library may be shipped, and what each version
# changed.
install(FILES LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(WIN32)
  install(FILES ${TH_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

install(EXPORT taskhistoryTargets NAMESPACE taskhistory:: DESTINATION ${TH_CMAKE_DIR})
# The MSVC import library's installed place, which the package hands to
# consumers that link as Visual Studio does (on Windows only).
set(TH_MSVC_IMPLIB_INSTALL ${CMAKE_INSTALL_LIBDIR}/taskhistory.lib)
if(WIN32)
  set(TH_PACKAGE_FOR_WINDOWS TRUE)
else()
  set(TH_PACKAGE_FOR_WINDOWS FALSE)
endif()
configure_package_config_file(cmake/taskhistoryConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/taskhistoryConfig.cmake INSTALL_DESTINATION ${TH_CMAKE_DIR}
  PATH_VARS TH_MSVC_IMPLIB_INSTALL)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/taskhistoryConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/taskhistoryConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/taskhistoryConfigVersion.cmake
        DESTINATION ${TH_CMAKE_DIR})

# The .pc file finds its prefix from its own folder, so the installed tree
# can be moved (or installed with --prefix) as a whole.
file(RELATIVE_PATH TH_PC_PREFIX_FROM_PCDIR
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" TH_PC_PREFIX_FROM_PCDIR "${TH_PC_PREFIX_FROM_PCDIR}")
configure_file(cmake/taskhistory.pc.in ${CMAKE_CURRENT_BINARY_DIR}/taskhistory.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/taskhistory.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# SPDX-License-Identifier: Apache-2.0
# Installation of the library: the header, libKestCipher.so with its SONAME links, a CMake
# package (find_package(KestCipher CONFIG) gives KestCipher::KestCipher) and kestcipher.pc.
# Components (one Debian package each, see KestCipherPackaging.cmake): Runtime holds the shared
# object and its SONAME link; Development the unversioned link, header, CMake package and .pc.
include(CMakePackageConfigHelpers)

set(KEST_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/KestCipher)

install(TARGETS KestCipher EXPORT KestCipherTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/KestCipher.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

install(EXPORT KestCipherTargets NAMESPACE KestCipher:: FILE KestCipherTargets.cmake
  DESTINATION ${KEST_INSTALL_CMAKEDIR} COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KestCipherConfig.cmake.in
  ${CMAKE_BINARY_DIR}/generated/KestCipherConfig.cmake
  INSTALL_DESTINATION ${KEST_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/generated/KestCipherConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/generated/KestCipherConfig.cmake
  ${CMAKE_BINARY_DIR}/generated/KestCipherConfigVersion.cmake
  DESTINATION ${KEST_INSTALL_CMAKEDIR} COMPONENT Development)

# kestcipher.pc is written at install time, for the prefix given to `cmake --install`.
install(CODE "
  set(KEST_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(KEST_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(KEST_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(KEST_PC_VERSION \"${PROJECT_VERSION}\")
  set(_pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/kestcipher.pc\")
  message(STATUS \"Installing: \${_pc}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/kestcipher.pc.in\" \"\${_pc}\" @ONLY)
" COMPONENT Development)

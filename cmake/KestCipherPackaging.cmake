# SPDX-License-Identifier: Apache-2.0
# Debian packages of the install components, with CPack (`cpack -G DEB` in a build tree; `make
# package` configures a tree under the /usr prefix for it):
#   libkestcipher1      Runtime      the shared object and its SONAME link, shlibs, ldconfig trigger
#   libkestcipher-dev   Development  the unversioned link, KestCipher.h, the CMake package, .pc
#   kestcipher          Tool         the admin tool, its man page and bash completion
# The version is the project's (project(VERSION)); the packages are native, so the Debian version
# is that version as it is. Dependencies on system libraries come from dpkg-shlibdeps.
set(KEST_DEB_MAINTAINER "KestCipher maintainers <maintainers@kestcipher.invalid>"
  CACHE STRING "Maintainer field of the Debian packages")

get_target_property(_kest_soversion KestCipher SOVERSION)
set(KEST_DEB_RUNTIME libkestcipher${_kest_soversion})
set(_kest_pkg_dir ${CMAKE_BINARY_DIR}/packaging)
set(_kest_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc)

# The man page and the per-package changelog are installed compressed with gzip -9n, as Debian
# policy asks; -n keeps the name and time stamp out, so the output depends only on the input.
find_program(KEST_GZIP gzip REQUIRED)
# The changelog's date is SOURCE_DATE_EPOCH's (string(TIMESTAMP) reads it), or else the last
# commit's, so that the same source gives the same packages; the file is rewritten only when its
# text changes, so a new configure does not rebuild the packages' files.
set(_kest_epoch_set FALSE)
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_package(Git QUIET)
  if(Git_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE _kest_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(_kest_commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${_kest_commit_time})
    set(_kest_epoch_set TRUE)
  endif()
endif()
string(TIMESTAMP _kest_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(_kest_epoch_set)
  unset(ENV{SOURCE_DATE_EPOCH})
endif()
file(WRITE ${_kest_pkg_dir}/changelog.new
  "kestcipher (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Release ${PROJECT_VERSION}.\n\n"
  " -- ${KEST_DEB_MAINTAINER}  ${_kest_date}\n")
file(COPY_FILE ${_kest_pkg_dir}/changelog.new ${_kest_pkg_dir}/changelog ONLY_IF_DIFFERENT)
set(_kest_gz_outputs ${_kest_pkg_dir}/changelog.gz)
add_custom_command(OUTPUT ${_kest_pkg_dir}/changelog.gz
  COMMAND ${KEST_GZIP} -9nkf ${_kest_pkg_dir}/changelog
  DEPENDS ${_kest_pkg_dir}/changelog VERBATIM)
if(KEST_BUILD_TOOLS)
  add_custom_command(OUTPUT ${_kest_pkg_dir}/kestcipher.1.gz
    COMMAND ${KEST_GZIP} -9nc ${PROJECT_SOURCE_DIR}/docs/kestcipher.1 > ${_kest_pkg_dir}/kestcipher.1.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/kestcipher.1)
  list(APPEND _kest_gz_outputs ${_kest_pkg_dir}/kestcipher.1.gz)
endif()
add_custom_target(kest_packaging_files ALL DEPENDS ${_kest_gz_outputs})

# Every package carries its copyright file and changelog under share/doc/PACKAGE.
set(_kest_components Runtime Development)
set(_kest_packages ${KEST_DEB_RUNTIME} libkestcipher-dev)
if(KEST_BUILD_TOOLS)
  list(APPEND _kest_components Tool)
  list(APPEND _kest_packages kestcipher)
  install(FILES ${_kest_pkg_dir}/kestcipher.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Tool)
  # The README installed beside the operator guide links only to what is installed: the guide
  # beside it, LIBRARY.md of the development files, the header and the man page; the documents
  # of the sources alone (tests, architecture, figures) are named as such, not linked.
  file(READ ${PROJECT_SOURCE_DIR}/README.md _kest_readme)
  string(REPLACE "](docs/OPERATIONS.md" "](OPERATIONS.md" _kest_readme "${_kest_readme}")
  string(REPLACE "](docs/LIBRARY.md" "](../libkestcipher-dev/LIBRARY.md" _kest_readme
    "${_kest_readme}")
  string(REPLACE "](include/KestCipher.h" "](../../../include/KestCipher.h" _kest_readme
    "${_kest_readme}")
  string(REPLACE "](docs/kestcipher.1" "](../../man/man1/kestcipher.1.gz" _kest_readme
    "${_kest_readme}")
  string(REGEX REPLACE "\\[([^]]*)\\]\\((docs/[A-Z]+\\.md)[^)]*\\)" "\\1 (in the sources)"
    _kest_readme "${_kest_readme}")
  file(WRITE ${_kest_pkg_dir}/README.md.new "${_kest_readme}")
  file(COPY_FILE ${_kest_pkg_dir}/README.md.new ${_kest_pkg_dir}/README.md ONLY_IF_DIFFERENT)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
  install(FILES ${_kest_pkg_dir}/README.md ${PROJECT_SOURCE_DIR}/docs/OPERATIONS.md
    DESTINATION ${_kest_doc_dir}/kestcipher COMPONENT Tool)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/kestcipher/kestcipher.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
    RENAME kestcipher COMPONENT Tool)
endif()
# lintian's hardening-no-fortify-functions is a false positive for the library of a fortified
# tree (KEST_FORTIFY, KestHardening.cmake): it calls read and fread only into local arrays of
# known size, so the compiler proves every call safe and no checked variant is imported.
# tests/package/hardening_test.py checks the flags the library is compiled with instead.
file(GENERATE OUTPUT ${_kest_pkg_dir}/lintian-overrides CONTENT "$<${KEST_FORTIFY}:\
# read and fread are called only into local arrays of known size, proved safe at compile time.
${KEST_DEB_RUNTIME}: hardening-no-fortify-functions \
[usr/${CMAKE_INSTALL_LIBDIR}/libKestCipher.so.${PROJECT_VERSION}]
>")
# The overrides, copyright files and changelogs are the packages' alone: EXCLUDE_FROM_ALL keeps
# them out of a plain `cmake --install` and in the component installs cpack makes.
install(FILES ${_kest_pkg_dir}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
  RENAME ${KEST_DEB_RUNTIME} COMPONENT Runtime EXCLUDE_FROM_ALL)
foreach(component package IN ZIP_LISTS _kest_components _kest_packages)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/packaging/copyright ${_kest_pkg_dir}/changelog.gz
    DESTINATION ${_kest_doc_dir}/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
# The library's guide goes with the header it documents.
install(FILES ${PROJECT_SOURCE_DIR}/docs/LIBRARY.md
  DESTINATION ${_kest_doc_dir}/libkestcipher-dev COMPONENT Development)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestcipher)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KEST_DEB_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${_kest_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KEST_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${KEST_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The shlibs file lets packages built against this one depend on it; the trigger refreshes the
# dynamic linker's cache when the library is installed or removed.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${_kest_pkg_dir}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${_kest_pkg_dir}/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "encryption of short secrets for server processes
KestCipher is a small C++ library that server processes load to encrypt and
decrypt short secrets: passwords in configuration files, values that
components store encrypted, and AES keys that clients send wrapped in the
installation's RSA public key. It reads its installation from KEST_ROOT.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkestcipher-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${KEST_DEB_RUNTIME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "encryption of short secrets for server processes (development files)
KestCipher is a small C++ library that server processes load to encrypt and
decrypt short secrets.
.
This package holds the header KestCipher.h, the CMake package
(find_package(KestCipher CONFIG)), the pkg-config file kestcipher.pc and the
library's guide LIBRARY.md in /usr/share/doc/libkestcipher-dev.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME kestcipher)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "administration tool for KestCipher installations
kestcipher writes, checks and uses the files of a KestCipher installation:
init creates one, check says what the library will do with it, rekey changes
its passphrase, encrypt, decrypt and recrypt convert values, audit lists the
cipher text in components' INI files and the key each value is under, set
encrypts one value into an INI file in place, edit changes an INI file's
secrets in an editor on a view kept in memory, and pubkey prints the RSA
public key. Secrets are never taken from the command line. The README and the operator guide are in /usr/share/doc/kestcipher.")
# dpkg-shlibdeps runs in the staged Tool package and finds the library in the staged Runtime
# package next to it; the dependency on it is stated here (the staged library has no shlibs
# file dpkg-shlibdeps could read).
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${KEST_DEB_RUNTIME} (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../Runtime/usr/${CMAKE_INSTALL_LIBDIR})

# A tree with the public default key is packaged only when asked for (KestPackageGate.cmake).
set(CPACK_KEST_PUBLIC_DEFAULT_KEY ${KEST_PUBLIC_DEFAULT_KEY})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/KestPackageGate.cmake)

include(CPack)

# SPDX-License-Identifier: Apache-2.0
# CPack's project configuration file (CPACK_PROJECT_CONFIG_FILE), read by cpack before it makes
# the packages: a tree built with the default key published with the sources
# (CPACK_KEST_PUBLIC_DEFAULT_KEY, from DefaultKey.cmake) is packaged only when
# KEST_ALLOW_PUBLIC_DEFAULT_KEY=1 is in the environment, and then the descriptions of the packages
# holding or using the key say so. `make package` runs it also in script mode, before building
# (cmake -DKEST_CPACK_CONFIG=TREE/CPackConfig.cmake -P), so that the refusal comes first.
if(CMAKE_SCRIPT_MODE_FILE)
  include(${KEST_CPACK_CONFIG})
endif()

if(CPACK_KEST_PUBLIC_DEFAULT_KEY)
  if(NOT "$ENV{KEST_ALLOW_PUBLIC_DEFAULT_KEY}" STREQUAL "1")
    message(FATAL_ERROR "refusing to package a build with the public default key: every "
      "installation of such packages encrypts with a key published with the sources. Make a "
      "key of your own and keep the file with your build secrets: (umask 077; openssl rand -hex "
      "16 > ~/kest-default-key), then make package "
      "CMAKE_FLAGS=-DKEST_DEFAULT_KEY_FILE=$HOME/kest-default-key; or set "
      "KEST_ALLOW_PUBLIC_DEFAULT_KEY=1 for packages meant for tests only")
  endif()
  set(_kest_public_note "
.
Built with the public default key published with the KestCipher sources:
anyone who has the sources can read what it encrypts under the default key.
Packages for production are built with a key of their own (KEST_DEFAULT_KEY_FILE).")
  foreach(_kest_component RUNTIME TOOL)
    if(DEFINED CPACK_DEBIAN_${_kest_component}_DESCRIPTION)
      string(APPEND CPACK_DEBIAN_${_kest_component}_DESCRIPTION "${_kest_public_note}")
    endif()
  endforeach()
endif()

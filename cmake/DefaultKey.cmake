# SPDX-License-Identifier: Apache-2.0
# The default AES-128 key, a build-time setting. Every installation that must read cipher text
# written by another (configuration values, stored values, the RSA key password) must be built
# with the same value; production builds set their own.
set(KEST_DOCUMENTED_DEFAULT_KEY "5E0C3A9B71D24F86A3B8E1576C09D2F4")
set(KEST_DEFAULT_KEY "${KEST_DOCUMENTED_DEFAULT_KEY}" CACHE STRING
    "Default AES-128 key as 32 hex digits (kept in this cache: prefer KEST_DEFAULT_KEY_FILE)")
set(KEST_DEFAULT_KEY_FILE "" CACHE FILEPATH
    "File holding the default AES-128 key as 32 hex digits, mode 0600 or stricter; the key is not kept in the cache")

# A key from a file: read at each configure (the file is a dependency of the configuration),
# held in a normal variable only, so that CMakeCache.txt never holds it.
if(KEST_DEFAULT_KEY_FILE)
  string(TOUPPER "${KEST_DEFAULT_KEY}" _kest_cached)
  if(NOT _kest_cached STREQUAL KEST_DOCUMENTED_DEFAULT_KEY)
    message(FATAL_ERROR "KEST_DEFAULT_KEY and KEST_DEFAULT_KEY_FILE are both given; give the key "
      "in the file only")
  endif()
  if(NOT EXISTS "${KEST_DEFAULT_KEY_FILE}" OR IS_DIRECTORY "${KEST_DEFAULT_KEY_FILE}")
    message(FATAL_ERROR "KEST_DEFAULT_KEY_FILE ${KEST_DEFAULT_KEY_FILE}: not a file")
  endif()
  execute_process(COMMAND stat -L -c %a "${KEST_DEFAULT_KEY_FILE}"
                  OUTPUT_VARIABLE _kest_key_mode OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _kest_stat_rc)
  if(NOT _kest_stat_rc EQUAL 0 OR NOT _kest_key_mode MATCHES "^[0-7]*[0-7][0-7][0-7]$")
    message(FATAL_ERROR "KEST_DEFAULT_KEY_FILE ${KEST_DEFAULT_KEY_FILE}: cannot read its mode")
  endif()
  string(REGEX MATCH "[0-7][0-7]$" _kest_key_others "${_kest_key_mode}")
  if(NOT _kest_key_others STREQUAL "00")
    message(FATAL_ERROR "KEST_DEFAULT_KEY_FILE ${KEST_DEFAULT_KEY_FILE}: mode ${_kest_key_mode} "
      "lets its group or others read the key; chmod 0600 it")
  endif()
  file(READ "${KEST_DEFAULT_KEY_FILE}" _kest_key_text)
  string(STRIP "${_kest_key_text}" _kest_key_text)
  # The variable shadows the cache entry for the rest of the configuration.
  set(KEST_DEFAULT_KEY "${_kest_key_text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KEST_DEFAULT_KEY_FILE}")
  unset(_kest_key_text)
  unset(_kest_key_mode)
  unset(_kest_key_others)
  unset(_kest_cached)
endif()

# The messages never show the key.
if(NOT KEST_DEFAULT_KEY MATCHES "^[0-9A-Fa-f]+$")
  message(FATAL_ERROR "KEST_DEFAULT_KEY must be 32 hex digits; it holds other characters")
endif()
string(LENGTH "${KEST_DEFAULT_KEY}" _kest_key_len)
if(NOT _kest_key_len EQUAL 32)
  message(FATAL_ERROR "KEST_DEFAULT_KEY must be 32 hex digits; it has ${_kest_key_len}")
endif()

# Four 32-bit words; word i holds key bytes 4i..4i+3 in storage order. The words are written
# as little-endian values here and byte-swapped by the compiler on a big-endian target.
foreach(_i RANGE 3)
  set(_word "")
  foreach(_b 3 2 1 0)
    math(EXPR _off "(${_i} * 4 + ${_b}) * 2")
    string(SUBSTRING "${KEST_DEFAULT_KEY}" ${_off} 2 _byte)
    string(APPEND _word "${_byte}")
  endforeach()
  set(KEST_DEFAULT_KEY_WORD${_i} "0x${_word}u")
endforeach()
# The generated header holds the key: readable by its owner only.
configure_file(${CMAKE_CURRENT_LIST_DIR}/default_key_words.h.in
               ${CMAKE_BINARY_DIR}/generated/default_key_words.h @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
unset(_kest_key_len)

# Whether the build keeps the value published with the sources (kestcipher --version and check
# warn about it).
string(TOUPPER "${KEST_DEFAULT_KEY}" _kest_key_upper)
if(_kest_key_upper STREQUAL KEST_DOCUMENTED_DEFAULT_KEY)
  set(KEST_PUBLIC_DEFAULT_KEY 1)
else()
  set(KEST_PUBLIC_DEFAULT_KEY 0)
endif()
unset(_kest_key_upper)

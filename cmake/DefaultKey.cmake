# SPDX-License-Identifier: Apache-2.0
# The default AES-128 key, a build-time setting. Every installation that must read cipher text
# written by another (configuration values, stored values, the RSA key password) must be built
# with the same value; production builds set their own.
set(KEST_DOCUMENTED_DEFAULT_KEY "5E0C3A9B71D24F86A3B8E1576C09D2F4")
set(KEST_DEFAULT_KEY "${KEST_DOCUMENTED_DEFAULT_KEY}" CACHE STRING
    "Default AES-128 key as 32 hex digits")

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
configure_file(${CMAKE_CURRENT_LIST_DIR}/default_key_words.h.in
               ${CMAKE_BINARY_DIR}/generated/default_key_words.h @ONLY)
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

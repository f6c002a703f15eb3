# SPDX-License-Identifier: Apache-2.0
# Hardening of every target the project builds, the shipped library, tool and examples among
# them, whatever the preset or hand configuration:
#   -fstack-protector-strong         a canary in every function with a local array or address
#   -D_FORTIFY_SOURCE=2              checked variants (__memcpy_chk, ...) of the C library's
#                                    string and stdio calls; only in optimised configurations,
#                                    where glibc supports it, and not under a sanitizer, whose
#                                    interceptors the checked variants would bypass
#   PIE                              executables loaded at a random address
#   -z relro -z now                  symbols bound at load, relocations read-only after it: no
#                                    lazy-binding trampoline runs (it saves the vector registers,
#                                    which may hold a secret just copied, on the caller's stack)
# tests/package/hardening_test.sh checks the built binaries for each of them.
include(CheckPIESupported)
check_pie_supported(OUTPUT_VARIABLE _kest_pie_output LANGUAGES CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(FATAL_ERROR "the linker cannot make position-independent executables: ${_kest_pie_output}")
endif()
# POSITION_INDEPENDENT_CODE: -fPIC/-fPIE when compiling, -pie when linking an executable.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong)
# KEST_FORTIFY: a generator expression, 1 in the configurations that are fortified.
if(KEST_SANITIZE)
  set(KEST_FORTIFY 0)
else()
  set(KEST_FORTIFY "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
endif()
# A _FORTIFY_SOURCE from CMAKE_CXX_FLAGS or the compiler's defaults is replaced, not redefined.
add_compile_options("$<${KEST_FORTIFY}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
add_link_options(-Wl,-z,relro -Wl,-z,now)

# SPDX-License-Identifier: Apache-2.0
# Installs the build tree into a scratch prefix and builds a host program against it twice: with
# find_package(KestCipher CONFIG) and with pkg-config. Run by ctest with -DBUILD_DIR, -DSOURCE_DIR,
# -DWORK_DIR, -DCXX, -DCXX_FLAGS (the sanitizer flags of the build, if any).
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# What the prefix must hold.
file(GLOB_RECURSE libs RELATIVE ${prefix} ${prefix}/*libKestCipher.so*)
file(GLOB_RECURSE pcs ${prefix}/*/kestcipher.pc)
foreach(path include/KestCipher.h bin/kestcipher)
  if(NOT EXISTS ${prefix}/${path})
    message(FATAL_ERROR "missing from the installed tree: ${path}")
  endif()
endforeach()
# A plain prefix gets no Debian packaging files (lintian overrides, copyright and changelog in
# share/doc/PACKAGE): those are the packages' alone.
file(GLOB_RECURSE debian_files RELATIVE ${prefix} ${prefix}/share/lintian/* ${prefix}/*/copyright
     ${prefix}/*/changelog.gz)
if(debian_files)
  message(FATAL_ERROR "a plain install holds the packages' files: ${debian_files}")
endif()
# The README installed links only to installed files; LIBRARY.md is beside the header's docs.
set(readme ${prefix}/share/doc/kestcipher/README.md)
if(EXISTS ${prefix}/bin/kestcipher AND NOT EXISTS ${readme})
  message(FATAL_ERROR "missing from the installed tree: share/doc/kestcipher/README.md")
endif()
if(NOT EXISTS ${prefix}/share/doc/libkestcipher-dev/LIBRARY.md)
  message(FATAL_ERROR "missing from the installed tree: share/doc/libkestcipher-dev/LIBRARY.md")
endif()
if(EXISTS ${readme})
  file(READ ${readme} readme_text)
  string(REGEX MATCHALL "\\]\\([^)]+\\)" links "${readme_text}")
  foreach(link ${links})
    string(REGEX REPLACE "^\\]\\(([^)#]*).*" "\\1" target "${link}")
    if(target AND NOT target MATCHES "://" AND NOT EXISTS ${prefix}/share/doc/kestcipher/${target})
      message(FATAL_ERROR "the installed README links to ${target}, which is not installed")
    endif()
  endforeach()
endif()

list(LENGTH libs nlibs)
if(NOT nlibs EQUAL 3 OR NOT pcs)
  message(FATAL_ERROR "expected libKestCipher.so, .so.1, .so.1.x.y and kestcipher.pc; found ${libs} ${pcs}")
endif()
foreach(lib ${libs})
  if(lib MATCHES "libKestCipher\\.so(\\.1)?$" AND NOT IS_SYMLINK ${prefix}/${lib})
    message(FATAL_ERROR "${lib} is not a SONAME link")
  endif()
endforeach()
list(GET pcs 0 pc)
get_filename_component(pcdir ${pc} DIRECTORY)
get_filename_component(libdir ${pcdir} DIRECTORY)

# The installed tool runs from the prefix and loads the installed library.
run(${prefix}/bin/kestcipher --help)

# find_package
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/consumer -B ${WORK_DIR}/cmake-consumer
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-consumer)
run(${WORK_DIR}/cmake-consumer/consumer)
message(STATUS "find_package consumer: ${run_output}")

# pkg-config
set(ENV{PKG_CONFIG_PATH} ${pcdir})
run(pkg-config --cflags --libs kestcipher)
string(STRIP "${run_output}" pkg_flags)
separate_arguments(pkg_flags UNIX_COMMAND "${pkg_flags}")
separate_arguments(extra UNIX_COMMAND "${CXX_FLAGS}")
run(${CXX} -std=c++17 ${extra} ${SOURCE_DIR}/tests/install/consumer/consumer.cpp ${pkg_flags}
    -o ${WORK_DIR}/pkg-consumer)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${WORK_DIR}/pkg-consumer)
message(STATUS "pkg-config consumer: ${run_output}")
file(REMOVE_RECURSE ${WORK_DIR})

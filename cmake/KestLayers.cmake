# SPDX-License-Identifier: Apache-2.0
# The layers of cmake/layers.txt as CMake targets. kest_layer(FOLDER [TARGET name]) gives the
# folder's target an include root that holds that folder alone (a link named after it, under
# build/layers/) and links it to the targets of the folders its row allows, so that including a
# header of a folder the row does not reach (directly or through the rows below it) fails to
# compile. tests/structure/layers_test.py holds each row exactly, without the rows below.
# Folders whose headers are included by bare name (src/secret, src/facts) set their own include
# directory before the call.

file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/layers.txt _kest_layer_lines REGEX "^[^#]")
foreach(_line IN LISTS _kest_layer_lines)
  string(REGEX REPLACE "[ \t]+" ";" _fields "${_line}")
  list(POP_FRONT _fields _folder _target)
  list(REMOVE_ITEM _fields "-")
  string(MAKE_C_IDENTIFIER "${_folder}" _key)
  set_property(GLOBAL PROPERTY KEST_LAYER_TARGET_${_key} ${_target})
  set_property(GLOBAL PROPERTY KEST_LAYER_ALLOWED_${_key} "${_fields}")
endforeach()

function(kest_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "TARGET" "")
  string(MAKE_C_IDENTIFIER "${folder}" key)
  get_property(target GLOBAL PROPERTY KEST_LAYER_TARGET_${key})
  get_property(allowed GLOBAL PROPERTY KEST_LAYER_ALLOWED_${key})
  if(NOT target)
    message(FATAL_ERROR "cmake/layers.txt has no row for ${folder}")
  endif()
  if(ARG_TARGET)
    set(target ${ARG_TARGET})
  endif()
  get_target_property(type ${target} TYPE)
  set(scope PUBLIC)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  endif()
  get_target_property(own_dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(NOT own_dirs AND NOT type STREQUAL "EXECUTABLE" AND folder MATCHES "/")
    string(REGEX REPLACE "/.*" "" top "${folder}")
    get_filename_component(name "${folder}" NAME)
    set(root ${CMAKE_BINARY_DIR}/layers/${top}/${target})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${name} SYMBOLIC)
    target_include_directories(${target} ${scope} ${root})
  endif()
  foreach(below IN LISTS allowed)
    string(MAKE_C_IDENTIFIER "${below}" below_key)
    get_property(below_target GLOBAL PROPERTY KEST_LAYER_TARGET_${below_key})
    target_link_libraries(${target} ${scope} ${below_target})
  endforeach()
endfunction()

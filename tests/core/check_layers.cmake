# Lists the include edges between the folders of src/core and stops on one
# that runs up. A folder's files include only their own folder and the
# folders below it:
#
#   foundation < state < surface < single_scattering < solver
#                state < particle_optics
#   foundation < atmosphere
#
# The libraries of src/core/CMakeLists.txt link in the same order.
#
#   cmake -DCORE_DIR=<the src/core folder> -P check_layers.cmake
cmake_minimum_required(VERSION 3.20)

# The folders each folder may include besides itself.
set(below_foundation)
set(below_state foundation)
set(below_surface foundation state)
set(below_single_scattering foundation state surface)
set(below_solver foundation state surface single_scattering)
set(below_particle_optics foundation state)
set(below_atmosphere foundation)
set(layers foundation state surface single_scattering solver particle_optics atmosphere)

if(NOT IS_DIRECTORY "${CORE_DIR}")
  message(FATAL_ERROR "CORE_DIR '${CORE_DIR}' is not a folder")
endif()

set(edges)       # "from -> to" once per including file and included folder
set(lines)       # "from -> to" once per include line
set(violations)
file(GLOB folders LIST_DIRECTORIES true RELATIVE ${CORE_DIR} ${CORE_DIR}/*)
foreach(folder ${folders})
  if(NOT IS_DIRECTORY ${CORE_DIR}/${folder})
    continue()
  endif()
  if(NOT folder IN_LIST layers)
    list(APPEND violations "folder ${folder} has no place in the layers")
    continue()
  endif()
  file(GLOB sources ${CORE_DIR}/${folder}/*.hpp ${CORE_DIR}/${folder}/*.cpp)
  foreach(source ${sources})
    get_filename_component(name ${source} NAME)
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    set(targets)
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
      if(header MATCHES "^([^/]+)/")
        set(target ${CMAKE_MATCH_1})
      else()
        set(target ${folder})  # beside the including file
      endif()
      if(target STREQUAL folder)
        continue()
      endif()
      if(NOT target IN_LIST layers)
        list(APPEND violations "${folder}/${name} includes \"${header}\", outside the core's folders")
      elseif(NOT target IN_LIST below_${folder})
        list(APPEND violations "${folder}/${name} includes \"${header}\": ${target} is not below ${folder}")
      endif()
      list(APPEND targets ${target})
      list(APPEND lines "${folder} -> ${target}")
    endforeach()
    list(REMOVE_DUPLICATES targets)
    foreach(target ${targets})
      list(APPEND edges "${folder} -> ${target}")
    endforeach()
  endforeach()
endforeach()

# The edge table: the files of the first folder that include the second, and
# their include lines.
function(count_of list item result)
  set(n 0)
  foreach(e ${list})
    if(e STREQUAL item)
      math(EXPR n "${n} + 1")
    endif()
  endforeach()
  set(${result} ${n} PARENT_SCOPE)
endfunction()
set(table)
set(unique_edges ${edges})
list(REMOVE_DUPLICATES unique_edges)
list(SORT unique_edges)
foreach(edge ${unique_edges})
  count_of("${edges}" "${edge}" files)
  count_of("${lines}" "${edge}" includes)
  string(APPEND table "  ${edge}: ${files} files, ${includes} includes\n")
endforeach()
message("include edges between the folders of src/core:\n${table}")

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "includes that run up the layers of src/core:\n  ${text}")
endif()
message("every include runs down the layers")

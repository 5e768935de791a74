# No member or symbol of an import library names the folder it was built
# in: GNU dlltool derives both from the path of its output, which would
# put the build folder (as "_home_me_build_...") into every program that
# links it. Inputs: AR, NM, LIB, FOLDER (the build folder).
include(${CMAKE_CURRENT_LIST_DIR}/check_common.cmake)

th_run(members ${AR} t ${LIB})
th_run(symbols ${NM} ${LIB})
string(MAKE_C_IDENTIFIER "${FOLDER}" mangled)
string(REGEX REPLACE "^_+" "" mangled "${mangled}")
set(problems "")
foreach(listing IN ITEMS members symbols)
  string(REPLACE "\n" ";" lines "${${listing}}")
  foreach(line IN LISTS lines)
    string(FIND "${line}" "${mangled}" at_mangled)
    string(FIND "${line}" "${FOLDER}" at_plain)
    if(NOT at_mangled EQUAL -1 OR NOT at_plain EQUAL -1)
      string(APPEND problems "names the build folder: ${line}\n")
    endif()
  endforeach()
endforeach()
if(members STREQUAL "")
  string(APPEND problems "no members\n")
endif()
if(problems)
  message(FATAL_ERROR "${LIB}:\n${problems}")
endif()
message(STATUS "${LIB}: no member or symbol names ${FOLDER}")

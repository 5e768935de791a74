# The shared library's dynamic symbol table defines exactly the names in
# EXPECTED. Inputs: NM, LIB, EXPECTED.
include(${CMAKE_CURRENT_LIST_DIR}/check_common.cmake)

th_run(listing ${NM} -D --defined-only ${LIB})
string(REPLACE "\n" ";" lines "${listing}")
set(names "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>[@version]"
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ ]+)$")
    list(APPEND names ${CMAKE_MATCH_1})
  endif()
endforeach()
th_compare_exports("${names}")

# The DLL's export table holds exactly the names in EXPECTED, each plain:
# no stdcall decoration ("init@8") beside or instead of it.
# Inputs: OBJDUMP, LIB, EXPECTED.
include(${CMAKE_CURRENT_LIST_DIR}/check_common.cmake)

th_run(listing ${OBJDUMP} -p ${LIB})
string(REPLACE "\n" ";" lines "${listing}")
set(names "")
set(in_table FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_table TRUE)
  elseif(in_table AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
    list(APPEND names "${CMAKE_MATCH_1}")
  elseif(in_table)
    set(in_table FALSE)
  endif()
endforeach()
foreach(name IN LISTS names)
  if(name MATCHES "@")
    message(FATAL_ERROR "${LIB}:\ndecorated export: ${name}")
  endif()
endforeach()
th_compare_exports("${names}")

cmake_minimum_required(VERSION 3.20)
# Helpers for the checks of the built library. Each check prints what is
# wrong and fails with message(FATAL_ERROR), so that CTest reports it.

# Runs a tool and puts its standard output into `out`; fails when it fails.
function(th_run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "'${ARGN}' failed (${rc}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Compares a list of exported names with the expected list in EXPECTED (one
# name a line); reports every missing and every unexpected name.
function(th_compare_exports actual)
  file(STRINGS ${EXPECTED} expected)
  set(problems "")
  foreach(name IN LISTS expected)
    if(NOT name IN_LIST actual)
      string(APPEND problems "missing export: ${name}\n")
    endif()
  endforeach()
  foreach(name IN LISTS actual)
    if(NOT name IN_LIST expected)
      string(APPEND problems "unexpected export: ${name}\n")
    endif()
  endforeach()
  list(LENGTH actual n_actual)
  list(REMOVE_DUPLICATES actual)
  list(LENGTH actual n_unique)
  if(NOT n_actual EQUAL n_unique)
    string(APPEND problems "a name is exported twice\n")
  endif()
  if(problems)
    message(FATAL_ERROR "${LIB}:\n${problems}")
  endif()
  message(STATUS "${LIB}: exactly the ${n_actual} expected exports")
endfunction()

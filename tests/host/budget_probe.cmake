# One shape of the memory budget test: th_budget_probe fills a history
# until an add is refused and flushes it, then a fresh process loads it.
# The load must give 0 and hold every item the fill added.
#   -DPROBE=<th_budget_probe> -DEMULATOR=<a|b|...> -DWORK=<dir> -DSHAPE=large|small
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# The fill writes a history of up to 1.1 GB (with its copy 2.2 GB): on a
# disk without room for it the test is skipped, saying so, rather than
# failed for a full disk.
execute_process(COMMAND df -Pk "${WORK}" OUTPUT_VARIABLE df_out RESULT_VARIABLE df_rc)
if(df_rc EQUAL 0 AND df_out MATCHES "\n[^ ]+ +[0-9]+ +[0-9]+ +([0-9]+)")
  if(CMAKE_MATCH_1 LESS 3145728)
    file(REMOVE_RECURSE "${WORK}")
    message(STATUS "memory budget test skipped: ${CMAKE_MATCH_1} KiB free below ${WORK}, 3 GiB needed")
    return()
  endif()
endif()

execute_process(COMMAND ${emulator} "${PROBE}" fill h.hist ${SHAPE} WORKING_DIRECTORY "${WORK}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE fill_out ERROR_VARIABLE err)
message(STATUS "${fill_out}")
if(NOT rc EQUAL 0)
  file(REMOVE_RECURSE "${WORK}")
  message(FATAL_ERROR "fill: exit status ${rc} (the last add must give -2, the flush 0)\n${err}")
endif()
if(NOT fill_out MATCHES "^fill [a-z]+: ([0-9]+) items")
  file(REMOVE_RECURSE "${WORK}")
  message(FATAL_ERROR "fill: no count of items in its line")
endif()
set(added ${CMAKE_MATCH_1})

execute_process(COMMAND ${emulator} "${PROBE}" load h.hist WORKING_DIRECTORY "${WORK}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE load_out ERROR_VARIABLE err)
message(STATUS "${load_out}")
file(REMOVE_RECURSE "${WORK}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "load: exit status ${rc} (init must give 0)\n${err}")
endif()
if(NOT load_out MATCHES "; ([0-9]+) items in")
  message(FATAL_ERROR "load: no count of items in its line")
endif()
if(NOT CMAKE_MATCH_1 EQUAL added)
  message(FATAL_ERROR "${added} items added, ${CMAKE_MATCH_1} loaded back")
endif()

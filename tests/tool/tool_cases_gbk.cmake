# GBK text, the same on every system: included by tool_cases.cmake. Every
# single byte and GBK pair, and every character of the Basic Multilingual
# Plane, compared with one reference (gbk_reference.py, from Python's gbk
# codec), natively and under Wine alike.

# reference(<mode> <file of WORK>): runs a check of gbk_reference.py.
function(reference mode file)
  execute_process(COMMAND ${PYTHON} ${REFERENCE} ${mode} ${WORK}/${file}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT "${rc}" STREQUAL "0")
    message(FATAL_ERROR "gbk_reference.py ${mode} ${file}: exit status ${rc}\n${out}${err}")
  endif()
endfunction()

function(case_gbk_pairs)
  # The conversion itself: every byte and pair decoded, every character
  # encoded.
  execute_process(COMMAND ${emulator} ${GBK_TABLE} WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE rc OUTPUT_FILE ${WORK}/table.txt)
  if(NOT "${rc}" STREQUAL "0")
    message(FATAL_ERROR "th_gbk_table: exit status ${rc}")
  endif()
  reference(table table.txt)

  # Through the tool: a history with one category per byte 80..ff and per
  # pair as its name, imported from hex; export and show must give the
  # reference's text for every name that decodes and hex or escapes for the
  # others.
  reference(document pairs.json)
  taskhist(0 import pairs.json p.dat)
  taskhist_to(p.json export p.dat)
  reference(export p.json)
  taskhist_to(p.txt show p.dat)
  reference(show p.txt)

  # The exported text imports back to the same bytes: the export of the
  # second history is the first one's, byte for byte.
  taskhist(0 import p.json q.dat)
  taskhist_to(q.json export q.dat)
  expect_same_bytes(p.json q.json "the export of the history imported from p.json differs from p.json")
endfunction()

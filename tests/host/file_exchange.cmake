# History files exchanged between two builds of the library, through
# th_file_exchange (file_exchange.c) built against each. Inputs: A and B
# ("|"-separated: the program, after what runs it, such as wine), WORK (a
# folder of its own). Each writes a history that the other loads with the
# same records byte for byte; both load it and save it whole again, and
# the files they write are the same byte for byte; each loads the other's
# save with the same records. The programs work in the folder with
# relative names, so that no path needs converting for Wine.
cmake_minimum_required(VERSION 3.21)
set(ENV{WINEDEBUG} -all)
string(REPLACE "|" ";" side_a "${A}")
string(REPLACE "|" ";" side_b "${B}")
foreach(side IN ITEMS side_a side_b)
  list(GET ${side} -1 program)
  if(NOT EXISTS ${program})
    message("skipped: no ${program} (build that leg first)")
    return()
  endif()
endforeach()

function(run what folder)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${folder} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}${err}")
  endif()
endfunction()

function(same what one other)
  file(SHA256 ${one} one_hash)
  file(SHA256 ${other} other_hash)
  if(NOT one_hash STREQUAL other_hash)
    message(FATAL_ERROR "${what}: ${one} and ${other} differ")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
foreach(writer IN ITEMS a b)
  if(writer STREQUAL a)
    set(w ${side_a})
    set(r ${side_b})
    set(names "A writes, B reads")
  else()
    set(w ${side_b})
    set(r ${side_a})
    set(names "B writes, A reads")
  endif()
  set(dir ${WORK}/${writer})
  file(MAKE_DIRECTORY ${dir}/written ${dir}/by-writer ${dir}/by-reader)
  run("${names}: write" ${dir}/written ${w} write h.dat)
  run("${names}: the writer's dump" ${dir}/written ${w} dump h.dat writer.txt)
  run("${names}: the reader's dump" ${dir}/written ${r} dump h.dat reader.txt)
  same("${names}: the records loaded" ${dir}/written/writer.txt ${dir}/written/reader.txt)
  foreach(saver IN ITEMS writer reader)
    file(COPY ${dir}/written/h.dat ${dir}/written/h.dat.bak DESTINATION ${dir}/by-${saver})
  endforeach()
  run("${names}: the writer's save of it" ${dir}/by-writer ${w} resave h.dat)
  run("${names}: the reader's save of it" ${dir}/by-reader ${r} resave h.dat)
  same("${names}: the saved main files" ${dir}/by-writer/h.dat ${dir}/by-reader/h.dat)
  same("${names}: the saved copies" ${dir}/by-writer/h.dat.bak ${dir}/by-reader/h.dat.bak)
  run("${names}: the writer's dump of the reader's save" ${dir}/by-reader ${w} dump h.dat again.txt)
  same("${names}: the records of the reader's save" ${dir}/written/writer.txt
       ${dir}/by-reader/again.txt)
  message(STATUS "${names}: the same records and the same bytes")
endforeach()

# The end-to-end cases of taskhist, run as "cmake -P" with TOOL, HELPER,
# EMULATOR ("|"-separated, empty for native runs), WORK (a folder of the
# case's own) and CASE. Files are made by th_testfile in WORK; the tool
# runs there with relative file names.
cmake_minimum_required(VERSION 3.21)
string(REPLACE "|" ";" emulator "${EMULATOR}")
set(ENV{WINEDEBUG} -all)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# run(<out var> <err var> <rc var> command...): runs a program of the build
# (through the emulator, if any) in WORK. Standard error goes through a
# file: under Wine the wineserver that the first program starts keeps an
# inherited error pipe open for seconds after the program has ended.
function(run out_var err_var rc_var)
  execute_process(COMMAND ${emulator} ${ARGN} WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_FILE ${WORK}/.stderr)
  file(READ ${WORK}/.stderr err)
  set(${out_var} "${out}" PARENT_SCOPE)
  set(${err_var} "${err}" PARENT_SCOPE)
  set(${rc_var} "${rc}" PARENT_SCOPE)
endfunction()

# taskhist(<exit status> args...): runs the tool, fails the case on another
# status; leaves its output in OUT and ERR.
function(taskhist expect)
  run(out err rc ${TOOL} ${ARGN})
  if(NOT "${rc}" STREQUAL "${expect}")
    message(FATAL_ERROR "taskhist ${ARGN}: exit status ${rc}, expected ${expect}\n"
                        "--- stdout\n${out}\n--- stderr\n${err}")
  endif()
  set(OUT "${out}" PARENT_SCOPE)
  set(ERR "${err}" PARENT_SCOPE)
endfunction()

# taskhist_to(<file> args...): the same with exit status 0 and standard
# output into a file of WORK.
function(taskhist_to file)
  execute_process(COMMAND ${emulator} ${TOOL} ${ARGN} WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE rc OUTPUT_FILE ${WORK}/${file} ERROR_FILE ${WORK}/.stderr)
  if(NOT "${rc}" STREQUAL "0")
    file(READ ${WORK}/.stderr err)
    message(FATAL_ERROR "taskhist ${ARGN} > ${file}: exit status ${rc}\n${err}")
  endif()
endfunction()

function(helper)
  run(out err rc ${HELPER} ${ARGN})
  if(NOT "${rc}" STREQUAL "0")
    message(FATAL_ERROR "th_testfile ${ARGN}: exit status ${rc}\n${out}${err}")
  endif()
  set(HELPER_OUT "${out}" PARENT_SCOPE)
endfunction()

# block_offset(<file> <block> <var>): the offset of block <block> of a
# history file of WORK (th_testfile offset).
function(block_offset file block var)
  helper(offset ${file} ${block})
  string(STRIP "${HELPER_OUT}" at)
  set(${var} ${at} PARENT_SCOPE)
endfunction()

# poke_block(<file> <block> <delta>): flips the lowest bit of the byte
# <delta> bytes into the node line of block <block>.
function(poke_block file block delta)
  block_offset(${file} ${block} at)
  math(EXPR at "${at} + ${delta}")
  helper(poke ${file} ${at})
endfunction()

function(expect_has text part)
  string(FIND "${text}" "${part}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "expected to find: ${part}\n--- in:\n${text}")
  endif()
endfunction()

function(expect_lacks text part)
  string(FIND "${text}" "${part}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "did not expect: ${part}\n--- in:\n${text}")
  endif()
endfunction()

# An error report is exactly one line on standard error.
function(expect_one_error_line part)
  expect_has("${ERR}" "${part}")
  string(REGEX MATCHALL "\n" ends "${ERR}")
  list(LENGTH ends n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "expected one line on standard error, got:\n${ERR}")
  endif()
endfunction()

function(expect_file_exists file wanted)
  if(wanted AND NOT EXISTS ${WORK}/${file})
    message(FATAL_ERROR "${file} was not written")
  elseif(NOT wanted AND EXISTS ${WORK}/${file})
    message(FATAL_ERROR "${file} was written")
  endif()
endfunction()

function(digest_of file var)
  file(SHA256 ${WORK}/${file} d)
  set(${var} ${d} PARENT_SCOPE)
endfunction()

# expect_digest(<file> <digest> <message>): fails the case with the message
# unless the file of WORK still holds the bytes whose digest_of it was.
function(expect_digest file digest message)
  digest_of(${file} now)
  if(NOT now STREQUAL digest)
    message(FATAL_ERROR "${message}")
  endif()
endfunction()

# expect_same_bytes(<file> <file> <message>): fails the case with the
# message unless the two files of WORK hold the same bytes.
function(expect_same_bytes first second message)
  digest_of(${first} a)
  digest_of(${second} b)
  if(NOT a STREQUAL b)
    message(FATAL_ERROR "${message}")
  endif()
endfunction()

# A sample history s.dat (and s.dat.bak) with an untouched copy orig.dat.
# Its blocks in file order: 0 root, 1 downloading, 2 item a.zip, 3 the
# category "mixed", 4 its item, 5 item b.bin, 6 download, 7-10 its
# categories, 11 item setup.exe, 12 recycle.
function(make_sample)
  file(REMOVE ${WORK}/s.dat ${WORK}/s.dat.bak)
  helper(sample s.dat)
  file(COPY_FILE ${WORK}/s.dat ${WORK}/orig.dat)
endfunction()

# The GBK names of the default tree, in UTF-8.
set(default_names 正在下载 已下载 垃圾箱 软件 游戏 音乐 电影)

include(${CMAKE_CURRENT_LIST_DIR}/tool_cases_read.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/tool_cases_write.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/tool_cases_files.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/tool_cases_gbk.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/tool_cases_hostile.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/tool_cases_counts.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/tool_cases_guards.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/tool_cases_lines.cmake)

if(NOT COMMAND case_${CASE})
  message(FATAL_ERROR "no case ${CASE}")
endif()
cmake_language(CALL case_${CASE})

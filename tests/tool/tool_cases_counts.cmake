# Cases of the save counts in the headers, of which file init loads and
# why, and of the files that saves kept aside: included by
# tool_cases.cmake.

# set_count(<file> <how>): the save count of a file of WORK. <how>: 0
# clears the filler (no count, as other writers of the format leave it);
# a number
# writes that count; "damaged" a count with one of its bytes changed (its
# check no longer matches); "foreign" a filler of another writer of the
# format; "N-broken" the count N in a file whose last record byte is
# changed (it does not load).
function(set_count file how)
  if(how STREQUAL "damaged")
    helper(count ${file} 12)
    helper(poke ${file} 35)  # the count's third byte
  elseif(how STREQUAL "foreign")
    helper(fill ${file} 29 50)
  elseif(how MATCHES "^([0-9]+)-broken$")
    helper(count ${file} ${CMAKE_MATCH_1})
    helper(poke ${file} -1)
  else()
    helper(count ${file} ${how})
  endif()
endfunction()

# count_text(<how> <var>): what check and stat say of such a file's count.
function(count_text how var)
  string(REGEX REPLACE "-broken$" "" n "${how}")
  if(n MATCHES "^[0-9]+$" AND NOT n EQUAL 0)
    set(${var} "save count ${n}" PARENT_SCOPE)
    set(${var}_json "\"save_count\": ${n}" PARENT_SCOPE)
  else()
    set(${var} "no save count" PARENT_SCOPE)
    set(${var}_json "\"save_count\": null" PARENT_SCOPE)
  endif()
endfunction()

# One row of the table: the sample with the counts <main> and <copy>
# (set_count), the exit status of check and of stat, the key and the
# sentence of init's choice.
function(save_count_row main copy check_rc stat_rc reason sentence)
  make_sample()
  set_count(s.dat ${main})
  set_count(s.dat.bak ${copy})
  count_text(${main} main_text)
  count_text(${copy} copy_text)
  set(row "row ${main} / ${copy}: ")
  message(STATUS "${row}${sentence}")
  taskhist(${check_rc} check s.dat)
  expect_has("${OUT}" "\ns.dat: ${main_text}\n")
  expect_has("${OUT}" "\ns.dat.bak: ${copy_text}\n")
  expect_has("${OUT}" "\n${sentence}\n")
  taskhist(${stat_rc} stat s.dat)
  expect_has("${OUT}" "\nsaves:    s.dat: ${main_text}; s.dat.bak: ${copy_text}\n")
  expect_has("${OUT}" "\nchoice:   ${sentence}\n")
  foreach(cmd check stat)
    if(cmd STREQUAL "check")
      taskhist(${check_rc} check --json s.dat)
    else()
      taskhist(${stat_rc} stat --json s.dat)
    endif()
    expect_has("${OUT}" "\"path\": \"s.dat\"")
    expect_has("${OUT}" "${main_text_json}")
    expect_has("${OUT}" "${copy_text_json}")
    expect_has("${OUT}" "\"init_reason\": \"${reason}\"")
    expect_has("${OUT}" "\"init_reason_text\": \"${sentence}\"")
  endforeach()
  set(ERR "${ERR}" PARENT_SCOPE)  # of stat --json
endfunction()

function(case_save_counts)
  # main, copy, check's and stat's exit status, init's reason, its sentence
  save_count_row(12 12 0 0 main_whole
    "init loads s.dat: it loads whole, and its save count (12) equals s.dat.bak's")
  save_count_row(0 0 0 0 main_whole
    "init loads s.dat: it loads whole, and neither file carries a save count to say which is newer")
  save_count_row(13 12 0 0 main_whole
    "init loads s.dat: its save count (13) is higher than s.dat.bak's (12)")
  save_count_row(12 13 0 1 copy_newer
    "init loads s.dat.bak: its save count (13) is higher than s.dat's (12)")
  expect_one_error_line(
    "taskhist stat: s.dat: holds an older save (save count 12) than its copy (13); using its copy s.dat.bak")
  save_count_row(damaged 12 0 0 main_whole
    "init loads s.dat: it loads whole, and s.dat carries no save count to compare with")
  save_count_row(12 foreign 0 0 main_whole
    "init loads s.dat: it loads whole, and s.dat.bak carries no save count to compare with")
  save_count_row(12 13-broken 1 0 main_whole
    "init loads s.dat: it loads whole; s.dat.bak has the higher save count (13 against 12) but does not load")
  save_count_row(12-broken 13 1 1 main_not_whole
    "init loads s.dat.bak: s.dat does not load, and s.dat.bak loads whole")

  # An old backup put back over the main file alone, beside a copy that a
  # later save wrote: init loads the copy, check says why and how to have
  # the backup loaded, and the reading commands show the copy's tree.
  make_sample()
  helper(count s.dat 5)
  file(COPY_FILE ${WORK}/s.dat ${WORK}/backup.dat)
  taskhist(0 demo other.dat)
  file(COPY_FILE ${WORK}/other.dat ${WORK}/s.dat.bak)
  helper(count s.dat.bak 9)
  taskhist(0 check s.dat)
  expect_has("${OUT}" "\ns.dat: init would load the copy s.dat.bak\n")
  expect_has("${OUT}" "\ninit loads s.dat.bak: its save count (9) is higher than s.dat's (5)\n")
  expect_has("${OUT}" "the two files hold different records")
  expect_has("${OUT}" "if it was put back from a backup on purpose, put s.dat.bak back from the same backup too, or remove s.dat.bak: else init goes on loading the copy\n")
  taskhist(1 stat s.dat)
  expect_has("${OUT}" "nodes:    11 ")  # the copy's tree, not the backup's 13 nodes
  # Both files put back together: init loads the backup.
  file(COPY_FILE ${WORK}/backup.dat ${WORK}/s.dat.bak)
  taskhist(0 check s.dat)
  expect_has("${OUT}" "\ninit loads s.dat: it loads whole, and its save count (5) equals s.dat.bak's\n")
  expect_lacks("${OUT}" "init would load the copy")
  # Or the main file alone, with the copy removed.
  file(REMOVE ${WORK}/s.dat.bak)
  taskhist(0 stat s.dat)
  expect_has("${OUT}" "\nchoice:   init loads s.dat: it loads whole, and s.dat.bak is missing\n")
  expect_has("${OUT}" "nodes:    13 ")
endfunction()

# Kept files beside a history: listed by check and stat with their counts
# and node counts, not damage (check's exit status stays 0), and named by
# recover --from-copy, whose advice takes a history back from one.
function(case_kept_files)
  make_sample()
  file(SIZE ${WORK}/orig.dat size)
  # A real one: a damaged main file that a save (import --force, through
  # the library's flush) kept aside.
  taskhist_to(s.json export s.dat)
  helper(poke s.dat -1)
  taskhist(0 import --force s.json s.dat)
  expect_file_exists(s.dat.kept YES)
  # Two more made here: an older one of the main file that loads whole,
  # and one of the copy that loads only in part.
  file(COPY_FILE ${WORK}/orig.dat ${WORK}/s.dat.kept.1)
  helper(count s.dat.kept.1 11)
  file(COPY_FILE ${WORK}/orig.dat ${WORK}/s.dat.bak.kept)
  poke_block(s.dat.bak.kept 5 5)
  helper(count s.dat.bak.kept 7)
  set(kept_lines
    "s.dat.kept: ${size} bytes, node count 13, save count 1, does not load (its check value does not match)"
    "s.dat.kept.1: ${size} bytes, node count 13, save count 11, loads whole"
    "s.dat.bak.kept: ${size} bytes, node count 13, save count 7, loads only in part")
  taskhist(0 check s.dat)
  foreach(line IN LISTS kept_lines)
    expect_has("${OUT}" "\nkept file ${line}\n")
  endforeach()
  expect_has("${OUT}" "\ns.dat: 3 kept files hold what a save moved aside, which init never loads: taskhist recover --from-kept s.dat.kept.1 s.dat puts it back in the place of s.dat and s.dat.bak, whose files are kept in turn (see taskhist help recover)\n")
  expect_has("${OUT}" "\nboth files are sound; 3 kept files lie beside them (see above)\n")
  taskhist(0 stat s.dat)
  foreach(line IN LISTS kept_lines)
    expect_has("${OUT}" "\nkept:     ${line}\n")
  endforeach()
  foreach(cmd check stat)
    taskhist(0 ${cmd} --json s.dat)
    string(REGEX REPLACE "[ \n]" "" compact "${OUT}")
    expect_has("${compact}" "{\"path\":\"s.dat.kept.1\",\"kept_from\":\"s.dat\",\"exists\":true,\"size\":${size},\"node_count\":13,\"save_count\":11,\"loads\":true,\"loads_whole\":true}")
    expect_has("${compact}" "{\"path\":\"s.dat.bak.kept\",\"kept_from\":\"s.dat.bak\",\"exists\":true,\"size\":${size},\"node_count\":13,\"save_count\":7,\"loads\":true,\"loads_whole\":false}")
    expect_has("${compact}" "{\"path\":\"s.dat.kept\",\"kept_from\":\"s.dat\",\"exists\":true,\"size\":${size},\"node_count\":13,\"save_count\":1,\"loads\":false,\"loads_whole\":false}")
  endforeach()
  # recover --from-copy has nothing to restore, and names the kept file
  # that loads whole; its advice takes the history back.
  taskhist(2 recover --from-copy s.dat)
  expect_one_error_line("s.dat: loads; --from-copy restores only a file that does not load (taskhist check compares the two); beside it lies the kept file s.dat.kept.1: ${size} bytes, node count 13, save count 11, loads whole (2 other kept files: taskhist check s.dat lists them): taskhist recover --from-kept s.dat.kept.1 s.dat puts it back in the place of both files")
  taskhist(0 recover s.dat.kept.1 back.dat)
  helper(same orig.dat back.dat)
  # Without kept files the last line is as it always was.
  file(REMOVE ${WORK}/s.dat.kept ${WORK}/s.dat.kept.1 ${WORK}/s.dat.bak.kept)
  taskhist(0 check s.dat)
  expect_has("${OUT}" "\nboth files are sound\n")
  expect_lacks("${OUT}" "kept")
  if(emulator)
    return()  # the rest needs names that Windows does not allow, or POSIX links
  endif()
  # A history behind symbolic links: the saves keep files aside beside the
  # link's target, and check finds them there.
  file(MAKE_DIRECTORY ${WORK}/linked)
  file(CREATE_LINK ${WORK}/s.dat ${WORK}/linked/l.dat SYMBOLIC)
  file(CREATE_LINK ${WORK}/s.dat.bak ${WORK}/linked/l.dat.bak SYMBOLIC)
  file(COPY_FILE ${WORK}/orig.dat ${WORK}/s.dat.kept)
  taskhist(0 check linked/l.dat)
  expect_has("${OUT}" "/s.dat.kept: ${size} bytes, node count 13, save count 1, loads whole\n")
  # Control characters in a history's name reach the terminal escaped, in
  # every line about its files.
  string(ASCII 27 esc)
  set(odd "e${esc}[31m\n.dat")
  foreach(end "" ".bak" ".kept")
    file(COPY_FILE ${WORK}/orig.dat "${WORK}/${odd}${end}")
  endforeach()
  foreach(cmd check stat)
    taskhist(0 ${cmd} "${odd}")
    expect_has("${OUT}" "e\\x1b[31m\\x0a.dat.kept: ${size} bytes")
    expect_has("${OUT}" "init loads e\\x1b[31m\\x0a.dat: ")
    expect_lacks("${OUT}" "${esc}")
    expect_lacks("${OUT}" "m\n.dat")
  endforeach()
endfunction()

# Taking a history back from a kept file: recover --from-kept puts one
# that loads whole in the place of both files, under the history's lock,
# and keeps the two it replaces in turn; import --force keeps the history
# it replaces the same way. Refusals change no file.
function(case_restore_kept)
  make_sample()
  helper(count s.dat 4)
  helper(count s.dat.bak 4)
  file(COPY_FILE ${WORK}/s.dat ${WORK}/before.dat)
  helper(export-doc small.json 3)
  # import --force over a sound pair: the pair stays, as s.dat.kept (the
  # copy held the same bytes, so it is not kept twice).
  taskhist(0 import --force small.json s.dat)
  expect_has("${OUT}" "\nthe file s.dat held is kept as s.dat.kept (taskhist recover --from-kept s.dat.kept s.dat brings it back)\n")
  expect_lacks("${OUT}" "s.dat.bak held")
  helper(same before.dat s.dat.kept)
  expect_file_exists(s.dat.bak.kept NO)
  file(COPY_FILE ${WORK}/s.dat ${WORK}/imported.dat)
  taskhist(0 check s.dat)
  expect_has("${OUT}" "\ns.dat: 1 kept file holds what a save moved aside, which init never loads: taskhist recover --from-kept s.dat.kept s.dat puts it back in the place of s.dat and s.dat.bak, whose files are kept in turn (see taskhist help recover)\n")
  # The copy carries a higher count than the kept file: both files take
  # the kept file's bytes, so init loads the main file again.
  helper(count s.dat.bak 9)
  file(COPY_FILE ${WORK}/s.dat.bak ${WORK}/copy-before.dat)
  taskhist(0 recover --from-kept s.dat.kept s.dat)
  expect_has("${OUT}" "restored s.dat and s.dat.bak from the kept file s.dat.kept (format 02.05, 13 blocks, save count 4, now s.dat.kept.1)\n")
  expect_has("${OUT}" "\nthe file s.dat held is kept as s.dat.kept (taskhist recover --from-kept s.dat.kept s.dat brings it back)\n")
  expect_has("${OUT}" "\nthe file s.dat.bak held is kept as s.dat.bak.kept (")
  foreach(f s.dat s.dat.bak s.dat.kept.1)
    helper(same orig.dat ${f})
  endforeach()
  helper(same imported.dat s.dat.kept)
  file(SHA256 ${WORK}/copy-before.dat want)
  file(SHA256 ${WORK}/s.dat.bak.kept got)
  if(NOT want STREQUAL got)
    message(FATAL_ERROR "s.dat.bak.kept does not hold the copy it replaced")
  endif()
  taskhist(0 check s.dat)
  expect_has("${OUT}" "\ninit loads s.dat: it loads whole, and its save count (4) equals s.dat.bak's\n")
  taskhist(0 stat s.dat)
  expect_has("${OUT}" "nodes:    13 ")
  # Refusals: a kept file that does not load whole, a name that is not a
  # kept file of the history, an OUT beside --from-kept.
  poke_block(s.dat.kept.1 3 60)
  file(SHA256 ${WORK}/s.dat main_before)
  taskhist(1 recover --from-kept s.dat.kept.1 s.dat)
  expect_one_error_line("s.dat.kept.1: does not load; --from-kept takes back only a kept file that loads whole (taskhist recover s.dat.kept.1 OUT rescues what can be read of it); nothing was restored")
  taskhist(2 recover --from-kept orig.dat s.dat)
  expect_one_error_line("orig.dat: is not a kept file of s.dat (taskhist check s.dat lists them); nothing was restored")
  taskhist(2 recover --from-kept s.dat.kept s.dat out.dat)
  expect_one_error_line("--from-kept takes no OUT")
  file(SHA256 ${WORK}/s.dat main_after)
  if(NOT main_before STREQUAL main_after)
    message(FATAL_ERROR "a refused --from-kept changed s.dat")
  endif()
  # recover --force over an existing OUT keeps it too.
  taskhist(1 recover --force s.dat.kept.1 s.dat)
  expect_has("${OUT}" "\nthe file s.dat held is kept as s.dat.kept (")
  # The kept files move on one name each, as a save moves them, and the
  # oldest is dropped.
  make_sample()
  foreach(pair "kept;one" "kept.1;two" "kept.2;three")
    list(GET pair 0 end)
    list(GET pair 1 text)
    file(WRITE ${WORK}/s.dat.${end} "${text}")
  endforeach()
  taskhist(0 import --force small.json s.dat)
  helper(same orig.dat s.dat.kept)
  file(READ ${WORK}/s.dat.kept.1 one)
  file(READ ${WORK}/s.dat.kept.2 two)
  if(NOT one STREQUAL "one" OR NOT two STREQUAL "two" OR EXISTS ${WORK}/s.dat.kept.3)
    message(FATAL_ERROR "the kept files did not move on: ${one}, ${two}")
  endif()
endfunction()

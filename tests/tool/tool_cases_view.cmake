# Output people can read, and the habits of grep and git: show's limits,
# stat per category, find's options and exit status, JSON without DEL or
# C1, file names with control characters, export -o, an item at the root
# and records that cannot be shown whole. Included by tool_cases.cmake.

function(case_show_limits)
  make_sample()
  # Blocks: 0 root, 1 downloading, 2 item, 3 mixed, 4 its item, 5 item,
  # 6 download, 7-10 its categories, 11 item, 12 recycle.
  foreach(row
      "--depth;0;Quorbit [quorbit];  正在下载;shown: 1 category, 0 items of 9 categories, 4 items"
      "--depth;1;  垃圾箱 [recycle];    item ;shown: 4 categories, 0 items of 9 categories, 4 items"
      "--categories;;[mixed/key] path= flag=7;item ;shown: 9 categories, 0 items of 9 categories, 4 items"
      "--limit;2;  正在下载 [downloading];    item ;shown: 2 categories, 0 items of 9 categories, 4 items (--limit 2 reached)"
      "--limit;3;    item ;    中文;shown: 2 categories, 1 item of 9 categories, 4 items (--limit 3 reached)")
    list(GET row 0 option)
    list(GET row 1 value)
    list(GET row 2 present)
    list(GET row 3 absent)
    list(GET row 4 last)
    taskhist(0 show ${option} ${value} s.dat)
    expect_has("${OUT}" "${present}")
    expect_lacks("${OUT}" "${absent}")
    expect_has("${OUT}" "\n${last}\n")
  endforeach()
  # Together, and in JSON: a category below the depth has no children.
  taskhist(0 show --categories --depth 1 --json s.dat)
  expect_has("${OUT}" "\"key\":\"downloading\",\"flag\":0,\"sub_category_count\":1,\"item_count\":2,\"children\":[]}")
  expect_lacks("${OUT}" "\"kind\":\"item\"")
  taskhist(2 show --depth -1 s.dat)
  taskhist(2 show --limit 0 s.dat)
  # stat: items and bytes per category, the root's bytes all but the header's.
  taskhist(0 stat s.dat)
  expect_has("${OUT}" "\n  [quorbit] Quorbit: 0, 4, 10014\n    [downloading] 正在下载: 2, 3, 9055\n")
  expect_has("${OUT}" "\n    [recycle] 垃圾箱: 0, 0, 89\n")
  taskhist(0 stat --json s.dat)
  expect_has("${OUT}" "\"key\": \"mixed/key\",")
  expect_has("${OUT}" "\"items_in_all\": 3,")
endfunction()

function(case_find_options)
  make_sample()
  foreach(row
      "0;-i;SETUP.EXE;text2: setup.exe;1 item matches"
      "1;;SETUP.EXE;;0 items match"
      "0;--field;text2;text2: setup.exe;1 item matches"
      "1;--field;text3;;0 items match")
    list(GET row 0 status)
    list(GET row 1 option)
    list(GET row 2 value)
    list(GET row 3 line)
    list(GET row 4 count)
    if(option STREQUAL "--field")
      taskhist(${status} find ${option} ${value} s.dat setup)
    else()
      taskhist(${status} find ${option} s.dat ${value})
    endif()
    expect_has("${OUT}" "${line}")
    expect_has("${OUT}" "${count}")
  endforeach()
  taskhist(1 find --field text2 s.dat ftp://)
  taskhist(0 find --field text1 --field text2 s.dat ftp://)
  taskhist(2 find --field text9 s.dat x)
  expect_one_error_line("--field text9: not a text field of an item")
  # -q: nothing printed, the status answers.
  taskhist(0 find -q s.dat zip)
  if(NOT "${OUT}${ERR}" STREQUAL "")
    message(FATAL_ERROR "find -q printed:\n${OUT}${ERR}")
  endif()
  taskhist(1 find --quiet s.dat no-such-text)
  # --json: one object a matching item, a line each, no count.
  taskhist(0 find --json s.dat .zip)
  expect_has("${OUT}" "{\"path\":\"/downloading\",\"uid\":\"")
  expect_has("${OUT}" "\"fields\":{\"text1\":\"http://example.com/a.zip\",\"text2\":\"a.zip\"}}\n")
  expect_lacks("${OUT}" "match")
  # A match in the copy read in place of FILE is a match (0), named on
  # standard error; no match there is 1; no tree to search at all is 2.
  helper(poke s.dat -1)
  taskhist(0 find s.dat setup)
  expect_has("${ERR}" "using its copy s.dat.bak")
  expect_has("${OUT}" "1 item matches")
  taskhist(1 find s.dat no-such-text)
  expect_has("${ERR}" "using its copy s.dat.bak")
  helper(poke s.dat.bak -1)
  taskhist(2 find s.dat setup)
  expect_one_error_line("nor does its copy s.dat.bak")
endfunction()

# DEL and C1 in JSON output are escaped, and import reads them back.
function(case_json_controls)
  string(CONCAT doc "{\"format\":\"taskhist-export\",\"version\":1,\"root\":{\"kind\":\"category\","
         "\"children\":[{\"kind\":\"item\",\"text1\":\"a\\u007fb\\u009bc\\u0085d\\u00a0e\"}]}}")
  file(WRITE ${WORK}/c.json "${doc}")
  taskhist(0 import c.json c.dat)
  taskhist(0 export c.dat)
  expect_no_control("${OUT}")
  expect_has("${OUT}" "\"text1\":{\"text\":\"a\\u007fb\\u009bc\\u0085d")
  taskhist_to(first.json export c.dat)
  taskhist(0 import first.json again.dat)
  helper(same c.dat again.dat)
  taskhist_to(second.json export again.dat)
  expect_same_bytes(first.json second.json "export, import, export gave other bytes")
  foreach(command show stat check)
    taskhist(0 ${command} --json c.dat)
    expect_no_control("${OUT}")
  endforeach()
  taskhist(0 find --json c.dat b)
  expect_no_control("${OUT}")
endfunction()

# A file name with control characters never reaches either stream raw.
function(case_name_controls)
  make_sample()
  string(ASCII 27 esc)
  string(ASCII 155 csi)
  string(ASCII 194 c2)
  # Natively ESC and a lone byte 9b (the 8-bit CSI); Windows names hold
  # no C0 control and arguments no byte that is not UTF-8: there U+009B.
  if(emulator)
    set(name "n${c2}${csi}1m.dat")
    set(shown "n\\xc2\\x9b1m.dat")
    set(other "o${c2}${csi}c.dat")
  else()
    set(name "n${esc}c${csi}1m.dat")
    set(shown "n\\x1bc\\x9b1m.dat")
    set(other "o${esc}c.dat")
  endif()
  file(COPY_FILE ${WORK}/s.dat "${WORK}/${name}")
  file(COPY_FILE ${WORK}/s.dat.bak "${WORK}/${name}.bak")
  foreach(command show stat check export)
    taskhist(0 ${command} "${name}")
    expect_no_control("${OUT}${ERR}")
  endforeach()
  taskhist(0 find "${name}" setup)
  expect_no_control("${OUT}${ERR}")
  taskhist(0 export -o "${name}.json" "${name}")
  taskhist(0 import --force "${name}.json" "${name}")
  expect_no_control("${OUT}${ERR}")
  expect_has("${OUT}" "${shown} and ")
  # Messages: the copy used, a file that is not there.
  # (poked under a plain name: th_testfile opens names as the library does)
  file(COPY_FILE "${WORK}/${name}" ${WORK}/plain.dat)
  helper(poke plain.dat -1)
  file(COPY_FILE ${WORK}/plain.dat "${WORK}/${name}")
  taskhist(1 show "${name}")
  expect_no_control("${OUT}${ERR}")
  expect_has("${ERR}" "${shown}: does not load")
  foreach(command check "recover;--force" "recover;--from-copy")
    if(command STREQUAL "recover;--force")
      # The copy holds the same save: recover takes the poked block from it.
      taskhist(0 ${command} "${name}" "${other}")
      expect_has("${OUT}" "${shown}.bak: holds the same save")
    elseif(command STREQUAL "check")
      taskhist(1 ${command} "${name}")
    else()
      taskhist(0 ${command} "${name}")
    endif()
    expect_no_control("${OUT}${ERR}")
  endforeach()
  taskhist(2 show "x${esc}]0:title.dat")
  expect_no_control("${ERR}")
  expect_one_error_line("x\\x1b]0:title.dat: no such file")
endfunction()

# export -o: "-" is standard output; a file takes its name only once
# written whole.
function(case_export_whole)
  make_sample()
  taskhist_to(plain.json export s.dat)
  taskhist(0 export -o - s.dat)
  file(READ ${WORK}/plain.json plain)
  if(NOT OUT STREQUAL plain)
    message(FATAL_ERROR "export -o - did not write the export to standard output")
  endif()
  expect_file_exists(- NO)
  # A write that fails halfway (a file size limit stops the tool at 2000
  # bytes) leaves the old file as it was.
  find_program(prlimit prlimit)
  if(NOT prlimit OR emulator)
    return()
  endif()
  file(WRITE ${WORK}/old.json "the export of yesterday")
  digest_of(old.json before)
  run(out err rc ${prlimit} --fsize=2000 ${TOOL} export -o old.json s.dat)
  if(rc STREQUAL "0")
    message(FATAL_ERROR "export with a file size limit of 2000 bytes succeeded")
  endif()
  expect_digest(old.json ${before} "a failed export -o changed the file it was to replace")
  # The signal that stopped it removed what it had written beside it.
  expect_file_exists(old.json.partial NO)
  taskhist(0 export -o old.json s.dat)
  expect_same_bytes(plain.json old.json "export -o wrote other bytes than export")
  expect_file_exists(old.json.partial NO)
endfunction()

# A root that is an item: shown and exported as an item; import refuses
# to make a category of it.
function(case_root_item)
  make_sample()
  helper(root-item s.dat)
  taskhist(0 show s.dat)
  expect_has("${OUT}" "s.dat: format 02.05\nitem ")
  expect_has("${OUT}" "  text1: http://example.com/a.zip\n")
  expect_has("${OUT}" "\n0 categories, 1 item\n")
  taskhist(0 export s.dat)
  expect_has("${OUT}" "\"root\":\n{\"kind\":\"item\",\"uid\":")
  taskhist_to(r.json export s.dat)
  taskhist(1 import r.json r.dat)
  expect_one_error_line("/root/kind: the root must be a category")
  expect_file_exists(r.dat NO)
  taskhist(0 stat s.dat)
  expect_has("${OUT}" "nodes:    1 (0 categories, 1 item)")
endfunction()

# A record that holds more than its fixed form can show is named, with
# its block, field and the bytes cut, and the command exits 1.
function(case_record_cuts)
  make_sample()
  file(COPY_FILE ${WORK}/s.dat ${WORK}/w.dat)
  helper(widen w.dat 2 text5 300)
  file(COPY_FILE ${WORK}/s.dat ${WORK}/p.dat)
  helper(pad p.dat 1 7)
  foreach(row
      "w.dat;block 2 (offset 238, item): cannot be shown whole: text5 holds 300 bytes by its length, 256 shown (44 cut)"
      "p.dat;block 1 (offset 143, category): cannot be shown whole: 7 bytes after the last field that the record's lengths give, not shown")
    list(GET row 0 file)
    list(GET row 1 what)
    foreach(command show stat export "export --csv")
      separate_arguments(words UNIX_COMMAND "${command}")
      list(GET words 0 name)
      taskhist(1 ${words} ${file})
      expect_one_error_line("taskhist ${name}: ${file}: ${what}")
    endforeach()
  endforeach()
  # find names it too, and keeps its status for the match.
  taskhist(0 find w.dat a.zip)
  expect_has("${ERR}" "text5 holds 300 bytes")
  taskhist(0 show s.dat)
endfunction()

# demo shows progress while it prints a large tree, as the walks of
# show and export do (the test clock of case_progress).
function(case_demo_progress)
  find_program(script script REQUIRED)
  helper(export-doc many.json 30000)
  taskhist(0 import many.json m.dat)
  set(ENV{TASKHIST_PROGRESS_TICK} 0.5)
  on_terminal(shown demo --force m.dat)
  expect_has("${shown}" "walking m.dat: ")
  expect_has("${shown}" " nodes/s")
  expect_has("${shown}" "init again = 0")
  taskhist(0 demo --force m.dat)
  expect_lacks("${ERR}" "walking")
endfunction()

# Cases of export --lines, the import of JSON Lines and diff: included by
# tool_cases.cmake.

# import_stdin(<json> <file>): taskhist import - FILE with the file of WORK
# <json> as standard input; fails the case unless it gives 0.
function(import_stdin json file)
  execute_process(COMMAND ${emulator} ${TOOL} import - ${file} WORKING_DIRECTORY ${WORK}
                  INPUT_FILE ${WORK}/${json} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_FILE ${WORK}/.stderr)
  if(NOT rc EQUAL 0)
    file(READ ${WORK}/.stderr err)
    message(FATAL_ERROR "taskhist import - ${file} < ${json}: exit status ${rc}\n${err}")
  endif()
endfunction()

# The sample's JSON Lines (s.jsonl, from make_sample's s.dat) in LINES.
macro(sample_lines)
  make_sample()
  taskhist_to(s.jsonl export --lines s.dat)
  file(READ ${WORK}/s.jsonl LINES)
endmacro()

# lines_import(<name> <lines>): writes <name>.jsonl and imports it into
# <name>.dat.
function(lines_import name lines)
  file(WRITE ${WORK}/${name}.jsonl "${lines}")
  taskhist(0 import ${name}.jsonl ${name}.dat)
  set(OUT "${OUT}" PARENT_SCOPE)
endfunction()

function(case_lines_roundtrip)
  sample_lines()
  # The first line, then a line per node in pre-order: the root without a
  # parent, every other node with its category's number.
  string(REGEX MATCHALL "\n" ends "${LINES}")
  list(LENGTH ends n)
  if(NOT n EQUAL 14)
    message(FATAL_ERROR "expected 14 lines (the first and 13 nodes), got ${n}:\n${LINES}")
  endif()
  expect_has("${LINES}" "{\"format\":\"taskhist-lines\",\"version\":1}\n{\"n\":0,\"kind\":\"category\",")
  expect_has("${LINES}" "\n{\"n\":4,\"parent\":3,\"kind\":\"item\",\"uid\":{\"hex\":\"01ff207569\"}")
  expect_has("${LINES}" "\n{\"n\":12,\"parent\":0,\"kind\":\"category\",")
  # Back into the same records, kinds, shape and order, both files; the
  # export of the import is the same, byte for byte, in both forms.
  taskhist(0 import s.jsonl r.dat)
  expect_has("${OUT}" "imported 9 categories and 4 items into r.dat and r.dat.bak")
  helper(same s.dat r.dat)
  helper(same s.dat r.dat.bak)
  taskhist_to(r.jsonl export --lines r.dat)
  expect_same_bytes(s.jsonl r.jsonl "export --lines of the imported history differs")
  taskhist_to(s.json export s.dat)
  taskhist_to(r.json export r.dat)
  expect_same_bytes(s.json r.json "the JSON export of the history imported from lines differs")
  # Lines that straddle the reader's 64 KiB buffers: 2,000 items.
  helper(export-doc big.json 2000)
  taskhist(0 import big.json big.dat)
  taskhist_to(big.jsonl export --lines big.dat)
  file(SIZE ${WORK}/big.jsonl size)
  if(size LESS 200000)
    message(FATAL_ERROR "big.jsonl holds ${size} bytes: less than three buffers")
  endif()
  taskhist(0 import big.jsonl big2.dat)
  helper(same big.dat big2.dat)
  # From standard input, with CR LF line ends and blank lines between.
  string(REPLACE "\n" "\r\n\r\n" crlf "${LINES}")
  file(WRITE ${WORK}/crlf.jsonl "${crlf}")
  import_stdin(crlf.jsonl c.dat)
  helper(same s.dat c.dat)
  # DEL and C1 controls are written as escapes, and read back as the bytes.
  file(WRITE ${WORK}/c1.json "{\"format\":\"taskhist-export\",\"version\":1,\"root\":{\"kind\":"
             "\"category\",\"children\":[{\"kind\":\"item\",\"text1\":\"a\\u007fb\\u009b[31mc\"}]}}")
  taskhist(0 import c1.json c1.dat)
  taskhist_to(c1.jsonl export --lines c1.dat)
  file(READ ${WORK}/c1.jsonl c1)
  expect_no_control("${c1}")
  expect_has("${c1}" "\"text1\":{\"text\":\"a\\u007fb\\u009b[31mc\"}")
  taskhist(0 import c1.jsonl c2.dat)
  helper(same c1.dat c2.dat)
  # So does the JSON form.
  taskhist(0 export c1.dat)
  expect_no_control("${OUT}")
  expect_has("${OUT}" "\"text1\":{\"text\":\"a\\u007fb\\u009b[31mc\"}")
  taskhist(2 export --lines --csv s.dat)
  expect_one_error_line("--lines and --csv: give one of them")
endfunction()

# An edit a line at a time: lines left out, a parent changed, a line
# added, fields changed; and the lines that do not fit, each refused with
# its number and nothing written.
function(case_lines_import)
  sample_lines()
  # Leave out the item a.zip (n 2) and the category "mixed" with its item
  # (n 3 and 4); move setup.exe (n 11) to downloading (n 1); add an item
  # without "n" to the root.
  string(REGEX REPLACE "\n{\"n\":[234],[^\n]*" "" edited "${LINES}")
  string(REPLACE "{\"n\":11,\"parent\":6," "{\"n\":11,\"parent\":1," edited "${edited}")
  string(APPEND edited "{\"parent\":0,\"kind\":\"item\",\"text1\":\"http://example.net/new\"}\n")
  lines_import(e "${edited}")
  expect_has("${OUT}" "imported 8 categories and 3 items")
  taskhist(0 show e.dat)
  expect_lacks("${OUT}" "a.zip")
  expect_lacks("${OUT}" "mixed")
  # downloading holds b.bin and then setup.exe.
  expect_has("${OUT}" "[downloading] path= flag=0 (0 categories, 2 items)")
  string(FIND "${OUT}" "text1: http://example.com/b.bin" b_at)
  string(FIND "${OUT}" "text1: ftp://example.org/setup.exe" setup_at)
  string(FIND "${OUT}" "[download]" download_at)
  if(b_at EQUAL -1 OR NOT b_at LESS setup_at OR NOT setup_at LESS download_at)
    message(FATAL_ERROR "setup.exe is not the last item of downloading:\n${OUT}")
  endif()
  expect_has("${OUT}" "text1: http://example.net/new")
  # The lines refused: (the lines after the first two, the message)
  set(head "{\"format\":\"taskhist-lines\",\"version\":1}\n{\"n\":0,\"kind\":\"category\"}\n")
  string(REPEAT "x" 1048577 long)
  set(cases
    "{\"n\":1,\"parent\":5,\"kind\":\"category\"}" "line 3: /parent: 5 is not the n of a category on an earlier line"
    "{\"n\":1,\"parent\":0,\"kind\":\"item\"}\n{\"parent\":1,\"kind\":\"item\"}" "line 4: /parent: 1 is not the n of a category"
    "{\"n\":1,\"parent\":0,\"kind\":\"category\"}\n{\"n\":1,\"parent\":0,\"kind\":\"category\"}" "line 4: /n: 1 is the n of an earlier category too"
    "{\"n\":1,\"kind\":\"category\"}" "line 3: /parent: missing (only the root's line has none)"
    "{\"parent\":0,\"kind\":\"item\",\"text1\":\"a\",\"text1\":\"b\"}" "line 3: /text1: given twice"
    "{\"parent\":0,\"kind\":\"item\",\"text3\":\"${long}\"}" "line 3: longer than 1048576 bytes"
    "{\"parent\":0,\"kind\":\"item\",\"code1\":\"123456789012345678901\"}" "line 3: /code1: length 21 exceeds 20"
    "{\"parent\":0,\"kind\":\"category\",\"children\":[]}" "line 3: /children: no children here"
    "{\"parent\":-1,\"kind\":\"item\"}" "line 3: /parent: expected a whole number"
    "[1]" "line 3: expected a JSON object"
    "{\"parent\":0,\"kind\":" "line 3: parse error")
  while(cases)
    list(POP_FRONT cases rest message)
    import_refused("${head}${rest}\n" "${message}")
  endwhile()
  import_refused("{\"format\":\"taskhist-lines\",\"version\":2}\n" "line 1: /version: expected 1")
  import_refused("{\"format\":\"taskhist-lines\",\"version\":1}\n" "line 2: missing")
  import_refused("${head}{\"n\":1,\"parent\":0,\"kind\":\"item\",\"children\":[]}\n"
                 "line 3: /children: an item has no children")
  import_refused("{\"format\":\"taskhist-lines\",\"version\":1}\n{\"n\":0,\"kind\":\"item\"}\n"
                 "line 2: /kind: the root must be a category")
endfunction()

# diff_expect(<exit status> ARGS args... LINES re...): runs diff with the
# arguments, checks its exit status and that each regular expression
# matches whole lines of its output.
function(diff_expect status)
  cmake_parse_arguments(PARSE_ARGV 1 d "" "" "ARGS;LINES")
  taskhist(${status} diff ${d_ARGS})
  foreach(re IN LISTS d_LINES)
    string(REGEX MATCH "(^|\n)${re}(\n|$)" got "${OUT}")
    if(NOT got)
      message(FATAL_ERROR "taskhist diff ${d_ARGS}: no line matches ${re}:\n${OUT}")
    endif()
  endforeach()
  expect_no_control("${OUT}")
  set(OUT "${OUT}" PARENT_SCOPE)
endfunction()

function(case_diff_changes)
  sample_lines()
  set(uid "uid [0-9]+")
  # A file and its copy, and the history imported from its export (whose
  # node lines carry other saved ids): the same tree.
  diff_expect(0 ARGS s.dat LINES "s.dat and s.dat.bak hold the same tree \\(13 nodes\\)")
  lines_import(r "${LINES}")
  if(EXISTS ${WORK}/r.dat)
    file(SHA256 ${WORK}/r.dat a)
    file(SHA256 ${WORK}/s.dat b)
    if(a STREQUAL b)
      message(FATAL_ERROR "the imported history has the same bytes: no test of the identity")
    endif()
  endif()
  diff_expect(0 ARGS s.dat r.dat LINES "s.dat and r.dat hold the same tree \\(13 nodes\\)")
  # One of each: a.zip left out (its siblings then stand one place up,
  # which is no move), a new item, setup.exe moved to downloading, the
  # category recycle moved before download, b.bin's text2 and value1 and
  # the root's name changed.
  string(REGEX REPLACE "\n{\"n\":2,[^\n]*" "" e "${LINES}")
  string(REPLACE "{\"n\":11,\"parent\":6," "{\"n\":11,\"parent\":1," e "${e}")
  string(REGEX MATCH "\n{\"n\":12,[^\n]*" recycle "${e}")
  string(REPLACE "${recycle}" "" e "${e}")
  string(REPLACE "\n{\"n\":6," "${recycle}\n{\"n\":6," e "${e}")
  string(REGEX REPLACE "(6280fe012e62696e[^\n]*\"value1\":)123456" "\\1654321" e "${e}")
  string(REPLACE "\"text2\":{\"hex\":\"6280fe012e62696e\"}" "\"text2\":{\"text\":\"b.iso\"}" e "${e}")
  string(REPLACE "\"name\":{\"text\":\"Quorbit\"}" "\"name\":{\"text\":\"Home\"}" e "${e}")
  string(APPEND e "{\"parent\":6,\"kind\":\"item\",\"text1\":\"http://example.net/new\"}\n")
  lines_import(e "${e}")
  diff_expect(1 ARGS s.dat e.dat LINES
    "--- s.dat\n\\+\\+\\+ e.dat"
    "removed item ${uid} in /downloading at 0: http://example.com/a.zip"
    "added item ${uid} in /download at 4: http://example.net/new"
    "moved item ${uid} from /download at 4 to /downloading at 2"
    "moved category \\[recycle\\] ${uid} from / at 2 to / at 1"
    "changed the root\n  name: Quorbit -> Home"
    "changed item ${uid} in /downloading at 1\n  text2: b\\\\x80\\\\xfe\\\\x01.bin -> b.iso\n  value1: 123456 -> 654321"
    "1 added, 1 removed, 2 moved, 2 changed \\(13 nodes in s.dat, 13 in e.dat\\)")
  expect_lacks("${OUT}" "mixed")
  # The other way round.
  diff_expect(1 ARGS e.dat s.dat LINES
    "added item ${uid} in /downloading at 0: http://example.com/a.zip"
    "removed item ${uid} in /download at 4: http://example.net/new")
  # As JSON: one change a line, lossless values, the counts.
  taskhist(1 diff --json s.dat e.dat)
  expect_has("${OUT}" "{\"a\":\"s.dat\",\"b\":\"e.dat\",\"identity\":\"uid\",\"changes\":[\n")
  expect_has("${OUT}" "\"fields\":{\"text2\":{\"from\":{\"hex\":\"6280fe012e62696e\"},\"to\":{\"text\":\"b.iso\"}},\"value1\":{\"from\":123456,\"to\":654321}}}")
  expect_has("${OUT}" "{\"change\":\"removed\",\"kind\":\"item\",\"uid\":{\"text\":\"")
  expect_has("${OUT}" "\"a_n\":2,\"place\":\"/downloading\",\"index\":0,\"text1\":{\"text\":\"http://example.com/a.zip\"}}")
  expect_has("${OUT}" "],\"added\":1,\"removed\":1,\"moved\":2,\"changed\":2,\"nodes_a\":13,\"nodes_b\":13,\"equal\":false}")
  taskhist(0 diff --json s.dat r.dat)
  expect_has("${OUT}" "\"changes\":[],\"added\":0,\"removed\":0,\"moved\":0,\"changed\":0,\"nodes_a\":13,\"nodes_b\":13,\"equal\":true}")
  # FILE against FILE.bak: a copy that holds another tree.
  file(COPY_FILE ${WORK}/e.dat ${WORK}/s.dat.bak)
  diff_expect(1 ARGS s.dat LINES
    "1 added, 1 removed, 2 moved, 2 changed \\(13 nodes in s.dat, 13 in s.dat.bak\\)")
  # A file that does not load is no history to compare with.
  helper(poke e.dat -1)
  taskhist(2 diff s.dat e.dat)
  expect_one_error_line("e.dat: does not load (check value")
  taskhist(2 diff s.dat missing.dat)
  expect_one_error_line("missing.dat: no such file")
  if(emulator)
    return()  # names that Windows does not allow
  endif()
  # Control characters in a file's name reach the terminal escaped, in the
  # output and in a message.
  string(ASCII 27 esc)
  set(odd "e${esc}[31m\n.dat")
  file(COPY_FILE ${WORK}/orig.dat "${WORK}/${odd}")
  diff_expect(1 ARGS s.dat.bak "${odd}" LINES "\\+\\+\\+ e\\\\x1b\\[31m\\\\x0a.dat")
  taskhist(2 diff s.dat "${odd}.bak")
  expect_one_error_line("e\\x1b[31m\\x0a.dat.bak: no such file")
  expect_no_control("${ERR}")
endfunction()

# Which node is which: not the saved ids, not the place; the uid where
# it stands once in each, else the rank below the matching category.
function(case_diff_identity)
  set(head "{\"format\":\"taskhist-lines\",\"version\":1}\n{\"n\":0,\"kind\":\"category\",\"uid\":\"R\"}\n")
  # Two items with the same uid and two without one in a category: the
  # second of each is changed, not removed and added.
  set(a "${head}{\"n\":1,\"parent\":0,\"kind\":\"category\",\"uid\":\"C\",\"key\":\"c\"}\n")
  string(APPEND a "{\"parent\":1,\"kind\":\"item\",\"uid\":\"D\",\"text1\":\"d1\"}\n")
  string(APPEND a "{\"parent\":1,\"kind\":\"item\",\"uid\":\"D\",\"text1\":\"d2\"}\n")
  string(APPEND a "{\"parent\":1,\"kind\":\"item\",\"uid\":\"\",\"text1\":\"e1\"}\n")
  string(APPEND a "{\"parent\":1,\"kind\":\"item\",\"uid\":\"\",\"text1\":\"e2\"}\n")
  string(APPEND a "{\"parent\":0,\"kind\":\"item\",\"uid\":\"U\",\"text1\":\"u\"}\n")
  lines_import(a "${a}")
  string(REPLACE "\"text1\":\"d2\"" "\"text1\":\"d3\"" b "${a}")
  string(REPLACE "\"text1\":\"e2\"" "\"text1\":\"e3\"" b "${b}")
  lines_import(b "${b}")
  diff_expect(1 ARGS a.dat b.dat LINES
    "changed item uid D in /c at 1\n  text1: d2 -> d3"
    "changed item without a uid in /c at 3\n  text1: e2 -> e3"
    "0 added, 0 removed, 0 moved, 2 changed \\(7 nodes in a.dat, 7 in b.dat\\)")
  # The item with a uid of its own moved into the category, and a new
  # item of the same fields with a fresh uid in its place: moved, added.
  string(REPLACE "{\"parent\":0,\"kind\":\"item\",\"uid\":\"U\"" "{\"parent\":1,\"kind\":\"item\",\"uid\":\"U\"" c "${a}")
  string(APPEND c "{\"parent\":0,\"kind\":\"item\",\"uid\":\"V\",\"text1\":\"u\"}\n")
  lines_import(c "${c}")
  diff_expect(1 ARGS a.dat c.dat LINES
    "moved item uid U from / at 1 to /c at 4" "added item uid V in / at 1: u"
    "1 added, 0 removed, 1 moved, 0 changed \\(7 nodes in a.dat, 8 in c.dat\\)")
  # A uid that stands once in each but on an item in one and a category
  # in the other is not one node.
  string(REPLACE "{\"parent\":0,\"kind\":\"item\",\"uid\":\"U\",\"text1\":\"u\"}" "{\"n\":9,\"parent\":0,\"kind\":\"category\",\"uid\":\"U\"}" k "${a}")
  lines_import(k "${k}")
  diff_expect(1 ARGS a.dat k.dat LINES
    "removed item uid U in / at 1: u" "added category \\[\\] uid U in / at 1")
endfunction()

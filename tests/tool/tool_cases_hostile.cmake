# Hostile text from a history or a document on its way to the terminal:
# included by tool_cases.cmake. Fields whose bytes hold control characters
# and backslashes, GBK lead bytes before them, member names with line
# breaks and escape sequences; and the history of a root without a record.

# expect_no_control(<text>): fails the case when the text holds a control
# character other than the line feed and carriage return that end lines.
function(expect_no_control text)
  foreach(code RANGE 1 31)
    if(NOT code EQUAL 10 AND NOT code EQUAL 13)
      string(ASCII ${code} c)
      expect_lacks("${text}" "${c}")
    endif()
  endforeach()
  string(ASCII 127 del)
  expect_lacks("${text}" "${del}")
  # U+009B, a C1 control that terminals take as the start of a sequence.
  string(HEX "${text}" hex)
  string(REGEX MATCH "^(..)*c29b" c1 "${hex}")
  if(c1)
    message(FATAL_ERROR "a C1 control character in:\n${text}")
  endif()
endfunction()

function(case_display_escapes)
  # 80 alone is the euro sign in GBK: 80 0a is that sign and a line feed,
  # never one character. c2 9b is U+009B in UTF-8.
  set(item "{\"kind\":\"item\",\"text1\":{\"hex\":\"800a74657874313a\"},"
           "\"text2\":{\"hex\":\"801b5b33316d\"},\"text3\":{\"hex\":\"805c78616420\"},"
           "\"text4\":{\"hex\":\"c29b5b316d\"},\"text5\":{\"hex\":\"80ff5c\"}}")
  string(CONCAT doc "{\"format\":\"taskhist-export\",\"version\":1,\"root\":{\"kind\":\"category\","
         "\"children\":[{\"kind\":\"category\",\"name\":{\"hex\":\"800a74657874313a\"},\"key\":\"k\","
         "\"children\":[" ${item} "]}]}}")
  file(WRITE ${WORK}/h.json "${doc}")
  taskhist(0 import h.json h.dat)
  foreach(form auto gbk utf8 hex)
    taskhist(0 show --text ${form} h.dat)
    expect_no_control("${OUT}")
    # One line per field: the forged "text1:" inside the field stays in it.
    string(REGEX MATCHALL "\n *text1:" starts "${OUT}")
    list(LENGTH starts n)
    if(NOT n EQUAL 1)
      message(FATAL_ERROR "show --text ${form}: ${n} lines begin with text1:\n${OUT}")
    endif()
    set(shown_${form} "${OUT}")
  endforeach()
  foreach(form auto gbk)
    expect_has("${shown_${form}}" "  €\\x0atext1: [k]")
    expect_has("${shown_${form}}" "text1: €\\x0atext1:\n")
    expect_has("${shown_${form}}" "text2: €\\x1b[31m\n")
    expect_has("${shown_${form}}" "text3: €\\x5cxad \n")
  endforeach()
  expect_has("${shown_utf8}" "text1: \\x80\\x0atext1:\n")
  expect_has("${shown_utf8}" "text3: \\x80\\x5cxad \n")
  expect_has("${shown_utf8}" "text4: \\xc2\\x9b[1m\n")
  expect_has("${shown_hex}" "text2: 801b5b33316d\n")
  taskhist(0 find h.dat text)
  expect_no_control("${OUT}")
  expect_has("${OUT}" "text1: €\\x0atext1:\n")
  taskhist(0 export --csv h.dat)
  expect_no_control("${OUT}")
  expect_has("${OUT}" ",€\\x0atext1:,€\\x1b[31m,€\\x5cxad ,,\\xc2\\x9b[1m,")
endfunction()

function(case_import_messages)
  set(head "{\"format\":\"taskhist-export\",\"version\":1,\"root\":{\"kind\":\"category\"")
  # A member name with a line break and an escape sequence.
  import_refused("${head},\"children\":[{\"kind\":\"category\",\"x\\n\\u001b[31mforged line\":1}]}}"
                 "/root/children/0/x\\x0a\\x1b[31mforged line: no such field of a category")
  import_refused("${head},\"children\":[{\"kind\":\"item\",\"a\\u001bb\":1,\"a\\u001bb\":2}]}}"
                 "/root/children/0/a\\x1bb: given twice")
  # The reader's own message quotes what it last read: DEL, and a lone
  # byte 9b (the 8-bit form of a terminal's control sequence introducer).
  string(ASCII 127 del)
  string(ASCII 155 csi)
  import_refused("${head},\"k${del}\":x}}" "parse error at line 1")
  expect_has("${ERR}" "last read: '\"k\\x7f\":x'")
  import_refused("${head},\"k${csi}\":1}}" "parse error at line 1")
  expect_has("${ERR}" "\\x9b")
endfunction()

function(case_recover_bare_root)
  # What a flush of a root without a record writes: the header alone.
  helper(header-only e.dat)
  file(SIZE ${WORK}/e.dat size)
  if(NOT size EQUAL 50)
    message(FATAL_ERROR "e.dat has ${size} bytes")
  endif()
  file(COPY_FILE ${WORK}/e.dat ${WORK}/e.dat.bak)
  taskhist(0 check e.dat)
  expect_has("${OUT}" "both files are sound")
  # A file that check calls sound recovers unchanged.
  taskhist(0 recover e.dat r.dat)
  expect_lacks("${OUT}" "root's block was lost")
  # The same tree: the recovered files differ only in the save count of
  # their header.
  helper(same e.dat r.dat)
  helper(same e.dat r.dat.bak)
  # The sample, sound too, recovers to the same blocks.
  make_sample()
  taskhist(0 check s.dat)
  taskhist(0 recover s.dat t.dat)
  helper(same s.dat t.dat)
endfunction()

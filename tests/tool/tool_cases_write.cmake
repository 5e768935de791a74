# Cases of the commands that write (import, recover, upgrade): included by
# tool_cases.cmake.

function(case_roundtrip)
  make_sample()
  taskhist_to(s.json export s.dat)
  taskhist(0 import s.json r.dat)
  expect_has("${OUT}" "imported 9 categories and 4 items into r.dat and r.dat.bak")
  # The same records, kinds, shape and order, byte for byte, in both files.
  helper(same s.dat r.dat)
  helper(same s.dat r.dat.bak)
  taskhist_to(r.json export r.dat)
  expect_same_bytes(s.json r.json "export of the imported history differs from the first export")
  file(READ ${WORK}/s.json json)
  expect_has("${json}" "\"name\":{\"text\":\"正在下载\"}")
  expect_has("${json}" "\"uid\":{\"hex\":\"01ff207569\"}")
  expect_has("${json}" "\"block2\":[4294967280,")
  taskhist(2 import s.json r.dat)
  expect_one_error_line("r.dat: exists already")
  taskhist(0 import --force s.json r.dat)
  # CSV lines end with CR LF, byte for byte (read as hex: CMake's text
  # reading, like its capture of standard output, drops the CR).
  taskhist_to(s.csv export --csv s.dat)
  file(READ ${WORK}/s.csv csv HEX)
  string(HEX "path,uid,text1,text2,text3,code1,text4,text5,text6,text7,text8,code2\r\n/" head)
  string(HEX "\r\r" doubled)
  expect_has("${csv}" "${head}")
  expect_lacks("${csv}" "${doubled}")
  file(READ ${WORK}/s.csv csv)
  expect_has("${csv}" "/downloading,")
  expect_has("${csv}" "/downloading/mixed\\x2fkey,")
endfunction()

# import_refused(<json> <message>): import refuses the document with that
# message, on one line without a control character (expect_no_control of
# tool_cases_hostile.cmake), and writes nothing; leaves the line in ERR.
function(import_refused json message)
  file(WRITE ${WORK}/bad.json "${json}")
  taskhist(1 import bad.json bad.dat)
  expect_one_error_line("bad.json: ${message}")
  expect_no_control("${ERR}")
  expect_file_exists(bad.dat NO)
  expect_file_exists(bad.dat.bak NO)
  set(ERR "${ERR}" PARENT_SCOPE)
endfunction()

function(case_import_limits)
  set(head "{\"format\":\"taskhist-export\",\"version\":1,\"root\":{\"kind\":\"category\"")
  string(REPEAT "x" 9000 long)
  set(cat "{\"kind\":\"category\"}")
  import_refused("${head},\"children\":[${cat},${cat},{\"kind\":\"item\",\"text3\":\"${long}\"}]}}"
                 "/root/children/2/text3: length 9000 exceeds 8192")
  import_refused("${head},\"name\":{\"text\":\"😀\"}}}" "/root/name: text has a character")
  import_refused("${head},\"uid\":{\"hex\":\"0\"}}}" "/root/uid: hex must be")
  import_refused("${head},\"children\":[{\"kind\":\"item\",\"colour\":1}]}}"
                 "/root/children/0/colour: no such field of a item")
  import_refused("${head},\"children\":[{\"kind\":\"item\",\"children\":[]}]}}"
                 "/root/children/0/children: an item has no children")
  import_refused("${head},\"children\":[{\"kind\":\"node\"}]}}"
                 "/root/children/0/kind: expected \"category\" or \"item\"")
  import_refused("${head},\"flag\":4294967296}}" "/root/flag: number 4294967296 exceeds")
  import_refused("${head},\"children\":[{\"kind\":\"item\",\"block1\":[1,2]}]}}"
                 "/root/children/0/block1: expected an array of 7 numbers")
  import_refused("{\"format\":\"other\"}" "/format: expected \"taskhist-export\"")
  import_refused("{\"format\":" "parse error at line 1")
  # What fits is written, with fresh uids where none are given.
  file(WRITE ${WORK}/good.json "${head},\"name\":\"Home\",\"children\":[{\"kind\":\"item\",\"text1\":\"u\"}]}}")
  taskhist(0 import good.json good.dat)
  taskhist(0 show good.dat)
  expect_has("${OUT}" "Home [] path= flag=0 (0 categories, 1 item)")
  expect_has("${OUT}" "text1: u")
endfunction()

# Each of the recover cases below reads the file alone: its copy, which
# would give back every block (case_recover_pair), is removed first.
function(case_recover_middle)
  make_sample()
  file(REMOVE ${WORK}/s.dat.bak)
  # The line of the category "mixed" is broken: its item loses its parent.
  helper(break-line s.dat 3)
  taskhist(1 recover s.dat r.dat)
  expect_has("${OUT}" "lost: offsets ")
  expect_has("${OUT}" "92 bytes, at least 1 block)")
  expect_has("${OUT}" "the header counts 13 nodes: 1 of them could not be saved")
  expect_has("${OUT}" "saved 12 blocks (8 categories, 4 items); 1 placed under \"recovered\"")
  helper(saved orig.dat r.dat 3)
  taskhist(0 check r.dat)
  taskhist(0 show r.dat)
  expect_has("${OUT}" "recovered [recovered]")
  # A record length that no longer fits: that block is lost, reading goes
  # on at the next "item=" line.
  file(COPY_FILE ${WORK}/orig.dat ${WORK}/s.dat)
  poke_block(s.dat 5 25)
  taskhist(1 recover s.dat r2.dat)
  helper(saved orig.dat r2.dat 5)
  # A sound file is saved whole.
  taskhist(0 recover orig.dat r3.dat)
  expect_has("${OUT}" "saved 13 blocks")
  helper(same orig.dat r3.dat)
endfunction()

function(case_recover_cut)
  make_sample()
  file(REMOVE ${WORK}/s.dat.bak)
  # The last block (the category "recycle") loses its end.
  helper(cut s.dat 10)
  taskhist(1 recover s.dat r.dat)
  expect_has("${OUT}" "the record runs past the end of the file")
  expect_has("${OUT}" "saved 12 blocks")
  helper(saved orig.dat r.dat 12)
  # Cut inside the last block's line: the same blocks survive.
  helper(cut s.dat 60)
  taskhist(1 recover s.dat r2.dat)
  helper(saved orig.dat r2.dat 12)
  taskhist(0 check r2.dat)
endfunction()

function(case_upgrade)
  foreach(major 1 0)
    make_sample()
    helper(make-old s.dat ${major})
    taskhist(0 check s.dat)
    expect_has("${OUT}" "note: older format 0${major}.05")
    taskhist(0 show s.dat)
    expect_has("${OUT}" "s.dat: format 0${major}.05 (older format")
    taskhist(0 upgrade s.dat)
    expect_has("${OUT}" "wrote s.dat and s.dat.bak in format 02.05 (4 item records converted)")
    helper(upgraded orig.dat s.dat ${major})
    helper(upgraded orig.dat s.dat.bak ${major})
    taskhist(0 upgrade s.dat)
    expect_has("${OUT}" "nothing written")
  endforeach()
  # A file that does not load is left alone.
  helper(poke s.dat -1)
  helper(poke s.dat.bak -1)
  digest_of(s.dat before)
  taskhist(1 upgrade s.dat)
  expect_one_error_line("s.dat: does not load")
  expect_digest(s.dat ${before} "upgrade changed a file that does not load")
endfunction()

# A damaged stretch over many blocks: recover says how many were lost
# there, check gives the stretch's repeated problem as one line.
function(case_recover_stretch)
  helper(export-doc d.json 60)
  taskhist(0 import d.json s.dat)
  file(COPY_FILE ${WORK}/s.dat ${WORK}/orig.dat)
  file(REMOVE ${WORK}/s.dat.bak)
  # From inside block 14 up to the start of block 37: blocks 14 to 36.
  block_offset(s.dat 14 from)
  math(EXPR from "${from} + 10")
  block_offset(s.dat 37 to)
  helper(fill s.dat ${from} ${to})
  taskhist(1 recover s.dat r.dat)
  string(REGEX MATCH "\nlost: [^\n]*" recover_lost "${OUT}")
  expect_has("${OUT}" "lost: offsets ")
  expect_has("${OUT}" "23 blocks by the header's node count)")
  expect_has("${OUT}" "the header counts 62 nodes: 23 of them could not be saved")
  expect_has("${OUT}" "saved 39 blocks")
  helper(saved orig.dat r.dat 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 32 33 34 35 36)
  taskhist(1 check s.dat)
  string(REGEX MATCHALL "\ns\\.dat: problem: " problems "${OUT}")
  list(LENGTH problems n)
  if(n GREATER 5)
    message(FATAL_ERROR "one damaged stretch gave ${n} problem lines:\n${OUT}")
  endif()
  # Its counts are recover's: the stretch as recover gives it, not the
  # lines the loader's pass meets once it is out of step.
  string(REPLACE "\nlost: " "\ns.dat: problem: lost: " check_lost "${recover_lost}")
  expect_has("${OUT}" "${check_lost}\n")
  expect_has("${OUT}" "node count 62, 39 of 62 blocks readable\n")
  expect_has("${OUT}" "\ns.dat: problem: recover saves 39 blocks; the header counts 62 nodes: 23 of them could not be saved\n")
  expect_lacks("${OUT}" " blocks, 15 to ")
  expect_has("${OUT}" "\ns.dat: taskhist recover s.dat OUT saves 39 blocks\n")
  # Two stretches: each gives only the blocks seen in it.
  file(COPY_FILE ${WORK}/orig.dat ${WORK}/t.dat)
  set(starts "")
  foreach(block 10 40)
    block_offset(orig.dat ${block} at)
    list(APPEND starts ${at})
  endforeach()
  foreach(at IN LISTS starts)
    math(EXPR end "${at} + 5")
    helper(fill t.dat ${at} ${end})
  endforeach()
  taskhist(1 recover t.dat r2.dat)
  expect_has("${OUT}" "at least 1 block)")
  expect_lacks("${OUT}" "by the header's node count")
  expect_has("${OUT}" "the header counts 62 nodes: 2 of them could not be saved")
endfunction()

# The advice of check, stat and recover leads to the fix that loses
# nothing whenever one exists. The main file deleted, its copy sound:
# check names the copy.
function(case_repair_missing)
  make_sample()
  file(REMOVE ${WORK}/s.dat)
  taskhist(1 check s.dat)
  expect_has("${OUT}" "s.dat: problem: no such file")
  expect_has("${OUT}" "s.dat.bak: sound")
  expect_has("${OUT}" "s.dat: init would load the copy s.dat.bak")
  expect_has("${OUT}" "taskhist recover --from-copy s.dat restores the file from it")
  restore_loses_nothing()
endfunction()

# recover --from-copy of s.dat gives back the sample's bytes, and both
# files are then sound.
function(restore_loses_nothing)
  taskhist(0 recover --from-copy s.dat)
  helper(same orig.dat s.dat)
  taskhist(0 check s.dat)
endfunction()

# One kind digit flipped in the line of "downloading": the file loads in
# part, the copy whole, and the record bytes of both are the same.
function(case_repair_kind)
  make_sample()
  poke_block(s.dat 1 23)
  taskhist(1 check s.dat)
  expect_has("${OUT}" "(matches)")
  expect_has("${OUT}" "taskhist recover --from-copy s.dat restores the file from it")
  expect_lacks("${OUT}" "taskhist recover s.dat OUT")
  expect_has("${OUT}" "the two files hold the same record bytes, but their node lines differ")
  taskhist(1 check --json s.dat)
  expect_has("${OUT}" "\"same_record_bytes\": true")
  taskhist(1 stat s.dat)
  expect_has("${OUT}" "file:     s.dat: ")
  expect_has("${OUT}" ", format 02.05, loads in part\n")
  expect_has("${OUT}" "copy:     s.dat.bak: ")
  expect_has("${OUT}" ", format 02.05, loads\n")
  # recover takes that block's line from the copy: nothing is lost.
  taskhist(0 recover s.dat r.dat)
  expect_has("${OUT}" "check value matches")
  expect_has("${OUT}" "\nfrom s.dat.bak: block at offset ")
  helper(same orig.dat r.dat)
  restore_loses_nothing()
endfunction()

# A file cut short inside block 40 of 62: recover says so and counts what
# is missing.
function(case_recover_cut_short)
  helper(export-doc d.json 60)
  taskhist(0 import d.json c.dat)
  file(REMOVE ${WORK}/c.dat.bak)
  block_offset(c.dat 40 at)
  file(SIZE ${WORK}/c.dat size)
  math(EXPR cut "${size} - ${at} - 50")
  helper(cut c.dat ${cut})
  math(EXPR end "${at} + 50")
  taskhist(1 recover c.dat r2.dat)
  expect_has("${OUT}" "lost: the file is cut short after ${end} bytes, inside the block at offset ${at} (the record runs past the end of the file); 22 blocks are missing by the header's node count\n")
endfunction()

# damage(<file> <kind>): one kind of damage of a row of
# case_recover_pair: "bit:B:D" flips the lowest bit D bytes into block B,
# "line:B" spoils block B's "item=" tag, "fill:FROM:TO" overwrites bytes,
# "cut:N" removes the last N bytes, "none" leaves the file alone.
function(damage file kind_text)
  string(REPLACE ":" ";" parts "${kind_text}")
  list(GET parts 0 kind)
  if(kind STREQUAL "bit")
    list(GET parts 1 block)
    list(GET parts 2 delta)
    poke_block(${file} ${block} ${delta})
  elseif(kind STREQUAL "line")
    list(GET parts 1 block)
    helper(break-line ${file} ${block})
  elseif(kind STREQUAL "fill")
    list(GET parts 1 from)
    list(GET parts 2 to)
    helper(fill ${file} ${from} ${to})
  elseif(kind STREQUAL "cut")
    list(GET parts 1 n)
    helper(cut ${file} ${n})
  endif()
endfunction()

# recover reads the file and its copy together and takes each block from
# the one that holds it whole at that place: one bad block in each file
# (or a file cut short, or its header lost) comes back whole, with a line
# for the blocks taken from the copy. Rows: damage of s.dat, of
# s.dat.bak, exit status, a line of the report ("-": all blocks saved).
function(case_recover_pair)
  set(rows
    "bit:2:200|bit:9:150|0|from s.dat.bak: block at offset 238: the two files differ there, and the copy's record makes the check value match"
    "bit:7:70|bit:3:70|0|from s.dat.bak: block at offset 9302: the file's record there fails the record check"
    "cut:5000|none|0|from s.dat.bak: 9 blocks at offsets 576 to 9975: the file holds no readable block there"
    "fill:0:300|fill:6000:7000|0|from s.dat.bak: 3 blocks at offsets 50 to 238: the file holds no readable block there"
    "line:4|line:8|0|from s.dat.bak: block at offset 576: the file holds no readable block there"
    "bit:5:10|none|0|from s.dat.bak: block at offset 8953: the two node lines differ there, and only the copy's parent stands before it"
    "line:4|line:4|1|saved 12 blocks (9 categories, 3 items)")
  foreach(row IN LISTS rows)
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 in_file)
    list(GET row 1 in_copy)
    list(GET row 2 status)
    list(GET row 3 line)
    make_sample()
    damage(s.dat ${in_file})
    damage(s.dat.bak ${in_copy})
    file(REMOVE ${WORK}/r.dat ${WORK}/r.dat.bak)
    taskhist(${status} recover s.dat r.dat)
    expect_has("${OUT}" "\n${line}")
    if(status EQUAL 0)
      expect_has("${OUT}" "s.dat.bak: holds the same save: ")
      expect_has("${OUT}" "the header counts 13 nodes: 0 of them could not be saved\n")
      helper(same orig.dat r.dat)
      # With both files damaged, check's advice counts what recover
      # saves of the two.
      if(NOT in_copy STREQUAL "none")
        taskhist(1 check s.dat)
        expect_has("${OUT}" "\ns.dat: taskhist recover s.dat OUT saves 13 blocks (")
        expect_has("${OUT}" " of them from its copy, so that nothing is lost)\n")
      endif()
    endif()
  endforeach()
  # A copy of another save is not used: only the file's own blocks.
  make_sample()
  helper(export-doc other.json 3)
  taskhist(0 import other.json other.dat)
  file(COPY_FILE ${WORK}/other.dat ${WORK}/s.dat.bak)
  helper(break-line s.dat 4)
  file(REMOVE ${WORK}/r.dat ${WORK}/r.dat.bak)
  taskhist(1 recover s.dat r.dat)
  expect_has("${OUT}" "\ns.dat.bak: not used: it holds another save (check value ")
  expect_lacks("${OUT}" "from s.dat.bak")
  helper(saved orig.dat r.dat 4)
endfunction()

# demo uses an existing history (or its copy alone) only with --force.
function(case_demo_existing)
  make_sample()
  taskhist(2 demo s.dat)
  expect_one_error_line("taskhist demo: s.dat: exists already; the demo would add three sample downloads")
  expect_same_bytes(orig.dat s.dat "demo changed a history without --force")
  file(REMOVE ${WORK}/s.dat)
  taskhist(2 demo s.dat)
  expect_one_error_line("s.dat.bak: exists already")
  taskhist(0 demo --force s.dat)
  expect_has("${OUT}" "1. init = 0: the history was loaded")
endfunction()

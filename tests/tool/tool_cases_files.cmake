# Cases of files as users meet them (read-only files, folders, names
# outside ASCII, restoring from the copy, standard input) and of the
# command line's own conveniences: included by tool_cases.cmake.

# A history the user may read but not write: every reading command works.
# The tool runs as another user (root opens a read-only file for writing
# all the same). Under the emulator Wine reaches every file by its full
# path, and the other user may not pass the folders above WORK (a clone in
# a private folder), so the case runs in a folder of its own below the
# temporary folder, with a Wine prefix of that user's own there (Wine
# takes only a prefix its user owns).
function(case_read_only)
  make_sample()
  find_program(setpriv setpriv)
  if(NOT setpriv)
    message(FATAL_ERROR "setpriv is needed to run the tool as another user")
  endif()
  set(place ${WORK})
  set(tool ${TOOL})
  if(emulator)
    set(tmp /tmp)
    if(DEFINED ENV{TMPDIR})
      set(tmp $ENV{TMPDIR})
    endif()
    string(RANDOM LENGTH 16 tag)
    set(place ${tmp}/taskhist-read-only-${tag})
    file(MAKE_DIRECTORY ${place}/home/prefix)
    file(COPY ${WORK}/s.dat ${WORK}/s.dat.bak ${WORK}/orig.dat ${TOOL} DESTINATION ${place})
    get_filename_component(name ${TOOL} NAME)
    set(tool ${place}/${name})
    execute_process(COMMAND chown -R nobody ${place}/home RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      file(REMOVE_RECURSE ${place})
      message(FATAL_ERROR "chown of the other user's Wine prefix failed")
    endif()
  endif()
  file(CHMOD ${place}/s.dat ${place}/s.dat.bak PERMISSIONS OWNER_READ GROUP_READ WORLD_READ)
  file(CHMOD ${place} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
  set(as_nobody ${setpriv} --reuid=nobody --regid=nogroup --clear-groups)
  if(emulator)
    list(APPEND as_nobody env HOME=${place}/home WINEPREFIX=${place}/home/prefix WINEDEBUG=-all
         ${emulator})
  endif()
  read_only_checks()
  if(emulator)
    execute_process(COMMAND ${setpriv} --reuid=nobody --regid=nogroup --clear-groups env
                            WINEPREFIX=${place}/home/prefix wineserver -w)
    file(REMOVE_RECURSE ${place})
  endif()
  if(failure)
    message(FATAL_ERROR "${failure}")
  endif()
endfunction()

# The checks of case_read_only, run as the other user in `place`; sets
# `failure` in the caller's scope to the first that fails.
macro(read_only_checks)
  set(failure "")
  if(emulator)
    # The first run sets the prefix up and says so on standard error.
    execute_process(COMMAND ${as_nobody} ${tool} --version WORKING_DIRECTORY ${place}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_FILE ${WORK}/.stderr)
    file(READ ${WORK}/.stderr err)
    if(NOT rc EQUAL 0)
      set(failure "taskhist --version in the other user's Wine prefix: exit status ${rc}\n${err}")
    endif()
  endif()
  foreach(cmd "show" "stat" "check" "export" "export;--csv" "find;setup")
    if(failure)
      break()
    endif()
    list(GET cmd 0 name)
    set(rest ${cmd})
    list(REMOVE_AT rest 0)
    execute_process(COMMAND ${as_nobody} ${tool} ${name} s.dat ${rest} WORKING_DIRECTORY ${place}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_FILE ${WORK}/.stderr)
    file(READ ${WORK}/.stderr err)
    if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
      set(failure "taskhist ${name} on a read-only history: exit status ${rc}\n${err}")
    elseif(name STREQUAL "show" AND NOT out MATCHES "s\\.dat: format 02\\.05")
      set(failure "show on a read-only history printed:\n${out}")
    elseif(name STREQUAL "find" AND NOT out MATCHES "setup\\.exe")
      set(failure "find on a read-only history printed:\n${out}")
    endif()
  endforeach()
  if(NOT failure)
    # The files really are read-only for that user: demo, which writes,
    # fails, and they are as they were.
    execute_process(COMMAND ${as_nobody} ${tool} demo s.dat WORKING_DIRECTORY ${place}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_FILE ${WORK}/.stderr)
    file(READ ${WORK}/.stderr err)
    file(SHA256 ${place}/s.dat now)
    file(SHA256 ${place}/orig.dat before)
    if(rc EQUAL 0)
      set(failure "the read-only history could be written: ${out}")
    elseif(NOT err MATCHES "s\\.dat: could not be written")
      set(failure "demo on a read-only history said:\n${err}")
    elseif(NOT now STREQUAL before)
      set(failure "the read-only history changed")
    endif()
  endif()
  if(NOT failure)
    # The copy writable, the main file not: the library saves only the
    # copy and its init takes the copy; check says so, before and after a
    # command that saves.
    file(CHMOD ${place}/s.dat.bak PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ GROUP_WRITE
         WORLD_READ WORLD_WRITE)
    foreach(step before after)
      if(step STREQUAL "after")
        execute_process(COMMAND ${as_nobody} ${tool} demo s.dat WORKING_DIRECTORY ${place}
                        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_FILE ${WORK}/.stderr)
        if(NOT rc EQUAL 0)
          file(READ ${WORK}/.stderr err)
          set(failure "demo with a writable copy: exit status ${rc}\n${err}")
          break()
        endif()
      endif()
      execute_process(COMMAND ${as_nobody} ${tool} check s.dat WORKING_DIRECTORY ${place}
                      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_FILE ${WORK}/.stderr)
      if(NOT out MATCHES "init would load the copy s\\.dat\\.bak")
        set(failure "check of a read-only history with a writable copy (${step} demo) said:\n${out}")
        break()
      endif()
    endforeach()
    file(SHA256 ${place}/s.dat now)
    if(NOT failure AND NOT now STREQUAL before)
      set(failure "the read-only main file changed")
    endif()
  endif()
endmacro()

function(case_paths)
  make_sample()
  # A folder given as a history file.
  file(MAKE_DIRECTORY ${WORK}/folder.dat)
  foreach(cmd show stat check export)
    taskhist(2 ${cmd} folder.dat)
    expect_one_error_line("folder.dat: is a directory")
  endforeach()
  taskhist(2 import --force s.json folder.dat)
  # A FIFO as a history file, or as the copy of a damaged one: refused at
  # once by every command, never waited on (ctest stops a case that hangs).
  find_program(mkfifo mkfifo)
  if(mkfifo)
    execute_process(COMMAND ${mkfifo} ${WORK}/fifo.dat ${WORK}/bad.dat.bak)
    file(WRITE ${WORK}/bad.dat "not a history")
    foreach(cmd show stat check export upgrade "find;setup" "recover;fifo.dat;out.dat")
      list(GET cmd 0 name)
      set(rest ${cmd})
      list(REMOVE_AT rest 0)
      if(name STREQUAL "recover")
        taskhist(2 ${cmd})
      else()
        taskhist(2 ${name} fifo.dat ${rest})
      endif()
      if(emulator)
        expect_one_error_line("fifo.dat: ")  # Wine shows a FIFO as no file at all
      else()
        expect_one_error_line("fifo.dat: is not a regular file")
      endif()
      if(name STREQUAL "recover")
        continue()
      endif()
      run(out err rc ${TOOL} ${name} bad.dat ${rest})
      if(rc EQUAL 0)
        message(FATAL_ERROR "taskhist ${cmd} took a damaged history with a FIFO for its copy")
      endif()
    endforeach()
  endif()
  # Names outside ASCII: a folder that the ANSI code page (1252 under Wine)
  # cannot write, a file name that it can.
  taskhist_to(s.json export s.dat)
  file(MAKE_DIRECTORY ${WORK}/张三)
  taskhist(0 import s.json 张三/café.dat)
  expect_has("${OUT}" "into 张三/café.dat and 张三/café.dat.bak")
  expect_file_exists(张三/café.dat YES)
  expect_file_exists(张三/café.dat.bak YES)
  # (th_testfile hands its names to the library as they are: a plain copy)
  file(COPY_FILE ${WORK}/张三/café.dat ${WORK}/plain.dat)
  helper(same s.dat plain.dat)
  taskhist(0 show 张三/café.dat)
  expect_has("${OUT}" "张三/café.dat: format 02.05")
  taskhist(0 check 张三/café.dat)
  expect_has("${OUT}" "both files are sound")
  taskhist(0 upgrade 张三/café.dat)
  expect_has("${OUT}" "nothing written")
  taskhist_to(again.json export 张三/café.dat)
  digest_of(s.json first)
  digest_of(again.json second)
  if(NOT first STREQUAL second)
    message(FATAL_ERROR "export through a non-ASCII path differs")
  endif()
  # A file name that the ANSI code page cannot hold either: the library
  # writes under another name, which the tool then moves.
  taskhist(0 import s.json 张三/历史.dat)
  expect_file_exists(张三/历史.dat.bak YES)
  file(GLOB left ${WORK}/张三/taskhist-new-*)
  if(left)
    message(FATAL_ERROR "files left behind: ${left}")
  endif()
  taskhist(0 check 张三/历史.dat)
  expect_has("${OUT}" "both files are sound")
  # An absolute name is a file on every system, never an option (a
  # Windows-style "/name").
  taskhist(0 import s.json ${WORK}/abs.dat)
  expect_file_exists(abs.dat.bak YES)
  taskhist(0 show ${WORK}/abs.dat)
  expect_has("${OUT}" "abs.dat: format 02.05")
  # Standard input for the document.
  execute_process(COMMAND ${emulator} ${TOOL} import - in.dat WORKING_DIRECTORY ${WORK}
                  INPUT_FILE ${WORK}/s.json RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_FILE ${WORK}/.stderr)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "import from standard input: exit status ${rc}")
  endif()
  helper(same s.dat in.dat)
  # No progress when standard error is not a terminal.
  file(READ ${WORK}/.stderr err)
  if(NOT err STREQUAL "")
    message(FATAL_ERROR "import wrote to a standard error that is not a terminal:\n${err}")
  endif()

  # A history from standard input, for the commands that only read it:
  # the same output as from its file, named "standard input".
  from_stdin(s.dat 0 export -)
  file(WRITE ${WORK}/stdin.json "${OUT}")
  expect_same_bytes(stdin.json s.json "export of standard input differs from the file's")
  taskhist(0 show s.dat)
  string(REPLACE "s.dat: format" "standard input: format" shown "${OUT}")
  from_stdin(s.dat 0 show -)
  if(NOT OUT STREQUAL shown)
    message(FATAL_ERROR "show of standard input:\n${OUT}\n--- the file's:\n${shown}")
  endif()
  from_stdin(s.dat 0 stat -)
  expect_has("${OUT}" "file:     standard input: ")
  expect_lacks("${OUT}" "copy:")
  from_stdin(s.dat 0 find - setup)
  expect_has("${OUT}" "1 item matches")
  # It has no copy: a damaged one does not load.
  file(COPY_FILE ${WORK}/s.dat ${WORK}/bad.dat)
  helper(poke bad.dat -1)
  from_stdin(bad.dat 1 show -)
  expect_one_error_line("taskhist show: standard input: does not load (check value ")
  # The commands that work on a file and its copy need their names.
  foreach(cmd "check;-" "upgrade;-" "demo;-" "recover;-;out.dat" "recover;s.dat;-" "import;s.json;-")
    from_stdin(s.dat 2 ${cmd})
    expect_one_error_line(" works on a history file and its copy FILE.bak by name")
  endforeach()
  expect_file_exists(out.dat NO)
endfunction()

# from_stdin(<file of WORK> <exit status> args...): runs the tool with the
# file as its standard input; leaves its output in OUT and ERR.
function(from_stdin input expect)
  execute_process(COMMAND ${emulator} ${TOOL} ${ARGN} WORKING_DIRECTORY ${WORK}
                  INPUT_FILE ${WORK}/${input} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_FILE ${WORK}/.stderr)
  file(READ ${WORK}/.stderr err)
  if(NOT "${rc}" STREQUAL "${expect}")
    message(FATAL_ERROR "taskhist ${ARGN} < ${input}: exit status ${rc}, expected ${expect}\n"
                        "--- stdout\n${out}\n--- stderr\n${err}")
  endif()
  set(OUT "${out}" PARENT_SCOPE)
  set(ERR "${err}" PARENT_SCOPE)
endfunction()

function(case_restore_copy)
  make_sample()
  helper(poke s.dat -1)
  file(COPY_FILE ${WORK}/s.dat ${WORK}/damaged.orig)
  taskhist(1 check s.dat)
  expect_has("${OUT}" "taskhist recover --from-copy s.dat restores the file from it")
  taskhist(0 recover --from-copy s.dat)
  expect_has("${OUT}" "restored s.dat from its copy s.dat.bak")
  expect_has("${OUT}" "the damaged file is kept as s.dat.damaged")
  helper(same orig.dat s.dat)
  expect_same_bytes(damaged.orig s.dat.damaged "the damaged file was not kept as it was")
  taskhist(0 check s.dat)
  # A file that loads is not replaced; a copy that does not load is no source.
  taskhist(2 recover --from-copy s.dat)
  expect_one_error_line("s.dat: loads; --from-copy restores only")
  helper(poke s.dat -1)
  helper(poke s.dat.bak -1)
  taskhist(1 recover --from-copy s.dat)
  expect_one_error_line("s.dat.bak: does not load either")
  # upgrade rewrites a damaged copy and says so.
  make_sample()
  helper(poke s.dat.bak -1)
  taskhist(0 upgrade s.dat)
  expect_has("${OUT}" "s.dat.bak: did not load; rewritten from s.dat")
  helper(same orig.dat s.dat.bak)
endfunction()

function(case_command_line)
  make_sample()
  taskhist(2 shwo s.dat)
  expect_one_error_line("taskhist: unknown command 'shwo' (did you mean 'show'?)")
  taskhist(0 help)
  expect_has("${OUT}" "EXIT STATUS")
  taskhist(0 help recover)
  expect_has("${OUT}" "--from-copy")
  expect_has("${OUT}" "Usage: taskhist recover ")
  taskhist(0 show --help)
  expect_has("${OUT}" "Usage: taskhist show ")
  expect_has("${OUT}" "--text auto|gbk|utf8|hex ")
  expect_lacks("${OUT}" ":{auto")
  taskhist(2 help frob)
  expect_one_error_line("unknown command 'frob'")
  taskhist(0 --version)
  expect_has("${OUT}" "taskhist 5.2.0.148")
  expect_has("${OUT}" "taskhistory library 5.2.0.148")
  taskhist(2 find s.dat "")
  expect_one_error_line("taskhist find: TEXT")
  expect_lacks("${ERR}" "find: find:")
  taskhist(0 stat --json s.dat)
  expect_has("${OUT}" "\"items\": 4")
  expect_has("${OUT}" "\"saved_size\": ")
  # CSV for spreadsheets: a byte order mark on request, formulas as text.
  file(WRITE ${WORK}/f.json "{\"format\":\"taskhist-export\",\"version\":1,\"root\":{\"kind\":\"category\",\"children\":[{\"kind\":\"item\",\"text1\":\"=HYPERLINK(1)\",\"text2\":\"-2\",\"text3\":\"plain\"}]}}")
  taskhist(0 import f.json f.dat)
  expect_has("${OUT}" "imported 1 category and 1 item")
  taskhist_to(f.csv export --csv --bom f.dat)
  file(READ ${WORK}/f.csv csv HEX)
  string(SUBSTRING "${csv}" 0 6 head)
  if(NOT head STREQUAL "efbbbf")
    message(FATAL_ERROR "no byte order mark: ${head}")
  endif()
  file(READ ${WORK}/f.csv csv)
  expect_has("${csv}" "\"'=HYPERLINK(1)\",\"'-2\",plain,")
endfunction()

# The manual page and the bash completion name every command of the tool.
function(case_manual)
  set(tools ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../../tools)
  file(READ ${tools}/taskhist.1 manual)
  file(READ ${tools}/taskhist-completion.bash completion)
  taskhist(0 help)
  foreach(cmd demo show check stat export import find recover upgrade help)
    expect_has("${OUT}" "  ${cmd} ")
    expect_has("${manual}" ".BI \"${cmd} ")
    expect_has("${completion}" "${cmd}")
  endforeach()
  foreach(option json text csv bom force from\\-copy)
    expect_has("${manual}" "\\-\\-${option}")
  endforeach()
  find_program(bash bash)
  if(bash)
    execute_process(COMMAND ${bash} -c "source '${tools}/taskhist-completion.bash'; COMP_WORDS=(taskhist rec); COMP_CWORD=1; _taskhist; echo \${COMPREPLY[*]}; COMP_WORDS=(taskhist recover --fr); COMP_CWORD=2; _taskhist; echo \${COMPREPLY[*]}"
                    OUTPUT_VARIABLE words RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT words STREQUAL "recover\n--from-copy\n")
      message(FATAL_ERROR "bash completion gave: ${words}")
    endif()
  endif()
endfunction()

# Progress: on a terminal for work of more than a second, never elsewhere.
# The terminal is a pseudo-terminal from script(1) (under the emulator a
# Wine console on it). The tool's test clock (TASKHIST_PROGRESS_TICK) moves
# half a second at each look, so the line comes after the same amount of
# work on a machine of any speed; the last run goes by the real clock.
function(case_progress)
  find_program(script script)
  if(NOT script)
    message(FATAL_ERROR "script(1) is needed for a terminal")
  endif()
  helper(export-doc many.json 30000)
  set(ENV{TASKHIST_PROGRESS_TICK} 0.5)
  taskhist(0 import many.json plain.dat)
  expect_lacks("${ERR}" "importing")
  on_terminal(shown import many.json tty.dat)
  expect_has("${shown}" "importing many.json: ")
  expect_has("${shown}" " nodes/s")
  expect_has("${shown}" "s left")
  expect_has("${shown}" "imported 2 categories and 30000 items")
  # Output on the same terminal never runs into a progress line: find
  # prints its matches (items 9999, 19999 and 29999) while its walk shows
  # progress, which is cleared (a carriage return before the match) first.
  on_terminal(found find tty.dat 9999)
  expect_has("${found}" " nodes/s")
  expect_has("${found}" "text2: 29999.zip")
  expect_has("${found}" "3 items match")
  if(found MATCHES "nodes/s[^\r\n]*item ")
    message(FATAL_ERROR "a match ran into the progress line:\n${found}")
  endif()
  # Work of fewer nodes than a look at the clock waits for shows none,
  # however much time passes.
  helper(export-doc few.json 100)
  on_terminal(few import few.json few.dat)
  expect_has("${few}" "imported 2 categories and 100 items")
  expect_lacks("${few}" "importing")
  # By the real clock, work held up for two seconds shows a line (the
  # document comes through a pipe that stalls halfway; its size is not
  # known, so there is no time left). A slower machine only holds it up
  # longer.
  unset(ENV{TASKHIST_PROGRESS_TICK})
  list(JOIN emulator " " prefix)
  file(WRITE ${WORK}/stalled.sh "(head -c 1000000 many.json; sleep 2; tail -c +1000001 many.json) | ${prefix} \"${TOOL}\" import - stalled.dat\n")
  shell_on_terminal(stalled "sh stalled.sh")
  expect_has("${stalled}" "importing standard input: ")
  expect_has("${stalled}" " nodes/s")
  expect_lacks("${stalled}" "s left")
  expect_has("${stalled}" "imported 2 categories and 30000 items")
endfunction()

# Memory running out is named as such, with its own exit status, and
# leaves no file behind: a limit on the address space (prlimit), natively
# and without sanitizers, which need more address space than any limit
# that would still let the tool start.
function(case_out_of_memory)
  helper(export-doc many.json 300000)
  file(WRITE ${WORK}/long.json "{\"format\":\"taskhist-export\",\"version\":1,\"root\":{\"kind\":\"category\",\"children\":[{\"kind\":\"item\",\"text1\":\"")
  string(REPEAT "a" 1000000 chunk)
  foreach(i RANGE 1 30)
    file(APPEND ${WORK}/long.json "${chunk}")
  endforeach()
  file(APPEND ${WORK}/long.json "\"}]}}")
  find_program(prlimit prlimit)
  if(emulator OR SANITIZE OR NOT prlimit)
    message(STATUS "running out of memory is tested natively, without sanitizers, with prlimit")
    return()
  endif()
  # The tree outgrows memory in the library; a value too long to hold
  # outgrows it in the tool's reader.
  foreach(doc many long)
    execute_process(COMMAND ${prlimit} --as=40000000 ${TOOL} import ${doc}.json ${doc}.dat
                    WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE OUT
                    ERROR_VARIABLE ERR)
    if(NOT rc EQUAL 4)
      message(FATAL_ERROR "import of ${doc}.json with 40 MB: exit status ${rc}, expected 4\n${ERR}")
    endif()
    expect_one_error_line("taskhist import: ${doc}.json: ")
    expect_has("${ERR}" "out of memory")
    expect_file_exists(${doc}.dat NO)
    expect_file_exists(${doc}.dat.bak NO)
  endforeach()
  expect_has("${ERR}" "long.json: out of memory while reading it")
  # Without the limit the same documents import, or are refused for what
  # they hold.
  taskhist(0 import many.json many.dat)
  expect_has("${OUT}" "300000 items")
  taskhist(1 import long.json long.dat)
  expect_one_error_line("/root/children/0/text1: length 30000000 exceeds 1024")
endfunction()

# On a terminal (a Wine console under the emulator, which takes text as
# UTF-16) names outside ASCII show as themselves, on standard output and
# in the error lines on standard error. The terminal is a pseudo-terminal
# from script(1); what it shows is compared without its control sequences.
function(on_terminal out_var)
  list(JOIN emulator " " prefix)
  list(JOIN ARGN " " command)
  shell_on_terminal(shown "${prefix} ${TOOL} ${command}")
  set(${out_var} "${shown}" PARENT_SCOPE)
endfunction()

# The same for a shell command line.
function(shell_on_terminal out_var command)
  execute_process(COMMAND ${script} -qec "${command}" /dev/null
                  WORKING_DIRECTORY ${WORK} OUTPUT_VARIABLE shown)
  string(ASCII 27 escape)
  # A console may move the cursor over blanks instead of writing them.
  string(REPLACE "${escape}[C" " " shown "${shown}")
  foreach(n RANGE 1 9)
    string(REPEAT " " ${n} blanks)
    string(REPLACE "${escape}[${n}C" "${blanks}" shown "${shown}")
  endforeach()
  string(REGEX REPLACE "${escape}\\[[0-9;?]*[A-Za-z]" "" shown "${shown}")
  set(${out_var} "${shown}" PARENT_SCOPE)
endfunction()

function(case_console)
  find_program(script script)
  if(NOT script)
    message(FATAL_ERROR "script(1) is needed for a terminal")
  endif()
  make_sample()
  taskhist_to(s.json export s.dat)
  file(MAKE_DIRECTORY ${WORK}/张三)
  taskhist(0 import s.json 张三/café.dat)
  on_terminal(shown show 张三/café.dat)
  expect_has("${shown}" "张三/café.dat:")
  foreach(name IN LISTS default_names)
    expect_has("${shown}" "${name}")
  endforeach()
  on_terminal(shown show 张三/missing.dat)
  expect_has("${shown}" "张三/missing.dat:")
  on_terminal(shown import s.json 张三/café.dat)
  expect_has("${shown}" "张三/café.dat")
  expect_has("${shown}" "--force")
endfunction()

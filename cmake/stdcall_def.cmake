# Writes a module definition file whose entries carry the stdcall argument
# sizes ("init@8"), for dlltool to build import libraries from: a caller
# compiled against taskhistory.h refers to "_init@8", and dlltool's
# --kill-at maps that symbol to the plain export name "init".
#
# Inputs: NM (the MinGW nm), ARCHIVE (the static library that defines the
# exports), DEF (the plain module definition file), OUT (the file to write).
# Fails when an exported name has no stdcall definition in ARCHIVE.
execute_process(COMMAND ${NM} -g --defined-only ${ARCHIVE}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${ARCHIVE}")
endif()

file(STRINGS ${DEF} def_lines)
set(in_exports FALSE)
set(text "LIBRARY taskhistory.dll\nEXPORTS\n")
foreach(line IN LISTS def_lines)
  string(STRIP "${line}" line)
  if(line MATCHES "^EXPORTS")
    set(in_exports TRUE)
  elseif(in_exports AND line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)$")
    set(name ${CMAKE_MATCH_1})
    if(NOT symbols MATCHES " T _${name}@([0-9]+)\n")
      message(FATAL_ERROR "no stdcall definition of ${name} in ${ARCHIVE}")
    endif()
    string(APPEND text "    ${name}@${CMAKE_MATCH_1}\n")
  endif()
endforeach()
file(WRITE ${OUT} "${text}")

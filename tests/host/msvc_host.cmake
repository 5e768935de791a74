# The host of msvc_host.c, built as a Visual Studio project builds it, and
# run. Inputs: BITS (32 or 64), CC (clang), LINK (lld-link), DLLTOOL (llvm-dlltool),
# SOURCE (msvc_host.c), INCLUDE (the folder of taskhistory.h), LIB (the
# import library to link), DLL (taskhistory.dll), EMULATOR ("|"-separated,
# empty for a native run) and WORK (a folder of its own). Fails with the
# linker's message when the link is refused, and when the host fails a
# check. With REFUSAL set, the link must instead fail with that message
# (matched with the linker's line breaks and indents taken out).
cmake_minimum_required(VERSION 3.21)
string(REPLACE "|" ";" emulator "${EMULATOR}")
set(ENV{WINEDEBUG} -all)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(step what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}${err}")
  endif()
endfunction()

if(BITS EQUAL 32)
  # 32-bit: stdcall names carry their argument sizes, and Visual Studio's
  # 32-bit projects link with /SAFESEH.
  set(target i686-pc-windows-msvc)
  set(machine i386)
  set(kernel32 "GetStdHandle@4\nWriteFile@20\nExitProcess@4\n")
  set(link_flags /safeseh /machine:x86)
else()
  set(target x86_64-pc-windows-msvc)
  set(machine i386:x86-64)
  set(kernel32 "GetStdHandle\nWriteFile\nExitProcess\n")
  set(link_flags /machine:x64)
endif()
step("compiling for ${target}"
  ${CC} -target ${target} -ffreestanding -O2 -Wall -Wextra -Werror -I${INCLUDE}
  -c ${SOURCE} -o msvc_host.obj)
# The three kernel32 functions the host calls, as an import library of
# the same format (no Windows SDK here).
file(WRITE ${WORK}/kernel32.def "LIBRARY kernel32.dll\nEXPORTS\n${kernel32}")
step("making kernel32.lib" ${DLLTOOL} -m ${machine} -k -d kernel32.def -D kernel32.dll -l kernel32.lib)
set(link_command ${LINK} /nologo ${link_flags} /nodefaultlib /subsystem:console
  /entry:msvc_host_start /out:msvc_host.exe msvc_host.obj kernel32.lib ${LIB})
if(DEFINED REFUSAL)
  execute_process(COMMAND ${link_command} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \t\r\n]+" " " said "${out}${err}")
  string(FIND "${said}" "${REFUSAL}" at)
  if(rc EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "linking with /SAFESEH against ${LIB} was to fail with "
                        "\"${REFUSAL}\"; it gave ${rc}:\n${out}${err}")
  endif()
  message(STATUS "refused as expected: ${REFUSAL}")
  return()
endif()
step("linking (${link_flags}) against ${LIB}" ${link_command})
file(COPY ${DLL} DESTINATION ${WORK})
execute_process(COMMAND ${emulator} msvc_host.exe WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_FILE ${WORK}/.stderr)
if(NOT rc EQUAL 0 OR NOT out MATCHES "msvc host: [0-9]+ checks, 0 failed\n")
  message(FATAL_ERROR "msvc_host.exe: exit status ${rc}\n${out}")
endif()
message(STATUS "${out}")

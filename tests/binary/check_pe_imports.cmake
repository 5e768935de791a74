# The DLL imports only Windows system DLLs: its C and C++ runtime is linked
# in, so no libgcc, libstdc++ or libwinpthread DLL has to travel with it.
# Inputs: OBJDUMP, LIB.
include(${CMAKE_CURRENT_LIST_DIR}/check_common.cmake)

set(system_dlls kernel32.dll msvcrt.dll ntdll.dll user32.dll advapi32.dll)

th_run(listing ${OBJDUMP} -p ${LIB})
string(REGEX MATCHALL "DLL Name: [^\n]+" entries "${listing}")
if(NOT entries)
  message(FATAL_ERROR "${LIB}:\nno import table found")
endif()
set(problems "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^DLL Name: *" "" dll "${entry}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" lower)
  if(NOT lower IN_LIST system_dlls AND NOT lower MATCHES "^api-ms-win-")
    string(APPEND problems "imports a non-system DLL: ${dll}\n")
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "${LIB}:\n${problems}")
endif()
message(STATUS "${LIB}: imports only system DLLs")

# The shared library's dynamic symbol table defines exactly the names in
# EXPECTED, each as the default version VERSION ("init@@TASKHISTORY_1.0"),
# and besides them only the version node itself. Inputs: NM, LIB,
# EXPECTED, VERSION.
include(${CMAKE_CURRENT_LIST_DIR}/check_common.cmake)

th_run(listing ${NM} -D --defined-only ${LIB})
string(REPLACE "\n" ";" lines "${listing}")
set(names "")
set(problems "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>[@@version]"; the node is "<address> A
  # <version>" (GNU nm) or "... A <version>@@<version>" (llvm-nm).
  if(line MATCHES "^[0-9a-fA-F]* *A ${VERSION}(@@${VERSION})?$")
    continue()
  elseif(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)@@${VERSION}$")
    list(APPEND names ${CMAKE_MATCH_1})
  elseif(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)(@.*)?$")
    string(APPEND problems "not of version ${VERSION}: ${CMAKE_MATCH_1}${CMAKE_MATCH_2}\n")
    list(APPEND names ${CMAKE_MATCH_1})
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "${LIB}:\n${problems}")
endif()
th_compare_exports("${names}")

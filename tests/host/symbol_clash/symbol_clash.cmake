# A host that links this library and another that exports some of the
# same names (init, uninit, flush_to_disk) calls this library's: its
# symbols carry the version TASKHISTORY_1.0, so the host asks for
# "init@TASKHISTORY_1.0", which the other library's versioned "init" does
# not answer, even where the dynamic linker meets that library first:
#   preloaded  the host linked with this library first, the other one put
#              before it at run time (LD_PRELOAD);
#   needed     the host linked with the other library first, in a version
#              without those names (the same soname), run with the
#              version that has them: the other library comes first in
#              the search order.
# Inputs: CC, LIBDIR (the folder of libtaskhistory.so), INCLUDE (of
# taskhistory.h), SOURCE (this folder), WORK.
cmake_minimum_required(VERSION 3.21)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/run ${WORK}/link)

function(step what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}${err}")
  endif()
  set(said "${out}" PARENT_SCOPE)
endfunction()

set(flags -std=c11 -O2 -Wall -Wextra -Werror -fPIC)
file(WRITE ${WORK}/other.map "OTHER_1.0 {\n  global: *;\n};\n")
step("building the other library" ${CC} ${flags} -shared ${SOURCE}/other_library.c
     -Wl,-soname,libth_other.so.1 -Wl,--version-script=other.map -o run/libth_other.so.1)
step("building the other library as it was" ${CC} ${flags} -shared ${SOURCE}/other_library_before.c
     -Wl,-soname,libth_other.so.1 -Wl,--version-script=other.map -o link/libth_other.so.1)
file(CREATE_LINK libth_other.so.1 ${WORK}/run/libth_other.so SYMBOLIC)
file(CREATE_LINK libth_other.so.1 ${WORK}/link/libth_other.so SYMBOLIC)

set(rpath -Wl,--disable-new-dtags,-rpath,${WORK}/run:${LIBDIR})
step("linking the host, this library first" ${CC} ${flags} -I${INCLUDE} ${SOURCE}/clash_host.c
     -L${LIBDIR} -ltaskhistory -L${WORK}/run -lth_other ${rpath} -o host_ours_first)
step("linking the host, the other library first" ${CC} ${flags} -I${INCLUDE}
     ${SOURCE}/clash_host.c -L${WORK}/link -lth_other -L${LIBDIR} -ltaskhistory ${rpath}
     -o host_other_first)

# The other library's init is what the dynamic linker meets first in both
# cases: a host that asked for a plain "init" would get it.
step("reading the host's needed libraries" readelf -d host_other_first)
string(FIND "${said}" "libth_other.so.1" at_other)
string(FIND "${said}" "libtaskhistory.so" at_ours)
if(at_other EQUAL -1 OR at_ours EQUAL -1 OR NOT at_other LESS at_ours)
  message(FATAL_ERROR "host_other_first does not need the other library first:\n${said}")
endif()

set(failed "")
foreach(case IN ITEMS preloaded needed)
  if(case STREQUAL preloaded)
    set(run ${CMAKE_COMMAND} -E env LD_PRELOAD=${WORK}/run/libth_other.so.1 ./host_ours_first)
  else()
    set(run ./host_other_first)
  endif()
  execute_process(COMMAND ${run} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "${case}: ${out}${err}")
  if(NOT rc EQUAL 0)
    string(APPEND failed " ${case}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "the other library's init answered:${failed}")
endif()

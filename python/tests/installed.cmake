# The module as a user gets it: cmake --install into a fresh prefix (the
# package beside the library, found through _installed.py with no
# TASKHISTORY_LIBRARY set), and pip install --no-index --no-build-isolation
# --target from a copy of python/ (the build leaves its files in the copy).
#
# Inputs: PYTHON, BUILD_DIR, SOURCE (python/), WORK (emptied first), LIBDIR
# (relative), LIBRARY (the built library, for the pip-installed copy).
cmake_minimum_required(VERSION 3.20)

function(th_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}): ${ARGN}\n${out}${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/history)
set(prefix ${WORK}/prefix)
th_step("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# A session through the installed package: the library must be the one
# installed beside it.
set(session "import os, sys, taskhistory as t
want = os.path.realpath(sys.argv[1])
assert os.path.realpath(t.library_path()) == want, (t.library_path(), want)
with t.open(sys.argv[2], save=True) as h:
    h.category('downloading').add_item(text1='installed')
with t.open(sys.argv[2]) as h:
    assert [i.text1 for i in h.category('downloading').items] == ['installed']
print(t.__file__)")
th_step("a session through the installed package" ${CMAKE_COMMAND} -E env
  --unset=TASKHISTORY_LIBRARY PYTHONPATH=${prefix}/${LIBDIR}/python
  ${PYTHON} -c "${session}" ${prefix}/${LIBDIR}/libtaskhistory.so ${WORK}/history/a.dat)

file(COPY ${SOURCE}/ DESTINATION ${WORK}/source PATTERN __pycache__ EXCLUDE)
th_step("pip install" ${PYTHON} -m pip install --no-index --no-build-isolation --no-cache-dir
  --disable-pip-version-check -q --target ${WORK}/target ${WORK}/source)
th_step("a session through the pip-installed package" ${CMAKE_COMMAND} -E env
  TASKHISTORY_LIBRARY=${LIBRARY} PYTHONPATH=${WORK}/target
  ${PYTHON} -c "${session}" ${LIBRARY} ${WORK}/history/b.dat)

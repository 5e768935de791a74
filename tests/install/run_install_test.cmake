# Installs the built library into a fresh prefix and builds a consumer
# program against it through its CMake package and through pkg-config (on
# Windows also against the MSVC import library), then runs each build.
#
# Inputs: BUILD_DIR (the library's build tree), CONSUMER (the consumer's
# source folder), WORK (a scratch folder, emptied first), LIBDIR and BINDIR
# (the install's folders, relative), CC (the C compiler), GENERATOR; for a
# cross build also TOOLCHAIN (its toolchain file) and EMULATOR (what runs
# its programs).
cmake_minimum_required(VERSION 3.20)

function(th_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}): ${ARGN}")
  endif()
endfunction()

set(prefix ${WORK}/prefix)
set(history ${WORK}/none/history.dat)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# Runs a consumer program with the installed library where the OS looks
# for it: beside the program on Windows, on LD_LIBRARY_PATH elsewhere.
function(th_run_consumer what exe)
  if(TOOLCHAIN)
    get_filename_component(exe_dir ${exe} DIRECTORY)
    file(COPY ${prefix}/${BINDIR}/taskhistory.dll DESTINATION ${exe_dir})
    th_step("${what}" ${EMULATOR} ${exe} ${history})
  else()
    th_step("${what}" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR}
            ${exe} ${history})
  endif()
endfunction()

th_step("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
if(TOOLCHAIN)
  set(installed_files ${BINDIR}/taskhistory.dll ${LIBDIR}/libtaskhistory.dll.a
      ${LIBDIR}/taskhistory.lib)
  set(cross_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_EXE_LINKER_FLAGS=-static)
  set(exe_suffix .exe)
else()
  set(installed_files ${LIBDIR}/libtaskhistory.so)
endif()
foreach(installed include/taskhistory.h ${installed_files}
        ${LIBDIR}/cmake/taskhistory/taskhistoryConfig.cmake ${LIBDIR}/pkgconfig/taskhistory.pc)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

# Through find_package: only the fresh prefix may provide the package.
th_step("configuring the consumer" ${CMAKE_COMMAND} -S ${CONSUMER} -B ${WORK}/cmake-build
  -G ${GENERATOR} ${cross_args} -DCMAKE_C_COMPILER=${CC} -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_FIND_ROOT_PATH=${prefix}
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
th_step("building the consumer" ${CMAKE_COMMAND} --build ${WORK}/cmake-build)
file(COPY ${WORK}/cmake-build/consumer${exe_suffix} DESTINATION ${WORK}/cmake)
th_run_consumer("running the CMake-built consumer" ${WORK}/cmake/consumer${exe_suffix})

# Through pkg-config, with the installed .pc as the only one it sees.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig
          pkg-config --cflags --libs taskhistory
  OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know taskhistory")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
set(c_flags -std=c11 -Wall -Wextra -Werror)
if(TOOLCHAIN)
  list(APPEND c_flags -static)
endif()
th_step("compiling with pkg-config's flags"
  ${CC} ${c_flags} ${CONSUMER}/consumer.c ${pc_flags} -o ${WORK}/consumer-pc${exe_suffix})
th_run_consumer("running the pkg-config consumer" ${WORK}/consumer-pc${exe_suffix})

# The import library for MSVC holds the same symbols; MinGW's linker reads
# it too, which shows that every stdcall name resolves through it.
if(TOOLCHAIN)
  th_step("linking against taskhistory.lib"
    ${CC} ${c_flags} -I${prefix}/include ${CONSUMER}/consumer.c ${prefix}/${LIBDIR}/taskhistory.lib
    -o ${WORK}/consumer-lib.exe)
  th_run_consumer("running the consumer linked against taskhistory.lib" ${WORK}/consumer-lib.exe)
endif()
message(STATUS "the installed package works")

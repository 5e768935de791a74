# Installs the built library into a fresh prefix and builds a consumer
# program against it through its CMake package and through pkg-config (on
# Windows also against the MSVC import library, and through the package
# as a Visual Studio project would: clang for the MSVC ABI, lld-link, with
# /SAFESEH in 32 bits), then runs each build. Each find_package build
# checks which library file the package gave its link: the .so, MinGW's
# libtaskhistory.dll.a, or taskhistory.lib for the MSVC ABI.
#
# Inputs: BUILD_DIR (the library's build tree), CONSUMER (the consumer's
# source folder), WORK (a scratch folder, emptied first), LIBDIR, BINDIR
# and DOCDIR (the install's folders, relative), CC (the C compiler),
# GENERATOR; for a cross build also TOOLCHAIN (its toolchain file),
# EMULATOR (what runs its programs), BITS (32 or 64), MSVC_CC (clang),
# LLD_LINK, LLVM_DLLTOOL and MSVC_SOURCE (the freestanding host
# tests/host/msvc_host.c, which needs no C runtime).
cmake_minimum_required(VERSION 3.20)

function(th_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}): ${ARGN}")
  endif()
endfunction()

# The library file that the package gave the consumer built in `build`
# ends with `expected`.
function(th_linked what build expected)
  file(READ ${build}/linked_library.txt linked)
  get_filename_component(name "${linked}" NAME)
  if(NOT name MATCHES "^${expected}$")
    message(FATAL_ERROR "${what}: the package gave ${linked}, not ${expected}")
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
    execute_process(COMMAND ${EMULATOR} ${exe} ${history} WORKING_DIRECTORY ${exe_dir}
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${what} failed (${rc})")
    endif()
  else()
    th_step("${what}" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR}
            ${exe} ${history})
  endif()
endfunction()

th_step("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
if(TOOLCHAIN)
  set(installed_files ${BINDIR}/taskhistory.dll ${LIBDIR}/libtaskhistory.dll.a
      ${LIBDIR}/taskhistory.lib)
  set(linked "libtaskhistory\\.dll\\.a")
  set(cross_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_EXE_LINKER_FLAGS=-static)
  set(exe_suffix .exe)
else()
  set(installed_files ${LIBDIR}/libtaskhistory.so)
  set(linked "libtaskhistory\\.so.*")
endif()
foreach(installed include/taskhistory.h ${installed_files} ${DOCDIR}/LICENSE ${DOCDIR}/CHANGELOG.md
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
th_linked("the CMake-built consumer" ${WORK}/cmake-build "${linked}")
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

  # Through find_package as a Visual Studio project: clang for the MSVC ABI
  # and lld-link (as clang-cl and link would), with /SAFESEH in 32 bits,
  # which refuses MinGW's import library. No Microsoft C runtime or SDK is
  # here: the consumer is the freestanding host, with an import library of
  # the three kernel32 functions it calls, and the compiler check is
  # skipped (its program would need the runtime).
  if(BITS EQUAL 32)
    set(msvc_target i686-pc-windows-msvc)
    set(machine i386)
    set(kernel32 "GetStdHandle@4\nWriteFile@20\nExitProcess@4\n")
    set(msvc_link_flags "-Xlinker /safeseh")
  else()
    set(msvc_target x86_64-pc-windows-msvc)
    set(machine i386:x86-64)
    set(kernel32 "GetStdHandle\nWriteFile\nExitProcess\n")
    set(msvc_link_flags "")
  endif()
  set(msvc_dir ${WORK}/msvc)
  file(MAKE_DIRECTORY ${msvc_dir})
  file(WRITE ${msvc_dir}/kernel32.def "LIBRARY kernel32.dll\nEXPORTS\n${kernel32}")
  th_step("making kernel32.lib" ${LLVM_DLLTOOL} -m ${machine} -k -d ${msvc_dir}/kernel32.def
          -D kernel32.dll -l ${msvc_dir}/kernel32.lib)
  get_filename_component(lld_dir ${LLD_LINK} DIRECTORY)
  file(WRITE ${msvc_dir}/toolchain.cmake "
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${MSVC_CC})
set(CMAKE_C_COMPILER_TARGET ${msvc_target})
set(CMAKE_C_COMPILER_WORKS TRUE)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
")
  th_step("configuring the consumer for ${msvc_target}" ${CMAKE_COMMAND} -S ${CONSUMER}
    -B ${msvc_dir}/build -G ${GENERATOR} -DCMAKE_TOOLCHAIN_FILE=${msvc_dir}/toolchain.cmake
    -DCMAKE_BUILD_TYPE=Release -DCONSUMER_SOURCE=${MSVC_SOURCE} -DCMAKE_C_FLAGS=-ffreestanding
    "-DCMAKE_EXE_LINKER_FLAGS=${msvc_link_flags} -Xlinker /nodefaultlib -Xlinker /entry:msvc_host_start"
    -DCMAKE_C_STANDARD_LIBRARIES=${msvc_dir}/kernel32.lib
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_ROOT_PATH=${prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
  th_step("building the consumer for ${msvc_target}" ${CMAKE_COMMAND} -E env
    "PATH=${lld_dir}:$ENV{PATH}" ${CMAKE_COMMAND} --build ${msvc_dir}/build)
  th_linked("the consumer for ${msvc_target}" ${msvc_dir}/build "taskhistory\\.lib")
  file(COPY ${msvc_dir}/build/consumer.exe DESTINATION ${msvc_dir}/run)
  get_filename_component(exe_dir ${msvc_dir}/run/consumer.exe DIRECTORY)
  file(COPY ${prefix}/${BINDIR}/taskhistory.dll DESTINATION ${exe_dir})
  execute_process(COMMAND ${EMULATOR} consumer.exe WORKING_DIRECTORY ${exe_dir}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "msvc host: [0-9]+ checks, 0 failed\n")
    message(FATAL_ERROR "the consumer for ${msvc_target}: exit status ${rc}\n${out}${err}")
  endif()
  message(STATUS "the consumer for ${msvc_target}: ${out}")
endif()
message(STATUS "the installed package works")

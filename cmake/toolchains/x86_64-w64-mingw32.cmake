# Cross build for 64-bit Windows with MinGW-w64 x86_64 (the POSIX-threads
# flavour), beside the 32-bit build of i686-w64-mingw32.cmake. Programs
# built here run under 64-bit Wine (wine64), which CTest puts in front of
# every test executable.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TH_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TH_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TH_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TH_MINGW_TRIPLE}-windres)
find_program(CMAKE_DLLTOOL ${TH_MINGW_TRIPLE}-dlltool REQUIRED)
find_program(CMAKE_OBJDUMP ${TH_MINGW_TRIPLE}-objdump REQUIRED)
find_program(CMAKE_NM ${TH_MINGW_TRIPLE}-nm REQUIRED)
# The import library for MSVC (Debian's llvm package), and the compiler
# and linker of the test host built as Visual Studio builds one (clang,
# lld).
find_program(TH_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
find_program(TH_MSVC_CC NAMES clang clang-14 REQUIRED)
find_program(TH_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

# Debian's wine64 puts its loader beside the 32-bit one, not on the PATH.
find_program(TH_WINE NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TH_WINE})

# Libraries and headers come from the MinGW sysroot (and any root a project
# adds, such as an install prefix) only; programs from the build machine.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${TH_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

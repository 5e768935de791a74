# The shared library taskhistory: libtaskhistory.so on Linux, taskhistory.dll
# on Windows, linked from the whole of taskhistory_core. It exports exactly
# the functions listed in src/api/taskhistory.def, and nothing else.

set(TH_EXPORTS_DEF ${CMAKE_CURRENT_SOURCE_DIR}/src/api/taskhistory.def)
# The version node of the Linux library's symbols.
set(TH_SYMBOL_VERSION TASKHISTORY_1.0)

# The exported names: the entries after EXPORTS in the module definition
# file, which is the one list of them.
function(th_read_export_names out)
  file(STRINGS ${TH_EXPORTS_DEF} lines)
  set(names "")
  set(in_exports FALSE)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line MATCHES "^EXPORTS")
      set(in_exports TRUE)
    elseif(in_exports AND line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)$")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

add_library(taskhistory SHARED)
add_library(taskhistory::taskhistory ALIAS taskhistory)
target_link_libraries(taskhistory PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,taskhistory_core>")
target_include_directories(taskhistory PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(taskhistory PROPERTIES
  C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${TH_EXPORTS_DEF})

if(WIN32)
  # taskhistory.dll (no "lib" prefix), exporting the plain names of the
  # .def. The 32-bit functions are stdcall: their decorations are stripped
  # (--kill-at) and the .def's plain names bind to the decorated
  # definitions without a warning. x86_64 has one calling convention and
  # no decorations, so there the .def's names are the symbols themselves.
  set(TH_RC_FILETYPE VFT_DLL)
  set(TH_RC_DESCRIPTION "Task history of a download manager")
  set(TH_RC_NAME taskhistory)
  set(TH_RC_FILE taskhistory.dll)
  configure_file(cmake/taskhistory.rc.in ${CMAKE_CURRENT_BINARY_DIR}/taskhistory.rc @ONLY)
  target_sources(taskhistory PRIVATE ${TH_EXPORTS_DEF}
    src/platform/dllmain_windows.cpp ${CMAKE_CURRENT_BINARY_DIR}/taskhistory.rc)
  target_compile_options(taskhistory PRIVATE ${TH_WARNINGS})
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_link_options(taskhistory PRIVATE -Wl,--kill-at -Wl,--enable-stdcall-fixup)
  endif()
  set_target_properties(taskhistory PROPERTIES PREFIX "" IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a")

  # Import libraries for MinGW (libtaskhistory.dll.a, in place of the one
  # the linker wrote) and for MSVC (taskhistory.lib). On 32 bits a caller
  # refers to "_init@8"; the import maps that symbol to the export "init"
  # (--kill-at, -k). taskhistory.lib is in the short import format that
  # Microsoft's tools write: GNU dlltool's long format holds objects that a
  # 32-bit link with /SAFESEH (the default of Visual Studio's 32-bit
  # projects) refuses. llvm-dlltool's holds no path, so it is the same from
  # any folder (the test binary_msvc_implib_anywhere). GNU dlltool names
  # the members and symbols of its archive after the output's path; it
  # runs in the build folder and is given the bare file name, so that none
  # carries the build folder's path (binary_mingw_implib_members).
  set(TH_STDCALL_DEF ${CMAKE_CURRENT_BINARY_DIR}/taskhistory_stdcall.def)
  set(TH_MSVC_IMPLIB ${CMAKE_CURRENT_BINARY_DIR}/taskhistory.lib)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(TH_MSVC_IMPLIB_COMMAND ${TH_LLVM_DLLTOOL} -m i386 -k -D taskhistory.dll)
    set(th_def_command ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DARCHIVE=$<TARGET_FILE:taskhistory_core>
            -DDEF=${TH_EXPORTS_DEF} -DOUT=${TH_STDCALL_DEF}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/stdcall_def.cmake)
    set(th_kill_at --kill-at)
  else()
    set(TH_MSVC_IMPLIB_COMMAND ${TH_LLVM_DLLTOOL} -m i386:x86-64 -D taskhistory.dll)
    set(th_def_command ${CMAKE_COMMAND} -E copy ${TH_EXPORTS_DEF} ${TH_STDCALL_DEF})
    set(th_kill_at "")
  endif()
  add_custom_command(TARGET taskhistory POST_BUILD
    COMMAND ${th_def_command}
    COMMAND ${CMAKE_DLLTOOL} ${th_kill_at} -d taskhistory_stdcall.def -D taskhistory.dll
            -l $<TARGET_LINKER_FILE_NAME:taskhistory>
    COMMAND ${TH_MSVC_IMPLIB_COMMAND} -d ${TH_STDCALL_DEF} -l ${TH_MSVC_IMPLIB}
    BYPRODUCTS ${TH_STDCALL_DEF} ${TH_MSVC_IMPLIB}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    VERBATIM)
else()
  # On Linux a version script makes the .def's names the only global
  # symbols, whatever the archive or the C++ runtime's templates define,
  # and gives them the version TH_SYMBOL_VERSION: a host linked against
  # this library asks for "init@TASKHISTORY_1.0", which another library's
  # versioned "init" does not answer, wherever that library comes in the
  # search order (tests/host: symbol_clash). A new node, not a change of
  # this one, is for a change of an export's meaning.
  th_read_export_names(th_names)
  list(JOIN th_names ";\n    " th_list)
  set(TH_VERSION_SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/taskhistory.map)
  file(CONFIGURE OUTPUT ${TH_VERSION_SCRIPT}
    CONTENT "${TH_SYMBOL_VERSION} {\n  global:\n    ${th_list};\n  local: *;\n};\n" @ONLY)
  configure_file(cmake/ident.c.in ${CMAKE_CURRENT_BINARY_DIR}/taskhistory_ident.c @ONLY)
  target_sources(taskhistory PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/taskhistory_ident.c)
  target_link_options(taskhistory PRIVATE -Wl,--version-script=${TH_VERSION_SCRIPT})
  if(NOT TH_SANITIZE)
    target_link_options(taskhistory PRIVATE -Wl,-z,defs)
  endif()
  set_property(TARGET taskhistory APPEND PROPERTY LINK_DEPENDS ${TH_VERSION_SCRIPT})
  set_target_properties(taskhistory PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

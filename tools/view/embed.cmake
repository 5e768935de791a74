# Writes OUT, a C++ file that defines the functions of view_assets.h over
# the bytes of the page's files: cmake -DOUT=FILE -DHEADER=view_assets.h
# -DASSETS="name=file|..." -P embed.cmake. Each name becomes a function
# that gives the file's bytes (as an array of numbers, so that no file's
# length or characters meet a compiler's limits on literals).
set(text "// Made by tools/view/embed.cmake from the page's files; do not edit.\n")
string(APPEND text "#include \"${HEADER}\"\n\nnamespace taskhist::view_assets {\nnamespace {\n")
set(functions "")
string(REPLACE "|" ";" assets "${ASSETS}")
foreach(asset IN LISTS assets)
  string(REGEX MATCH "^([a-z_]+)=(.*)$" ok "${asset}")
  set(name ${CMAKE_MATCH_1})
  file(READ "${CMAKE_MATCH_2}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # 16 bytes a line.
  string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
  string(APPEND text "const unsigned char k_${name}[${size} + 1] = {\n${bytes}0};\n")
  string(APPEND functions "std::string_view ${name}() {\n"
         "  return {reinterpret_cast<const char*>(k_${name}), ${size}};\n}\n")
endforeach()
string(APPEND text "}  // namespace\n\n${functions}\n}  // namespace taskhist::view_assets\n")
# Written only when it changes, so that an unchanged page rebuilds nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")

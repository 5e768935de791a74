# A DLL or program carries a version resource whose file and product versions are
# VERSION (four numbers, e.g. 5.2.0.148). The fixed part of the resource
# (VS_FIXEDFILEINFO) starts with the signature 0xFEEF04BD; the four
# versions follow the structure version, as little-endian 32-bit words.
# Inputs: LIB, VERSION.
cmake_minimum_required(VERSION 3.20)

file(READ ${LIB} hex HEX)

# The hex offset of the signature, on a byte boundary; -1 when there is none.
function(th_find_signature hex_text out)
  set(from 0)
  while(TRUE)
    string(SUBSTRING "${hex_text}" ${from} -1 rest)
    string(FIND "${rest}" "bd04effe" at)
    if(at EQUAL -1)
      set(${out} -1 PARENT_SCOPE)
      return()
    endif()
    math(EXPR at "${from} + ${at}")
    math(EXPR odd "${at} % 2")
    if(NOT odd)
      set(${out} ${at} PARENT_SCOPE)
      return()
    endif()
    math(EXPR from "${at} + 1")
  endwhile()
endfunction()

th_find_signature("${hex}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${LIB}:\nno version resource")
endif()

# One little-endian 32-bit word at a hex offset, as a number.
function(th_word hex_text offset out)
  string(SUBSTRING "${hex_text}" ${offset} 8 w)
  string(SUBSTRING "${w}" 6 2 b3)
  string(SUBSTRING "${w}" 4 2 b2)
  string(SUBSTRING "${w}" 2 2 b1)
  string(SUBSTRING "${w}" 0 2 b0)
  math(EXPR value "0x${b3}${b2}${b1}${b0}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# Both halves of a version: high word = a.b, low word = c.d.
function(th_version hex_text offset out)
  th_word("${hex_text}" ${offset} ms)
  math(EXPR ls_at "${offset} + 8")
  th_word("${hex_text}" ${ls_at} ls)
  math(EXPR a "${ms} >> 16")
  math(EXPR b "${ms} & 65535")
  math(EXPR c "${ls} >> 16")
  math(EXPR d "${ls} & 65535")
  set(${out} "${a}.${b}.${c}.${d}" PARENT_SCOPE)
endfunction()

math(EXPR file_at "${at} + 16")
math(EXPR product_at "${at} + 32")
th_version("${hex}" ${file_at} file_version)
th_version("${hex}" ${product_at} product_version)
if(NOT file_version STREQUAL VERSION OR NOT product_version STREQUAL VERSION)
  message(FATAL_ERROR
    "${LIB}:\nfile version ${file_version}, product version ${product_version}, expected ${VERSION}")
endif()
message(STATUS "${LIB}: version resource ${file_version}")

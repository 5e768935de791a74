# The import library for MSVC is the same, byte for byte, when it is made
# in another folder from a copy of its definition file there. Inputs: LIB
# (the built taskhistory.lib), DEF (the .def it was made from), COMMAND
# ("|"-separated: the command that made it, without -d and -l) and WORK.
cmake_minimum_required(VERSION 3.21)
string(REPLACE "|" ";" command "${COMMAND}")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/elsewhere/deeper)
file(COPY_FILE ${DEF} ${WORK}/elsewhere/other.def)
execute_process(COMMAND ${command} -d ../other.def -l again.lib
                WORKING_DIRECTORY ${WORK}/elsewhere/deeper RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "making the import library again failed: ${err}")
endif()
file(SHA256 ${LIB} built)
file(SHA256 ${WORK}/elsewhere/deeper/again.lib again)
if(NOT built STREQUAL again)
  message(FATAL_ERROR "the import library differs when made in another folder")
endif()

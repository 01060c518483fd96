# The command that coff2qz_add_image runs at build time, as
#   cmake -DCOFF2QZ=... -DINPUT=... -DOUTPUT=... -DLISTING=... [-DEXEC=...]
#         [-DQZCMP=...] [-DQZINFO=...] -P coff2qz-convert.cmake
#
# Converts INPUT into a file beside OUTPUT, with the listing into LISTING;
# where QZINFO is given (STRICT), fails on any warning that qzinfo gives of
# INPUT; where QZCMP is given (VERIFY), fails where the image does not load
# what INPUT says; and only then moves the image to OUTPUT. So a failed step
# never leaves its image at OUTPUT, whatever the generator keeps of a
# failed command. The converter's own warnings show in the log either way.
cmake_minimum_required(VERSION 3.20)

foreach(needed COFF2QZ INPUT OUTPUT LISTING)
  if(NOT DEFINED ${needed} OR "${${needed}}" STREQUAL "")
    message(FATAL_ERROR "coff2qz-convert.cmake: ${needed} is not set")
  endif()
endforeach()
set(exec)
if(DEFINED EXEC AND NOT "${EXEC}" STREQUAL "")
  set(exec -x "${EXEC}")
endif()

# What a tool said, indented so that the message keeps its lines whole.
function(indent text variable)
  string(STRIP "${text}" text)
  string(REPLACE "\n" "\n  " text "  ${text}")
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

get_filename_component(directory "${OUTPUT}" DIRECTORY)
get_filename_component(name "${OUTPUT}" NAME)
file(MAKE_DIRECTORY "${directory}")
set(image "${directory}/.${name}.new")
file(REMOVE "${image}")

# The listing goes to its file and the log stays quiet; a failure's message,
# which the converter gives in place of the listing, goes to the log.
execute_process(COMMAND "${COFF2QZ}" ${exec} "${INPUT}" "${image}"
  RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE warnings)
string(STRIP "${warnings}" warnings)
if(NOT warnings STREQUAL "")
  message("${warnings}")
endif()
if(NOT status EQUAL 0)
  file(REMOVE "${image}")
  indent("${listing}" said)
  message(FATAL_ERROR "coff2qz could not convert ${INPUT} (status ${status}):\n${said}")
endif()

if(DEFINED QZINFO AND NOT "${QZINFO}" STREQUAL "")
  execute_process(COMMAND "${QZINFO}" --strict "${INPUT}"
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE found)
  if(NOT status EQUAL 0)
    file(REMOVE "${image}")
    indent("${found}" found)
    message(FATAL_ERROR "STRICT: ${INPUT} has warnings, so ${OUTPUT} is not made:\n${found}")
  endif()
endif()

if(DEFINED QZCMP AND NOT "${QZCMP}" STREQUAL "")
  execute_process(COMMAND "${QZCMP}" ${exec} "${INPUT}" "${image}"
    RESULT_VARIABLE status OUTPUT_VARIABLE differences ERROR_VARIABLE problems)
  if(NOT status EQUAL 0)
    file(REMOVE "${image}")
    indent("${differences}\n${problems}" said)
    message(FATAL_ERROR
      "VERIFY: ${OUTPUT} does not load what ${INPUT} says, so it is not made:\n${said}")
  endif()
endif()

file(WRITE "${LISTING}" "${listing}")
file(RENAME "${image}" "${OUTPUT}")

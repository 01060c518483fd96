# The command that coff2qz_add_image runs at build time, as
#   cmake -DCOFF2QZ=... -DINPUT=... -DOUTPUT=... -DLISTING=... [-DEXEC=...]
#         [-DQZCMP=...] [-DQZINFO=...] -P coff2qz-convert.cmake
#
# Where QZINFO is given (STRICT), first fails on any warning that qzinfo
# gives of INPUT. Then coff2qz converts INPUT into OUTPUT itself: it puts a
# whole image there or leaves OUTPUT as it was, through its own exclusive
# temporary, and keeps a link at OUTPUT, its mode and its other links. The
# step names nothing else in OUTPUT's directory but LISTING. Where QZCMP is
# given (VERIFY), it then fails where OUTPUT does not load what INPUT says.
# The listing goes to LISTING, and the converter's warnings to the log.
#
# A step that fails removes OUTPUT and LISTING, whatever an earlier build
# left there, so that no image that does not match INPUT stays to be
# installed, under Make and Ninja alike.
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

# Sets `variable` to whether `path` is a regular file (through a link
# too). A device, a FIFO or a directory is never removed, nor read back:
# LISTING /dev/null, say.
function(regular path variable)
  if(CMAKE_HOST_UNIX)
    execute_process(COMMAND test -f "${path}" RESULT_VARIABLE status)
    if(status EQUAL 0)
      set(${variable} TRUE PARENT_SCOPE)
    else()
      set(${variable} FALSE PARENT_SCOPE)
    endif()
  elseif(EXISTS "${path}" AND NOT IS_DIRECTORY "${path}")
    set(${variable} TRUE PARENT_SCOPE)
  else()
    set(${variable} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Ends the step as failed: the image and listing of any earlier build go
# (a link to one goes, as Make's .DELETE_ON_ERROR removes it), then `text`
# is the build's message.
function(fail text)
  foreach(file "${OUTPUT}" "${LISTING}")
    regular("${file}" remove)
    if(remove)
      file(REMOVE "${file}")
    endif()
  endforeach()
  message(FATAL_ERROR "${text}")
endfunction()

if(DEFINED QZINFO AND NOT "${QZINFO}" STREQUAL "")
  execute_process(COMMAND "${QZINFO}" --strict "${INPUT}"
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE found)
  if(NOT status EQUAL 0)
    indent("${found}" found)
    fail("STRICT: qzinfo --strict finds fault with ${INPUT}, so ${OUTPUT} is not made:\n${found}")
  endif()
endif()

foreach(file OUTPUT LISTING)
  get_filename_component(directory "${${file}}" DIRECTORY)
  file(MAKE_DIRECTORY "${directory}")
endforeach()
# The listing goes straight to its file and the log stays quiet; a
# failure's message, which the converter gives in place of the listing,
# goes to the log.
execute_process(COMMAND "${COFF2QZ}" ${exec} "${INPUT}" "${OUTPUT}"
  RESULT_VARIABLE status OUTPUT_FILE "${LISTING}" ERROR_VARIABLE warnings)
string(STRIP "${warnings}" warnings)
if(NOT warnings STREQUAL "")
  message("${warnings}")
endif()
if(NOT status MATCHES "^[0-9]+$")
  # It did not start, or a signal ended it.
  if(status STREQUAL "")
    set(status "LISTING could not be opened for writing, or coff2qz could not be started")
  endif()
  fail("coff2qz did not convert ${INPUT} into ${OUTPUT}, with its listing into ${LISTING}: "
       "${status}")
elseif(NOT status EQUAL 0)
  regular("${LISTING}" readable)
  if(readable)
    file(READ "${LISTING}" said LIMIT 65536)
    indent("${said}" said)
  else()
    set(said "  (its message went to ${LISTING})")
  endif()
  fail("coff2qz could not convert ${INPUT} (status ${status}):\n${said}")
endif()

if(DEFINED QZCMP AND NOT "${QZCMP}" STREQUAL "")
  execute_process(COMMAND "${QZCMP}" ${exec} "${INPUT}" "${OUTPUT}"
    RESULT_VARIABLE status OUTPUT_VARIABLE differences ERROR_VARIABLE problems)
  if(NOT status EQUAL 0)
    indent("${differences}\n${problems}" said)
    fail("VERIFY: ${OUTPUT} does not load what ${INPUT} says, so it is removed:\n${said}")
  endif()
endif()

# coff2qz_add_image(NAME INPUT <executable> OUTPUT <image> [EXEC <address>] [VERIFY]
#                   [DEPENDS <targets or files>...])
#
# Adds a custom command that converts the COFF executable INPUT into the
# load image OUTPUT (with -x EXEC where given), and a target NAME, built by
# default, that depends on it. INPUT may be a generator expression such as
# $<TARGET_FILE:firmware>; a relative INPUT is taken from the current source
# directory, a relative OUTPUT from the current binary directory. The image
# is converted again when INPUT, or anything in DEPENDS, changes. VERIFY
# also runs qzcmp on INPUT and OUTPUT after the conversion, and fails the
# build where they do not load the same memory.
#
# The tools that run are the build machine's: COFF2QZ_EXECUTABLE (and
# COFF2QZ_QZCMP_EXECUTABLE, else the qzcmp beside it) where set; else the
# coff2qz:: targets, unless they are built here for another machine, where
# a coff2qz on the build machine's path is taken.
include_guard(GLOBAL)

set(COFF2QZ_EXECUTABLE "" CACHE FILEPATH
    "coff2qz for the build machine, for coff2qz_add_image (default: the coff2qz:: targets)")
set(COFF2QZ_QZCMP_EXECUTABLE "" CACHE FILEPATH
    "qzcmp for the build machine, for coff2qz_add_image VERIFY (default: beside COFF2QZ_EXECUTABLE)")

# Sets `converter` and `comparer` in the caller to the commands that run.
function(_coff2qz_tools converter comparer)
  if(COFF2QZ_EXECUTABLE)
    set(coff2qz "${COFF2QZ_EXECUTABLE}")
    if(COFF2QZ_QZCMP_EXECUTABLE)
      set(qzcmp "${COFF2QZ_QZCMP_EXECUTABLE}")
    else()
      get_filename_component(directory "${COFF2QZ_EXECUTABLE}" DIRECTORY)
      get_filename_component(suffix "${COFF2QZ_EXECUTABLE}" LAST_EXT)
      if(NOT suffix STREQUAL ".exe")
        set(suffix "")
      endif()
      set(qzcmp "${directory}/qzcmp${suffix}")
    endif()
  else()
    get_target_property(imported coff2qz::coff2qz IMPORTED)
    if(CMAKE_CROSSCOMPILING AND NOT imported)
      # Built here for the target machine, where they cannot run.
      find_program(COFF2QZ_HOST_COFF2QZ coff2qz NO_CMAKE_FIND_ROOT_PATH)
      find_program(COFF2QZ_HOST_QZCMP qzcmp NO_CMAKE_FIND_ROOT_PATH)
      if(NOT COFF2QZ_HOST_COFF2QZ OR NOT COFF2QZ_HOST_QZCMP)
        message(FATAL_ERROR
          "coff2qz_add_image: this build is for another machine, and no coff2qz and qzcmp were "
          "found for the build machine. Install them there, or set COFF2QZ_EXECUTABLE (and "
          "COFF2QZ_QZCMP_EXECUTABLE) to ones that run here.")
      endif()
      set(coff2qz "${COFF2QZ_HOST_COFF2QZ}")
      set(qzcmp "${COFF2QZ_HOST_QZCMP}")
    else()
      set(coff2qz coff2qz::coff2qz)
      set(qzcmp coff2qz::qzcmp)
    endif()
  endif()
  set(${converter} "${coff2qz}" PARENT_SCOPE)
  set(${comparer} "${qzcmp}" PARENT_SCOPE)
endfunction()

function(coff2qz_add_image name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "VERIFY" "INPUT;OUTPUT;EXEC" "DEPENDS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "coff2qz_add_image: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_INPUT OR NOT arg_OUTPUT)
    message(FATAL_ERROR "coff2qz_add_image(${name}): INPUT and OUTPUT are needed")
  endif()
  set(input "${arg_INPUT}")
  if(NOT input MATCHES "^\\$<")
    get_filename_component(input "${input}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  get_filename_component(output "${arg_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  set(exec)
  if(DEFINED arg_EXEC)
    set(exec -x "${arg_EXEC}")
  endif()
  _coff2qz_tools(coff2qz qzcmp)
  set(verify)
  if(arg_VERIFY)
    set(verify COMMAND "${qzcmp}" ${exec} "${input}" "${output}")
  endif()
  get_filename_component(directory "${output}" DIRECTORY)
  add_custom_command(OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${directory}"
    COMMAND "${coff2qz}" ${exec} "${input}" "${output}"
    ${verify}
    DEPENDS "${input}" ${arg_DEPENDS}
    COMMENT "Converting ${arg_INPUT} into ${arg_OUTPUT}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${output}")
endfunction()

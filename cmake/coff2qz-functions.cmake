# coff2qz_add_image(NAME INPUT <executable> OUTPUT <image> [EXEC <address>]
#                   [VERIFY] [STRICT] [LISTING <file>]
#                   [DEPENDS <targets or files>...])
#
# Adds a custom command that converts the COFF executable INPUT into the
# load image OUTPUT (with -x EXEC where given), and a target NAME, built by
# default, that depends on it. INPUT may be a generator expression such as
# $<TARGET_FILE:firmware>; a relative INPUT is taken from the current source
# directory, a relative OUTPUT or LISTING from the current binary directory.
#
# The image is converted again when INPUT, anything in DEPENDS, or the
# tools themselves change (a relinked or upgraded converter). The listing
# goes to LISTING (default: OUTPUT with ".lst" added), so that the build's
# log holds one line an image and the converter's warnings. STRICT checks
# INPUT with qzinfo --strict before it is converted (an input that ends
# early, a block past word address 0xffff, blocks that overlap), VERIFY
# checks the image with qzcmp against INPUT once converted; either failing,
# or the conversion, fails the build, and removes OUTPUT and LISTING.
# coff2qz writes OUTPUT itself, and the step names nothing else beside it
# but LISTING. An OUTPUT or LISTING that the generator cannot carry in its
# build files is refused when the project is configured.
#
# The tools that run are the build machine's: COFF2QZ_EXECUTABLE (and
# COFF2QZ_QZCMP_EXECUTABLE and COFF2QZ_QZINFO_EXECUTABLE, else those beside
# it) where set; else the coff2qz:: targets, unless they are built here for
# another machine, where a coff2qz on the build machine's path is taken.
include_guard(GLOBAL)

set(COFF2QZ_EXECUTABLE "" CACHE FILEPATH
    "coff2qz for the build machine, for coff2qz_add_image (default: the coff2qz:: targets)")
set(COFF2QZ_QZCMP_EXECUTABLE "" CACHE FILEPATH
    "qzcmp for the build machine, for coff2qz_add_image VERIFY (default: beside COFF2QZ_EXECUTABLE)")
set(COFF2QZ_QZINFO_EXECUTABLE "" CACHE FILEPATH
    "qzinfo for the build machine, for coff2qz_add_image STRICT (default: beside COFF2QZ_EXECUTABLE)")

# Where this file lies: the build-time script lies beside it.
set(_COFF2QZ_FUNCTIONS_DIR "${CMAKE_CURRENT_LIST_DIR}" CACHE INTERNAL "")

# Sets `variable` in the caller to the companion `tool` beside `converter`.
function(_coff2qz_beside converter tool variable)
  get_filename_component(directory "${converter}" DIRECTORY)
  get_filename_component(suffix "${converter}" LAST_EXT)
  if(NOT suffix STREQUAL ".exe")
    set(suffix "")
  endif()
  set(${variable} "${directory}/${tool}${suffix}" PARENT_SCOPE)
endfunction()

# Sets `prefix`_TOOL in the caller to the command that runs for each TOOL
# of coff2qz, qzcmp and qzinfo (a path, or a generator expression for a
# target's file), and `prefix`_TOOL_depends to what a conversion that runs
# it depends on: the target and its file, so that it is built first and a
# relinked one converts again; or the file, so that an upgraded one does.
function(_coff2qz_tools prefix)
  set(targets FALSE)
  if(COFF2QZ_EXECUTABLE)
    set(coff2qz "${COFF2QZ_EXECUTABLE}")
    foreach(tool qzcmp qzinfo)
      string(TOUPPER "${tool}" upper)
      if(COFF2QZ_${upper}_EXECUTABLE)
        set(${tool} "${COFF2QZ_${upper}_EXECUTABLE}")
      else()
        _coff2qz_beside("${coff2qz}" ${tool} ${tool})
      endif()
    endforeach()
  elseif(NOT TARGET coff2qz::coff2qz)
    message(FATAL_ERROR
      "coff2qz_add_image: no coff2qz::coff2qz here. Call find_package(coff2qz) in this "
      "directory or one above it (its targets are seen there and below), or take the sources "
      "in with add_subdirectory or FetchContent, or set COFF2QZ_EXECUTABLE.")
  else()
    get_target_property(imported coff2qz::coff2qz IMPORTED)
    if(CMAKE_CROSSCOMPILING AND NOT imported)
      # Built here for the target machine, where they cannot run.
      find_program(COFF2QZ_HOST_COFF2QZ coff2qz NO_CMAKE_FIND_ROOT_PATH)
      if(NOT COFF2QZ_HOST_COFF2QZ)
        message(FATAL_ERROR
          "coff2qz_add_image: this build is for another machine, and no coff2qz was found for "
          "the build machine. Install coff2qz there, or set COFF2QZ_EXECUTABLE (and "
          "COFF2QZ_QZCMP_EXECUTABLE, COFF2QZ_QZINFO_EXECUTABLE) to ones that run here.")
      endif()
      set(coff2qz "${COFF2QZ_HOST_COFF2QZ}")
      _coff2qz_beside("${coff2qz}" qzcmp qzcmp)
      _coff2qz_beside("${coff2qz}" qzinfo qzinfo)
    else()
      set(targets TRUE)
    endif()
  endif()
  foreach(tool coff2qz qzcmp qzinfo)
    if(targets)
      set(${prefix}_${tool} "$<TARGET_FILE:coff2qz::${tool}>" PARENT_SCOPE)
      set(${prefix}_${tool}_depends coff2qz::${tool} "$<TARGET_FILE:coff2qz::${tool}>"
          PARENT_SCOPE)
    else()
      set(${prefix}_${tool} "${${tool}}" PARENT_SCOPE)
      set(${prefix}_${tool}_depends "${${tool}}" PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# Whether `text` is a number as coff2qz reads -x: white space, a sign, then
# 0x and hexadecimal digits, 0 and octal ones, or decimal ones, and nothing
# after them (the empty text too, which is 0).
function(_coff2qz_valid_number text result)
  set(${result} FALSE PARENT_SCOPE)
  string(ASCII 11 vertical)
  string(ASCII 12 feed)
  string(REGEX REPLACE "^[ \t\n\r${vertical}${feed}]+" "" text "${text}")
  if(text MATCHES "^[-+]?(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)?$" AND
     NOT text MATCHES "^[-+]$")
    set(${result} TRUE PARENT_SCOPE)
  endif()
endfunction()

# Stops the configuration where the path `path` of the argument `argument`
# holds a character that the generator's build files cannot carry, or that
# would make it another name: ';' splits a CMake list, a line break, a
# carriage return or '|' breaks a build statement, add_custom_command
# refuses '#', '<' and '>', Make takes ':' for a rule's colon, and CMake
# takes '\' for a directory separator (as it is on Windows).
function(_coff2qz_check_path name argument path)
  string(ASCII 13 return)
  # Each refused character by a name of its own, since a list cannot hold
  # ';'.
  set(refused semicolon bar newline return hash less greater)
  set(semicolon ";")
  set(bar "|")
  set(newline "\n")
  set(hash "#")
  set(less "<")
  set(greater ">")
  set(colon ":")
  set(backslash "\\")
  if(CMAKE_GENERATOR MATCHES "Make")
    list(APPEND refused colon)
  endif()
  set(checked "${path}")
  if(CMAKE_HOST_WIN32)
    # A drive's colon is no rule's.
    string(REGEX REPLACE "^[A-Za-z]:[/\\]" "" checked "${checked}")
  else()
    list(APPEND refused backslash)
  endif()
  foreach(character IN LISTS refused)
    string(FIND "${checked}" "${${character}}" at)
    if(NOT at EQUAL -1)
      if(character STREQUAL "newline")
        set(shown "a line break")
      elseif(character STREQUAL "return")
        set(shown "a carriage return")
      else()
        set(shown "'${${character}}'")
      endif()
      # The path shown on one line.
      string(REPLACE "\n" "\\n" path "${path}")
      string(REPLACE "${return}" "\\r" path "${path}")
      message(FATAL_ERROR
        "coff2qz_add_image(${name}): ${argument} \"${path}\" holds ${shown}, which the "
        "${CMAKE_GENERATOR} generator cannot carry in a file's name: choose another name")
    endif()
  endforeach()
endfunction()

# Sets `variable` in the caller to `path` made absolute from `base`, where
# relative. A leading '~' stays a name: get_filename_component would take
# it for a home directory, or drop it with what follows up to a slash.
function(_coff2qz_absolute path base variable)
  if(path MATCHES "^~")
    set(path "./${path}")
  endif()
  get_filename_component(path "${path}" ABSOLUTE BASE_DIR "${base}")
  set(${variable} "${path}" PARENT_SCOPE)
endfunction()

function(coff2qz_add_image name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "VERIFY;STRICT" "INPUT;OUTPUT;EXEC;LISTING" "DEPENDS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "coff2qz_add_image: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_INPUT OR NOT arg_OUTPUT)
    message(FATAL_ERROR "coff2qz_add_image(${name}): INPUT and OUTPUT are needed")
  endif()
  set(input "${arg_INPUT}")
  if(NOT input MATCHES "^\\$<")
    _coff2qz_absolute("${input}" "${CMAKE_CURRENT_SOURCE_DIR}" input)
  endif()
  _coff2qz_absolute("${arg_OUTPUT}" "${CMAKE_CURRENT_BINARY_DIR}" output)
  if(arg_LISTING)
    _coff2qz_absolute("${arg_LISTING}" "${CMAKE_CURRENT_BINARY_DIR}" listing)
  else()
    set(listing "${output}.lst")
  endif()
  # Checked on the arguments as given, before a list's ';' splits them.
  _coff2qz_check_path(${name} OUTPUT "${arg_OUTPUT}")
  _coff2qz_check_path(${name} OUTPUT "${output}")
  if(arg_LISTING)
    _coff2qz_check_path(${name} LISTING "${arg_LISTING}")
  endif()
  _coff2qz_check_path(${name} LISTING "${listing}")
  if(listing STREQUAL output)
    message(FATAL_ERROR "coff2qz_add_image(${name}): LISTING is OUTPUT; the two need a file each")
  endif()
  # The step writes OUTPUT and LISTING, and removes them where it fails.
  foreach(written output listing)
    if(${written} STREQUAL input)
      string(TOUPPER "${written}" argument)
      message(FATAL_ERROR "coff2qz_add_image(${name}): ${argument} is INPUT, which the step would "
              "overwrite, and remove where it fails")
    endif()
  endforeach()
  set(exec)
  if(DEFINED arg_EXEC)
    # Caught here rather than at build time, unless a generator expression
    # gives it.
    if(NOT arg_EXEC MATCHES "\\$<")
      _coff2qz_valid_number("${arg_EXEC}" valid)
      if(NOT valid)
        message(FATAL_ERROR
          "coff2qz_add_image(${name}): EXEC \"${arg_EXEC}\" is not a number as coff2qz -x takes "
          "it (decimal, 0x hexadecimal or 0 octal)")
      endif()
    endif()
    set(exec "-DEXEC=${arg_EXEC}")
  endif()
  _coff2qz_tools(tools)
  set(checks)
  set(depends ${tools_coff2qz_depends})
  if(arg_VERIFY)
    list(APPEND checks "-DQZCMP=${tools_qzcmp}")
    list(APPEND depends ${tools_qzcmp_depends})
  endif()
  if(arg_STRICT)
    list(APPEND checks "-DQZINFO=${tools_qzinfo}")
    list(APPEND depends ${tools_qzinfo_depends})
  endif()
  # One line a conversion in the log, naming the image and its input as
  # the build finds it (a generator expression in a comment is evaluated
  # from CMake 3.26 on; before, a target's file is named by its target).
  set(shown "${input}")
  if(input MATCHES "^\\$<" AND CMAKE_VERSION VERSION_LESS 3.26)
    if(input MATCHES "^\\$<TARGET_FILE:([^>]+)>$")
      set(shown "the file of target ${CMAKE_MATCH_1}")
    else()
      set(shown "the input of ${name}")
    endif()
  endif()
  set(script "${_COFF2QZ_FUNCTIONS_DIR}/coff2qz-convert.cmake")
  add_custom_command(OUTPUT "${output}" "${listing}"
    COMMAND "${CMAKE_COMMAND}" "-DCOFF2QZ=${tools_coff2qz}" "-DINPUT=${input}"
            "-DOUTPUT=${output}" "-DLISTING=${listing}" ${exec} ${checks} -P "${script}"
    DEPENDS "${input}" ${depends} "${script}" ${arg_DEPENDS}
    COMMENT "Converting ${shown} into ${arg_OUTPUT}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${output}")
endfunction()

# The find modes of this project's toolchain files, which include it: programs
# from the build machine, libraries, headers and packages from the target's
# root. Each may be given on the command line instead (a parent project that
# finds a build machine's package: -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=BOTH).
foreach(_coff2qz_mode PROGRAM=NEVER LIBRARY=ONLY INCLUDE=ONLY PACKAGE=ONLY)
  string(REPLACE "=" ";" _coff2qz_mode "${_coff2qz_mode}")
  list(GET _coff2qz_mode 0 _coff2qz_kind)
  list(GET _coff2qz_mode 1 _coff2qz_value)
  if(NOT DEFINED CMAKE_FIND_ROOT_PATH_MODE_${_coff2qz_kind})
    set(CMAKE_FIND_ROOT_PATH_MODE_${_coff2qz_kind} ${_coff2qz_value})
  endif()
endforeach()
unset(_coff2qz_mode)
unset(_coff2qz_kind)
unset(_coff2qz_value)

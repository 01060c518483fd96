# Cross-building for Windows (x86-64): Debian's g++-mingw-w64-x86-64, the
# posix threads variant, linked statically so that the programs need no
# DLL beyond the system's; run (and tested) under wine.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DCOFF2QZ_GTEST_SOURCE=/usr/src/googletest
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
endif()
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
endif()
if(NOT CMAKE_RC_COMPILER)
  set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
endif()

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(COFF2QZ_WINE NAMES wine wine64)
if(COFF2QZ_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${COFF2QZ_WINE})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
include("${CMAKE_CURRENT_LIST_DIR}/cross-find-modes.cmake")

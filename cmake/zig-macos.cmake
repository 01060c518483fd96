# Cross-building for macOS (arm64 or x86_64) with zig's C++ compiler (zig
# 0.11, `zig c++`: clang with its own macOS headers and libc++), the
# architecture taken from CMAKE_OSX_ARCHITECTURES and zig from the path.
# Nothing built so runs here: CI builds the tools and the test programs,
# and runs clang-tidy on this configuration (CONTRIBUTING.md, Platforms).
#
#   cmake -S . -B build-macos-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake \
#         -DCMAKE_OSX_ARCHITECTURES=arm64 -DCOFF2QZ_GTEST_SOURCE=/usr/src/googletest
set(CMAKE_SYSTEM_NAME Darwin)

if(NOT CMAKE_OSX_ARCHITECTURES)
  set(CMAKE_OSX_ARCHITECTURES arm64)
endif()
if(CMAKE_OSX_ARCHITECTURES STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
elseif(CMAKE_OSX_ARCHITECTURES STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
else()
  message(FATAL_ERROR "cmake/zig-macos.cmake: CMAKE_OSX_ARCHITECTURES is arm64 or x86_64 (one of "
                      "them), not \"${CMAKE_OSX_ARCHITECTURES}\"")
endif()
# The try_compile projects of the checks see the same.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CMAKE_OSX_ARCHITECTURES)

find_program(COFF2QZ_ZIG zig REQUIRED)
# The compiler, archiver and indexer are scripts that run zig's for the
# architecture whose folder holds them (cmake/zig-macos/zig-tool).
set(_coff2qz_zig_tools "${CMAKE_CURRENT_LIST_DIR}/zig-macos/${CMAKE_OSX_ARCHITECTURES}")
set(CMAKE_CXX_COMPILER "${_coff2qz_zig_tools}/c++")
set(CMAKE_C_COMPILER "${_coff2qz_zig_tools}/cc")
set(CMAKE_AR "${_coff2qz_zig_tools}/ar" CACHE FILEPATH "zig's archiver")
set(CMAKE_RANLIB "${_coff2qz_zig_tools}/ranlib" CACHE FILEPATH "zig's archive indexer")
set(CMAKE_INSTALL_NAME_TOOL "${_coff2qz_zig_tools}/install_name_tool" CACHE FILEPATH
    "none: the build links no shared library")
# What zig's macOS headers lack (<sys/xattr.h>), for every
# compilation and every check.
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/zig-macos/include")
# zig's own headers and libraries of the target are the root: nothing of
# the build machine's is found for it.
set(CMAKE_FIND_ROOT_PATH "${_coff2qz_zig_tools}")
include("${CMAKE_CURRENT_LIST_DIR}/cross-find-modes.cmake")

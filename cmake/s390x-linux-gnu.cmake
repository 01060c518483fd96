# Cross-building for a big-endian host: Debian's g++-s390x-linux-gnu, the
# tools linked statically, run (and tested) under qemu-user.
#
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake \
#         -DCOFF2QZ_GTEST_SOURCE=/usr/src/googletest
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
endif()
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
endif()

# The tools static, so that they run on any s390x system, and under qemu
# with no s390x libraries. The test programs link against the cross tool
# chain's own libraries, which qemu finds through -L (a static glibc would
# warn about the name lookups that GoogleTest's socket output makes).
set(COFF2QZ_STATIC ON CACHE BOOL "Link the tools statically")

find_program(COFF2QZ_QEMU_S390X qemu-s390x-static qemu-s390x)
if(COFF2QZ_QEMU_S390X)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${COFF2QZ_QEMU_S390X} -L /usr/s390x-linux-gnu)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu)
include("${CMAKE_CURRENT_LIST_DIR}/cross-find-modes.cmake")

# Cross-building for a big-endian host: Debian's g++-s390x-linux-gnu,
# linked statically, run (and tested) under qemu-user.
#
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake \
#         -DCOFF2QZ_GTEST_SOURCE=/usr/src/googletest
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)

# Static, so that qemu needs no s390x libraries of its own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(COFF2QZ_QEMU_S390X qemu-s390x-static qemu-s390x)
if(COFF2QZ_QEMU_S390X)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${COFF2QZ_QEMU_S390X})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

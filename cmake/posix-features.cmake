# What the POSIX system offers the calls of src/io/posix/, each found by a
# check of its own rather than by the system's name, and written into one
# header, io/posix/features.h in the build tree, as macros of coff2qz's
# own (0 or 1, or a text). The code asks that header alone; a port to
# another system starts with what these checks find there.
#
# COFF2QZ_POSIX_FALLBACKS turns every feature that only Linux offers off at
# once, so that a Linux build compiles and tests what macOS and the BSDs
# take instead. Each macro, with what it guards and the fallback where it
# is 0, is listed in the header's template, src/io/posix/features.h.in.
include(CheckCXXSourceCompiles)
include(CheckStructHasMember)
include(CheckSymbolExists)
include(CMakePushCheckState)

option(COFF2QZ_POSIX_FALLBACKS
       "Leave out every Linux-only call of the POSIX platform files, for their fallbacks" OFF)

cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_QUIET ON)
# Linux declares some of these for _GNU_SOURCE alone, which g++ defines
# and clang++ too for glibc.
set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)

# The Linux-only ones, checked unless they are to be left out.
set(COFF2QZ_LINUX_FEATURES
    O_PATH RENAME_EXCHANGE GETRANDOM LINUX_XATTR FS_IOC_GETFLAGS PROC_FS_MAGIC PROTECTED_SYSCTLS)
if(COFF2QZ_POSIX_FALLBACKS)
  foreach(feature IN LISTS COFF2QZ_LINUX_FEATURES)
    set(COFF2QZ_HAVE_${feature} 0)
  endforeach()
else()
  check_symbol_exists(O_PATH fcntl.h COFF2QZ_HAVE_O_PATH)
  check_cxx_source_compiles("
#include <fcntl.h>
#include <cstdio>
int main() { return renameat2(AT_FDCWD, \"a\", AT_FDCWD, \"b\", RENAME_EXCHANGE); }"
    COFF2QZ_HAVE_RENAME_EXCHANGE)
  check_cxx_source_compiles("
#include <sys/random.h>
int main() { char bytes[8]; return getrandom(bytes, sizeof bytes, GRND_NONBLOCK) == 8; }"
    COFF2QZ_HAVE_GETRANDOM)
  # Linux's form: no position, no options; a file's ACL is its attribute
  # system.posix_acl_access.
  check_cxx_source_compiles("
#include <sys/types.h>
#include <sys/xattr.h>
#include <errno.h>
int main() {
  char list[64];
  ssize_t listed = flistxattr(0, list, sizeof list);
  ssize_t got = fgetxattr(0, \"user.a\", list, sizeof list);
  int set = fsetxattr(0, \"user.a\", list, 1, 0);
  int removed = fremovexattr(0, \"system.posix_acl_access\");
  return static_cast<int>(listed + got) + set + removed + ENODATA;
}" COFF2QZ_HAVE_LINUX_XATTR)
  check_cxx_source_compiles("
#include <sys/ioctl.h>
#include <linux/fs.h>
int main() { int flags = 0; return ioctl(0, FS_IOC_GETFLAGS, &flags) + (flags & FS_APPEND_FL); }"
    COFF2QZ_HAVE_FS_IOC_GETFLAGS)
  check_cxx_source_compiles("
#include <sys/vfs.h>
#include <linux/magic.h>
int main() { struct statfs info; return fstatfs(0, &info) == 0 && info.f_type == PROC_SUPER_MAGIC; }"
    COFF2QZ_HAVE_PROC_FS_MAGIC)
  # The rules for sticky directories are Linux's (3.6 and 4.19 on), set
  # in /proc/sys/fs: where the kernel's headers are Linux's.
  check_cxx_source_compiles("
#include <linux/limits.h>
#include <linux/magic.h>
#if !defined(PROC_SUPER_MAGIC)
#error no procfs
#endif
int main() { return 0; }" COFF2QZ_HAVE_PROTECTED_SYSCTLS)
endif()

# The others, which POSIX or the BSDs and macOS offer.
check_symbol_exists(O_SEARCH fcntl.h COFF2QZ_HAVE_O_SEARCH)
check_symbol_exists(arc4random_buf stdlib.h COFF2QZ_HAVE_ARC4RANDOM_BUF)
# macOS's form: a position and options (XATTR_NOFOLLOW) besides.
check_cxx_source_compiles("
#include <sys/types.h>
#include <sys/xattr.h>
int main() {
  char list[64];
  ssize_t listed = flistxattr(0, list, sizeof list, XATTR_NOFOLLOW);
  ssize_t got = fgetxattr(0, \"a\", list, sizeof list, 0, XATTR_NOFOLLOW);
  int set = fsetxattr(0, \"a\", list, 1, 0, XATTR_NOFOLLOW);
  int removed = fremovexattr(0, \"a\", XATTR_NOFOLLOW);
  return static_cast<int>(listed + got) + set + removed;
}" COFF2QZ_HAVE_DARWIN_XATTR)
check_cxx_source_compiles("
#include <sys/types.h>
#include <sys/acl.h>
int main() {
  acl_t acl = acl_get_fd_np(0, ACL_TYPE_EXTENDED);
  int set = acl_set_fd_np(1, acl, ACL_TYPE_EXTENDED);
  acl_t none = acl_init(0);
  return set + acl_free(acl) + acl_free(none);
}" COFF2QZ_HAVE_DARWIN_ACL)
# POSIX.1e's (the BSDs', Linux's libacl): wanted only where the access ACL
# is no extended attribute to copy.
set(COFF2QZ_POSIX_ACL_LIBRARIES)
if(NOT COFF2QZ_HAVE_LINUX_XATTR AND NOT COFF2QZ_HAVE_DARWIN_ACL)
  find_library(COFF2QZ_ACL_LIBRARY acl)
  if(COFF2QZ_ACL_LIBRARY)
    set(CMAKE_REQUIRED_LIBRARIES ${COFF2QZ_ACL_LIBRARY})
  endif()
  check_cxx_source_compiles("
#include <sys/types.h>
#include <sys/acl.h>
int main() {
  acl_t acl = acl_get_fd(0);
  int set = acl_set_fd(1, acl);
  return set + acl_free(acl) + ACL_TYPE_ACCESS;
}" COFF2QZ_HAVE_POSIX_ACL)
  unset(CMAKE_REQUIRED_LIBRARIES)
  if(COFF2QZ_HAVE_POSIX_ACL AND COFF2QZ_ACL_LIBRARY)
    set(COFF2QZ_POSIX_ACL_LIBRARIES ${COFF2QZ_ACL_LIBRARY})
  endif()
  if(NOT COFF2QZ_HAVE_POSIX_ACL AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
    # Linux has ACLs, default ones of a directory too: without a way to
    # read and set them, a replacement could give access that the file did
    # not.
    message(FATAL_ERROR "COFF2QZ_POSIX_FALLBACKS on Linux needs libacl's header and library, "
                        "<sys/acl.h> (Debian package libacl1-dev): without them no ACL is "
                        "carried over, or taken away from a replacement")
  endif()
else()
  set(COFF2QZ_HAVE_POSIX_ACL 0)
endif()
check_cxx_source_compiles("
#include <sys/stat.h>
int main() {
  struct stat info {};
  return (info.st_flags & (UF_APPEND | SF_APPEND | UF_IMMUTABLE | SF_IMMUTABLE)) != 0;
}" COFF2QZ_HAVE_ST_FLAGS)
check_cxx_source_compiles("
#include <sys/stat.h>
#include <unistd.h>
int main() { return fchflags(0, UF_NODUMP | UF_HIDDEN); }" COFF2QZ_HAVE_FCHFLAGS)
# Linux's kernel follows 40 links in a lookup, whatever its C library's
# MAXSYMLINKS says (glibc's: 20).
check_cxx_source_compiles("
#include <sys/param.h>
#if !defined(MAXSYMLINKS)
#error no MAXSYMLINKS
#endif
#if __has_include(<linux/limits.h>)
#error a Linux kernel
#endif
int main() { return MAXSYMLINKS; }" COFF2QZ_HAVE_MAXSYMLINKS)
check_struct_has_member("struct stat" st_mtim sys/stat.h COFF2QZ_HAVE_ST_MTIM LANGUAGE CXX)
check_struct_has_member("struct stat" st_mtimespec sys/stat.h COFF2QZ_HAVE_ST_MTIMESPEC
                        LANGUAGE CXX)
cmake_pop_check_state()

# Where a process finds its own descriptors by number.
if(COFF2QZ_HAVE_PROC_FS_MAGIC)
  set(COFF2QZ_DESCRIPTOR_DIRECTORY /proc/self/fd)
else()
  set(COFF2QZ_DESCRIPTOR_DIRECTORY /dev/fd)
endif()

# 0 or 1 each, for #if.
foreach(feature IN LISTS COFF2QZ_LINUX_FEATURES ITEMS
        O_SEARCH ARC4RANDOM_BUF DARWIN_XATTR DARWIN_ACL POSIX_ACL ST_FLAGS FCHFLAGS MAXSYMLINKS
        ST_MTIM ST_MTIMESPEC)
  if(COFF2QZ_HAVE_${feature})
    set(COFF2QZ_HAVE_${feature} 1)
  else()
    set(COFF2QZ_HAVE_${feature} 0)
  endif()
endforeach()
if(COFF2QZ_POSIX_FALLBACKS)
  set(COFF2QZ_POSIX_FALLBACKS_VALUE 1)
else()
  set(COFF2QZ_POSIX_FALLBACKS_VALUE 0)
endif()
set(COFF2QZ_FEATURES_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/src/io/posix/features.h.in
               ${COFF2QZ_FEATURES_DIR}/io/posix/features.h @ONLY)
set(COFF2QZ_FEATURE_SUMMARY)
foreach(feature IN LISTS COFF2QZ_LINUX_FEATURES ITEMS
        O_SEARCH ARC4RANDOM_BUF DARWIN_XATTR DARWIN_ACL POSIX_ACL ST_FLAGS FCHFLAGS MAXSYMLINKS
        ST_MTIM ST_MTIMESPEC)
  if(COFF2QZ_HAVE_${feature})
    string(APPEND COFF2QZ_FEATURE_SUMMARY " ${feature}")
  endif()
endforeach()
message(STATUS "POSIX features:${COFF2QZ_FEATURE_SUMMARY}; descriptors in "
               "${COFF2QZ_DESCRIPTOR_DIRECTORY}")

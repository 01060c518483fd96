// Attributes on POSIX systems: a replaced file's owner, group, extended
// attributes and mode carried over to its temporary, and the set-id bits
// that writing a file takes away given back.
#include "io/platform.h"
#include "io/posix/internal.h"

#include "io/posix/features.h"

#include <sys/stat.h>
#include <unistd.h>
#if COFF2QZ_HAVE_LINUX_XATTR || COFF2QZ_HAVE_DARWIN_XATTR
#include <sys/types.h>
#include <sys/xattr.h>
#endif
#if COFF2QZ_HAVE_DARWIN_ACL || COFF2QZ_HAVE_POSIX_ACL
#include <sys/acl.h>
#endif

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace coff2qz::platform {

namespace {

#if COFF2QZ_HAVE_LINUX_XATTR || COFF2QZ_HAVE_DARWIN_XATTR
#if COFF2QZ_HAVE_LINUX_XATTR
constexpr const char* kAccessAcl = "system.posix_acl_access";

ssize_t listAttributes(int descriptor, char* list, std::size_t size) {
  return flistxattr(descriptor, list, size);
}
ssize_t getAttribute(int descriptor, const char* name, void* value, std::size_t size) {
  return fgetxattr(descriptor, name, value, size);
}
int setAttribute(int descriptor, const char* name, const void* value, std::size_t size) {
  return fsetxattr(descriptor, name, value, size, 0);
}

bool mustCarryOver(const std::string& name) {
  // Access decided by these must not change; the rest (user.*, trusted.*)
  // is kept as far as this process may set it.
  return name.rfind("system.", 0) == 0 || name.rfind("security.", 0) == 0;
}
#else
// macOS's form: a position, which only a resource fork uses (read and
// written whole here, from 0), and options, of which the descriptor calls
// take none (XATTR_NOFOLLOW is the path calls'; these refuse it).
ssize_t listAttributes(int descriptor, char* list, std::size_t size) {
  return flistxattr(descriptor, list, size, 0);
}
ssize_t getAttribute(int descriptor, const char* name, void* value, std::size_t size) {
  return fgetxattr(descriptor, name, value, size, 0, 0);
}
int setAttribute(int descriptor, const char* name, const void* value, std::size_t size) {
  return fsetxattr(descriptor, name, value, size, 0, 0);
}

// No attribute decides access there: the ACL is none of them (copyAcl),
// and each of the rest (com.apple.quarantine, Finder's information, a
// resource fork) is kept as far as this process may set it.
bool mustCarryOver(const std::string&) { return false; }
#endif

// The names of the extended attributes of the file open as `descriptor`;
// false when they cannot be listed.
bool attributeNames(int descriptor, std::vector<std::string>& names) {
  names.clear();
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = listAttributes(descriptor, nullptr, 0);
    if (size < 0)
      return errno == ENOTSUP; // a file system without them: none
    std::vector<char> list(static_cast<std::size_t>(size) + 1);
    const ssize_t got = listAttributes(descriptor, list.data(), list.size());
    if (got < 0 && errno == ERANGE)
      continue; // grown meanwhile
    if (got < 0)
      return false;
    for (ssize_t at = 0; at < got;) {
      const std::string name(list.data() + at);
      at += static_cast<ssize_t>(name.size()) + 1;
      if (!name.empty())
        names.push_back(name);
    }
    return true;
  }
  return false;
}

// The value of the attribute `name` of the file open as `descriptor`;
// false when it cannot be read.
bool attributeValue(int descriptor, const std::string& name, std::vector<char>& value) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = getAttribute(descriptor, name.c_str(), nullptr, 0);
    if (size < 0)
      return false;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = getAttribute(descriptor, name.c_str(), value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) // else grown meanwhile
      return false;
  }
  return false; // grown between each of four reads: no test races it that often
}
#endif

#if COFF2QZ_HAVE_DARWIN_ACL || COFF2QZ_HAVE_POSIX_ACL
#if COFF2QZ_HAVE_DARWIN_ACL
// macOS's extended ACL, null (ENOENT) for a file that has none.
acl_t aclOf(int descriptor) { return acl_get_fd_np(descriptor, ACL_TYPE_EXTENDED); }
int setAcl(int descriptor, acl_t acl) { return acl_set_fd_np(descriptor, acl, ACL_TYPE_EXTENDED); }
#else
// POSIX.1e's access ACL, which every file has (its mode, where it has no
// entries besides).
acl_t aclOf(int descriptor) { return acl_get_fd(descriptor); }
int setAcl(int descriptor, acl_t acl) { return acl_set_fd(descriptor, acl); }
#endif

// Gives `target` the ACL of `source`: none where `source` has none, so
// that one the new file got from its directory goes. False where that
// cannot be done.
bool copyAcl(int source, int target) {
  acl_t acl = aclOf(source);
  if (acl == nullptr && (errno == ENOTSUP || errno == EOPNOTSUPP))
    return true; // a file system without them: none to keep, none inherited
  if (acl == nullptr && errno != ENOENT)
    return false;
  if (acl == nullptr) {
    acl_t own = aclOf(target);
    if (own == nullptr)
      return errno == ENOENT;
    acl_free(own);
    acl = acl_init(0); // no entries: nothing beyond the mode
    if (acl == nullptr)
      return false;
  }
  const bool set = setAcl(target, acl) == 0;
  acl_free(acl);
  return set;
}
#endif

// Copies the extended attributes and the ACL of `source` to `target`, and
// removes an ACL that the new file got from its directory and `source`
// does not have. False where an attribute that decides access is not
// carried over.
bool copyAttributes(int source, int target) {
#if COFF2QZ_HAVE_LINUX_XATTR || COFF2QZ_HAVE_DARWIN_XATTR
  std::vector<std::string> names;
  if (!attributeNames(source, names))
    return false;
#if COFF2QZ_HAVE_LINUX_XATTR
  bool hasAcl = false;
#endif
  for (const std::string& name : names) {
#if COFF2QZ_HAVE_LINUX_XATTR
    hasAcl = hasAcl || name == kAccessAcl;
#endif
    std::vector<char> value, own;
    if (!attributeValue(source, name, value)) {
      if (mustCarryOver(name))
        return false;
      continue;
    }
    // A label that the new file has already (its directory's, say) needs
    // no right to set it.
    if (attributeValue(target, name, own) && own == value)
      continue;
    const bool copied = setAttribute(target, name.c_str(), value.data(), value.size()) == 0;
    if (!copied && mustCarryOver(name))
      return false;
  }
#if COFF2QZ_HAVE_LINUX_XATTR
  if (!hasAcl && fremovexattr(target, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP)
    return false;
#endif
#endif
#if COFF2QZ_HAVE_DARWIN_ACL || COFF2QZ_HAVE_POSIX_ACL
  if (!copyAcl(source, target))
    return false;
#endif
  (void)source;
  (void)target;
  return true;
}

} // namespace

bool carryOverAttributes(OutputEntry& entry, Temporary& temporary) {
  const int descriptor = number(temporary.kept);
  const auto owner = static_cast<uid_t>(entry.status.owner);
  const auto group = static_cast<gid_t>(entry.status.group);
  if (!entry.file.valid() || fchown(descriptor, owner, group) != 0)
    return false;
  if (!copyAttributes(number(entry.file), descriptor))
    return false;
#if COFF2QZ_HAVE_FCHFLAGS
  // How the file is shown and whether it is backed up (chflags hidden,
  // nodump), which decide no access: kept where they can be.
  constexpr unsigned kShownFlags = UF_NODUMP | UF_HIDDEN;
  struct stat flagged;
  if (fstat(number(entry.file), &flagged) == 0 && (flagged.st_flags & kShownFlags) != 0)
    (void)fchflags(descriptor, flagged.st_flags & kShownFlags);
#endif
  // Last: changing the owner may clear the set-id bits, and an ACL sets
  // the group bits.
  const auto mode = static_cast<mode_t>(entry.status.permissions);
  struct stat info;
  return fchmod(descriptor, mode) == 0 && fstat(descriptor, &info) == 0 && info.st_uid == owner &&
         info.st_gid == group && (info.st_mode & 07777) == mode;
}

bool restoreSetIdBits(std::FILE* stream, const PathStatus& expected) {
  const unsigned permissions = expected.permissions;
  if ((permissions & 06000) == 0)
    return true;
  const int descriptor = fileno(stream);
  struct stat info;
  if (fstat(descriptor, &info) != 0)
    return false;
  const unsigned now = info.st_mode & 07777;
  if (now == permissions)
    return true;
  // Only what writing takes away comes back, and only to the file as it
  // was: never the bits to a file that has changed hands meanwhile.
  if (static_cast<long long>(info.st_uid) != expected.owner ||
      static_cast<long long>(info.st_gid) != expected.group ||
      (now & ~06000u) != (permissions & ~06000u))
    return false;
  return fchmod(descriptor, static_cast<mode_t>(permissions)) == 0 &&
         fstat(descriptor, &info) == 0 && (info.st_mode & 07777) == permissions;
}

} // namespace coff2qz::platform

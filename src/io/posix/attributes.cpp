// Attributes on POSIX systems: a replaced file's owner, group, extended
// attributes and mode carried over to its temporary, and the set-id bits
// that writing a file takes away given back.
#include "io/platform.h"
#include "io/posix/internal.h"

#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace coff2qz::platform {

namespace {

#if defined(__linux__)
constexpr const char* kAccessAcl = "system.posix_acl_access";

// The names of the extended attributes of the file open as `descriptor`;
// false when they cannot be listed.
bool attributeNames(int descriptor, std::vector<std::string>& names) {
  names.clear();
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = flistxattr(descriptor, nullptr, 0);
    if (size < 0)
      return errno == ENOTSUP; // a file system without them: none
    std::vector<char> list(static_cast<std::size_t>(size) + 1);
    const ssize_t got = flistxattr(descriptor, list.data(), list.size());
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
    const ssize_t size = fgetxattr(descriptor, name.c_str(), nullptr, 0);
    if (size < 0)
      return false;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = fgetxattr(descriptor, name.c_str(), value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) // else grown meanwhile
      return false;
  }
  return false; // grown between each of four reads: no test races it that often
}

bool mustCarryOver(const std::string& name) {
  // Access decided by these must not change; the rest (user.*, trusted.*)
  // is kept as far as this process may set it.
  return name.rfind("system.", 0) == 0 || name.rfind("security.", 0) == 0;
}

// Copies the extended attributes of `source` to `target`, and removes an
// access ACL that the new file got from its directory and `source` does
// not have. False where an attribute that decides access is not carried
// over.
bool copyAttributes(int source, int target) {
  std::vector<std::string> names;
  if (!attributeNames(source, names))
    return false;
  bool hasAcl = false;
  for (const std::string& name : names) {
    hasAcl = hasAcl || name == kAccessAcl;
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
    const bool copied = fsetxattr(target, name.c_str(), value.data(), value.size(), 0) == 0;
    if (!copied && mustCarryOver(name))
      return false;
  }
  if (!hasAcl && fremovexattr(target, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP)
    return false;
  return true;
}
#else
bool copyAttributes(int, int) { return true; }
#endif

} // namespace

bool carryOverAttributes(OutputEntry& entry, Temporary& temporary) {
  const int descriptor = number(temporary.kept);
  const auto owner = static_cast<uid_t>(entry.status.owner);
  const auto group = static_cast<gid_t>(entry.status.group);
  if (!entry.file.valid() || fchown(descriptor, owner, group) != 0)
    return false;
  if (!copyAttributes(number(entry.file), descriptor))
    return false;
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

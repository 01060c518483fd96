// Attributes on Windows: a replaced file's owner, ACL and attributes
// carried over to its temporary; there are no set-id bits to give back.
#include "io/platform.h"
#include "io/windows/internal.h"

// <windows.h> before the headers that build on it.
#include <windows.h>

#include <aclapi.h>

#include <cstdio>

namespace coff2qz::platform {

// Windows renames over no file that is open, whatever its sharing: the
// rename fails with ERROR_ACCESS_DENIED, under wine as well. Only a rename
// with POSIX semantics (FileRenameInfoEx) would do it, and wine 8 refuses
// that class with ERROR_INVALID_PARAMETER. So the entry's own handle on
// the file to be replaced is closed once the temporary has what it needs
// from it (so that other runs' renames are not kept waiting either), and
// at the latest before the rename.
bool carryOverAttributes(OutputEntry& entry, Temporary& temporary) {
  if (!entry.file.valid() || !temporary.kept.valid())
    return false;
  const HANDLE replaced = handleOf(entry.file);
  const HANDLE own = handleOf(temporary.kept);
  PSID owner = nullptr, ownOwner = nullptr;
  PACL access = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr, ownDescriptor = nullptr;
  if (GetSecurityInfo(replaced, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &access, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // The same owner, or the replacement would give the file to this
  // account; then the same DACL, protected from inheritance as it was.
  bool carried =
      GetSecurityInfo(own, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &ownOwner, nullptr, nullptr,
                      nullptr, &ownDescriptor) == ERROR_SUCCESS &&
      owner != nullptr && ownOwner != nullptr && EqualSid(owner, ownOwner) &&
      GetSecurityDescriptorControl(descriptor, &control, &revision) &&
      SetSecurityInfo(own, SE_FILE_OBJECT,
                      DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0
                                                       ? PROTECTED_DACL_SECURITY_INFORMATION
                                                       : UNPROTECTED_DACL_SECURITY_INFORMATION),
                      nullptr, nullptr, access, nullptr) == ERROR_SUCCESS;
  LocalFree(ownDescriptor);
  LocalFree(descriptor);
  // Hidden, system, archive and the like; read-only files are never replaced.
  BY_HANDLE_FILE_INFORMATION info;
  if (carried && GetFileInformationByHandle(replaced, &info)) {
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO basic{};
    // 0 would leave the attributes as they are; NORMAL clears them all.
    basic.FileAttributes = (info.dwFileAttributes & kKept) != 0 ? info.dwFileAttributes & kKept
                                                                : FILE_ATTRIBUTE_NORMAL;
    carried = SetFileInformationByHandle(own, FileBasicInfo, &basic, sizeof basic) != 0;
  } else {
    carried = false;
  }
  if (carried)
    entry.file.reset();
  return carried;
}

bool restoreSetIdBits(std::FILE*, const PathStatus&) { return true; } // no such bits here

} // namespace coff2qz::platform

// Resolving the output's name, once, on Windows.
//
// Win32 has no calls relative to a directory handle, so the temporary is
// made and renamed by path: the path of the directory that the entry was
// resolved into (as its handle names it, through every link and junction),
// and names in it. That directory is held open without FILE_SHARE_DELETE,
// so that Windows lets no one rename or remove it meanwhile; wine does not
// refuse that for directories, so each step that goes by the path first
// makes sure that it still leads to the directory held.
#include "io/platform.h"
#include "io/windows/internal.h"

#include <windows.h>

#include <cerrno>
#include <string>

namespace coff2qz::platform {

namespace {

// The errno that the C library gives for `error`.
int errnoOf(DWORD error) {
  switch (error) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_INVALID_DRIVE:
  case ERROR_BAD_NETPATH:
    return ENOENT;
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
  case ERROR_WRITE_PROTECT:
    return EACCES;
  case ERROR_FILENAME_EXCED_RANGE:
    return ENAMETOOLONG;
  case ERROR_TOO_MANY_OPEN_FILES:
    return EMFILE;
  case ERROR_NOT_ENOUGH_MEMORY:
  case ERROR_OUTOFMEMORY:
    return ENOMEM;
  default:
    return EINVAL;
  }
}

// The text that a wide path call writes: `call(buffer, size)` gives the
// length written, or the size it needs, with the terminating null, where
// the buffer is too small, or 0 where it fails. Grown and called again as
// asked, a few times; false where the call fails or the text keeps growing.
template <typename Call>
bool widePathText(Call call, std::wstring& text) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD got = call(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (got == 0)
      return false;
    if (got < buffer.size()) {
      buffer.resize(got);
      text = buffer;
      return true;
    }
    buffer.resize(got);
  }
  return false;
}

// The path that `handle` has been opened as, through every link ("\\?\" and
// a full path); false where the system cannot tell.
bool finalPathOf(HANDLE handle, std::wstring& path) {
  return widePathText(
      [handle](wchar_t* buffer, DWORD size) {
        return GetFinalPathNameByHandleW(handle, buffer, size,
                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      },
      path);
}

// `path` as a full path, as opening it would make of it: "." and ".."
// resolved, '/' as '\', trailing dots and blanks gone.
bool fullPathOf(const std::wstring& path, std::wstring& full) {
  return widePathText(
      [&path](wchar_t* buffer, DWORD size) {
        return GetFullPathNameW(path.c_str(), size, buffer, nullptr);
      },
      full);
}

// A full path as its directory and its last component; false where the
// last component is empty (a trailing separator, a root).
bool splitFullPath(const std::wstring& full, std::wstring& directory, std::wstring& name) {
  const std::size_t separator = full.find_last_of(L"\\/");
  if (separator == std::wstring::npos || separator + 1 == full.size())
    return false;
  directory = full.substr(0, separator);
  name = full.substr(separator + 1);
  if (!directory.empty() && directory.back() == L':')
    directory += L'\\'; // a drive's root ("C:\", "\\?\C:\")
  return true;
}

std::wstring inDirectory(const std::wstring& directory, const std::wstring& name) {
  return !directory.empty() && directory.back() == L'\\' ? directory + name
                                                         : directory + L'\\' + name;
}

} // namespace

std::wstring pathIn(const OutputEntry& entry, const std::string& name) {
  return inDirectory(widen(entry.directoryPath), widen(name));
}

namespace {

HANDLE openDirectory(const std::wstring& path, DWORD share) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The directory at `path`, held as described above. INVALID_HANDLE_VALUE,
// with errno, where it is none.
HANDLE holdDirectory(const std::wstring& path) {
  HANDLE directory = openDirectory(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (directory == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
    directory = openDirectory(path, kShareAll); // one that may go has it open already
  if (directory == INVALID_HANDLE_VALUE) {
    errno = errnoOf(GetLastError());
    return INVALID_HANDLE_VALUE;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(directory, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(directory);
    errno = ENOTDIR;
    return INVALID_HANDLE_VALUE;
  }
  return directory;
}

FileIdentity directoryIdentityOf(HANDLE directory) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(directory, &info) ? identityOf(info) : FileIdentity();
}

} // namespace

bool stillTheDirectory(const OutputEntry& entry) {
  if (!entry.directory.valid())
    return false;
  const HANDLE named = openDirectory(widen(entry.directoryPath), kShareAll);
  if (named == INVALID_HANDLE_VALUE)
    return false;
  const bool same =
      sameIdentity(directoryIdentityOf(named), directoryIdentityOf(handleOf(entry.directory)));
  CloseHandle(named);
  return same;
}

namespace {

// Opens the existing file at `path` for writing, not truncated, as a
// direct open would: a directory, a read-only file and one whose ACL
// grants no writing are refused. With READ_CONTROL for its ACL where the
// ACL grants that too.
HANDLE openExistingToWrite(const std::wstring& path) {
  constexpr DWORD kAccess = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  HANDLE file = CreateFileW(path.c_str(), kAccess | READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    // Without READ_CONTROL the file is still written, in place (its ACL
    // cannot be carried over).
    file = CreateFileW(path.c_str(), kAccess, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
      SetLastError(ERROR_ACCESS_DENIED);
  }
  return file;
}

enum class Resolved { done, failed, moved };

// Splits the full path `full` into `directory` and `name` and holds that
// directory as the entry's. False (errno set) where `full` names no file or
// the directory cannot be held.
bool holdDirectoryOf(OutputEntry& entry, const std::wstring& full, std::wstring& directory,
                     std::wstring& name) {
  if (!splitFullPath(full, directory, name)) {
    errno = EISDIR;
    return false;
  }
  const HANDLE held = holdDirectory(directory);
  if (held == INVALID_HANDLE_VALUE)
    return false;
  entry.directory = descriptorOf(held);
  return true;
}

// An existing entry, open as `file`: its status from the handle and, for
// a regular file, its directory (held) and name from the path the handle
// has. `moved` where the file has left that directory meanwhile.
Resolved adoptEntry(OutputEntry& entry, HANDLE file, const std::wstring& given) {
  entry.file = descriptorOf(file);
  BY_HANDLE_FILE_INFORMATION info;
  if (!regularFileInfo(file, info)) {
    // A device (NUL, CON, a COM port) or a pipe: written in place, on this
    // handle; no directory is held for it.
    entry.status.kind = PathKind::other;
    entry.name = utf8(given);
    return Resolved::done;
  }
  entry.status.kind = PathKind::regular;
  entry.status.links = info.nNumberOfLinks;
  entry.status.permissions = 0666; // a read-only file is not opened for writing
  std::wstring reached, directory, name;
  if (!finalPathOf(file, reached) && !fullPathOf(given, reached)) {
    errno = errnoOf(GetLastError());
    return Resolved::failed;
  }
  if (!holdDirectoryOf(entry, reached, directory, name))
    return Resolved::failed;
  // Asked again with the directory held: the file is still in it.
  std::wstring now, nowDirectory, nowName;
  if (finalPathOf(file, now) && splitFullPath(now, nowDirectory, nowName) &&
      (nowDirectory != directory || nowName != name))
    return Resolved::moved;
  entry.directoryPath = utf8(directory);
  entry.name = utf8(name);
  return Resolved::done;
}

// A missing entry: its directory, held, and its name there.
Resolved adoptMissingEntry(OutputEntry& entry, const std::wstring& given) {
  std::wstring full, directory, name, reached;
  if (!fullPathOf(given, full)) {
    errno = errnoOf(GetLastError());
    return Resolved::failed;
  }
  if (!holdDirectoryOf(entry, full, directory, name))
    return Resolved::failed;
  entry.directoryPath = utf8(finalPathOf(handleOf(entry.directory), reached) ? reached : directory);
  entry.name = utf8(name);
  return Resolved::done;
}

Resolved resolveOnce(const std::wstring& given, OutputEntry& entry) {
  entry = OutputEntry();
  // CreateFileW follows every symbolic link and junction on the way, as a
  // direct open does.
  const HANDLE file = openExistingToWrite(given);
  if (file != INVALID_HANDLE_VALUE)
    return adoptEntry(entry, file, given);
  if (GetLastError() != ERROR_FILE_NOT_FOUND) {
    errno = errnoOf(GetLastError());
    return Resolved::failed;
  }
  return adoptMissingEntry(entry, given);
}

} // namespace

bool resolveOutput(const std::string& path, OutputEntry& entry, const StickySettings&) {
  if (path.empty()) {
    entry = OutputEntry();
    errno = ENOENT;
    return false;
  }
  const std::wstring given = widen(path);
  // A file moved out of its directory while that was being opened is
  // resolved again, a few times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    switch (resolveOnce(given, entry)) {
    case Resolved::done:
      return true;
    case Resolved::failed:
      entry = OutputEntry();
      return false;
    case Resolved::moved:
      break;
    }
  }
  entry = OutputEntry();
  errno = EAGAIN;
  return false;
}

} // namespace coff2qz::platform

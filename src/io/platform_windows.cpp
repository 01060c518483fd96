// The platform calls for Windows. Paths are UTF-8 inside the program and
// UTF-16 at the system's wide calls, so that a name in any language works.
#include "io/platform.h"
#include "io/platform_shared.h"

#include <windows.h>
#include <shellapi.h>
#include <aclapi.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace coff2qz::platform {

namespace fs = std::filesystem;

std::wstring widen(const std::string& text) {
  if (text.empty())
    return std::wstring();
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                        size);
  return result;
}

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty())
    return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                        size, nullptr, nullptr);
  return result;
}

HANDLE handleOf(std::FILE* stream) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

} // namespace

std::vector<std::string> shared::arguments(int argc, char** argv) {
  std::vector<std::string> words;
  int count = 0;
  LPWSTR* wideArgs = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wideArgs == nullptr)
    return std::vector<std::string>(argv, argv + argc);
  for (int i = 0; i < count; ++i)
    words.push_back(utf8(wideArgs[i]));
  LocalFree(wideArgs);
  return words;
}

fs::path shared::pathOf(const std::string& text) { return fs::path(widen(text)); }
std::string shared::textOf(const fs::path& path) { return utf8(path.wstring()); }

// std::random_device is cheap here (rand_s).
bool shared::systemRandom(void*, std::size_t) { return false; }

std::FILE* openFile(const std::string& path, const char* mode) {
  return _wfopen(widen(path).c_str(), widen(mode).c_str());
}

std::FILE* openToRead(const std::string& path) {
  std::FILE* const stream = openFile(path, "rb");
  if (stream == nullptr) {
    const int error = errno;
    // The C library refuses a directory as a denied access.
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    errno = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                ? EISDIR
                : error;
  }
  return stream;
}

void useBinaryMode(std::FILE* stream) { _setmode(_fileno(stream), _O_BINARY); }

std::string writeErrorText(int errorNumber) {
  const DWORD system = GetLastError();
  if (errorNumber == EINVAL && (system == ERROR_NO_DATA || system == ERROR_BROKEN_PIPE))
    errorNumber = EPIPE;
  return std::strerror(errorNumber);
}

void Descriptor::reset(long long value) {
  if (value_ >= 0)
    CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(value_)));
  value_ = value;
}

bool openStandardStreams(ClosedOutput closedOutput) {
  // A stream without a handle of its own gets the null device, and with it
  // the lowest descriptor, which no file of the run can take then.
  struct Standard {
    int descriptor;
    std::FILE* stream;
    DWORD handle;
    const char* mode;
  };
  for (const Standard& standard : {Standard{0, stdin, STD_INPUT_HANDLE, "rb"},
                                   Standard{1, stdout, STD_OUTPUT_HANDLE, "wb"},
                                   Standard{2, stderr, STD_ERROR_HANDLE, "wb"}}) {
    const HANDLE handle = GetStdHandle(standard.handle);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE && _fileno(standard.stream) >= 0)
      continue;
    shared::noteClosedAtStart(standard.descriptor);
    if (std::freopen("NUL", standard.mode, standard.stream) == nullptr)
      return false;
    if (standard.stream == stdout && closedOutput == ClosedOutput::refused) {
      // The stream stays one for writing, on a descriptor that takes no
      // writes: the C library's write reports the denied access as EBADF.
      const int readOnly = _open("NUL", _O_RDONLY | _O_BINARY);
      const bool replaced = readOnly >= 0 && _dup2(readOnly, _fileno(stdout)) == 0;
      if (readOnly >= 0)
        _close(readOnly);
      if (!replaced)
        return false;
    }
  }
  return true;
}

namespace {

HANDLE handleOf(const Descriptor& descriptor) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(descriptor.get()));
}

Descriptor descriptorOf(HANDLE handle) {
  return Descriptor(handle == INVALID_HANDLE_VALUE || handle == nullptr
                        ? -1
                        : static_cast<long long>(reinterpret_cast<intptr_t>(handle)));
}

// A second handle on the same open file (the same position, the same
// locks), with `access` or, for 0, the same access as `handle`.
HANDLE duplicate(HANDLE handle, DWORD access = 0) {
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, access, FALSE,
                       access == 0 ? DUPLICATE_SAME_ACCESS : 0))
    return INVALID_HANDLE_VALUE;
  return copy;
}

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

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ---------------------------------------------------------------------------
// Resolving the output's name, once.
//
// Win32 has no calls relative to a directory handle, so the temporary is
// made and renamed by path: the path of the directory that the entry was
// resolved into (as its handle names it, through every link and junction),
// and names in it. That directory is held open without FILE_SHARE_DELETE,
// so that Windows lets no one rename or remove it meanwhile; wine does not
// refuse that for directories, so each step that goes by the path first
// makes sure that it still leads to the directory held.

// The path that `handle` has been opened as, through every link ("\\?\" and
// a full path); false where the system cannot tell.
bool finalPathOf(HANDLE handle, std::wstring& path) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD got = GetFinalPathNameByHandleW(handle, buffer.data(),
                                                static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (got == 0)
      return false;
    if (got < buffer.size()) {
      buffer.resize(got);
      path = buffer;
      return true;
    }
    buffer.resize(got); // what it needs, with the terminating null
  }
  return false;
}

// `path` as a full path, as opening it would make of it: "." and ".."
// resolved, '/' as '\', trailing dots and blanks gone.
bool fullPathOf(const std::wstring& path, std::wstring& full) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD got =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (got == 0)
      return false;
    if (got < buffer.size()) {
      buffer.resize(got);
      full = buffer;
      return true;
    }
    buffer.resize(got);
  }
  return false;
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

std::wstring pathIn(const OutputEntry& entry, const std::string& name) {
  return inDirectory(widen(entry.directoryPath), widen(name));
}

// Which file a handle names: a volume and a file on it.
struct FileIdentity {
  bool known = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

FileIdentity identityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  FileIdentity identity;
  identity.known = true;
  identity.device = info.dwVolumeSerialNumber;
  identity.inode = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  return identity;
}

bool sameIdentity(const FileIdentity& one, const FileIdentity& other) {
  return one.known && other.known && one.device == other.device && one.inode == other.inode;
}

// What a handle names, where that is a regular file on a disk (not a
// device such as NUL, a pipe or a directory).
bool regularFileInfo(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

FileIdentity regularIdentityOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  return regularFileInfo(handle, info) ? identityOf(info) : FileIdentity();
}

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

// Whether the entry's directory path still leads to the directory held.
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

// Opens the existing file at `path` for writing, not truncated, as a
// direct open would: a directory, a read-only file and one whose ACL
// grants no writing are refused. With READ_CONTROL for its ACL where the
// ACL grants that too.
HANDLE openExistingToWrite(const std::wstring& path) {
  constexpr DWORD kAccess = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  HANDLE file = CreateFileW(path.c_str(), kAccess | READ_CONTROL, kShareAll, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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

// An existing entry, open as `file`: its status from the handle and, for
// a regular file, its directory (held) and name from the path the handle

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
  entry.directoryPath =
      utf8(finalPathOf(handleOf(entry.directory), reached) ? reached : directory);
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

bool resolveOutput(const std::string& path, OutputEntry& entry) {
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

namespace {

// ---------------------------------------------------------------------------
// Clean-up when the console asks the process to end while an output is
// being written: the temporary is removed, or a file written in place is
// emptied (and removed where this run created it), all through the file's
// own handle. The handler runs in a thread of its own; the lock keeps it
// from acting while the output is being put in place or given up.
std::mutex cleanupLock;
bool cleanupArmed = false;
HANDLE cleanupHandle = INVALID_HANDLE_VALUE; // the file's own
bool cleanupEmptyFirst = false; // a file written in place
bool cleanupRemove = false;     // a temporary, or a file this run created
bool handlerInstalled = false;

BOOL WINAPI cleanUpOnControl(DWORD event) { return onConsoleControl(event); }

bool empty(HANDLE handle) {
  LARGE_INTEGER start{};
  return SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
}

// Marks the file open as `handle` (which has DELETE access) for removal:
// its name goes once its last handle is closed, when the process ends at
// the latest (wine does the same; it lacks FileDispositionInfoEx, whose
// POSIX semantics would take the name at once). Being the handle's own
// file, it is the file meant, whatever its name names by now.
bool removeByHandle(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

// Takes a file's contents away: removes it (with `remove`), and empties it
// first with `emptyFirst`, or where it cannot be removed.
void discardFile(HANDLE handle, bool remove, bool emptyFirst) {
  if (emptyFirst)
    empty(handle);
  if ((!remove || !removeByHandle(handle)) && !emptyFirst)
    empty(handle); // at least no part of an image stays
}

// With cleanupLock held.
void installHandler() {
  if (!handlerInstalled)
    handlerInstalled = SetConsoleCtrlHandler(cleanUpOnControl, TRUE) != 0;
}

// With cleanupLock held.
void armCleanup(HANDLE handle, bool remove, bool emptyFirst) {
  installHandler();
  cleanupHandle = handle;
  cleanupRemove = remove;
  cleanupEmptyFirst = emptyFirst;
  cleanupArmed = true;
}

// With cleanupLock held.
void disarmCleanup() {
  cleanupArmed = false;
  cleanupHandle = INVALID_HANDLE_VALUE;
}

std::FILE* streamOf(HANDLE handle, int flags, const char* mode) {
  if (handle == INVALID_HANDLE_VALUE)
    return nullptr;
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (descriptor < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* stream = _fdopen(descriptor, mode);
  if (stream == nullptr)
    _close(descriptor);
  return stream;
}

} // namespace

int onConsoleControl(unsigned long event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
      event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    const std::lock_guard<std::mutex> held(cleanupLock);
    if (cleanupArmed) {
      discardFile(cleanupHandle, cleanupRemove, cleanupEmptyFirst);
      disarmCleanup();
    }
  }
  return FALSE; // then the process ends as it would have
}

CreateOutcome createTemporary(const OutputEntry& entry, bool, Temporary& temporary) {
  temporary = Temporary();
  {
    const std::lock_guard<std::mutex> held(cleanupLock);
    if (cleanupArmed)
      return CreateOutcome::failed;
  }
  if (!stillTheDirectory(entry))
    return CreateOutcome::failed;
  std::size_t nameBytes = shared::kLongestName;
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string candidate =
        shared::temporaryName(entry.name, GetCurrentProcessId(), nameBytes);
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD createError = 0;
    {
      const std::lock_guard<std::mutex> held(cleanupLock);
      // No one else may open it while it is written (it shares deletion
      // alone); it gets the replaced file's ACL from carryOverAttributes, a
      // new file keeps what its directory gives it. DELETE: it is renamed
      // and removed by this handle. Reading: a copy for readTemporary.
      handle = CreateFileW(pathIn(entry, candidate).c_str(),
                           GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC,
                           FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      createError = GetLastError();
      if (handle != INVALID_HANDLE_VALUE)
        armCleanup(handle, true, false);
    }
    if (handle == INVALID_HANDLE_VALUE) {
      if (createError == ERROR_FILE_EXISTS || createError == ERROR_ALREADY_EXISTS)
        continue;
      if ((createError == ERROR_FILENAME_EXCED_RANGE || createError == ERROR_INVALID_NAME) &&
          nameBytes > shared::kShortestName) {
        nameBytes = shared::kShortestName;
        continue;
      }
      return createError == ERROR_ACCESS_DENIED || createError == ERROR_WRITE_PROTECT
                 ? CreateOutcome::refused
                 : CreateOutcome::failed;
    }
    temporary.name = candidate;
    temporary.kept = descriptorOf(handle);
    temporary.stream = streamOf(duplicate(handle), _O_WRONLY | _O_BINARY, "wb");
    if (temporary.stream == nullptr) {
      removeTemporary(entry, temporary);
      return CreateOutcome::failed;
    }
    return CreateOutcome::created;
  }
  return CreateOutcome::failed;
}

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
      GetSecurityInfo(own, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &ownOwner, nullptr,
                      nullptr, nullptr, &ownDescriptor) == ERROR_SUCCESS &&
      owner != nullptr && ownOwner != nullptr && EqualSid(owner, ownOwner) &&
      GetSecurityDescriptorControl(descriptor, &control, &revision) &&
      SetSecurityInfo(own, SE_FILE_OBJECT,
                      DACL_SECURITY_INFORMATION |
                          ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                              : UNPROTECTED_DACL_SECURITY_INFORMATION),
                      nullptr, nullptr, access, nullptr) == ERROR_SUCCESS;
  LocalFree(ownDescriptor);
  LocalFree(descriptor);
  // Hidden, system, archive and the like; read-only files are never replaced.
  BY_HANDLE_FILE_INFORMATION info;
  if (carried && GetFileInformationByHandle(replaced, &info)) {
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                            FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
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

ReplaceOutcome replaceWithTemporary(OutputEntry& entry, Temporary& temporary) {
  const std::lock_guard<std::mutex> held(cleanupLock);
  // Gone already where the console handler has taken it away.
  if (!cleanupArmed || !temporary.kept.valid())
    return ReplaceOutcome::failed;
  entry.file.reset();
  if (!stillTheDirectory(entry))
    return ReplaceOutcome::failed;
  // Moved by its handle, in one step, over whatever the entry's name names
  // (the temporary has the replaced file's ACL and attributes already).
  // Wine has FileRenameInfo too; unlike Windows it does not ask for the
  // handle's DELETE access, which the temporary has anyway.
  const std::wstring target = pathIn(entry, entry.name);
  const std::size_t nameOffset = offsetof(FILE_RENAME_INFO, FileName);
  const std::size_t nameBytes = target.size() * sizeof(wchar_t);
  // Room for the name and its terminating null, aligned as the structure.
  std::vector<std::uint64_t> storage((nameOffset + nameBytes + sizeof(wchar_t) + 7) / 8);
  FILE_RENAME_INFO* const rename = new (storage.data()) FILE_RENAME_INFO{};
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(reinterpret_cast<unsigned char*>(storage.data()) + nameOffset, target.c_str(),
              nameBytes);
  const HANDLE own = handleOf(temporary.kept);
  // While another run's rename onto the same file is under way, or another
  // run still has it open, the file is refused: try again for a while.
  bool moved = false;
  for (int attempt = 0; attempt < 200 && !moved; ++attempt) {
    moved = SetFileInformationByHandle(own, FileRenameInfo, storage.data(),
                                       static_cast<DWORD>(storage.size() * sizeof storage[0])) != 0;
    const DWORD error = GetLastError();
    if (!moved && error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
      break;
    if (!moved)
      Sleep(5);
  }
  if (!moved)
    return ReplaceOutcome::failed;
  disarmCleanup();
  temporary.name.clear();
  temporary.kept.reset();
  return ReplaceOutcome::replaced;
}

std::FILE* readTemporary(const Temporary& temporary) {
  // A second handle on the temporary's own open file, with read access
  // alone (the temporary was made readable for this). ReOpenFile would
  // give a file of its own, but it is a new open, which the temporary's
  // sharing refuses. The two share the file's position: the writing
  // stream is closed by now.
  if (!temporary.kept.valid())
    return nullptr;
  std::FILE* const stream =
      streamOf(duplicate(handleOf(temporary.kept), GENERIC_READ), _O_RDONLY | _O_BINARY, "rb");
  if (stream != nullptr && _fseeki64(stream, 0, SEEK_SET) != 0) {
    std::fclose(stream);
    return nullptr;
  }
  return stream;
}

void removeTemporary(const OutputEntry&, Temporary& temporary) {
  // Whatever its buffer holds goes to the file before the file goes.
  if (temporary.stream != nullptr) {
    std::fclose(temporary.stream);
    temporary.stream = nullptr;
  }
  if (!temporary.kept.valid())
    return;
  {
    const std::lock_guard<std::mutex> held(cleanupLock);
    discardFile(handleOf(temporary.kept), true, false);
    disarmCleanup();
  }
  temporary.name.clear();
  temporary.kept.reset(); // its last handle: the name goes
}

bool restoreSetIdBits(std::FILE*, const PathStatus&) { return true; } // no such bits here

std::FILE* openInPlace(OutputEntry& entry, InPlaceFile& file) {
  file = InPlaceFile();
  {
    const std::lock_guard<std::mutex> held(cleanupLock);
    if (cleanupArmed)
      return nullptr;
  }
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (entry.file.valid()) {
    handle = duplicate(handleOf(entry.file));
  } else if (stillTheDirectory(entry)) {
    const std::wstring path = pathIn(entry, entry.name);
    // DELETE: a file this run made is removed again by its handle.
    handle = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, kShareAll, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    file.created = handle != INVALID_HANDLE_VALUE;
    // Made by another meanwhile: that one.
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS)
      handle = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE)
    return nullptr;
  BY_HANDLE_FILE_INFORMATION info;
  if (regularFileInfo(handle, info)) {
    file.kept = descriptorOf(duplicate(handle));
    if (!file.kept.valid()) {
      if (file.created)
        removeByHandle(handle);
      CloseHandle(handle);
      return nullptr;
    }
  }
  std::FILE* const stream = streamOf(handle, _O_WRONLY | _O_BINARY, "wb");
  if (stream == nullptr) {
    if (file.created)
      discardFile(handleOf(file.kept), true, true);
    file.kept.reset();
  }
  return stream;
}

LockOutcome lockInPlace(InPlaceFile& file, bool wait) {
  if (!file.kept.valid())
    return LockOutcome::locked;
  // The lock is the open file's, which the stream's handle shares: its
  // writes pass, those of every other open are refused.
  OVERLAPPED whole{};
  const bool locked = LockFileEx(handleOf(file.kept),
                                 LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY),
                                 0, MAXDWORD, MAXDWORD, &whole) != 0;
  // A file system without locks still gets the file written.
  return !locked && GetLastError() == ERROR_LOCK_VIOLATION ? LockOutcome::heldElsewhere
                                                           : LockOutcome::locked;
}

bool emptyInPlace(const OutputEntry&, InPlaceFile& file) {
  if (!file.kept.valid())
    return true;
  const std::lock_guard<std::mutex> held(cleanupLock);
  if (cleanupArmed || !empty(handleOf(file.kept)))
    return false;
  file.emptied = true;
  armCleanup(handleOf(file.kept), file.created, true);
  return true;
}

void finishInPlace(const OutputEntry&, InPlaceFile& file, bool whole) {
  if (!file.kept.valid())
    return;
  const HANDLE kept = handleOf(file.kept);
  {
    const std::lock_guard<std::mutex> held(cleanupLock);
    if (cleanupArmed && cleanupHandle == kept)
      disarmCleanup();
  }
  // Not emptied yet, a file keeps what it held; one this run created goes.
  if (!whole && (file.emptied || file.created))
    discardFile(kept, file.created, true);
  // The entry's handle shares the open file, and with it the lock.
  OVERLAPPED range{};
  UnlockFileEx(kept, 0, MAXDWORD, MAXDWORD, &range);
  file.kept.reset();
}

bool sameFile(std::FILE* one, std::FILE* other) {
  return sameIdentity(regularIdentityOf(handleOf(one)), regularIdentityOf(handleOf(other)));
}

// Block buffers come from the heap alone here.
void* mapPages(std::size_t) { return nullptr; }
void* remapPages(void*, std::size_t, std::size_t) { return nullptr; }
void unmapPages(void*, std::size_t) {}

bool seekTo(std::FILE* stream, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
    return false;
  return _fseeki64(stream, static_cast<long long>(offset), SEEK_SET) == 0;
}

bool positionOf(std::FILE* stream, std::uint64_t& offset) {
  const long long position = _ftelli64(stream);
  if (position < 0)
    return false;
  offset = static_cast<std::uint64_t>(position);
  return true;
}

bool isSeekable(std::FILE* stream) { return GetFileType(handleOf(stream)) == FILE_TYPE_DISK; }

long long readAvailable(std::FILE* stream, void* destination, std::size_t bytes) {
  const unsigned most = INT_MAX;
  return _read(_fileno(stream), destination, bytes < most ? static_cast<unsigned>(bytes) : most);
}

} // namespace coff2qz::platform

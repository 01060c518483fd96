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
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>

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

// A handle that only asks what a path is, shared with every other user.
HANDLE openToQuery(const std::string& path) {
  return CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// What a handle names, where that is a regular file on a disk (not a
// device such as NUL, a pipe or a directory).
bool regularFileInfo(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Which file a handle names: a volume and a file on it.
struct FileIdentity {
  bool regular = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

FileIdentity identityOf(HANDLE handle) {
  FileIdentity identity;
  BY_HANDLE_FILE_INFORMATION info;
  if (regularFileInfo(handle, info)) {
    identity.regular = true;
    identity.device = info.dwVolumeSerialNumber;
    identity.inode = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  }
  return identity;
}

std::FILE* streamOf(HANDLE handle, int flags, const char* mode) {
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

bool shared::resolvedBySystem(const fs::path&) { return false; }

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

PathStatus statusOf(const std::string& path) {
  PathStatus status;
  const HANDLE handle = openToQuery(path);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    status.kind = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                      ? PathKind::missing
                      : PathKind::unreachable;
    return status;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!regularFileInfo(handle, info)) {
    status.kind = PathKind::other;
  } else {
    status.kind = PathKind::regular;
    status.links = info.nNumberOfLinks;
    status.permissions = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  }
  CloseHandle(handle);
  return status;
}

bool mayWrite(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

bool openStandardStreams(ClosedOutput closedOutput) {
  // A stream without a handle of its own gets the null device, and with it
  // the lowest descriptor, which no file of the run can take then.
  struct Standard {
    std::FILE* stream;
    DWORD handle;
    const char* mode;
  };
  for (const Standard& standard : {Standard{stdin, STD_INPUT_HANDLE, "rb"},
                                   Standard{stdout, STD_OUTPUT_HANDLE, "wb"},
                                   Standard{stderr, STD_ERROR_HANDLE, "wb"}}) {
    const HANDLE handle = GetStdHandle(standard.handle);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE && _fileno(standard.stream) >= 0)
      continue;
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

// Clean-up when the console asks the process to end while an output is
// being written: the temporary is removed, or a file written in place is
// emptied (and removed where this run created it). The handler runs in a
// thread of its own; the lock keeps it from acting while the output is
// being put in place or given up.
std::mutex cleanupLock;
bool cleanupArmed = false;
std::wstring cleanupPath;             // to remove
HANDLE cleanupHandle = INVALID_HANDLE_VALUE; // to empty
bool handlerInstalled = false;

BOOL WINAPI cleanUpOnControl(DWORD event) { return onConsoleControl(event); }

bool empty(HANDLE handle) {
  LARGE_INTEGER start{};
  return SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
}

// With cleanupLock held.
void installHandler() {
  if (!handlerInstalled)
    handlerInstalled = SetConsoleCtrlHandler(cleanUpOnControl, TRUE) != 0;
}

// Removes the file at `path` if it is still the one that `handle` has open.
void removeIfStill(const std::wstring& path, HANDLE handle) {
  const HANDLE named =
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE)
    return;
  const FileIdentity found = identityOf(named), opened = identityOf(handle);
  CloseHandle(named);
  if (found.regular && opened.regular && found.device == opened.device &&
      found.inode == opened.inode)
    DeleteFileW(path.c_str());
}

} // namespace

int onConsoleControl(unsigned long event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
      event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    const std::lock_guard<std::mutex> held(cleanupLock);
    if (cleanupArmed) {
      if (cleanupHandle != INVALID_HANDLE_VALUE) {
        empty(cleanupHandle);
        if (!cleanupPath.empty())
          removeIfStill(cleanupPath, cleanupHandle);
      } else {
        // Opened with FILE_SHARE_DELETE: it goes when its handle closes,
        // at the latest when the process ends.
        DeleteFileW(cleanupPath.c_str());
      }
      cleanupArmed = false;
    }
  }
  return FALSE; // then the process ends as it would have
}

CreateOutcome createTemporary(const std::string& finalPath, bool, std::string& temporaryPath,
                              std::FILE*& stream) {
  stream = nullptr;
  {
    const std::lock_guard<std::mutex> held(cleanupLock);
    if (cleanupArmed)
      return CreateOutcome::failed;
    installHandler();
  }
  std::size_t nameBytes = shared::kLongestName;
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const fs::path candidate =
        shared::temporaryBeside(shared::pathOf(finalPath), GetCurrentProcessId(), nameBytes);
    if (candidate.empty())
      return CreateOutcome::failed;
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD createError = 0;
    {
      const std::lock_guard<std::mutex> held(cleanupLock);
      // No one else may read it while it is written; it gets the replaced
      // file's ACL from carryOverAttributes.
      handle = CreateFileW(candidate.c_str(), GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
                           FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      createError = GetLastError();
      if (handle != INVALID_HANDLE_VALUE) {
        cleanupPath = candidate.wstring();
        cleanupHandle = INVALID_HANDLE_VALUE;
        cleanupArmed = true;
      }
    }
    if (handle == INVALID_HANDLE_VALUE) {
      if (createError == ERROR_FILE_EXISTS)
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
    temporaryPath = shared::textOf(candidate);
    stream = streamOf(handle, _O_WRONLY | _O_BINARY, "wb");
    if (stream == nullptr) {
      removeTemporary(temporaryPath);
      return CreateOutcome::failed;
    }
    return CreateOutcome::created;
  }
  return CreateOutcome::failed;
}

bool carryOverAttributes(std::FILE* stream, const std::string& replacedPath,
                         const PathStatus&) {
  const HANDLE temporary = handleOf(stream);
  const std::wstring replaced = widen(replacedPath);
  PSID owner = nullptr, ownOwner = nullptr;
  PACL access = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr, ownDescriptor = nullptr;
  if (GetNamedSecurityInfoW(replaced.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, &access, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool carried =
      GetSecurityInfo(temporary, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &ownOwner, nullptr,
                      nullptr, nullptr, &ownDescriptor) == ERROR_SUCCESS &&
      owner != nullptr && ownOwner != nullptr && EqualSid(owner, ownOwner) &&
      GetSecurityDescriptorControl(descriptor, &control, &revision) &&
      SetSecurityInfo(temporary, SE_FILE_OBJECT,
                      DACL_SECURITY_INFORMATION |
                          ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                              : UNPROTECTED_DACL_SECURITY_INFORMATION),
                      nullptr, nullptr, access, nullptr) == ERROR_SUCCESS;
  LocalFree(ownDescriptor);
  LocalFree(descriptor);
  // Hidden, system, archive and the like; read-only files are never replaced.
  const DWORD attributes = GetFileAttributesW(replaced.c_str());
  if (carried && attributes != INVALID_FILE_ATTRIBUTES) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                          FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED)) |
                           FILE_ATTRIBUTE_NORMAL;
    carried = SetFileInformationByHandle(temporary, FileBasicInfo, &basic, sizeof basic) != 0;
  }
  return carried;
}

ReplaceOutcome replaceWithTemporary(std::string& temporaryPath, const std::string& finalPath) {
  const std::lock_guard<std::mutex> held(cleanupLock);
  // One step, as a rename: the temporary has the replaced file's ACL and
  // attributes already (ReplaceFileW is no single step everywhere).
  const std::wstring temporary = widen(temporaryPath), final = widen(finalPath);
  // While another run's rename onto the same file is under way, the file
  // is briefly refused: try again for a while.
  bool moved = false;
  for (int attempt = 0; attempt < 200 && !moved; ++attempt) {
    moved = MoveFileExW(temporary.c_str(), final.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    const DWORD error = GetLastError();
    if (!moved && error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
      break;
    if (!moved)
      Sleep(5);
  }
  if (!moved)
    return ReplaceOutcome::failed;
  cleanupArmed = false;
  temporaryPath.clear();
  return ReplaceOutcome::replaced;
}

void removeTemporary(std::string& temporaryPath) {
  if (temporaryPath.empty())
    return;
  const std::lock_guard<std::mutex> held(cleanupLock);
  DeleteFileW(widen(temporaryPath).c_str());
  cleanupArmed = false;
  temporaryPath.clear();
}

bool restoreSetIdBits(std::FILE*, unsigned) { return true; } // no such bits here

std::FILE* openInPlace(const std::string& path, InPlaceFile& file) {
  file = InPlaceFile();
  file.path = path;
  const std::wstring name = widen(path);
  constexpr DWORD kShared = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    handle = CreateFileW(name.c_str(), GENERIC_WRITE, kShared, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
      handle = CreateFileW(name.c_str(), GENERIC_WRITE, kShared, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
      file.created = handle != INVALID_HANDLE_VALUE;
      if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS)
        continue; // made by another meanwhile: open that one
    }
    if (handle == INVALID_HANDLE_VALUE)
      return nullptr;
  }
  if (handle == INVALID_HANDLE_VALUE)
    return nullptr;
  BY_HANDLE_FILE_INFORMATION info;
  const bool regular = regularFileInfo(handle, info);
  // The stream first: nothing may fail once the file has been emptied.
  HANDLE kept = INVALID_HANDLE_VALUE;
  const bool duplicated = DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &kept,
                                          0, FALSE, DUPLICATE_SAME_ACCESS) != 0;
  std::FILE* stream = streamOf(handle, _O_WRONLY | _O_BINARY, "wb"); // owns `handle` now
  if (stream != nullptr && regular) {
    // Runs writing one file take turns.
    OVERLAPPED whole{};
    LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
    bool ready = duplicated && empty(handle);
    if (ready) {
      const std::lock_guard<std::mutex> held(cleanupLock);
      ready = !cleanupArmed;
      if (ready) {
        installHandler();
        cleanupPath = file.created ? name : std::wstring();
        cleanupHandle = kept;
        cleanupArmed = true;
      }
    }
    if (ready) {
      file.descriptor = reinterpret_cast<intptr_t>(kept);
      return stream;
    }
    std::fclose(stream);
    stream = nullptr;
  }
  if (duplicated)
    CloseHandle(kept);
  if (stream == nullptr && file.created)
    DeleteFileW(name.c_str());
  return stream;
}

void finishInPlace(InPlaceFile& file, bool whole) {
  if (file.descriptor < 0)
    return;
  const HANDLE kept = reinterpret_cast<HANDLE>(static_cast<intptr_t>(file.descriptor));
  {
    const std::lock_guard<std::mutex> held(cleanupLock);
    cleanupArmed = false;
    cleanupHandle = INVALID_HANDLE_VALUE;
    cleanupPath.clear();
  }
  if (!whole) {
    empty(kept);
    if (file.created)
      removeIfStill(widen(file.path), kept);
  }
  CloseHandle(kept); // the last handle of the file: the lock goes
  file.descriptor = -1;
}

bool sameFile(std::FILE* one, std::FILE* other) {
  const FileIdentity first = identityOf(handleOf(one)), second = identityOf(handleOf(other));
  return first.regular && second.regular && first.device == second.device &&
         first.inode == second.inode;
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

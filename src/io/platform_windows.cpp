// The platform calls for Windows. Paths are UTF-8 inside the program and
// UTF-16 at the system's wide calls, so that a name in any language works.
#include "io/platform.h"
#include "io/platform_shared.h"

#include <windows.h>
#include <shellapi.h>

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

std::FILE* openScratchFile() {
  wchar_t directory[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, directory);
  if (length == 0 || length > MAX_PATH || GetTempFileNameW(directory, L"qz", 0, name) == 0)
    return nullptr;
  const HANDLE handle =
      CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DeleteFileW(name);
    return nullptr;
  }
  return streamOf(handle, _O_RDWR | _O_BINARY, "w+b");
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

bool mayReplace(const std::string&) { return true; } // no sticky directories here

namespace {

// Clean-up of the one temporary when the console asks the process to end.
// The handler runs in a thread of its own; the lock keeps it from
// removing a temporary that is being put in place or removed.
std::mutex cleanupLock;
bool cleanupArmed = false;
std::wstring cleanupPath;
bool handlerInstalled = false;

BOOL WINAPI removeTemporaryOnControl(DWORD event) { return onConsoleControl(event); }

} // namespace

int onConsoleControl(unsigned long event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
      event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    const std::lock_guard<std::mutex> held(cleanupLock);
    if (cleanupArmed) {
      // Opened with FILE_SHARE_DELETE: it goes when its handle closes,
      // at the latest when the process ends.
      DeleteFileW(cleanupPath.c_str());
      cleanupArmed = false;
    }
  }
  return FALSE; // then the process ends as it would have
}

std::FILE* createTemporary(const std::string& finalPath, std::string& temporaryPath) {
  {
    const std::lock_guard<std::mutex> held(cleanupLock);
    if (cleanupArmed)
      return nullptr;
    if (!handlerInstalled)
      handlerInstalled = SetConsoleCtrlHandler(removeTemporaryOnControl, TRUE) != 0;
  }
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const fs::path candidate =
        shared::temporaryBeside(shared::pathOf(finalPath), GetCurrentProcessId());
    if (candidate.empty())
      return nullptr;
    HANDLE handle = INVALID_HANDLE_VALUE;
    {
      const std::lock_guard<std::mutex> held(cleanupLock);
      handle = CreateFileW(candidate.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (handle != INVALID_HANDLE_VALUE) {
        cleanupPath = candidate.wstring();
        cleanupArmed = true;
      }
    }
    if (handle == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS)
        continue;
      return nullptr;
    }
    temporaryPath = shared::textOf(candidate);
    std::FILE* stream = streamOf(handle, _O_WRONLY | _O_BINARY, "wb");
    if (stream == nullptr)
      removeTemporary(temporaryPath);
    return stream;
  }
  return nullptr;
}

bool copyModeAndOwner(std::FILE*, const PathStatus&) {
  // Only writable files are replaced, and the temporary is writable too;
  // the owner is whoever creates a file here.
  return true;
}

bool replaceWithTemporary(std::string& temporaryPath, const std::string& finalPath) {
  const std::lock_guard<std::mutex> held(cleanupLock);
  if (!MoveFileExW(widen(temporaryPath).c_str(), widen(finalPath).c_str(),
                   MOVEFILE_REPLACE_EXISTING))
    return false;
  cleanupArmed = false;
  temporaryPath.clear();
  return true;
}

void removeTemporary(std::string& temporaryPath) {
  if (temporaryPath.empty())
    return;
  const std::lock_guard<std::mutex> held(cleanupLock);
  DeleteFileW(widen(temporaryPath).c_str());
  cleanupArmed = false;
  temporaryPath.clear();
}

FileIdentity identify(std::FILE* stream) { return identityOf(handleOf(stream)); }

void removeIfSame(const std::string& path, const FileIdentity& identity) {
  if (!identity.regular)
    return;
  const HANDLE handle = openToQuery(path);
  if (handle == INVALID_HANDLE_VALUE)
    return;
  const FileIdentity found = identityOf(handle);
  CloseHandle(handle);
  if (found.regular && found.device == identity.device && found.inode == identity.inode)
    DeleteFileW(widen(path).c_str());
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

bool isSeekable(std::FILE* stream) { return GetFileType(handleOf(stream)) == FILE_TYPE_DISK; }

std::size_t readAvailable(std::FILE* stream, void* destination, std::size_t bytes) {
  const unsigned most = INT_MAX;
  const int got = _read(_fileno(stream), destination,
                        bytes < most ? static_cast<unsigned>(bytes) : most);
  return got > 0 ? static_cast<std::size_t>(got) : 0; // an error counts as the end
}

} // namespace coff2qz::platform

// Files and handles on Windows: UTF-8 and UTF-16, the program's arguments
// and paths, opening files, streams on handles, and telling two streams'
// files apart. Paths are UTF-8 inside the program and UTF-16 at the
// system's wide calls, so that a name in any language works.
#include "io/platform.h"
#include "io/platform_shared.h"
#include "io/windows/internal.h"

// <windows.h> before the headers that build on it.
#include <windows.h>

#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace coff2qz::platform {

namespace fs = std::filesystem;

// The first call only measures and the second fills a string of that size. The length is passed
// explicitly, so no terminating null is counted: the two UTF-8 bytes C3 A9 give a size of 1. With
// flags 0, malformed bytes become replacement characters instead of failing the call.
std::wstring widen(const std::string& text) {
  // The system call fails for a length of 0, so empty text is answered before it.
  if (text.empty())
    return std::wstring();
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // A failed measurement gives size 0 and so an empty result, not an error.
  std::wstring result(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                        size);
  return result;
}

std::string utf8(const std::wstring& text) {
  if (text.empty())
    return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size,
                        nullptr, nullptr);
  return result;
}

namespace {

// A handle that the C runtime, or a Descriptor, keeps as a number.
HANDLE handleFrom(std::intptr_t value) {
  // A handle is no pointer into memory: nothing to optimise is lost.
  return reinterpret_cast<HANDLE>(value); // NOLINT(performance-no-int-to-ptr)
}

} // namespace

// The handle still belongs to the stream: callers must not close it, and it ends with fclose.
HANDLE handleOf(std::FILE* stream) { return handleFrom(_get_osfhandle(_fileno(stream))); }

// Splits the process's own UTF-16 command line, since argv has been through the ANSI code page and
// may have lost characters. argv serves only where the split fails.
std::vector<std::string> shared::arguments(int argc, char** argv) {
  std::vector<std::string> words;
  int count = 0;
  LPWSTR* wideArgs = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wideArgs == nullptr)
    return std::vector<std::string>(argv, argv + argc);
  words.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    words.push_back(utf8(wideArgs[i]));
  // The array and its strings are one block, freed by this single call.
  LocalFree(wideArgs);
  return words;
}

// Goes through UTF-16 because a path made from narrow text would be read in the ANSI code page.
fs::path shared::pathOf(const std::string& text) { return fs::path(widen(text)); }
std::string shared::textOf(const fs::path& path) { return utf8(path.wstring()); }

std::FILE* openFile(const std::string& path, const char* mode) {
  return _wfopen(widen(path).c_str(), widen(mode).c_str());
}

std::FILE* openToRead(const std::string& path) {
  std::FILE* const stream = openFile(path, "rb");
  if (stream == nullptr) {
    // Saved at once, as the calls below may change errno.
    const int error = errno;
    // The C library refuses a directory as a denied access.
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    errno = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                ? EISDIR
                : error;
  }
  return stream;
}

// Takes ownership of the new value after closing the old handle, so it must not be given the
// handle already held. A negative value means none.
void Descriptor::reset(long long value) {
  if (value_ >= 0)
    CloseHandle(handleFrom(static_cast<std::intptr_t>(value_)));
  value_ = value;
}

HANDLE handleOf(const Descriptor& descriptor) {
  return handleFrom(static_cast<std::intptr_t>(descriptor.get()));
}

Descriptor descriptorOf(HANDLE handle) {
  return Descriptor(handle == INVALID_HANDLE_VALUE || handle == nullptr
                        ? -1
                        : static_cast<long long>(reinterpret_cast<intptr_t>(handle)));
}

// With access 0 the system ignores the access argument and copies the original's rights. The copy
// is not inherited by child processes and needs its own close.
HANDLE duplicate(HANDLE handle, DWORD access) {
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, access, FALSE,
                       access == 0 ? DUPLICATE_SAME_ACCESS : 0))
    return INVALID_HANDLE_VALUE;
  return copy;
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
  // The descriptor owns the handle by now, so closing it closes both; CloseHandle as well would be
  // a double close.
  if (stream == nullptr)
    _close(descriptor);
  return stream;
}

FileIdentity identityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  FileIdentity identity;
  identity.known = true;
  identity.device = info.dwVolumeSerialNumber;
  // Widened to 64 bits before the shift: high 1 and low 2 give 4294967298.
  identity.inode = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  return identity;
}

// Unknown equals nothing, not even another unknown, so two pipes never count as one file.
bool sameIdentity(const FileIdentity& one, const FileIdentity& other) {
  return one.known && other.known && one.device == other.device && one.inode == other.inode;
}

// The type is checked first, so `info` may be left unfilled when this returns false.
bool regularFileInfo(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

FileIdentity regularIdentityOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  return regularFileInfo(handle, info) ? identityOf(info) : FileIdentity();
}

bool sameFile(std::FILE* one, std::FILE* other) {
  return sameIdentity(regularIdentityOf(handleOf(one)), regularIdentityOf(handleOf(other)));
}

} // namespace coff2qz::platform

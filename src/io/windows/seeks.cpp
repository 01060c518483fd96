// Positions in a stream, and reads that take what it has, on Windows.
#include "io/platform.h"
#include "io/windows/internal.h"

#include <windows.h>

#include <io.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace coff2qz::platform {

// An offset above the largest signed 64-bit value is refused first, since the cast would turn it
// into a negative position.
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

// Pipes and consoles report other file types, so they count as not seekable.
bool isSeekable(std::FILE* stream) { return GetFileType(handleOf(stream)) == FILE_TYPE_DISK; }

bool fileVersion(std::FILE* stream, FileVersion& version) {
  const HANDLE handle = handleOf(stream);
  FILE_BASIC_INFO basic;
  LARGE_INTEGER size;
  // Both queries must succeed before any field is set, so a failure leaves the caller's version
  // untouched.
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileSizeEx(handle, &size))
    return false;
  version.size = static_cast<std::uint64_t>(size.QuadPart);
  version.modified[0] = basic.LastWriteTime.QuadPart;
  version.changed[0] = basic.ChangeTime.QuadPart;
  return true;
}

long long readAvailable(std::FILE* stream, void* destination, std::size_t bytes) {
  // _read returns an int, so a larger request is cut to INT_MAX and simply comes back short; 0
  // means the end, -1 an error.
  const unsigned most = INT_MAX;
  return _read(_fileno(stream), destination, bytes < most ? static_cast<unsigned>(bytes) : most);
}

} // namespace coff2qz::platform

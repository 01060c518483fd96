// Positions in a stream, and reads that take what it has, on POSIX
// systems.
#include "io/platform.h"
#include "io/posix/features.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace coff2qz::platform {

bool seekTo(std::FILE* stream, std::uint64_t offset) {
  // off_t is signed: a larger offset, such as 2^63 where it has 64 bits, would turn negative in
  // the cast below.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return false;
  return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool positionOf(std::FILE* stream, std::uint64_t& offset) {
  const off_t position = ftello(stream);
  // A pipe has no position; `offset` is then left as it was.
  if (position < 0)
    return false;
  offset = static_cast<std::uint64_t>(position);
  return true;
}

bool isSeekable(std::FILE* stream) {
  struct stat info;
  return fstat(fileno(stream), &info) == 0 && (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode));
}

bool fileVersion(std::FILE* stream, FileVersion& version) {
  struct stat info;
  if (fstat(fileno(stream), &info) != 0)
    return false;
  version.size = static_cast<std::uint64_t>(info.st_size);
#if COFF2QZ_HAVE_ST_MTIM
  version.modified[0] = info.st_mtim.tv_sec;
  version.modified[1] = info.st_mtim.tv_nsec;
  version.changed[0] = info.st_ctim.tv_sec;
  version.changed[1] = info.st_ctim.tv_nsec;
#elif COFF2QZ_HAVE_ST_MTIMESPEC
  version.modified[0] = info.st_mtimespec.tv_sec;
  version.modified[1] = info.st_mtimespec.tv_nsec;
  version.changed[0] = info.st_ctimespec.tv_sec;
  version.changed[1] = info.st_ctimespec.tv_nsec;
#else
  version.modified[0] = info.st_mtime;
  version.changed[0] = info.st_ctime;
#endif
  return true;
}

// Reads past the stream's own buffer, so bytes stdio already holds are not returned. A short count
// is passed on as it is, 0 means the end, and -1 leaves errno set.
long long readAvailable(std::FILE* stream, void* destination, std::size_t bytes) {
  const std::size_t most = std::numeric_limits<ssize_t>::max();
  for (;;) {
    const ssize_t got = read(fileno(stream), destination, bytes < most ? bytes : most);
    if (got >= 0 || errno != EINTR)
      return got;
  }
}

} // namespace coff2qz::platform

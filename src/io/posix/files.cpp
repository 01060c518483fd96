// Files and descriptors on POSIX systems: the program's arguments and
// paths as they come, opening files, and telling two streams' files apart.
#include "io/platform.h"
#include "io/platform_shared.h"
#include "io/posix/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace coff2qz::platform {

namespace fs = std::filesystem;

std::vector<std::string> shared::arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

fs::path shared::pathOf(const std::string& text) { return fs::path(text); }
std::string shared::textOf(const fs::path& path) { return path.string(); }

std::FILE* openFile(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

std::FILE* openToRead(const std::string& path) {
  std::FILE* const stream = std::fopen(path.c_str(), "rb");
  if (stream == nullptr)
    return nullptr;
  // Asked of the file that was opened, so that no rename in between can
  // pass a directory off as a file.
  struct stat info;
  if (fstat(fileno(stream), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::fclose(stream);
    errno = EISDIR;
    return nullptr;
  }
  return stream;
}

void Descriptor::reset(long long value) {
  if (value_ >= 0)
    close(static_cast<int>(value_));
  value_ = value;
}

int duplicate(int descriptor) { return fcntl(descriptor, F_DUPFD_CLOEXEC, 3); }

std::FILE* streamOn(int descriptor, const char* mode) {
  if (descriptor < 0)
    return nullptr;
  std::FILE* stream = fdopen(descriptor, mode);
  if (stream == nullptr)
    close(descriptor);
  return stream;
}

bool sameFile(std::FILE* one, std::FILE* other) {
  struct stat first, second;
  return fstat(fileno(one), &first) == 0 && fstat(fileno(other), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

} // namespace coff2qz::platform

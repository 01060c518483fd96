// Helpers shared by the tests: files in a fresh temporary directory, the
// built program run as a user runs it, and FILE streams into memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// Defined when built with the address sanitizer, which reserves far more
// address space than any memory limit a test could set, and fills memory
// that a test means to leave untouched.
#if defined(__SANITIZE_ADDRESS__)
#define COFF2QZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define COFF2QZ_ASAN 1
#endif
#endif

namespace coff2qz::test {

using Bytes = std::vector<std::uint8_t>;

// "51 26 5A 03 ..." : upper-case hex, one blank between bytes.
std::string hex(const Bytes& bytes);
Bytes fromHex(const std::string& text); // blanks ignored

// A fresh directory, removed with everything in it at the end of its life.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

void writeFile(const std::string& path, const Bytes& bytes);
Bytes readFile(const std::string& path); // throws when it cannot be read
bool fileExists(const std::string& path);

struct RunResult {
  int status = -1; // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs `program` with `args` (args[0] is argument 0) in directory `dir`,
// with no standard input. `inChild`, if given, runs in the child just
// before the program starts (to set limits, say).
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::string& dir, const std::function<void()>& inChild = {});

// Runs the built coff2qz, as "coff2qz" for argument 0.
RunResult runConverter(const std::vector<std::string>& args, const std::string& dir);

// A FILE that writes into memory.
class MemoryStream {
public:
  MemoryStream();
  ~MemoryStream();
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  std::FILE* file() { return file_; }
  std::string text(); // what was written so far
  Bytes bytes();

private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_ = nullptr;
};

} // namespace coff2qz::test

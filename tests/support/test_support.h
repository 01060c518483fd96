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

// Every file and directory below `dir`, as sorted paths relative to it.
std::vector<std::string> listTree(const std::string& dir);

struct RunResult {
  int status = -1; // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct Launch {
  int standardInput = -1;  // a descriptor to read; else /dev/null
  int standardOutput = -1; // a descriptor to write; else captured in `out`
  // Runs in the child just before the program starts (to set limits, say).
  std::function<void()> inChild;
};

// A program started in directory `dir` with `args` (args[0] is argument 0),
// its standard error (and output, unless given) captured.
class Process {
public:
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::string& dir, const Launch& launch = {});
  ~Process(); // kills the program if it has not been waited for
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  int pid() const { return pid_; }
  RunResult wait();

private:
  TempDir capture_; // beside the test's directory, not in it
  int pid_ = -1;
  bool waited_ = false;
};

// Runs `program` to its end; see Process.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::string& dir, const std::function<void()>& inChild = {});

// Bytes fed by a child process into a pipe, as `cat FILE |` does, or into
// the FIFO at `fifoPath` once a reader opens it. With `endless`, zero
// bytes follow for as long as anyone reads.
class PipeFeed {
public:
  explicit PipeFeed(const Bytes& bytes, bool endless = false,
                    const std::string& fifoPath = "");
  ~PipeFeed();
  PipeFeed(const PipeFeed&) = delete;
  PipeFeed& operator=(const PipeFeed&) = delete;
  int readEnd() const { return readEnd_; } // -1 for a FIFO

private:
  int pid_ = -1;
  int readEnd_ = -1;
};

// For `inChild`: a program started as root meets file permissions as any
// other user would (it loses the power to override them).
void dropPermissionOverride();
// Whether children with dropPermissionOverride are denied writing a
// read-only file: false where the system gives no way to drop it.
bool permissionsHoldInChildren();

// Runs `program` with `name` as argument 0, then `args`; see Process.
RunResult runNamed(const std::string& program, const std::string& name,
                   const std::vector<std::string>& args, const std::string& dir,
                   const Launch& launch = {});

// Runs the built coff2qz, as "coff2qz" for argument 0.
RunResult runConverter(const std::vector<std::string>& args, const std::string& dir,
                       const Launch& launch = {});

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

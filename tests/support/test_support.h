// Helpers shared by the tests: files in a fresh temporary directory, the
// built programs run as a user runs them, and FILE streams into memory.
// The same tests build for POSIX systems and for Windows; what differs is
// in process_posix.cpp and process_windows.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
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

// Paths are UTF-8 strings throughout the tests, as the programs take them;
// this is one as the file system library's path.
std::filesystem::path pathOf(const std::string& text);

void writeFile(const std::string& path, const Bytes& bytes);
Bytes readFile(const std::string& path); // throws when it cannot be read
bool fileExists(const std::string& path);
// The file's bytes as hex(), or "(no file)": for checks that go on after
// a file has gone.
std::string contentsOf(const std::string& path);

// The bytes of disk that a file takes (less than its size when sparse).
std::uint64_t allocatedBytes(const std::string& path);
// Lets the file at `path` leave unwritten ranges off the disk, where the
// file system must be asked for that.
void makeSparse(const std::string& path);

// How many names the file at `path` has.
std::uint64_t hardLinks(const std::string& path);

// Every file and directory below `dir`, as sorted paths relative to it.
std::vector<std::string> listTree(const std::string& dir);

struct RunResult {
  int status = -1; // exit status, or 128 + signal number
  std::string out; // text: line ends are "\n" on every system
  std::string err;
  // The program's peak resident memory in KiB, for a Launch with
  // measurePeak (Facility::peakMemory); else 0.
  std::uint64_t peakKiB = 0;
};

// A pipe whose ends (C library descriptors) programs do not inherit; false
// when none can be had.
bool openPipe(int ends[2]);
void closeDescriptor(int descriptor);

// A pipe between the tests and a program; its ends are C library
// descriptors, not inherited by programs unless given in a Launch.
class Pipe {
public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int readEnd() const { return read_; }
  int writeEnd() const { return write_; }
  void closeRead();
  void closeWrite();
  std::string readAll(); // up to the end of the stream, unchanged

private:
  int read_ = -1, write_ = -1;
};

struct Launch {
  int standardInput = -1;  // a descriptor to read; else the null device
  int standardOutput = -1; // a descriptor to write; else captured in `out`
  // For the program alone, where the system has them (see missing()).
  std::uint64_t addressSpaceLimit = 0; // bytes; 0 for none
  std::uint64_t fileSizeLimit = 0;     // bytes; 0 for none
  bool fileSizeSignalIgnored = false;  // SIGXFSZ
  bool brokenPipeIgnored = false;      // SIGPIPE
  int umask = -1;                      // -1: the tests' own
  // Started as root, it meets file permissions as any other user would.
  bool withoutPermissionOverride = false;
  // A program of the host system (a shell, say), never started through
  // the cross build's emulator.
  bool onHost = false;
  // Measures the program's peak resident memory (Facility::peakMemory):
  // it runs as the child of a small process of its own, which kill()
  // ends, not the program.
  bool measurePeak = false;
#if !defined(_WIN32)
  // Runs in the child just before the program starts.
  std::function<void()> inChild;
#endif
};

// What some tests need and not every system, or emulator, has.
enum class Facility {
  addressSpaceLimit, // a limit that makes allocations fail
  fileSizeLimit,     // a limit that makes writes past it fail
  fullDevice,        // a full device of the test's own (ownDevice), which every write fails
  signals,           // POSIX signals, delivered to the program
  posixFiles,        // symlinks, hard links, FIFOs, modes, owners, /dev files
  permissionsHold,   // a program run as root can be denied a read-only file
  hostPrograms,      // the host's shell and python3, started from the tests
  interrupts,        // Process::interrupt() reaches the program
  symlinks,          // the tests may create symbolic links
  peakMemory,        // Launch::measurePeak, the program's own peak as the system keeps it
};

// Empty where the tests can use `facility`; else why not, for the skip.
std::string missing(Facility facility);

// A part of the running test that cannot run here: says so, and why, on
// standard output among GoogleTest's lines ("[   PART   ] ..."), and
// records it as the test's "skipped" property (the last one said); the
// rest of the test goes on, and CTest counts it as run.
void skipPart(const std::string& part, const std::string& why);

// Skips the test unless the facility is there.
#define REQUIRE_FACILITY(facility)                                                                 \
  do {                                                                                             \
    const std::string why_missing = ::coff2qz::test::missing(facility);                            \
    if (!why_missing.empty())                                                                      \
      GTEST_SKIP() << why_missing;                                                                 \
  } while (false)

// A program started in directory `dir` with `args` (args[0] is argument 0),
// its standard error (and output, unless given) captured. A cross build's
// programs start through the emulator that the build names.
class Process {
public:
  Process(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
          const Launch& launch = {});
  ~Process(); // kills the program if it has not been waited for
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Ends the program at once, as SIGKILL does (no clean-up of its own).
  void kill();
  // Sends a signal (Facility::signals).
  void signal(int number);
  // Interrupts it as Ctrl-C at its terminal does (SIGINT; on Windows the
  // console's Ctrl-Break, which reaches a program of its own group).
  void interrupt();
  // The status of a program ended by interrupt().
  static int interruptedStatus();
  RunResult wait();
  // wait(), but a program that has not ended after `seconds` is killed and
  // fails the test: a hang costs one test its deadline, not the suite its
  // time-out.
  RunResult waitFor(double seconds);

private:
  struct Running;
  TempDir capture_; // beside the test's directory, not in it
  Running* running_ = nullptr;
};

// Runs `program` to its end; see Process.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::string& dir, const Launch& launch = {});

// What a PipeFeed writes: `bytes`, then with `endless` zeros, through
// `put` (which writes up to the given count and returns how many it wrote,
// or 0 or less once the reader has gone). With `firstWrite`, that many
// bytes go alone, and the rest once `taken` says that the reader has them
// (or a few seconds have gone by).
void feed(const std::function<long(const std::uint8_t*, std::size_t)>& put, const Bytes& bytes,
          bool endless, std::size_t firstWrite = 0, const std::function<bool()>& taken = {});

// A stream of its own on a copy of `descriptor` (a pipe's end, say).
std::FILE* openDescriptor(int descriptor, const char* mode);

// A path that names a pipe, for a PipeFeed to write into once a program
// opens it: a FIFO in `dir`, or on Windows a named pipe (\\.\pipe\...).
std::string namedPipePath(const TempDir& dir);

// Bytes fed by another thread or process into a pipe, as `cat FILE |`
// does, or into the named pipe at `fifoPath` once a reader opens it. With
// `endless`, zero bytes follow for as long as anyone reads. With
// `firstWrite` (into a pipe of its own), the reader's first read gets that
// many bytes alone: the rest follows once it has taken them.
class PipeFeed {
public:
  explicit PipeFeed(const Bytes& bytes, bool endless = false, const std::string& fifoPath = "",
                    std::size_t firstWrite = 0);
  ~PipeFeed();
  PipeFeed(const PipeFeed&) = delete;
  PipeFeed& operator=(const PipeFeed&) = delete;
  int readEnd() const { return readEnd_; } // -1 for a FIFO

private:
  struct Feeder;
  Feeder* feeder_ = nullptr;
  int readEnd_ = -1;
};

// Runs `program` with `name` as argument 0, then `args`; see Process.
RunResult runNamed(const std::string& program, const std::string& name,
                   const std::vector<std::string>& args, const std::string& dir,
                   const Launch& launch = {});

// Runs the built coff2qz, as "coff2qz" for argument 0.
RunResult runConverter(const std::vector<std::string>& args, const std::string& dir,
                       const Launch& launch = {});
// Run the built qzinfo and qzcmp, their names as argument 0.
RunResult qzinfo(const std::vector<std::string>& args, const std::string& dir,
                 const Launch& launch = {});
RunResult qzcmp(const std::vector<std::string>& args, const std::string& dir,
                const Launch& launch = {});

// The last `bytes` bytes of `text`, or all of it where it is shorter: for
// checks of how an output ends, which show the whole of a short one.
std::string endOf(const std::string& text, std::size_t bytes);

enum class Device { null, full };
// A device node of the test's own in `dir` ("null" or "full" there), for a
// test that writes to a device, so that no program is ever handed the
// machine's own. Its path; empty, with `why` set, where none can be made
// (only root may make device nodes; a file system mounted nodev; Windows has
// no /dev/full).
std::string ownDevice(const TempDir& dir, Device device, std::string& why);

// The null device: "/dev/null", or "NUL" on Windows. Never for a test that
// writes to it: that takes ownDevice(dir, Device::null, why).
extern const char* const kNullDevice;

// A FILE whose bytes the test reads back.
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
  TempDir dir_;
  std::FILE* file_ = nullptr;
};

} // namespace coff2qz::test

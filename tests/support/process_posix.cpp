// Programs, pipes and system facilities on POSIX systems. A cross build
// names its emulator (qemu, say) in COFF2QZ_TEST_EMULATOR; the programs
// start through it, as the tests themselves do.
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

namespace coff2qz::test {

// Starts programs in forked children with their output caught in files, feeds pipes from forked
// writers, and finds out which system facilities work here. The Process constructor builds the
// command line, forks and execs. wait or waitFor then reaps the child, marks it waited and makes a
// RunResult of its wait status and capture files, while the destructor kills and reaps a child
// that was not waited for. missing caches the answers of probe, which tries a facility in a
// throwaway child, through a run program or on a device node.
const char* const kNullDevice = "/dev/null";

namespace {

// The emulator's command, its words joined by "|".
std::vector<std::string> emulator() {
  std::vector<std::string> words;
#if defined(COFF2QZ_TEST_EMULATOR)
  std::string list = COFF2QZ_TEST_EMULATOR;
  // "qemu-arm|-L|/root" gives three words. For the last one `end` is npos, and substr clips the
  // huge length to the end of the list.
  for (std::size_t at = 0; !list.empty();) {
    const std::size_t end = list.find('|', at);
    words.push_back(list.substr(at, end - at));
    if (end == std::string::npos)
      break;
    at = end + 1;
  }
#endif
  return words;
}

bool underQemu() {
  const std::vector<std::string> command = emulator();
  // Only the file name counts, and rfind from 0 matches only at its start: "/opt/qemu-arm" is
  // qemu, "/qemu/run" is not.
  return !command.empty() &&
         std::filesystem::path(command.front()).filename().string().rfind("qemu", 0) == 0;
}

void setLimit(int resource, std::uint64_t bytes) {
  // Soft and hard limit are set alike. Limits belong to the whole process and survive an exec, so
  // this is called only in forked children.
  const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  setrlimit(resource, &limit);
}

void dropPermissionOverride() {
#if defined(__linux__)
  // Leaving the bounding set takes nothing from the running process. The capability is lost at the
  // next exec, so this must come before execv.
  if (geteuid() == 0)
    prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
#endif
}

// Waits for the child `pid` to end; false when it cannot.
bool reap(pid_t pid, int& status) {
  pid_t got;
  do
    got = waitpid(pid, &status, 0);
  while (got < 0 && errno == EINTR);
  return got == pid;
}

// Runs `work` in a child of this process; whether it exits with 0.
bool inChild(const std::function<void()>& work) {
  // Limits and signal settings that `work` changes end with the child and never touch the tests'
  // process.
  const pid_t pid = fork();
  if (pid < 0)
    return false;
  if (pid == 0) {
    work();
    // _exit skips the exit handlers and stdio buffers copied from the parent. `work` may call it
    // first with its own verdict; merely returning counts as success.
    _exit(0);
  }
  int status = 0;
  return reap(pid, status) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string probe(Facility facility) {
  switch (facility) {
  case Facility::addressSpaceLimit: {
#if defined(COFF2QZ_ASAN)
    return "address space limits do not work under the address sanitizer";
#else
    // The tests' own process runs where the programs run (under the same
    // emulator, if any): an allocation past the limit must fail.
    const bool holds = inChild([] {
      setLimit(RLIMIT_AS, std::uint64_t{256} << 20);
      // 1 GiB is asked for under a 256 MiB limit, so malloc must return null. The volatile pointer
      // keeps the allocation from being optimized away.
      void* volatile block = std::malloc(std::size_t{1} << 30);
      _exit(block == nullptr ? 0 : 1);
    });
    return holds         ? ""
           : underQemu() ? "qemu-user does not enforce an address-space limit"
                         : "an address-space limit does not hold here";
#endif
  }
  case Facility::fileSizeLimit: {
    TempDir dir;
    const std::string path = dir.file("probe");
    const bool holds = inChild([&path] {
      // By default, a write past the limit kills the process with SIGXFSZ. Ignored, the signal
      // gives way to a short or failed write: of 8192 bytes only 4096 fit, and the child exits
      // with 0.
      signal(SIGXFSZ, SIG_IGN);
      setLimit(RLIMIT_FSIZE, 4096);
      const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      static const char bytes[8192] = {};
      _exit(file >= 0 && write(file, bytes, sizeof bytes) < static_cast<ssize_t>(sizeof bytes) ? 0
                                                                                               : 1);
    });
    return holds ? "" : "a file-size limit does not hold here";
  }
  case Facility::fullDevice: {
    // A node of its own, as the tests make theirs: the machine's /dev/full
    // is never written.
    TempDir dir;
    std::string why;
    // ownDevice returns a path or sets `why`, so an empty answer here means a working device, as
    // everywhere in probe.
    return ownDevice(dir, Device::full, why).empty() ? why : "";
  }
  case Facility::signals:
  case Facility::posixFiles:
  case Facility::hostPrograms:
  case Facility::interrupts:
  case Facility::symlinks:
    return "";
  case Facility::peakMemory:
#if defined(COFF2QZ_ASAN)
    return "the address sanitizer's shadow memory and quarantine inflate a program's peak";
#elif !defined(COFF2QZ_PEAK_OF)
    return "this build has no peak-of to measure a program's peak with";
#else
    return emulator().empty() ? "" : "under an emulator the peak measured is the emulator's";
#endif
  case Facility::permissionsHold: {
    TempDir dir;
    // The shell tries to truncate a file of mode 0444. The facility holds only if the shell fails,
    // names the refusal and leaves the 'k' in place.
    writeFile(dir.file("read-only"), {'k'});
    chmod(dir.file("read-only").c_str(), 0444);
    Launch launch;
    launch.withoutPermissionOverride = true;
    // The shell is the host's own program, so it must not start through the emulator.
    launch.onHost = true;
    const RunResult result = run("/bin/sh", {"sh", "-c", ": > read-only"}, dir.path(), launch);
    // The shell's own refusal, not a shell that never ran.
    return result.status != 0 && result.err.find("ermission denied") != std::string::npos &&
                   readFile(dir.file("read-only")) == Bytes{'k'}
               ? ""
               : "root keeps the power to write a read-only file in its children here";
  }
  }
  return "unknown facility";
}

} // namespace

std::string missing(Facility facility) {
  // Each facility is probed at first use and its answer kept, the empty one included. If probe
  // throws, nothing is stored and the next call tries again.
  static std::map<Facility, std::string> known;
  const auto found = known.find(facility);
  return found != known.end() ? found->second : known[facility] = probe(facility);
}

// Returns the path of a node that was proved to work, or an empty string with the reason in `why`.
std::string ownDevice(const TempDir& dir, Device device, std::string& why) {
  const bool null = device == Device::null;
  const std::string path = dir.file(null ? "null" : "full");
#if defined(__linux__)
  if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, null ? 3 : 7)) != 0) {
    why = errno == EPERM && geteuid() != 0
              ? "only root may make a device node of the test's own"
              : std::string("cannot make a device node of the test's own: ") + std::strerror(errno);
    return "";
  }
  // A node that was made may still not work: on a file system mounted
  // nodev, opening it is refused.
  const int file = open(path.c_str(), O_WRONLY);
  if (file < 0) {
    // Saved first, as unlink may change errno.
    const int error = errno;
    unlink(path.c_str());
    why = std::string("cannot open a device node of the test's own") +
          (error == EACCES ? " (its file system may be mounted nodev): " : ": ") +
          std::strerror(error);
    return "";
  }
  // One byte tells whether the node behaves: null must take it, full must refuse it with ENOSPC. A
  // node that does neither is removed again.
  const char byte = 'x';
  const ssize_t wrote = write(file, &byte, 1);
  const int error = errno;
  close(file);
  if (null ? wrote == 1 : wrote < 0 && error == ENOSPC)
    return path;
  unlink(path.c_str());
  why = null ? "writing a null device node of the test's own fails here"
             : "writing a full device node of the test's own does not fail with ENOSPC here";
  return "";
#else
  (void)path;
  why = "the numbers of the null and full devices are known for Linux alone";
  return "";
#endif
}

std::uint64_t allocatedBytes(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0)
    throw std::runtime_error("cannot stat " + path);
  // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
  // bytes. Holes are not counted.
  return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

void makeSparse(const std::string&) {} // what is never written takes no disk here

std::uint64_t hardLinks(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0)
    throw std::runtime_error("cannot stat " + path);
  return info.st_nlink;
}

// pipe2 is not everywhere.
bool openPipe(int ends[2]) {
  if (pipe(ends) != 0)
    return false;
  // Without the flag a program started meanwhile would inherit the write end, and a reader would
  // wait for an end of file that does not come. The dup2 in Process clears it on the copies meant
  // for the program.
  fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  return true;
}

void closeDescriptor(int descriptor) { close(descriptor); }

std::string Pipe::readAll() {
  std::string received;
  char buffer[65536];
  // read returns 0 only once every write end is closed, so a caller must close its own first or
  // this blocks.
  for (ssize_t got; (got = ::read(read_, buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      throw std::runtime_error("cannot read a pipe");
    received.append(buffer, static_cast<std::size_t>(got));
  }
  return received;
}

struct Process::Running {
  pid_t pid = -1;
  // Once reaped, the pid may be given to another process; this flag keeps the destructor from
  // killing that one.
  bool waited = false;
};

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::string& dir, const Launch& launch)
    : running_(new Running) {
  const std::string outPath = capture_.file("stdout");
  const std::string errPath = capture_.file("stderr");
  // Under qemu the program keeps its argument 0; any other emulator is
  // given the program's path in its place.
  std::vector<std::string> command = launch.onHost ? std::vector<std::string>{} : emulator();
  // With emulator "qemu-arm|-L|/root", program "/t/p" and args {"p", "x"}, the command becomes
  // qemu-arm -L /root -0 p /t/p x.
  if (!command.empty() && underQemu())
    command.insert(command.end(), {"-0", args.empty() ? program : args.front()});
  const bool direct = command.empty();
  if (!direct)
    command.push_back(program);
  // Started directly, the program gets all of args, argument 0 included. Under an emulator args[0]
  // is skipped, since -0 or the program's path stands for it.
  for (std::size_t i = direct ? 0 : 1; i < args.size(); ++i)
    command.push_back(args[i]);
  std::string executable = direct ? program : command.front();
#if defined(COFF2QZ_PEAK_OF)
  if (launch.measurePeak) {
    if (!direct)
      throw std::runtime_error(missing(Facility::peakMemory));
    // Gives peak-of its FILE and PROGRAM in front of the arguments. args must hold at least
    // argument 0, or peak-of ends with 126 for wrong usage.
    command.insert(command.begin(), {COFF2QZ_PEAK_OF, capture_.file("peak"), program});
    executable = COFF2QZ_PEAK_OF;
  }
#endif
  // These pointers lead into the strings of `command`, which must not change from here until the
  // exec.
  std::vector<char*> argv;
  for (const std::string& arg : command)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The capture files exist before the program starts, also for one that
  // is killed at once.
  const int capturedOut = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int capturedErr = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (capturedOut < 0 || capturedErr < 0)
    throw std::runtime_error("cannot create the capture files");
  running_->pid = fork();
  if (running_->pid < 0)
    throw std::runtime_error("fork failed");
  if (running_->pid == 0) {
    const int in = launch.standardInput >= 0 ? launch.standardInput : open("/dev/null", O_RDONLY);
    const int out = launch.standardOutput >= 0 ? launch.standardOutput : capturedOut;
    // A failed setup ends with 126 and a failed exec with 127; resultOf turns both into an
    // exception.
    if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(capturedErr, 2) < 0 ||
        chdir(dir.c_str()) != 0)
      _exit(126);
    // The test process may have set these for itself.
    ::signal(SIGPIPE, launch.brokenPipeIgnored ? SIG_IGN : SIG_DFL);
    ::signal(SIGXFSZ, launch.fileSizeSignalIgnored ? SIG_IGN : SIG_DFL);
    // A program that crashes on purpose then leaves no core file behind.
    setLimit(RLIMIT_CORE, 0);
    if (launch.addressSpaceLimit != 0)
      setLimit(RLIMIT_AS, launch.addressSpaceLimit);
    if (launch.fileSizeLimit != 0)
      setLimit(RLIMIT_FSIZE, launch.fileSizeLimit);
    if (launch.umask >= 0)
      ::umask(static_cast<mode_t>(launch.umask));
    if (launch.withoutPermissionOverride)
      dropPermissionOverride();
    // The hook runs last, with streams, directory, signals and limits already in place, so it can
    // still override them.
    if (launch.inChild)
      launch.inChild();
    execv(executable.c_str(), argv.data());
    _exit(127);
  }
  close(capturedOut);
  close(capturedErr);
}

Process::~Process() {
  // Killing comes before reaping, or the destructor would wait for as long as the program runs.
  // The pid check matters too: kill with -1 signals every process it may reach.
  if (!running_->waited && running_->pid > 0) {
    ::kill(running_->pid, SIGKILL);
    int ignored;
    reap(running_->pid, ignored);
  }
  delete running_;
}

// kill, signal and interrupt only send; the child still has to be reaped. Call them before wait or
// waitFor, after which the pid may be another process's.
void Process::kill() { ::kill(running_->pid, SIGKILL); }

void Process::signal(int number) { ::kill(running_->pid, number); }

void Process::interrupt() { ::kill(running_->pid, SIGINT); }

// SIGINT is 2, so this is 130, the status that resultOf gives a program ended by that signal.
int Process::interruptedStatus() { return 128 + SIGINT; }

namespace {
// What the program that ended with `waitStatus` did, from its capture files.
RunResult resultOf(int waitStatus, const TempDir& capture) {
  // Signals are reported as a shell does: SIGKILL, 9, gives 137.
  RunResult result;
  if (WIFEXITED(waitStatus))
    result.status = WEXITSTATUS(waitStatus);
  else if (WIFSIGNALED(waitStatus))
    result.status = 128 + WTERMSIG(waitStatus);
  if (result.status == 126 || result.status == 127)
    throw std::runtime_error("cannot start the program");
  const Bytes out = readFile(capture.file("stdout"));
  const Bytes err = readFile(capture.file("stderr"));
  // Only peak-of writes this file, before it ends as its child did, so the status above is the
  // program's own. stoull stops at the line end: "2048\n" gives 2048.
  if (fileExists(capture.file("peak"))) {
    const Bytes peak = readFile(capture.file("peak"));
    result.peakKiB = std::stoull(std::string(peak.begin(), peak.end()));
  }
  result.out.assign(out.begin(), out.end());
  result.err.assign(err.begin(), err.end());
  return result;
}
} // namespace

namespace {
// What the kernel says of a process that does not end, where it can be
// read: the program it runs (the test's own before the exec), and where
// it waits.
std::string whereItWaits(pid_t pid) {
  std::string said;
#if defined(__linux__)
  const std::string base = "/proc/" + std::to_string(pid) + "/";
  std::error_code error;
  // With an error code, a process that is gone or may not be looked at just leaves this part out
  // instead of throwing.
  const std::filesystem::path program = std::filesystem::read_symlink(base + "exe", error);
  if (!error)
    said += "\n  program: " + program.string();
  for (const char* part : {"wchan", "syscall", "stack"}) {
    std::string text;
    if (const int file = open((base + part).c_str(), O_RDONLY | O_CLOEXEC); file >= 0) {
      char buffer[4096];
      for (ssize_t got; (got = ::read(file, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
      close(file);
    }
    if (!text.empty())
      said += std::string("\n  ") + part + ": " + text;
  }
#else
  (void)pid;
#endif
  return said;
}
} // namespace

RunResult Process::wait() {
  int waitStatus = 0;
  // Blocks without a time limit. A second call throws, as the child has already been reaped.
  if (!reap(running_->pid, waitStatus))
    throw std::runtime_error("waitpid failed");
  running_->waited = true;
  return resultOf(waitStatus, capture_);
}

RunResult Process::waitFor(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int waitStatus = 0;
  for (;;) {
    // WNOHANG returns 0 while the program runs; that and an interrupted call lead on to the
    // deadline check and another try.
    const pid_t got = waitpid(running_->pid, &waitStatus, WNOHANG);
    if (got == running_->pid)
      break;
    if (got < 0 && errno != EINTR)
      throw std::runtime_error("waitpid failed");
    if (std::chrono::steady_clock::now() >= deadline) {
      // Must be read before the kill, since a dead process no longer shows its program or where it
      // waits.
      const std::string where = whereItWaits(running_->pid);
      ::kill(running_->pid, SIGKILL);
      // The program may end by itself just before the kill; the status is then its own, though the
      // failure is still recorded.
      if (!reap(running_->pid, waitStatus))
        throw std::runtime_error("waitpid failed");
      // This marks the test failed but does not leave the function, so the caller still gets the
      // output captured so far.
      ADD_FAILURE() << "the program had not ended after " << seconds << " s: killed" << where;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  running_->waited = true;
  return resultOf(waitStatus, capture_);
}

std::FILE* openDescriptor(int descriptor, const char* mode) {
  // The stream owns a copy, so closing it leaves the caller's descriptor open.
  const int copy = dup(descriptor);
  std::FILE* stream = copy >= 0 ? fdopen(copy, mode) : nullptr;
  if (stream == nullptr && copy >= 0)
    close(copy);
  return stream;
}

std::string namedPipePath(const TempDir& dir) {
  const std::string path = dir.file("fifo");
  // The name is fixed, so a second call for the same directory throws.
  if (mkfifo(path.c_str(), 0600) != 0)
    throw std::runtime_error("mkfifo failed");
  return path;
}

struct PipeFeed::Feeder {
  pid_t pid = -1;
};

PipeFeed::PipeFeed(const Bytes& bytes, bool endless, const std::string& fifoPath,
                   std::size_t firstWrite)
    : feeder_(new Feeder) {
  // Both stay -1 for a FIFO, which is how `taken` below knows that it has no read end to ask.
  int ends[2] = {-1, -1};
  if (fifoPath.empty() && !openPipe(ends))
    throw std::runtime_error("pipe failed");
  feeder_->pid = fork();
  if (feeder_->pid < 0)
    throw std::runtime_error("fork failed");
  if (feeder_->pid == 0) {
    ::signal(SIGPIPE, SIG_IGN); // a reader that stops early is no fault here
    // Opening a FIFO for writing blocks until a reader opens it. This happens in the child, so the
    // constructor returns at once.
    const int out = fifoPath.empty() ? ends[1] : open(fifoPath.c_str(), O_WRONLY);
    if (out < 0)
      _exit(1);
    // The feeder's copy of the read end tells what the pipe still holds.
    const int readEnd = ends[0];
    // True when the pipe is empty, and also when that cannot be told, so that feed is not held up
    // by a FIFO.
    const auto taken = [readEnd] {
      int held = 0;
      return readEnd < 0 || ioctl(readEnd, FIONREAD, &held) != 0 || held == 0;
    };
    feed([out](const std::uint8_t* data,
               std::size_t size) { return static_cast<long>(write(out, data, size)); },
         bytes, endless, firstWrite, taken);
    _exit(0);
  }
  if (fifoPath.empty()) {
    // If the parent kept its write end, the reader would see no end of file after the feeder
    // exits.
    close(ends[1]);
    readEnd_ = ends[0];
  }
}

PipeFeed::~PipeFeed() {
  if (readEnd_ >= 0)
    close(readEnd_);
  ::kill(feeder_->pid, SIGKILL); // a FIFO that nobody opened keeps it waiting
  // The kill also ends an endless feeder, or one blocked on a full pipe: its own read end keeps
  // such a write waiting rather than failing. Reaping leaves no zombie.
  int ignored;
  reap(feeder_->pid, ignored);
  delete feeder_;
}

} // namespace coff2qz::test

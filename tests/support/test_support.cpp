#include "support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/capability.h>
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace coff2qz::test {

std::string hex(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t byte : bytes) {
    if (!text.empty())
      text += ' ';
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

Bytes fromHex(const std::string& text) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != '\n')
      digits += c;
  if (digits.size() % 2 != 0)
    throw std::runtime_error("odd number of hex digits: " + text);
  Bytes bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/coff2qz-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot create a temporary directory");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  Bytes bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in)
    throw std::runtime_error("cannot read " + path);
  return bytes;
}

bool fileExists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

namespace {
std::string slurp(const std::string& path) {
  const Bytes bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}
} // namespace

std::vector<std::string> listTree(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    names.push_back(entry.path().lexically_relative(dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::string& dir, const Launch& launch) {
  const std::string outPath = capture_.file("stdout");
  const std::string errPath = capture_.file("stderr");
  std::vector<char*> argv;
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The capture files exist before the program starts, also for one that
  // is killed at once.
  const int capturedOut = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int capturedErr = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (capturedOut < 0 || capturedErr < 0)
    throw std::runtime_error("cannot create the capture files");
  pid_ = fork();
  if (pid_ < 0)
    throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int in = launch.standardInput >= 0 ? launch.standardInput : open("/dev/null", O_RDONLY);
    const int out = launch.standardOutput >= 0 ? launch.standardOutput : capturedOut;
    if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(capturedErr, 2) < 0 ||
        chdir(dir.c_str()) != 0)
      _exit(126);
    // The test process may have set these for itself.
    signal(SIGPIPE, SIG_DFL);
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (launch.inChild)
      launch.inChild();
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(capturedOut);
  close(capturedErr);
}

Process::~Process() {
  if (!waited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

RunResult Process::wait() {
  int waitStatus = 0;
  pid_t got;
  do
    got = waitpid(pid_, &waitStatus, 0);
  while (got < 0 && errno == EINTR);
  if (got != pid_)
    throw std::runtime_error("waitpid failed");
  waited_ = true;
  RunResult result;
  if (WIFEXITED(waitStatus))
    result.status = WEXITSTATUS(waitStatus);
  else if (WIFSIGNALED(waitStatus))
    result.status = 128 + WTERMSIG(waitStatus);
  if (result.status == 126 || result.status == 127)
    throw std::runtime_error("cannot start the program");
  result.out = slurp(capture_.file("stdout"));
  result.err = slurp(capture_.file("stderr"));
  return result;
}

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::string& dir, const std::function<void()>& inChild) {
  Launch launch;
  launch.inChild = inChild;
  return Process(program, args, dir, launch).wait();
}

RunResult runNamed(const std::string& program, const std::string& name,
                   const std::vector<std::string>& args, const std::string& dir,
                   const Launch& launch) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  return Process(program, argv, dir, launch).wait();
}

RunResult runConverter(const std::vector<std::string>& args, const std::string& dir,
                       const Launch& launch) {
  return runNamed(COFF2QZ_PROGRAM, "coff2qz", args, dir, launch);
}

PipeFeed::PipeFeed(const Bytes& bytes, bool endless, const std::string& fifoPath) {
  int ends[2] = {-1, -1};
  if (fifoPath.empty() && pipe2(ends, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0)
    throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    signal(SIGPIPE, SIG_IGN); // a reader that stops early is no fault here
    const int out = fifoPath.empty() ? ends[1] : open(fifoPath.c_str(), O_WRONLY);
    if (out < 0)
      _exit(1);
    auto writeAll = [out](const std::uint8_t* data, std::size_t size) {
      while (size != 0) {
        const ssize_t put = write(out, data, size);
        if (put <= 0)
          return false;
        data += put;
        size -= static_cast<std::size_t>(put);
      }
      return true;
    };
    if (writeAll(bytes.data(), bytes.size()) && endless) {
      static const std::uint8_t zeros[65536] = {};
      while (writeAll(zeros, sizeof zeros)) {
      }
    }
    _exit(0);
  }
  if (fifoPath.empty()) {
    close(ends[1]);
    readEnd_ = ends[0];
  }
}

PipeFeed::~PipeFeed() {
  if (readEnd_ >= 0)
    close(readEnd_);
  kill(pid_, SIGKILL); // a FIFO that nobody opened keeps it waiting
  waitpid(pid_, nullptr, 0);
}

void dropPermissionOverride() {
#if defined(__linux__)
  if (geteuid() == 0)
    prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
#endif
}

bool permissionsHoldInChildren() {
  static const bool hold = [] {
    TempDir dir;
    writeFile(dir.file("read-only"), {'k'});
    chmod(dir.file("read-only").c_str(), 0444);
    const RunResult result =
        run("/bin/sh", {"sh", "-c", ": > read-only"}, dir.path(), dropPermissionOverride);
    return result.status != 0 && readFile(dir.file("read-only")) == Bytes{'k'};
  }();
  return hold;
}

MemoryStream::MemoryStream() : file_(open_memstream(&buffer_, &size_)) {
  if (file_ == nullptr)
    throw std::runtime_error("open_memstream failed");
}

MemoryStream::~MemoryStream() {
  std::fclose(file_);
  std::free(buffer_);
}

std::string MemoryStream::text() {
  std::fflush(file_);
  return std::string(buffer_, size_);
}

Bytes MemoryStream::bytes() {
  const std::string content = text();
  return Bytes(content.begin(), content.end());
}

} // namespace coff2qz::test

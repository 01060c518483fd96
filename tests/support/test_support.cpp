#include "support/test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  std::stringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  return Bytes(text.begin(), text.end());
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

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::string& dir, const std::function<void()>& inChild) {
  // The captured streams live beside the test's directory, not in it, so
  // that a test can check that the directory holds nothing else.
  TempDir capture;
  const std::string outPath = capture.file("stdout");
  const std::string errPath = capture.file("stderr");
  std::vector<char*> argv;
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const pid_t child = fork();
  if (child < 0)
    throw std::runtime_error("fork failed");
  if (child == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(err, 2) < 0 || chdir(dir.c_str()) != 0)
      _exit(126);
    if (inChild)
      inChild();
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int waitStatus = 0;
  if (waitpid(child, &waitStatus, 0) != child)
    throw std::runtime_error("waitpid failed");
  RunResult result;
  if (WIFEXITED(waitStatus))
    result.status = WEXITSTATUS(waitStatus);
  else if (WIFSIGNALED(waitStatus))
    result.status = 128 + WTERMSIG(waitStatus);
  if (result.status == 126 || result.status == 127)
    throw std::runtime_error("cannot start " + program);
  result.out = slurp(outPath);
  result.err = slurp(errPath);
  return result;
}

RunResult runConverter(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> argv{"coff2qz"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(COFF2QZ_PROGRAM, argv, dir);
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

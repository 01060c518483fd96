/*
 * Turns bytes into hex text and back, keeps test files in temporary directories, and launches
 * programs, with the platform-specific work left to functions declared in the header. Paths travel
 * as UTF-8 strings and become library paths through pathOf() just before the file system is
 * touched. The named runners all pass through runNamed() and run() to a Process that is waited for
 * at once. The stream class writes to a real file in its own temporary directory and reads it back
 * by path.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace coff2qz::test {

// Call this only while a test is running: outside one, current_test_info() is null, and its names
// are read here.
void skipPart(const std::string& part, const std::string& why) {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  // Not GoogleTest's own mark of a skipped test, which CTest takes for one.
  std::printf("[   PART   ] %s.%s: skipped %s: %s\n", test->test_suite_name(), test->name(),
              part.c_str(), why.c_str());
  std::fflush(stdout);
  testing::Test::RecordProperty("skipped", part + ": " + why);
}

std::string hex(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t byte : bytes) {
    if (!text.empty())
      text += ' ';
    // High four bits first: 0x5A gives '5' (5), then 'A' (10).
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
  // Counted after blanks and newlines are dropped, so "51 26" is four digits and two bytes; an odd
  // count would leave the last byte with half its digits.
  if (digits.size() % 2 != 0)
    throw std::runtime_error("odd number of hex digits: " + text);
  Bytes bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

namespace fs = std::filesystem;

// u8path reads the text as UTF-8 even on Windows, where a plain narrow string would be taken in
// the system's code page.
fs::path pathOf(const std::string& text) { return fs::u8path(text); }

namespace {
std::string textOf(const fs::path& path) {
  // Copied by iterators because u8string() gives std::string in C++17 but std::u8string from
  // C++20.
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}
} // namespace

TempDir::TempDir() {
  // Tests start programs from several threads at once, each with its own.
  static std::mutex drawing;
  // One generator for the whole process, seeded once; its state changes with each draw, so draws
  // are made under the lock.
  static std::mt19937_64 random{std::random_device{}()};
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint64_t drawn;
    {
      const std::lock_guard<std::mutex> held(drawing);
      drawn = random();
    }
    const fs::path candidate = base / ("coff2qz-test-" + std::to_string(drawn));
    std::error_code error;
    // An existing directory makes this return false, so a name already taken leads to another draw
    // instead of a shared directory.
    if (fs::create_directory(candidate, error)) {
      path_ = textOf(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failure without a filesystem_error, which must not leave a
  // destructor.
  fs::remove_all(pathOf(path_), ignored);
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(pathOf(path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so the check after it also catches a write that fails
  // only then.
  out.close();
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

Bytes readFile(const std::string& path) {
  // Opened at the end so that tellg() gives the size; the seek back to 0 must come before the
  // read.
  std::ifstream in(pathOf(path), std::ios::binary | std::ios::ate);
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
  std::error_code error;
  // Does not follow links, so a symbolic link whose target is gone still counts as existing. An
  // error while asking counts as no file.
  return fs::symlink_status(pathOf(path), error).type() != fs::file_type::not_found && !error;
}

std::string contentsOf(const std::string& path) {
  return fileExists(path) ? hex(readFile(path)) : "(no file)";
}

namespace {
std::string slurp(const std::string& path) {
  const Bytes bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}
} // namespace

std::vector<std::string> listTree(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(pathOf(dir)))
    names.push_back(entry.path().lexically_relative(pathOf(dir)).generic_string());
  // Directory iteration has no set order; sorting lets tests compare the list directly.
  std::sort(names.begin(), names.end());
  return names;
}

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::string& dir, const Launch& launch) {
  return Process(program, args, dir, launch).wait();
}

RunResult runNamed(const std::string& program, const std::string& name,
                   const std::vector<std::string>& args, const std::string& dir,
                   const Launch& launch) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(program, argv, dir, launch);
}

RunResult runConverter(const std::vector<std::string>& args, const std::string& dir,
                       const Launch& launch) {
  return runNamed(COFF2QZ_PROGRAM, "coff2qz", args, dir, launch);
}

std::string endOf(const std::string& text, std::size_t bytes) {
  // The size test also keeps the subtraction from wrapping below zero. For "abcdef" and 4,
  // substr(2) gives "cdef".
  return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

RunResult qzinfo(const std::vector<std::string>& args, const std::string& dir,
                 const Launch& launch) {
  return runNamed(QZINFO_PROGRAM, "qzinfo", args, dir, launch);
}

RunResult qzcmp(const std::vector<std::string>& args, const std::string& dir,
                const Launch& launch) {
  return runNamed(QZCMP_PROGRAM, "qzcmp", args, dir, launch);
}

void feed(const std::function<long(const std::uint8_t*, std::size_t)>& put, const Bytes& bytes,
          bool endless, std::size_t firstWrite, const std::function<bool()>& taken) {
  // Writes in pieces of at most 65536 bytes and moves on by what `put` reports, so short writes
  // are continued: 150000 bytes go as 65536, 65536 and 18928 if each is taken whole. False means
  // the reader has gone.
  const auto writeAll = [&put](const std::uint8_t* data, std::size_t size) {
    while (size != 0) {
      const long written = put(data, size < 65536 ? size : 65536);
      if (written <= 0)
        return false;
      data += written;
      size -= static_cast<std::size_t>(written);
    }
    return true;
  };
  const std::size_t first = std::min(firstWrite, bytes.size());
  // With `firstWrite` 0 this succeeds without calling `put`, and the wait below is skipped.
  if (!writeAll(bytes.data(), first))
    return;
  if (first != 0 && taken) {
    // Long enough for a program that starts through an emulator.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // When the deadline passes, the rest is sent anyway.
    while (!taken() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (writeAll(bytes.data() + first, bytes.size() - first) && endless) {
    static const std::uint8_t zeros[65536] = {};
    // Ends only when `put` returns 0 or less.
    while (writeAll(zeros, sizeof zeros)) {
    }
  }
}

Pipe::Pipe() {
  int ends[2];
  if (!openPipe(ends))
    throw std::runtime_error("pipe failed");
  read_ = ends[0];
  write_ = ends[1];
}

Pipe::~Pipe() {
  closeRead();
  closeWrite();
}

void Pipe::closeRead() {
  if (read_ >= 0)
    closeDescriptor(read_);
  // Marks the end as closed, so a later call or the destructor does not close a descriptor number
  // that may since have been given to something else.
  read_ = -1;
}

void Pipe::closeWrite() {
  if (write_ >= 0)
    closeDescriptor(write_);
  write_ = -1;
}

// `dir_` is declared before `file_`, so the directory exists by the time the file is opened in it.
MemoryStream::MemoryStream() : file_(std::fopen(dir_.file("stream").c_str(), "w+b")) {
  if (file_ == nullptr)
    throw std::runtime_error("cannot create a stream");
}

// Runs before `dir_` is destroyed, so the file is closed by the time its directory is removed;
// Windows would refuse to delete it while open.
MemoryStream::~MemoryStream() { std::fclose(file_); }

std::string MemoryStream::text() {
  // The file is read back through a second stream, which would miss bytes still in this one's
  // buffer.
  std::fflush(file_);
  return slurp(dir_.file("stream"));
}

Bytes MemoryStream::bytes() {
  std::fflush(file_);
  return readFile(dir_.file("stream"));
}

} // namespace coff2qz::test

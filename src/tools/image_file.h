// What qzinfo and qzcmp share: the command line, opening an operand,
// loading an image into the three memories the way a loader does, and
// making a failed write of the output a failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "conversion/executable.h"
#include "image/block_table.h"
#include "loadimage/image_reader.h"

namespace coff2qz {

struct ToolOption {
  const char* name; // "--json", "-x"
  // The value is the next argument, or for a name of one letter also the
  // rest of this one ("-x0x100").
  bool takesValue;
  const char* help = nullptr;      // what --help says of it
  const char* valueName = "VALUE"; // the value, as --help shows it
};

struct ToolArguments {
  std::vector<std::string> paths;
  std::map<std::string, std::string> options; // those given, with their values
};

// The line that ends the message of an argument error (status 2):
// "Try 'TOOL --help' for more information."
void suggestHelp(const char* tool, std::FILE* err);

// The tools' command line: -h or --help, --version, the tool's own
// `options`, "--" to end the options, and file operands. Returns -1 with
// `arguments` filled to go on, or else the exit status after printing:
// the usage and every option, or the version, to `out` when asked for (0),
// the fault, the usage and the pointer to --help to `err` (2), or for an
// empty file operand, which names no file, the fault and the pointer alone
// (2).
class ToolOutput;
int scanToolArguments(const char* tool, const char* usage, const std::vector<ToolOption>& options,
                      int argc, const char* const* argv, ToolArguments& arguments,
                      ToolOutput& out, std::FILE* err);

// The name to show for a path: "-" is standard input.
std::string displayName(const std::string& path);

// `value` in lower-case hex, at least `digits` digits ("00ff").
std::string hexDigits(std::uint32_t value, int digits);

// A file operand open for reading ("-": standard input, not closed).
class Operand {
public:
  Operand() = default;
  ~Operand();
  Operand(const Operand&) = delete;
  Operand& operator=(const Operand&) = delete;

  // False with the system's reason when it cannot be opened, and for a
  // directory ("Is a directory") on every system.
  bool open(const std::string& path, std::string& reason);
  std::FILE* stream() const { return stream_; }
  const std::string& name() const { return name_; }

  // The first `bytes` (at most 2) bytes, read past the stream's buffer so
  // that the rest can be read either way; fewer at the end.
  std::size_t peekHead(std::size_t bytes);
  const std::uint8_t* head() const { return head_; }
  std::size_t headBytes() const { return headBytes_; }
  // Whether the first two bytes are the converter's magic number, in
  // either byte order (they are peeked at).
  bool isExecutable();
  // The image bytes: the head, then the rest through the stream.
  ImageBytes imageBytes();
  // Reads the executable that the operand holds into `table`, as the
  // converter reads it; `sections` as for readCoffImage. The table gets
  // the limit of setExecutableMemoryLimit first. Throws std::bad_alloc
  // where the reader's buffers cannot be had.
  CoffReading readExecutable(BlockTable& table, std::vector<SectionReport>* sections = nullptr);
  // The errno of the first failed read; 0 when none failed.
  int readError() const { return readError_; }
  // "cannot read: REASON" for that read.
  std::string readErrorText() const;

private:
  std::FILE* stream_ = nullptr;
  bool standardInput_ = false;
  std::string name_;
  std::uint8_t head_[2] = {0, 0};
  std::size_t headBytes_ = 0;
  int readError_ = 0;
};

// What the block buffers of an executable's table may hold at once in
// every later readExecutable (BlockTable's limit): by default no limit
// but the system's. Past it the reading ends as where memory runs out.
// The fuzz targets set a small one.
void setExecutableMemoryLimit(std::size_t bytes);

// Why the reader stopped at a fault: "offset N: FAULT" for a malformed
// image (returns 1), or "cannot read: REASON" where the stream failed (2).
int describeImageFault(const Operand& operand, const ImageReader& reader, std::string& message);

// The memories after loading an image: records in file order, a later
// record overwriting the words of an earlier one, word addresses taken
// modulo 0x10000 as the 16-bit address field gives them.
struct LoadedMemory {
  static constexpr std::uint32_t kWords = 0x10000;
  std::vector<std::uint32_t> words[3];  // per space, by word address
  std::vector<std::uint8_t> loaded[3]; // 1 where a record put a word
  std::uint16_t executionAddress = 0;

  LoadedMemory();
  void load(const ImageRecord& record, const std::uint8_t* data);
  // A block of the converter's table, as the records of its image load.
  void load(const Block& block);
};

// A tool's output, with the reason of its first failed write or flush,
// taken as it failed: the C library keeps only the stream's error flag,
// and errno changes with the calls that follow.
class ToolOutput {
public:
  explicit ToolOutput(std::FILE* stream) : stream_(stream) {}
  ToolOutput(const ToolOutput&) = delete;
  ToolOutput& operator=(const ToolOutput&) = delete;

  // False when the write or flush fails.
  bool write(const std::string& text);
  bool flush();
  // Whether a write to the stream has failed, through this or not.
  bool failed() const { return std::ferror(stream_) != 0; }
  // The system's reason for the first failure seen here; empty while none.
  const std::string& firstFailure() const { return firstFailure_; }
  std::FILE* stream() const { return stream_; }

private:
  void noteFailure();

  std::FILE* stream_;
  std::string firstFailure_;
};

using ToolWork = int (*)(const ToolArguments& arguments, ToolOutput& out, std::FILE* err);

// Each tool's frame: scans the arguments (where help or the version is
// asked for, or they are wrong, that ends it), then does `work`. Memory
// that cannot be had, and a failed write of `out`, give a message and
// status 2; else the status of `work`.
int runTool(const char* tool, const char* usage, const std::vector<ToolOption>& options,
            int argc, const char* const* argv, std::FILE* out, std::FILE* err, ToolWork work);

// For main: closes standard output, as finishOutput judges it.
int closeStandardOutput(const char* tool, int status);

} // namespace coff2qz

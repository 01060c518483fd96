// The frame that qzinfo and qzcmp run in: their arguments scanned, their
// work done, and memory that cannot be had and a failed write of the
// output made a failure.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tools/tool_arguments.h"

namespace coff2qz {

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
// status 2; else the status of `work`, which gets `executableMemoryLimit`
// with the arguments.
int runTool(const char* tool, const char* usage, const std::vector<ToolOption>& options, int argc,
            const char* const* argv, std::FILE* out, std::FILE* err, ToolWork work,
            std::size_t executableMemoryLimit = kNoMemoryLimit);

// For main: closes standard output, as finishOutput judges it.
int closeStandardOutput(const char* tool, int status);

} // namespace coff2qz

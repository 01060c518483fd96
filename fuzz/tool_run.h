// What the tool fuzz targets share: running a tool's entry point with its
// operands in temporary files or on standard input, its output and
// messages caught in memory, and the peak of the memory it held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace coff2qz::fuzz {

// A tiny executable may declare a huge section: the tools' block tables
// get the budget coff2qz_fuzz gives its own, so that the fuzzer finds
// faults instead of exhausting memory.
constexpr std::size_t kBudgetBytes = 1u << 20;

// Aborts, naming the promise, where `holds` is false.
void check(bool holds, const char* what);
// The same, with the text that broke it shown (up to a few hundred bytes).
void check(bool holds, const char* what, const std::string& shown);

// Once, before the first input (this harness's LLVMFuzzerInitialize, which
// each tool's target links): the memory hooks, a directory for the
// operands, and the JSON checker's own test.
void initialise();

// Writes `size` bytes at `data` to the file `name` in the operands'
// directory; returns its path.
std::string operandFile(const char* name, const std::uint8_t* data, std::size_t size);

struct ToolRun {
  int status = -1;
  std::string out, err;
  // The most heap the run held at once beyond what it started with,
  // counting every allocation of the calling thread (C and C++) but the
  // growth of the caught output and messages.
  std::size_t peakBytes = 0;
};

using ToolEntry = int (*)(int argc, const char* const* argv, std::FILE* out, std::FILE* err,
                          std::size_t executableMemoryLimit);

// Runs `tool` with `arguments` (argv[1] on). Where `standardInput` is not
// null its `standardInputSize` bytes are on standard input: through a pipe
// when they fit in one, so that the tool reads a stream that cannot seek,
// else from a file.
ToolRun runTool(ToolEntry tool, const std::vector<std::string>& arguments,
                const std::uint8_t* standardInput = nullptr, std::size_t standardInputSize = 0);

// The promises of any run: a status of 0 to 2; no NUL in the output or
// the messages; messages, and a text output, of whole lines.
void checkRun(const ToolRun& run, bool jsonOutput);

// `text` with each `from` replaced by `to`.
std::string replaceAll(std::string text, const std::string& from, const std::string& to);

} // namespace coff2qz::fuzz

// The command line of qzinfo and qzcmp: their own options and the ones
// they share, file operands, and the pointer to --help that ends the
// message of an argument error.
#pragma once

#include <cstddef>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace coff2qz {

struct ToolOption {
  const char* name; // "--json", "-x"
  // The value is the next argument, or for a name of one letter also the
  // rest of this one ("-x0x100").
  bool takesValue;
  const char* help = nullptr;      // what --help says of it
  const char* valueName = "VALUE"; // the value, as --help shows it
};

constexpr std::size_t kNoMemoryLimit = std::numeric_limits<std::size_t>::max();

struct ToolArguments {
  std::vector<std::string> paths;
  std::map<std::string, std::string> options; // those given, with their values
  // What the block buffers of an executable's table may hold at once
  // (BlockTable's limit): no limit but the system's, save where the fuzz
  // targets set a small one. Past it the reading ends as where memory
  // runs out.
  std::size_t executableMemoryLimit = kNoMemoryLimit;
};

// An option of one letter that takes a value takes it in the same
// argument too, as the converter's -x does.
bool takesAttachedValue(const ToolOption& option);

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
                      int argc, const char* const* argv, ToolArguments& arguments, ToolOutput& out,
                      std::FILE* err);

} // namespace coff2qz

// What qzinfo and qzcmp share: reading a whole file (or standard input)
// and loading an image into the three memories the way a loader does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "loadimage/image_reader.h"

namespace coff2qz {

// The tools' command line: -h or --help, "--" to end the options, and
// file operands. Returns -1 with `paths` filled to go on, or else the exit
// status after printing the usage (to `out` when asked for, 0; to `err`
// for an unknown option, 2).
int scanToolArguments(const char* tool, const char* usage, int argc, const char* const* argv,
                      std::vector<std::string>& paths, std::FILE* out, std::FILE* err);

// The name to show for a path: "-" is standard input.
std::string displayName(const std::string& path);

// Reads all of `path` ("-" for standard input). False with `error` (the
// system's reason) when it cannot be read.
bool readWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes,
                   std::string& error);

// Reads and parses the image at `path`. Returns 0, or after printing the
// one message "TOOL: NAME: ..." to `err`, 1 for a malformed image and 2
// for a file that cannot be read. `image` refers into `bytes`.
int readImageFile(const char* tool, const std::string& path, std::vector<std::uint8_t>& bytes,
                  LoadImage& image, std::FILE* err);

// The memories after loading an image: records in file order, a later
// record overwriting the words of an earlier one, word addresses taken
// modulo 0x10000 as the 16-bit address field gives them.
struct LoadedMemory {
  static constexpr std::uint32_t kWords = 0x10000;
  std::vector<std::uint32_t> words[3];  // per space, by word address
  std::vector<std::uint8_t> loaded[3]; // 1 where a record put a word
  std::uint16_t executionAddress = 0;
};

LoadedMemory loadMemory(const LoadImage& image, const std::uint8_t* bytes);

} // namespace coff2qz

// libFuzzer target: qzcmp's whole run, through its entry point, on two
// operands, each an image or an executable, whichever its first two bytes
// make it.
//
// Input: one byte of options; where bit 0 is set, a byte N and N bytes of
// text for -x (up to a NUL); then two bytes (big-endian) of the length of
// A, A, and the rest is B. Bit 1 of the options puts B on standard input
// (a pipe), bit 2 compares B with A as well, bit 3 A with itself.
//
// Besides crashes and sanitizer reports it aborts on any broken promise of
// the tool: a status of 0 to 2; no NUL in the output or the messages, and
// both of whole lines; status 1 with at most 21 lines of differences,
// status 0 and 2 with none; no more memory than the tool's fixed amount
// for two images, whatever their size; B against A as A against B, and A
// the same as itself; and an executable that the converter converts the
// same as the image it makes of it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "conversion/executable.h"
#include "conversion/execution_address.h"
#include "io/byte_source.h"
#include "loadimage/load_image.h"
#include "tool_run.h"
#include "tools/operand.h"
#include "tools/qzcmp.h"

namespace {

using namespace coff2qz;
using namespace coff2qz::fuzz;

// What qzcmp holds at most for two images: the two memories, each a word
// and a mark of its loading for every address of the three spaces, and
// 128 KiB for the rest: the lines it shows (21 at most, with the names of
// both operands), the image reader's record and the stream buffers.
constexpr std::size_t kMemoryBytes =
    3 * LoadedMemory::kWords * (sizeof(std::uint32_t) + sizeof(std::uint8_t));
constexpr std::size_t kImagesBoundBytes = 2 * kMemoryBytes + (128u << 10);
// Where either is an executable, besides, its block table within its
// budget and what reads its words: from a file, 1 MiB for the file
// source's windows (64 of 16 KiB) and the buffers that read its words back
// (a chunk of input words, the same in halves, and the image's buffer);
// from standard input, which is read once, for every address of the three
// memories the input offset of the word that stays there, twice (by
// address, and sorted as the stream passes), and its 4 bytes, then a
// 64 KiB buffer and the section table (no larger than the input here).
constexpr std::size_t kFileWordsBytes =
    (1u << 20) + std::size_t{BlockWords::kChunkWords} * (kInputWordBytes + 2) +
    BlockWords::kImageBytes;
constexpr std::size_t kStreamWordsBytes =
    3 * LoadedMemory::kWords * (2 * sizeof(std::uint64_t) + kInputWordBytes) + (64u << 10);
constexpr std::size_t kBoundBytes =
    kImagesBoundBytes + kBudgetBytes +
    (kFileWordsBytes > kStreamWordsBytes ? kFileWordsBytes : kStreamWordsBytes);

// The largest image of an executable that a run makes, to compare with:
// qzcmp reads the image from a file, which takes the disk and the time of
// all of its bytes (coff2qz_fuzz checks images of any size as they are
// written).
constexpr std::uint64_t kLargestImage = std::uint64_t{2} << 20;

bool isExecutable(const std::string& file) {
  ByteOrder order;
  return file.size() >= 2 && recogniseMagic(static_cast<std::uint8_t>(file[0]),
                                            static_cast<std::uint8_t>(file[1]), order);
}

std::size_t lineCount(const std::string& text) {
  std::size_t lines = 0;
  for (const char c : text)
    lines += c == '\n';
  return lines;
}

// `inputBytes`: the operands' bytes, which bound a section table kept.
void checkComparison(const ToolRun& run, bool anyExecutable, std::size_t inputBytes) {
  checkRun(run, false);
  check(run.peakBytes <= (anyExecutable ? kBoundBytes + inputBytes : kImagesBoundBytes),
        "the memory within its bound", std::to_string(run.peakBytes) + " bytes");
  check((run.status == 1) == !run.out.empty(), "differences shown for status 1 alone", run.out);
  check(lineCount(run.out) <= 21, "at most 21 lines of differences", run.out);
}

// Writes the image that the converter makes of `executable` to the
// operand file `name`, where it converts it; returns its path, or empty.
std::string convert(const std::string& executable, std::int32_t executionAddress,
                    const char* name) {
  MemorySource memory(reinterpret_cast<const std::uint8_t*>(executable.data()), executable.size());
  CoffInput input(memory);
  BlockTable table(kBudgetBytes);
  const CoffReading reading = readCoffImage(input, table);
  if (reading.rejection != Rejection::none)
    return std::string();
  std::uint64_t declared = 0;
  for (const Block& block : table)
    declared += block.byteCount;
  if (declared > kLargestImage)
    return std::string();
  BlockWords words(memory, reading.header.byteOrder);
  const std::string path = operandFile(name, nullptr, 0);
  std::FILE* stream = std::fopen(path.c_str(), "wb");
  check(stream != nullptr, "the image's file");
  Totals totals;
  check(writeLoadImage(stream, table, &words, executionAddress, totals, nullptr),
        "the image written");
  check(std::fclose(stream) == 0, "the image written");
  return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const unsigned options = data[0];
  std::size_t at = 1;
  std::vector<std::string> flags;
  std::int32_t executionAddress = kDefaultExecutionAddress;
  bool addressValid = true;
  if ((options & 1) != 0) {
    const std::size_t length = at < size ? std::min<std::size_t>(data[at], size - at - 1) : 0;
    const std::string text(reinterpret_cast<const char*>(data + at + 1), length);
    at = std::min(size, at + 1 + length);
    flags.push_back("-x");
    flags.push_back(text.substr(0, text.find('\0')));
    addressValid = parseNumber(flags.back().c_str(), executionAddress);
  }
  std::size_t lengthOfA = 0;
  if (at + 2 <= size) {
    lengthOfA = std::size_t{data[at]} << 8 | data[at + 1];
    at += 2;
  }
  lengthOfA = std::min(lengthOfA, size - std::min(at, size));
  const std::string a(reinterpret_cast<const char*>(data + at), lengthOfA);
  const std::string b(reinterpret_cast<const char*>(data + at + lengthOfA), size - at - lengthOfA);
  const auto bytes = [](const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
  };
  const std::string pathA = operandFile("a", bytes(a), a.size());
  const std::string pathB = operandFile("b", bytes(b), b.size());
  const bool bOnStandardInput = (options & 2) != 0;

  const auto compare = [&](const std::string& first, const std::string& second,
                           const std::string* standardInput) {
    std::vector<std::string> arguments = flags;
    arguments.push_back(first);
    arguments.push_back(second);
    return standardInput != nullptr
               ? runTool(runQzcmp, arguments, bytes(*standardInput), standardInput->size())
               : runTool(runQzcmp, arguments);
  };
  const ToolRun ab =
      compare(pathA, bOnStandardInput ? "-" : pathB, bOnStandardInput ? &b : nullptr);
  checkComparison(ab, isExecutable(a) || isExecutable(b), size);
  if (!addressValid) {
    check(ab.status == 2, "an invalid -x refused");
    return 0;
  }
  if ((options & 4) != 0) {
    const ToolRun ba = compare(pathB, pathA, nullptr);
    checkComparison(ba, isExecutable(a) || isExecutable(b), size);
    check(ba.status == ab.status, "B against A as A against B");
    check(lineCount(ba.out) == lineCount(ab.out), "as many differences from B to A as A to B");
  }
  if ((options & 8) != 0) {
    const ToolRun aa = compare(pathA, pathA, nullptr);
    checkComparison(aa, isExecutable(a), size);
    check(aa.status != 1, "A the same as itself", aa.out);
  }
  std::string pathImage;
  if (isExecutable(a) && !(pathImage = convert(a, executionAddress, "image")).empty()) {
    const ToolRun converted = compare(pathA, pathImage, nullptr);
    checkComparison(converted, true, size);
    check(converted.status == 0, "an executable the same as its image",
          converted.out + converted.err);
  }
  return 0;
}

// libFuzzer target: qzinfo's whole run, through its entry point, on one
// file that is an image or an executable, whichever its first two bytes
// make it.
//
// Input: one byte of options, then the file. Bit 0 of the options gives
// --json, bit 1 --map, bit 2 --strict, bit 3 reads the file from standard
// input (a pipe) instead of by its path, bit 4 names it twice.
//
// Besides crashes and sanitizer reports it aborts on any broken promise of
// the tool: a status of 0 to 2; no NUL in the output or the messages, and
// both of whole lines; with --json one document that a strict JSON parser
// accepts, an array of an object for each file; for an image no more
// memory than the tool's fixed amount, whatever the image's size; and the
// same status, output and messages, but for the file's name, read by its
// path as from standard input.
#include <cstdint>
#include <string>
#include <vector>

#include "conversion/executable.h"
#include "json_check.h"
#include "tool_run.h"
#include "tools/memory_map.h"
#include "tools/qzinfo.h"

namespace {

using namespace coff2qz;
using namespace coff2qz::fuzz;

// What qzinfo holds for one file at most: its memory map (for each of the
// three spaces, the load that last filled each word, a bit for each word
// that begins a run of one load's words, and how many loads filled it),
// the list of loads that one record overlaps, which is reserved for the
// longest record, and 128 KiB for the rest: the image reader's record,
// stream buffers, the warnings it keeps (20 at most) and the lines it
// formats one at a time.
constexpr std::size_t kMapBytes =
    3 * MemoryMap::kWords * (sizeof(MemoryMap::Load) + sizeof(std::uint8_t)) +
    3 * (MemoryMap::kWords / 8 + MemoryMap::kWords / 512);
constexpr std::size_t kOverlapsBytes = 16383 * sizeof(MemoryMap::Load);
constexpr std::size_t kImageBoundBytes = kMapBytes + kOverlapsBytes + (128u << 10);

// For an executable, besides, the block table within its budget, 1 MiB
// for the executable reader's buffers (12 windows of 16 KiB, chunks of
// 64 Ki words), and a report for each section header, in a vector that
// grows by doubling: at most three for each while it moves.
std::size_t executableBoundBytes(std::size_t sectionHeaders) {
  return kImageBoundBytes + kBudgetBytes + (1u << 20) + 3 * sectionHeaders * sizeof(SectionReport);
}

bool isExecutable(const std::uint8_t* file, std::size_t size) {
  ByteOrder order;
  return size >= 2 && recogniseMagic(file[0], file[1], order);
}

// The section headers that an executable declares.
std::size_t declaredSections(const std::uint8_t* file, std::size_t size) {
  if (size < 4)
    return 0;
  ByteOrder order;
  recogniseMagic(file[0], file[1], order);
  return order == ByteOrder::bigEndian ? std::size_t{file[2]} << 8 | file[3]
                                       : std::size_t{file[3]} << 8 | file[2];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const unsigned options = data[0];
  const std::uint8_t* const file = data + 1;
  const std::size_t fileSize = size - 1;
  const bool json = (options & 1) != 0;
  const bool fromStandardInput = (options & 8) != 0;
  const bool twice = (options & 16) != 0;
  std::vector<std::string> flags;
  if (json)
    flags.push_back("--json");
  if ((options & 2) != 0)
    flags.push_back("--map");
  if ((options & 4) != 0)
    flags.push_back("--strict");
  const std::string path = operandFile("file", file, fileSize);
  const std::string name = fromStandardInput ? "-" : path;

  std::vector<std::string> arguments = flags;
  arguments.push_back(name);
  if (twice)
    arguments.push_back(path);
  const ToolRun run = runTool(runQzinfo, arguments, fromStandardInput ? file : nullptr, fileSize);
  checkRun(run, json);
  if (json) {
    const JsonVerdict verdict = checkJson(run.out);
    check(verdict.topArray && verdict.topElements == (twice ? 2u : 1u),
          "an array of one object for each file", run.out);
  }
  const bool executable = isExecutable(file, fileSize);
  check(run.peakBytes <= (executable ? executableBoundBytes(declaredSections(file, fileSize))
                                     : kImageBoundBytes),
        executable ? "an executable's memory within its bound"
                   : "an image's memory within its bound",
        std::to_string(run.peakBytes) + " bytes");
  if (twice)
    return 0;

  // The other way of reading: by path where it came on standard input,
  // and the other way round.
  std::vector<std::string> other = flags;
  other.push_back(fromStandardInput ? path : "-");
  const ToolRun again = runTool(runQzinfo, other, fromStandardInput ? nullptr : file, fileSize);
  check(again.status == run.status, "the same status by path as on standard input");
  // The operands' directory and name need no escape in JSON or the text.
  const ToolRun& byPath = fromStandardInput ? again : run;
  const ToolRun& byStream = fromStandardInput ? run : again;
  check(replaceAll(byPath.out, path, "(standard input)") == byStream.out,
        "the same output by path as on standard input", byPath.out + "\n---\n" + byStream.out);
  check(replaceAll(byPath.err, path, "(standard input)") == byStream.err,
        "the same messages by path as on standard input", byPath.err + "\n---\n" + byStream.err);
  return 0;
}

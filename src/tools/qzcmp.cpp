#include "tools/qzcmp.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "conversion/executable.h"
#include "conversion/execution_address.h"
#include "tools/operand.h"
#include "tools/tool_arguments.h"
#include "tools/tool_frame.h"

namespace coff2qz {

namespace {

const char kUsage[] = "usage: qzcmp [-x EXEC] A B\n";
constexpr int kMaxLines = 20;
constexpr std::uint32_t kShownWords = 4;

struct Image {
  std::string name;
  LoadedMemory memory;
};

// Loads the image that `reader` reads; false after printing the message.
bool loadFrom(ImageReader& reader, const Operand& operand, Image& image, std::FILE* err) {
  for (ImageReader::Step step; (step = reader.next()) != ImageReader::Step::end;) {
    if (step == ImageReader::Step::fault) {
      std::string message;
      describeImageFault(operand, reader, message);
      std::fprintf(err, "qzcmp: %s: %s\n", operand.name().c_str(), message.c_str());
      return false;
    }
    image.memory.load(reader.record(), reader.data());
  }
  image.memory.executionAddress = reader.executionAddress();
  return true;
}

// Loads the blocks that the converter would make of the executable that
// `operand` holds, as a loader would load its image. False after printing
// the message: why the converter rejects an executable, with the operand's
// name. Its table holds at most `memoryLimit` bytes of blocks.
bool loadExecutable(Operand& operand, std::int32_t executionAddress, std::size_t memoryLimit,
                    Image& image, std::FILE* err) {
  BlockTable table(memoryLimit);
  const CoffReading reading = operand.readExecutable(table, nullptr, true);
  if (reading.rejection != Rejection::none) {
    // A read error is told as qzinfo tells it.
    const std::string reason = reading.rejection == Rejection::unreadable
                                   ? std::string("cannot read: ") + std::strerror(reading.readError)
                                   : rejectionReason(reading.rejection);
    std::fprintf(err, "qzcmp: %s: %s\n", operand.name().c_str(), reason.c_str());
    return false;
  }
  if (!operand.loadExecutable(table, reading.header.byteOrder, image.memory)) {
    std::fprintf(err, "qzcmp: %s: cannot read: %s\n", operand.name().c_str(),
                 std::strerror(operand.executableReadError()));
    return false;
  }
  // An executable cut short still loads as the converter converts it; that
  // it seems cut short is worth a word, as the converter gives it.
  const std::string note = endOfInputNote(reading, operand.name().c_str());
  if (!note.empty())
    std::fprintf(err, "qzcmp: %s: warning: %s\n", operand.name().c_str(), note.c_str());
  image.memory.executionAddress = static_cast<std::uint16_t>(executionAddress);
  return true;
}

// Loads an image, or the image of an executable, from `path`.
bool load(const std::string& path, std::int32_t executionAddress, std::size_t memoryLimit,
          Image& image, std::FILE* err) {
  Operand operand;
  std::string reason;
  if (!operand.open(path, reason)) {
    std::fprintf(err, "qzcmp: %s: cannot read: %s\n", operand.name().c_str(), reason.c_str());
    return false;
  }
  image.name = operand.name();
  if (operand.isExecutable())
    return loadExecutable(operand, executionAddress, memoryLimit, image, err);
  ImageReader reader(operand.imageBytes());
  if (!loadFrom(reader, operand, image, err))
    return false;
  // A read that failed and was not the end still fails the comparison.
  if (operand.readError() != 0) {
    std::fprintf(err, "qzcmp: %s: %s\n", operand.name().c_str(), operand.readErrorText().c_str());
    return false;
  }
  return true;
}

enum class Difference { none, onlyA, onlyB, contents };

Difference differenceAt(const Image& a, const Image& b, unsigned space, std::uint32_t address) {
  const bool inA = a.memory.loaded[space][address] != 0;
  const bool inB = b.memory.loaded[space][address] != 0;
  if (inA && inB)
    return a.memory.words[space][address] == b.memory.words[space][address] ? Difference::none
                                                                            : Difference::contents;
  if (inA != inB)
    return inA ? Difference::onlyA : Difference::onlyB;
  return Difference::none;
}

// The first words of a range as hex, in the width of the space.
std::string wordsFrom(const Image& image, unsigned space, std::uint32_t first, std::uint32_t end) {
  std::string text;
  const int digits = space == 0 ? 8 : 4;
  for (std::uint32_t a = first; a < end && a < first + kShownWords; ++a) {
    text += ' ';
    text += hexDigits(image.memory.words[space][a], digits);
  }
  if (end - first > kShownWords)
    text += " ...";
  return text;
}

int compare(const ToolArguments& arguments, ToolOutput& out, std::FILE* err) {
  const std::vector<std::string>& paths = arguments.paths;
  if (paths.size() != 2) {
    std::fputs(kUsage, err);
    suggestHelp("qzcmp", err);
    return 2;
  }
  if (paths[0] == "-" && paths[1] == "-") {
    std::fputs("qzcmp: only one image can come from standard input\n", err);
    suggestHelp("qzcmp", err);
    return 2;
  }
  std::int32_t executionAddress = kDefaultExecutionAddress;
  const auto given = arguments.options.find("-x");
  if (given != arguments.options.end() && !parseNumber(given->second.c_str(), executionAddress)) {
    std::fprintf(err, "qzcmp: invalid number: \"%s\"\n", given->second.c_str());
    suggestHelp("qzcmp", err);
    return 2;
  }
  const std::unique_ptr<Image> a(new Image), b(new Image);
  const std::size_t limit = arguments.executableMemoryLimit;
  if (!load(paths[0], executionAddress, limit, *a, err) ||
      !load(paths[1], executionAddress, limit, *b, err))
    return 2;

  // The lines kept: no more than can be shown, the rest only counted, so
  // that what is held does not grow with the differences.
  std::vector<std::string> lines;
  std::size_t differences = 0;
  const auto keepNext = [&] { return ++differences <= std::size_t{kMaxLines}; };
  for (unsigned space = 0; space < 3; ++space) {
    const char letter = spaceLetter(static_cast<MemorySpace>(space));
    for (std::uint32_t address = 0; address < LoadedMemory::kWords;) {
      const Difference kind = differenceAt(*a, *b, space, address);
      std::uint32_t end = address + 1;
      while (end < LoadedMemory::kWords && differenceAt(*a, *b, space, end) == kind)
        ++end;
      if (kind != Difference::none && keepNext()) {
        const std::string range = std::string(1, letter) + " 0x" + hexDigits(address, 4) + "-0x" +
                                  hexDigits(end, 4) + ": ";
        if (kind == Difference::contents)
          lines.push_back(range + "differs: " + a->name + wordsFrom(*a, space, address, end) +
                          ", " + b->name + wordsFrom(*b, space, address, end));
        else
          lines.push_back(range + "only in " + (kind == Difference::onlyA ? *a : *b).name);
      }
      address = end;
    }
  }
  if (a->memory.executionAddress != b->memory.executionAddress && keepNext())
    lines.push_back("execution address: " + a->name + " 0x" +
                    hexDigits(a->memory.executionAddress, 4) + ", " + b->name + " 0x" +
                    hexDigits(b->memory.executionAddress, 4));
  if (differences > std::size_t{kMaxLines}) {
    const std::size_t rest = differences - kMaxLines;
    lines.resize(kMaxLines);
    lines.push_back("and " + std::to_string(rest) + " more differences");
  }
  // Once a write fails, the rest would only repeat its failure.
  for (std::size_t i = 0; i < lines.size() && out.write(lines[i] + "\n"); ++i) {
  }
  return differences == 0 ? 0 : 1;
}

} // namespace

int runQzcmp(int argc, const char* const* argv, std::FILE* out, std::FILE* err,
             std::size_t executableMemoryLimit) {
  const std::vector<ToolOption> options = {
      {"-x", true, "execution address of an executable's image (default 0x30)", "EXEC"}};
  return runTool("qzcmp", kUsage, options, argc, argv, out, err, compare, executableMemoryLimit);
}

} // namespace coff2qz

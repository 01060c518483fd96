#include "tools/qzcmp.h"

#include <cinttypes>
#include <string>
#include <vector>

#include "tools/image_file.h"

namespace coff2qz {

namespace {

const char kUsage[] = "usage: qzcmp A B\n";
constexpr int kMaxLines = 20;
constexpr std::uint32_t kShownWords = 4;

struct Image {
  std::string name;
  std::vector<std::uint8_t> bytes;
  LoadedMemory memory;
};

bool load(const std::string& path, Image& image, std::FILE* err) {
  image.name = displayName(path);
  LoadImage parsed;
  if (readImageFile("qzcmp", path, image.bytes, parsed, err) != 0)
    return false;
  image.memory = loadMemory(parsed, image.bytes.data());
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
    char word[12];
    std::snprintf(word, sizeof word, " %0*" PRIx32, digits, image.memory.words[space][a]);
    text += word;
  }
  if (end - first > kShownWords)
    text += " ...";
  return text;
}

} // namespace

int runQzcmp(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  std::vector<std::string> paths;
  const int usageStatus = scanToolArguments("qzcmp", kUsage, argc, argv, paths, out, err);
  if (usageStatus >= 0)
    return usageStatus;
  if (paths.size() != 2) {
    std::fputs(kUsage, err);
    return 2;
  }
  if (paths[0] == "-" && paths[1] == "-") {
    std::fputs("qzcmp: only one image can come from standard input\n", err);
    return 2;
  }
  Image a, b;
  if (!load(paths[0], a, err) || !load(paths[1], b, err))
    return 2;

  std::vector<std::string> lines;
  for (unsigned space = 0; space < 3; ++space) {
    const char letter = spaceLetter(static_cast<MemorySpace>(space));
    for (std::uint32_t address = 0; address < LoadedMemory::kWords;) {
      const Difference kind = differenceAt(a, b, space, address);
      std::uint32_t end = address + 1;
      while (end < LoadedMemory::kWords && differenceAt(a, b, space, end) == kind)
        ++end;
      char range[32];
      std::snprintf(range, sizeof range, "%c 0x%04" PRIx32 "-0x%04" PRIx32 ": ", letter, address, end);
      if (kind == Difference::onlyA || kind == Difference::onlyB)
        lines.push_back(range + std::string("only in ") + (kind == Difference::onlyA ? a : b).name);
      else if (kind == Difference::contents)
        lines.push_back(range + std::string("differs: ") + a.name + wordsFrom(a, space, address, end) +
                        ", " + b.name + wordsFrom(b, space, address, end));
      address = end;
    }
  }
  if (a.memory.executionAddress != b.memory.executionAddress) {
    char line[160];
    std::snprintf(line, sizeof line, "execution address: %s 0x%04x, %s 0x%04x", a.name.c_str(),
                  unsigned{a.memory.executionAddress}, b.name.c_str(),
                  unsigned{b.memory.executionAddress});
    lines.push_back(line);
  }
  for (std::size_t i = 0; i < lines.size() && i < kMaxLines; ++i)
    std::fprintf(out, "%s\n", lines[i].c_str());
  if (lines.size() > kMaxLines)
    std::fprintf(out, "and %zu more differences\n", lines.size() - kMaxLines);
  return lines.empty() ? 0 : 1;
}

} // namespace coff2qz

#include "tools/qzinfo.h"

#include <algorithm>
#include <cinttypes>
#include <string>
#include <utility>
#include <vector>

#include "tools/image_file.h"

namespace coff2qz {

namespace {

const char kUsage[] = "usage: qzinfo [FILE...]\n";

// Warns of each record that runs past word address 0xFFFF, and of records
// of one space that load some of the same words (addresses modulo 0x10000,
// as a loader takes them).
void warnAboutAddresses(const std::string& name, const LoadImage& image, std::FILE* err) {
  constexpr std::uint32_t kNoRecord = 0xFFFFFFFF;
  std::vector<std::uint32_t> owner[3];
  for (auto& words : owner)
    words.assign(0x10000, kNoRecord);
  const auto describe = [](const ImageRecord& r) {
    char text[40];
    std::snprintf(text, sizeof text, "0x%04" PRIx32 "-0x%04" PRIx32, std::uint32_t{r.address},
                  r.endAddress());
    return std::string(text);
  };
  for (std::uint32_t index = 0; index < image.records.size(); ++index) {
    const ImageRecord& record = image.records[index];
    if (record.endAddress() > 0x10000)
      std::fprintf(err, "qzinfo: %s: warning: record at offset %" PRIu64 " (%c %s) runs past word address 0xffff\n",
                   name.c_str(), record.offset, spaceLetter(record.space), describe(record).c_str());
    std::vector<std::uint32_t>& words = owner[static_cast<unsigned>(record.space)];
    std::vector<std::uint32_t> overlapped;
    for (std::uint32_t i = 0; i < record.wordCount(); ++i) {
      std::uint32_t& word = words[(record.address + i) % 0x10000];
      if (word != kNoRecord && word != index &&
          std::find(overlapped.begin(), overlapped.end(), word) == overlapped.end())
        overlapped.push_back(word);
      word = index;
    }
    for (std::uint32_t earlier : overlapped) {
      const ImageRecord& other = image.records[earlier];
      std::fprintf(err, "qzinfo: %s: warning: records at offsets %" PRIu64 " and %" PRIu64
                        " overlap in %c (%s and %s)\n",
                   name.c_str(), other.offset, record.offset, spaceLetter(record.space),
                   describe(other).c_str(), describe(record).c_str());
    }
  }
}

void show(const std::string& name, const LoadImage& image, std::FILE* out) {
  std::fprintf(out, "%s:\n", name.c_str());
  std::fprintf(out, "  %8s  %-5s  %-6s  %-6s  %6s  %6s\n", "offset", "space", "first", "end", "words",
               "bytes");
  std::uint32_t records[3] = {0, 0, 0};
  std::uint64_t words[3] = {0, 0, 0};
  for (const ImageRecord& r : image.records) {
    std::fprintf(out, "  %8" PRIu64 "  %-5c  0x%04" PRIx32 "  0x%04" PRIx32 "  %6" PRIu32 "  %6u\n",
                 r.offset, spaceLetter(r.space), std::uint32_t{r.address}, r.endAddress(),
                 r.wordCount(), unsigned{r.length});
    ++records[static_cast<unsigned>(r.space)];
    words[static_cast<unsigned>(r.space)] += r.wordCount();
  }
  std::fprintf(out, "  execution address 0x%04x\n", unsigned{image.executionAddress});
  for (unsigned space = 0; space < 3; ++space)
    std::fprintf(out, "  %c: %" PRIu32 " record%s, %" PRIu64 " word%s\n",
                 spaceLetter(static_cast<MemorySpace>(space)), records[space],
                 records[space] == 1 ? "" : "s", words[space], words[space] == 1 ? "" : "s");
}

} // namespace

int runQzinfo(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  std::vector<std::string> paths;
  const int usageStatus = scanToolArguments("qzinfo", kUsage, argc, argv, paths, out, err);
  if (usageStatus >= 0)
    return usageStatus;
  if (paths.empty())
    paths.push_back("-");

  int status = 0;
  bool first = true;
  for (const std::string& path : paths) {
    const std::string name = displayName(path);
    std::vector<std::uint8_t> bytes;
    LoadImage image;
    if (const int fault = readImageFile("qzinfo", path, bytes, image, err)) {
      status = std::max(status, fault);
      continue;
    }
    if (!first)
      std::fputc('\n', out);
    first = false;
    show(name, image, out);
    std::fflush(out); // the listing before the warnings about it
    warnAboutAddresses(name, image, err);
  }
  return status;
}

} // namespace coff2qz

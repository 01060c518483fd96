#include "tools/image_file.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

namespace coff2qz {

int scanToolArguments(const char* tool, const char* usage, int argc, const char* const* argv,
                      std::vector<std::string>& paths, std::FILE* out, std::FILE* err) {
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && (arg == "-h" || arg == "--help")) {
      std::fputs(usage, out);
      return 0;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      std::fprintf(err, "%s: unknown option %s\n%s", tool, arg.c_str(), usage);
      return 2;
    } else {
      paths.push_back(arg);
    }
  }
  return -1;
}

std::string displayName(const std::string& path) {
  return path == "-" ? "(standard input)" : path;
}

bool readWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes,
                   std::string& error) {
  bytes.clear();
  const bool standardInput = path == "-";
  std::FILE* file = standardInput ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = std::strerror(errno);
    return false;
  }
  std::uint8_t chunk[65536];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) != 0)
    bytes.insert(bytes.end(), chunk, chunk + got);
  const bool failed = std::ferror(file) != 0;
  if (failed)
    error = std::strerror(errno);
  if (!standardInput)
    std::fclose(file);
  return !failed;
}

int readImageFile(const char* tool, const std::string& path, std::vector<std::uint8_t>& bytes,
                  LoadImage& image, std::FILE* err) {
  const std::string name = displayName(path);
  std::string reason;
  if (!readWholeFile(path, bytes, reason)) {
    std::fprintf(err, "%s: %s: cannot read: %s\n", tool, name.c_str(), reason.c_str());
    return 2;
  }
  ImageError error;
  if (!parseLoadImage(bytes.data(), bytes.size(), image, error)) {
    std::fprintf(err, "%s: %s: offset %" PRIu64 ": %s\n", tool, name.c_str(), error.offset,
                 error.what.c_str());
    return 1;
  }
  return 0;
}

LoadedMemory loadMemory(const LoadImage& image, const std::uint8_t* bytes) {
  LoadedMemory memory;
  for (int space = 0; space < 3; ++space) {
    memory.words[space].assign(LoadedMemory::kWords, 0);
    memory.loaded[space].assign(LoadedMemory::kWords, 0);
  }
  for (const ImageRecord& record : image.records) {
    const auto space = static_cast<unsigned>(record.space);
    const std::uint32_t width = wordWidth(record.space);
    const std::uint8_t* data = bytes + record.dataOffset;
    for (std::uint32_t i = 0; i < record.wordCount(); ++i, data += width) {
      std::uint32_t word = 0;
      for (std::uint32_t b = 0; b < width; ++b)
        word = word << 8 | data[b];
      const std::uint32_t address = (std::uint32_t{record.address} + i) % LoadedMemory::kWords;
      memory.words[space][address] = word;
      memory.loaded[space][address] = 1;
    }
  }
  memory.executionAddress = image.executionAddress;
  return memory;
}

} // namespace coff2qz

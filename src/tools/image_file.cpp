#include "tools/image_file.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "io/platform.h"

namespace coff2qz {

int scanToolArguments(const char* tool, const char* usage, const std::vector<ToolOption>& options,
                      int argc, const char* const* argv, ToolArguments& arguments,
                      std::FILE* out, std::FILE* err) {
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
      arguments.paths.push_back(arg);
    } else if (arg == "--") {
      optionsEnd = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(usage, out);
      return 0;
    } else if (arg == "--version") {
      std::fprintf(out, "%s %s\n", tool, COFF2QZ_VERSION);
      return 0;
    } else {
      const ToolOption* known = nullptr;
      for (const ToolOption& option : options)
        if (arg == option.name)
          known = &option;
      if (known == nullptr) {
        std::fprintf(err, "%s: unknown option %s\n%s", tool, arg.c_str(), usage);
        return 2;
      }
      if (known->takesValue && i + 1 == argc) {
        std::fprintf(err, "%s: option %s needs a value\n%s", tool, arg.c_str(), usage);
        return 2;
      }
      arguments.options[arg] = known->takesValue ? argv[++i] : "";
    }
  }
  return -1;
}

std::string displayName(const std::string& path) {
  return path == "-" ? "(standard input)" : path;
}

std::string hexDigits(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*" PRIx32, digits, value);
  return text;
}

Operand::~Operand() {
  if (stream_ != nullptr && !standardInput_)
    std::fclose(stream_);
}

bool Operand::open(const std::string& path, std::string& reason) {
  name_ = displayName(path);
  standardInput_ = path == "-";
  if (standardInput_)
    platform::useBinaryMode(stdin);
  stream_ = standardInput_ ? stdin : platform::openFile(path, "rb");
  if (stream_ == nullptr) {
    reason = std::strerror(errno);
    return false;
  }
  return true;
}

std::size_t Operand::peekHead(std::size_t bytes) {
  while (headBytes_ < bytes) {
    const long long got = platform::readAvailable(stream_, head_ + headBytes_, bytes - headBytes_);
    if (got < 0)
      readError_ = errno;
    if (got <= 0)
      break;
    headBytes_ += static_cast<std::size_t>(got);
  }
  return headBytes_;
}

ImageBytes Operand::imageBytes() {
  return [this, served = std::size_t{0}](std::uint8_t* destination, std::size_t bytes) mutable {
    std::size_t got = 0;
    while (served < headBytes_ && got < bytes)
      destination[got++] = head_[served++];
    // After a failed read the bytes that follow may not be the next ones:
    // the image ends there.
    if (got < bytes && readError_ == 0) {
      got += std::fread(destination + got, 1, bytes - got, stream_);
      if (got < bytes && std::ferror(stream_) && readError_ == 0)
        readError_ = errno;
    }
    return got;
  };
}

std::string Operand::readErrorText() const {
  return std::string("cannot read: ") + std::strerror(readError_);
}

int describeImageFault(const Operand& operand, const ImageReader& reader, std::string& message) {
  if (operand.readError() != 0) {
    message = operand.readErrorText();
    return 2;
  }
  message = "offset " + std::to_string(reader.error().offset) + ": " + reader.error().what;
  return 1;
}

LoadedMemory::LoadedMemory() {
  for (int space = 0; space < 3; ++space) {
    words[space].assign(kWords, 0);
    loaded[space].assign(kWords, 0);
  }
}

namespace {

// Stores `wordCount` big-endian words of `space` from `data` at `address`
// on, modulo 0x10000.
void loadWords(LoadedMemory& memory, MemorySpace space, std::uint32_t address,
               std::uint32_t wordCount, const std::uint8_t* data) {
  const auto index = static_cast<unsigned>(space);
  const std::uint32_t width = wordWidth(space);
  for (std::uint32_t i = 0; i < wordCount; ++i, data += width) {
    std::uint32_t word = 0;
    for (std::uint32_t b = 0; b < width; ++b)
      word = word << 8 | data[b];
    const std::uint32_t at = (address + i) % LoadedMemory::kWords;
    memory.words[index][at] = word;
    memory.loaded[index][at] = 1;
  }
}

} // namespace

void LoadedMemory::load(const ImageRecord& record, const std::uint8_t* data) {
  loadWords(*this, record.space, record.address, record.wordCount(), data);
}

void LoadedMemory::load(const Block& block) {
  loadWords(*this, block.space, block.address, block.wordCount, block.data);
}

namespace {
// A failed write of the output: the message on `err`, and status 2.
int outputFailed(const char* tool, std::FILE* err) {
  std::fprintf(err, "%s: cannot write the output: %s\n", tool,
               platform::writeErrorText(errno).c_str());
  return 2;
}
} // namespace

int runTool(const char* tool, const char* usage, const std::vector<ToolOption>& options,
            int argc, const char* const* argv, std::FILE* out, std::FILE* err, ToolWork work) {
  int status = 2;
  try {
    ToolArguments arguments;
    status = scanToolArguments(tool, usage, options, argc, argv, arguments, out, err);
    if (status < 0)
      status = work(arguments, out, err);
  } catch (const std::bad_alloc&) {
    std::fprintf(err, "%s: out of memory\n", tool);
    status = 2;
  }
  if (std::fflush(out) != 0 || std::ferror(out))
    return outputFailed(tool, err);
  return status;
}

int closeStandardOutput(const char* tool, int status) {
  // A stream that failed before has been reported (and made the status 2).
  const bool reported = std::ferror(stdout) != 0;
  if (std::fclose(stdout) != 0 && !reported)
    return outputFailed(tool, stderr);
  return status;
}

} // namespace coff2qz

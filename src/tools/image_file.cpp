/*
 * Carries a tool from its arguments to its exit status and reads the file it is given. runTool
 * scans the arguments, calls the tool's work only on a negative scan result, then flushes and
 * turns a failed output stream into status 2. An Operand keeps up to two peeked bytes in head_ and
 * passes them on ahead of the stream's, to the executable reader or to the image callback, so
 * peeking has to come before other reads of the stream. LoadedMemory takes the words of records or
 * blocks, later ones replacing earlier ones. closeStandardOutput belongs after runTool, since
 * nothing can be written once it returns.
 */
#include "tools/image_file.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "io/byte_source.h"
#include "io/platform.h"

namespace coff2qz {

namespace {

// An option of one letter that takes a value takes it in the same
// argument too, as the converter's -x does.
bool takesAttachedValue(const ToolOption& option) {
  // The characters are tested in order, so a short name stops at its terminator and is not read
  // past it. "-x" passes; "--json" fails at its second character and "-xy" at its third.
  return option.takesValue && option.name[0] == '-' && option.name[1] != '\0' &&
         option.name[1] != '-' && option.name[2] == '\0';
}

// The usage, then a line for each option: its forms, and what it does.
std::string helpText(const char* usage, const std::vector<ToolOption>& options) {
  struct Line {
    std::string forms;
    const char* help;
  };
  // The lines are gathered before any is written, because the help column depends on the widest of
  // them.
  std::vector<Line> lines;
  for (const ToolOption& option : options) {
    std::string forms = option.name;
    if (option.takesValue)
      forms = forms + " " + option.valueName;
    // An option "-x" with the value name VALUE is listed as "-x VALUE, -xVALUE".
    if (takesAttachedValue(option))
      forms = forms + ", " + option.name + option.valueName;
    lines.push_back({forms, option.help});
  }
  lines.push_back({"-h, --help", "print this help and exit"});
  lines.push_back({"--version", "print the name and version and exit"});
  lines.push_back({"--", "end the options: the arguments after it are files"});
  std::size_t width = 0;
  for (const Line& line : lines)
    width = std::max(width, line.forms.size());
  std::string text = std::string(usage) + "Options:\n";
  for (const Line& line : lines) {
    text += "  " + line.forms;
    // The padding leaves two blanks after the widest form. If that is "-h, --help" with 10
    // characters, "--version" with 9 gets three. Without a help text the line ends after its
    // forms, with no trailing blanks.
    if (line.help != nullptr)
      text += std::string(width - line.forms.size() + 2, ' ') + line.help;
    text += '\n';
  }
  return text;
}

} // namespace

void suggestHelp(const char* tool, std::FILE* err) {
  std::fprintf(err, "Try '%s --help' for more information.\n", tool);
}

// Arguments are handled strictly from left to right and the first one that ends the scan decides
// the result: "--help" before an unknown option gives 0, after it 2.
int scanToolArguments(const char* tool, const char* usage, const std::vector<ToolOption>& options,
                      int argc, const char* const* argv, ToolArguments& arguments,
                      ToolOutput& out, std::FILE* err) {
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" is too short to be an option and so counts as an operand, standard input. After
    // "--" even "-h" is a file name. The empty argument also lands here, by its size.
    if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
      // "" names no file: opening it would fail with a reason, and a name
      // to show, that do not say so.
      if (arg.empty()) {
        std::fprintf(err, "%s: \"\": empty file name\n", tool);
        suggestHelp(tool, err);
        return 2;
      }
      arguments.paths.push_back(arg);
    } else if (arg == "--") {
      optionsEnd = true;
    } else if (arg == "-h" || arg == "--help") {
      out.write(helpText(usage, options));
      return 0;
    } else if (arg == "--version") {
      out.write(std::string(tool) + " " COFF2QZ_VERSION "\n");
      return 0;
    } else {
      const ToolOption* known = nullptr;
      const char* attached = nullptr;
      // For "-x0x100" the second test matches and `attached` points at "0x100" inside argv. A bare
      // "-x" matches by the first test and leaves `attached` null, so its value is looked for in
      // the next argument.
      for (const ToolOption& option : options) {
        if (arg == option.name) {
          known = &option;
        } else if (takesAttachedValue(option) && arg.compare(0, 2, option.name) == 0) {
          known = &option;
          attached = argv[i] + 2;
        }
      }
      if (known == nullptr) {
        std::fprintf(err, "%s: unknown option %s\n%s", tool, arg.c_str(), usage);
        suggestHelp(tool, err);
        return 2;
      }
      // This has to precede the argv[++i] below, which would otherwise step past the last
      // argument.
      if (known->takesValue && attached == nullptr && i + 1 == argc) {
        std::fprintf(err, "%s: option %s needs a value\n%s", tool, arg.c_str(), usage);
        suggestHelp(tool, err);
        return 2;
      }
      // A flag gets an entry too, so its presence in the map tells that it was given. A repeated
      // option overwrites its entry and the last value stays. The next argument is taken as the
      // value whatever it looks like, even "--"; ++i keeps the loop from scanning it again.
      if (!known->takesValue)
        arguments.options[known->name] = "";
      else
        arguments.options[known->name] = attached != nullptr ? attached : argv[++i];
    }
  }
  // Negative, so that runTool can tell "go on" from an exit status.
  return -1;
}

std::string displayName(const std::string& path) {
  return path == "-" ? "(standard input)" : path;
}

std::string hexDigits(std::uint32_t value, int digits) {
  char text[16];
  // `digits` is a minimum: 0x12345 with 4 digits gives "12345". The buffer has room for 15 digits,
  // and a 32-bit value needs at most 8.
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
  if (standardInput_) {
    platform::useBinaryMode(stdin);
    stream_ = stdin;
    return true;
  }
  stream_ = platform::openToRead(path);
  if (stream_ == nullptr) {
    // errno is copied first, since later calls may change it.
    const int error = errno;
    reason = std::strerror(error);
    return false;
  }
  return true;
}

std::size_t Operand::peekHead(std::size_t bytes) {
  // A read may give less than asked, as a pipe can: after one byte the loop asks for the second at
  // head_ + 1. Bytes already held are not read again, so repeated calls are harmless. `bytes` must
  // not exceed the size of head_.
  while (headBytes_ < bytes) {
    const long long got = platform::readAvailable(stream_, head_ + headBytes_, bytes - headBytes_);
    if (got < 0) {
      const int error = errno;
      if (readError_ == 0)
        readError_ = error;
    }
    // Zero is the end of the input and a negative count a failure; either way the bytes gathered
    // so far stay valid.
    if (got <= 0)
      break;
    headBytes_ += static_cast<std::size_t>(got);
  }
  return headBytes_;
}

bool Operand::isExecutable() {
  ByteOrder order;
  // The length is tested first, so a file of one byte is no executable and its missing second byte
  // is not judged. The byte order found is not needed here.
  return peekHead(2) == 2 && recogniseMagic(head_[0], head_[1], order);
}

namespace {

std::size_t executableMemoryLimit = std::numeric_limits<std::size_t>::max();

} // namespace

void setExecutableMemoryLimit(std::size_t bytes) { executableMemoryLimit = bytes; }

CoffReading Operand::readExecutable(BlockTable& table, std::vector<SectionReport>* sections) {
  // Set before the reading starts, so that the limit holds for the blocks that reading adds.
  table.setMemoryLimit(executableMemoryLimit);
  // The peeked bytes are gone from the stream, so they are handed over with it; without them the
  // reading would start two bytes into the file.
  const std::unique_ptr<ByteSource> source = openFileSource(stream_, head_, headBytes_);
  if (!source)
    throw std::bad_alloc();
  CoffInput input(*source);
  return readCoffImage(input, table, sections);
}

ImageBytes Operand::imageBytes() {
  // The callable holds `this`, so the operand must outlive it. `served` is its own count of head
  // bytes passed on: with two peeked, a first request for 4 bytes takes two from head_ and two
  // from the stream.
  return [this, served = std::size_t{0}](std::uint8_t* destination, std::size_t bytes) mutable {
    std::size_t got = 0;
    while (served < headBytes_ && got < bytes)
      destination[got++] = head_[served++];
    // After a failed read the bytes that follow may not be the next ones:
    // the image ends there.
    if (got < bytes && readError_ == 0) {
      const std::size_t read = std::fread(destination + got, 1, bytes - got, stream_);
      const int error = errno; // before ferror, or anything else, can change it
      got += read;
      // A short count alone is the end of the file; only the stream's error flag makes it a
      // failure.
      if (got < bytes && std::ferror(stream_))
        readError_ = error;
    }
    return got;
  };
}

std::string Operand::readErrorText() const {
  return std::string("cannot read: ") + std::strerror(readError_);
}

int describeImageFault(const Operand& operand, const ImageReader& reader, std::string& message) {
  // A failed read also cuts the image short, which the reader may report as a fault of the format,
  // so the read error is looked at first.
  if (operand.readError() != 0) {
    message = operand.readErrorText();
    return 2;
  }
  message = "offset " + std::to_string(reader.error().offset) + ": " + reader.error().what;
  return 1;
}

LoadedMemory::LoadedMemory() {
  for (int space = 0; space < 3; ++space) {
    // Full size from the start, so loadWords can store at any wrapped address without a bounds
    // check.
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
    // The first byte is the most significant: with a width of 2, the bytes 12 34 give 0x1234.
    for (std::uint32_t b = 0; b < width; ++b)
      word = word << 8 | data[b];
    // From address 0xFFFF on, the second word goes to address 0.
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
int outputFailed(const char* tool, std::FILE* err, const std::string& reason) {
  std::fprintf(err, "%s: cannot write the output: %s\n", tool, reason.c_str());
  return 2;
}

} // namespace

void ToolOutput::noteFailure() {
  // errno has to be read before any other call here can change it.
  const std::string reason = platform::writeErrorText(errno);
  if (firstFailure_.empty())
    firstFailure_ = reason;
}

bool ToolOutput::write(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stream_) == text.size())
    return true;
  noteFailure();
  return false;
}

bool ToolOutput::flush() {
  if (std::fflush(stream_) == 0)
    return true;
  noteFailure();
  return false;
}

int runTool(const char* tool, const char* usage, const std::vector<ToolOption>& options,
            int argc, const char* const* argv, std::FILE* out, std::FILE* err, ToolWork work) {
  int status = 2;
  ToolOutput output(out);
  try {
    ToolArguments arguments;
    status = scanToolArguments(tool, usage, options, argc, argv, arguments, output, err);
    if (status < 0)
      status = work(arguments, output, err);
  } catch (const std::bad_alloc&) {
    std::fprintf(err, "%s: out of memory\n", tool);
    status = 2;
  }
  // Buffered bytes may fail only now, so the flush comes before the error flag is tested. It also
  // runs after a failed allocation, to bring out what was written by then.
  const bool flushed = std::fflush(out) == 0;
  const int flushError = errno;
  if (flushed && !std::ferror(out))
    return status;
  try {
    // The first failure is the cause, which the flush may only repeat. Of
    // a write that did not go through ToolOutput, errno alone can tell.
    return outputFailed(tool, err, !output.firstFailure().empty()
                                       ? output.firstFailure()
                                       : platform::writeErrorText(flushError));
  } catch (const std::bad_alloc&) {
    return 2;
  }
}

int closeStandardOutput(const char* tool, int status) {
  // A stream that failed before has been reported (and made the status 2).
  const bool reported = std::ferror(stdout) != 0;
  // The last buffered bytes, or a write the system had delayed, can still fail at the close. The
  // flag is read before it because the stream is unusable afterwards.
  if (std::fclose(stdout) == 0 || reported)
    return status;
  const int error = errno;
  try {
    return outputFailed(tool, stderr, platform::writeErrorText(error));
  } catch (const std::bad_alloc&) {
    return 2;
  }
}

} // namespace coff2qz

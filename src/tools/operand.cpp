#include "tools/operand.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "io/byte_source.h"
#include "io/platform.h"

namespace coff2qz {

std::string displayName(const std::string& path) { return path == "-" ? "(standard input)" : path; }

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
  if (standardInput_) {
    platform::useBinaryMode(stdin);
    stream_ = stdin;
    return true;
  }
  stream_ = platform::openToRead(path);
  if (stream_ == nullptr) {
    const int error = errno;
    reason = std::strerror(error);
    return false;
  }
  return true;
}

std::size_t Operand::peekHead(std::size_t bytes) {
  while (headBytes_ < bytes) {
    const long long got = platform::readAvailable(stream_, head_ + headBytes_, bytes - headBytes_);
    if (got < 0) {
      const int error = errno;
      if (readError_ == 0)
        readError_ = error;
    }
    if (got <= 0)
      break;
    headBytes_ += static_cast<std::size_t>(got);
  }
  return headBytes_;
}

bool Operand::isExecutable() {
  ByteOrder order;
  return peekHead(2) == 2 && recogniseMagic(head_[0], head_[1], order);
}

CoffReading Operand::readExecutable(BlockTable& table, std::vector<SectionReport>* sections,
                                    Contents contents) {
  source_ = openFileSource(stream_, head_, headBytes_);
  if (!source_)
    throw std::bad_alloc();
  CoffInput input(*source_);
  return readCoffImage(input, table, sections, contents);
}

ImageBytes Operand::imageBytes() {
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

void LoadedMemory::load(const BlockTable& table, const Block& block, BlockWords& words) {
  words.start(table, block);
  std::uint32_t address = block.address;
  // Of a block that goes round the memory, only its last kWords words are
  // left where a loader puts them: the earlier ones are not even read.
  if (block.wordCount > kWords) {
    const std::uint32_t over = block.wordCount - kWords;
    words.skip(over);
    address += over;
  }
  std::uint32_t count = 0;
  for (const std::uint8_t* data; (data = words.next(BlockWords::kChunkWords, count)) != nullptr;) {
    loadWords(*this, block.space, address, count, data);
    address += count;
  }
}

} // namespace coff2qz

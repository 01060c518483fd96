#include "tools/operand.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "coff/coff_reader.h"
#include "coff/section_words.h"
#include "io/byte_source.h"
#include "io/platform.h"

namespace coff2qz {

// An executable on a stream that cannot seek, read front to back once: its
// file header, optional header and section table (keptEnd() bytes) are
// kept for the reader, and past them only the words asked for with
// keepWords(), as they go by. What the reader asks of the rest, how
// many of a section's bytes the input holds, costs a read that keeps
// nothing.
class Operand::StreamExecutable final : public ByteSource {
public:
  StreamExecutable(std::FILE* stream, const std::uint8_t* head, std::size_t headBytes)
      : stream_(stream), buffer_(new std::uint8_t[kBufferBytes]) {
    // The reader holds on to the kept bytes it was given while the stream
    // is read on: they never move once the table's size is known, and until
    // then only the file header is read.
    kept_.reserve(kFileHeaderBytes);
    kept_.assign(head, head + headBytes);
    read_ = headBytes;
  }

  // While guessing, the input is taken to hold every byte past the kept
  // ones that it has not been read to: nothing past them is read, so that
  // a first reading of the section table can tell which words to keep.
  void setGuessing(bool guessing) { guessing_ = guessing; }

  // The bytes kept: the file header, and once it is read, up to the end of
  // the section table that it declares.
  std::uint64_t keptEnd() {
    if (keptEnd_ == 0 && kept_.size() >= kFileHeaderBytes) {
      ByteOrder order = ByteOrder::bigEndian;
      (void)recogniseMagic(kept_[0], kept_[1], order);
      const auto field = [&](std::size_t at) {
        return order == ByteOrder::bigEndian ? std::uint32_t{kept_[at]} << 8 | kept_[at + 1]
                                             : std::uint32_t{kept_[at + 1]} << 8 | kept_[at];
      };
      keptEnd_ = kFileHeaderBytes + field(16) + std::uint64_t{field(2)} * kSectionHeaderBytes;
      kept_.reserve(static_cast<std::size_t>(keptEnd_));
    }
    return keptEnd_ == 0 ? kFileHeaderBytes : keptEnd_;
  }

  // The input words (4 bytes at each of `offsets`, in ascending order,
  // each once) to keep as they are read, besides the kept bytes.
  void keepWords(std::vector<std::uint64_t> offsets) {
    wanted_ = std::move(offsets);
    wantedBytes_.assign(wanted_.size() * kInputWordBytes, 0xFF);
    nextWanted_ = 0;
  }

  // The 4 bytes of the input word at `offset`, bytes past the end of the
  // input as 0xFF; false where they were not kept.
  bool word(std::uint64_t offset, std::uint8_t bytes[4]) const {
    const std::uint8_t* wanted = nullptr;
    for (std::uint32_t b = 0; b < kInputWordBytes; ++b) {
      const std::uint64_t at = offset + b;
      if (at < kept_.size()) {
        bytes[b] = kept_[static_cast<std::size_t>(at)];
      } else if (at >= read_) {
        if (!ended_)
          return false;
        bytes[b] = 0xFF;
      } else {
        if (wanted == nullptr) {
          const auto found = std::lower_bound(wanted_.begin(), wanted_.end(), offset);
          if (found == wanted_.end() || *found != offset)
            return false;
          wanted =
              &wantedBytes_[static_cast<std::size_t>(found - wanted_.begin()) * kInputWordBytes];
        }
        bytes[b] = wanted[b];
      }
    }
    return true;
  }

  const std::uint8_t* bytesAt(std::uint64_t offset, std::size_t& available) override {
    if (!guessing_ || offset < keptEnd())
      readUpTo(offset + 1);
    if (offset < kept_.size()) {
      available = static_cast<std::size_t>(kept_.size() - offset);
      return kept_.data() + offset;
    }
    if (offset >= read_) { // the end, or not read while guessing
      available = 0;
      return nullptr;
    }
    // The reader reads nothing past the section table but the bytes it
    // has just read past the kept ones are still at hand.
    if (offset < bufferStart_)
      throw std::logic_error("a stream's byte read again after it was passed");
    available = static_cast<std::size_t>(read_ - offset);
    return buffer_.get() + (offset - bufferStart_);
  }

  bool readFailed() const override { return readFailed_; }
  int readError() const override { return readError_; }
  std::uint64_t endOffset() const override {
    return ended_ ? read_ : std::numeric_limits<std::uint64_t>::max();
  }
  std::uint64_t bytesBefore(std::uint64_t end) override {
    readUpTo(guessing_ ? std::min(end, keptEnd()) : end);
    if (!ended_ && read_ < end) // guessing past the kept bytes
      return end;
    return std::min(end, read_);
  }

private:
  static constexpr std::size_t kBufferBytes = std::size_t{64} << 10;

  // Reads on until `end` bytes are read or the stream ends, taking what
  // the stream has at hand: the kept bytes into kept_, the rest into the
  // buffer, the wanted words' bytes from it as they pass.
  void readUpTo(std::uint64_t end) {
    while (read_ < end && !ended_) {
      long long got;
      if (read_ < keptEnd()) {
        const std::size_t part =
            static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBytes, keptEnd() - read_));
        kept_.resize(kept_.size() + part);
        got = platform::readAvailable(stream_, kept_.data() + read_, part);
        kept_.resize(static_cast<std::size_t>(read_) +
                     (got > 0 ? static_cast<std::size_t>(got) : 0));
      } else {
        got = platform::readAvailable(stream_, buffer_.get(), kBufferBytes);
        bufferStart_ = read_;
      }
      if (got < 0) {
        readError_ = errno;
        readFailed_ = true;
      }
      ended_ = got <= 0;
      if (got <= 0)
        break;
      const std::uint64_t from = read_;
      read_ += static_cast<std::uint64_t>(got);
      if (from >= keptEnd())
        takeWanted(from);
    }
  }

  // Copies the wanted words' bytes that the buffer, from input offset
  // `from` to read_, holds.
  void takeWanted(std::uint64_t from) {
    for (std::size_t i = nextWanted_; i < wanted_.size() && wanted_[i] < read_; ++i) {
      const std::uint64_t first = std::max(from, wanted_[i]);
      const std::uint64_t last = std::min(read_, wanted_[i] + kInputWordBytes);
      for (std::uint64_t at = first; at < last; ++at)
        wantedBytes_[i * kInputWordBytes + static_cast<std::size_t>(at - wanted_[i])] =
            buffer_[static_cast<std::size_t>(at - from)];
    }
    while (nextWanted_ < wanted_.size() && wanted_[nextWanted_] + kInputWordBytes <= read_)
      ++nextWanted_;
  }

  std::FILE* stream_;
  std::vector<std::uint8_t> kept_; // the first bytes, up to keptEnd()
  std::uint64_t keptEnd_ = 0;      // 0 until the file header is read
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint64_t bufferStart_ = 0; // the input offset of the buffer's first byte
  std::uint64_t read_ = 0;        // bytes read from the input
  bool ended_ = false;
  bool guessing_ = false;
  bool readFailed_ = false;
  int readError_ = 0;
  std::vector<std::uint64_t> wanted_;
  std::vector<std::uint8_t> wantedBytes_; // 4 a wanted word
  std::size_t nextWanted_ = 0;            // the first wanted word not yet read whole
};

namespace {

// Where the word that a loader leaves at each address of each memory comes
// from, once the blocks of `table` are loaded in table order: an input
// offset, kPastEnd (all ones), or kNotLoaded.
constexpr std::uint64_t kNotLoaded = kPastEnd - 1;
using Owners = std::vector<std::uint64_t>;

void findOwners(const BlockTable& table, Owners (&owners)[3]) {
  for (Owners& memory : owners)
    memory.assign(LoadedMemory::kWords, kNotLoaded);
  for (const Block& block : table) {
    Owners& memory = owners[static_cast<unsigned>(block.space)];
    // Of a block that goes round the memory only its last kWords words
    // stay where a loader puts them.
    const std::uint32_t skipped =
        block.wordCount > LoadedMemory::kWords ? block.wordCount - LoadedMemory::kWords : 0;
    std::uint32_t index = 0; // of the run's first word in the block
    for (std::uint32_t r = block.firstRun; r != kNoRun; r = table.run(r).next) {
      const Run& run = table.run(r);
      const std::uint32_t first = std::max(index, skipped);
      for (std::uint32_t i = first; i < index + run.words; ++i)
        memory[(block.address + i) % LoadedMemory::kWords] =
            run.offset == kPastEnd ? kPastEnd
                                   : run.offset + std::uint64_t{i - index} * kInputWordBytes;
      index += run.words;
    }
  }
}

} // namespace

std::string displayName(const std::string& path) { return path == "-" ? "(standard input)" : path; }

std::string hexDigits(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*" PRIx32, digits, value);
  return text;
}

Operand::~Operand() {
  // stream_ is still null where open failed or was not called.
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
      // Only the first error is kept, as a later one may just follow from it.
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
                                    bool wordsToLoad) {
  // The head was read from where the input starts, which need not be the
  // file's start (standard input, read from before).
  std::uint64_t position = 0;
  if (platform::isSeekable(stream_) && platform::positionOf(stream_, position) &&
      position >= headBytes_) {
    source_ = openFileSource(stream_, head_, headBytes_);
    if (!source_)
      throw std::bad_alloc();
    CoffInput input(*source_);
    return readCoffImage(input, table, sections);
  }
  std::unique_ptr<StreamExecutable> stream(new StreamExecutable(stream_, head_, headBytes_));
  if (wordsToLoad) {
    // The blocks do not depend on where the input ends, only which of
    // their words it holds: a first reading that takes it to hold them
    // all tells which words stay in memory, and so are to be kept.
    stream->setGuessing(true);
    std::vector<std::uint64_t> wanted;
    {
      BlockTable guess;
      CoffInput input(*stream);
      if (readCoffImage(input, guess, nullptr).rejection == Rejection::none) {
        Owners owners[3];
        findOwners(guess, owners);
        for (const Owners& memory : owners)
          for (const std::uint64_t offset : memory)
            if (offset < kNotLoaded && offset + kInputWordBytes > stream->keptEnd())
              wanted.push_back(offset);
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
      }
    }
    stream->keepWords(std::move(wanted));
    stream->setGuessing(false);
  }
  streamExecutable_ = stream.get();
  source_ = std::move(stream);
  CoffInput input(*source_);
  return readCoffImage(input, table, sections);
}

bool Operand::loadExecutable(const BlockTable& table, ByteOrder order, LoadedMemory& memory) {
  if (streamExecutable_ == nullptr) {
    BlockWords words(*source_, order);
    for (const Block& block : table)
      memory.load(table, block, words);
    return !words.readFailed();
  }
  Owners owners[3];
  findOwners(table, owners);
  const std::uint64_t end = source_->endOffset();
  for (unsigned space = 0; space < 3; ++space) {
    const bool fullWidth = space == static_cast<unsigned>(MemorySpace::I);
    for (std::uint32_t address = 0; address < LoadedMemory::kWords; ++address) {
      const std::uint64_t offset = owners[space][address];
      if (offset == kNotLoaded)
        continue;
      std::uint8_t input[4] = {0xFF, 0xFF, 0xFF, 0xFF};
      if (offset != kPastEnd) {
        if (!streamExecutable_->word(offset, input))
          throw std::logic_error("a word of a stream that was not kept");
        // A word that the end cuts reads as the converter reads it: all
        // ones where it is big-endian, its bytes kept in the low places
        // where little-endian.
        if (order == ByteOrder::bigEndian && offset + kInputWordBytes > end)
          std::fill(input, input + 4, std::uint8_t{0xFF});
      }
      std::uint8_t converted[4];
      convertWords(input, 1, order, fullWidth, converted);
      std::uint32_t word = 0;
      for (std::uint32_t b = 0; b < (fullWidth ? 4u : 2u); ++b)
        word = word << 8 | converted[b];
      memory.words[space][address] = word;
      memory.loaded[space][address] = 1;
    }
  }
  return !source_->readFailed();
}

ImageBytes Operand::imageBytes() {
  // Use one callable for an operand: a second would serve head_ again, but then go on wherever the
  // first left the stream.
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
      // A short read at the end of the file leaves readError_ at 0, so the image just ends.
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
  // Status 2 means the file could not be read, 1 that its contents are malformed.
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
  // The space serves as the index into arrays of three, so its value must be 0, 1 or 2.
  const auto index = static_cast<unsigned>(space);
  const std::uint32_t width = wordWidth(space);
  for (std::uint32_t i = 0; i < wordCount; ++i, data += width) {
    std::uint32_t word = 0;
    for (std::uint32_t b = 0; b < width; ++b)
      word = word << 8 | data[b];
    // Addresses wrap: a record of three words at 0xFFFE fills 0xFFFE, 0xFFFF and 0.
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

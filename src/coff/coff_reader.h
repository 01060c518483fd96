// Reading a COFF executable for the three-space target: byte-order-aware
// field reads, the file header, section headers and section contents.
//
// Nothing here prints or decides an exit status: the conversion run turns
// the outcomes into messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "coff/section_words.h"
#include "image/memory_space.h"
#include "io/byte_source.h"

namespace coff2qz {

// The reader's view of its input: a position, and the bytes at hand there.
//
// Reading past the end is not an error: every byte there reads as -1, and
// the position may be set anywhere, also beyond the end. A read that meets
// the end does not move the position, and later seeks and reads work as
// before. A read error reads like the end of the file, and readFailed()
// tells it.
class CoffInput {
public:
  // Reads `source`, which must outlive this object.
  explicit CoffInput(ByteSource& source) : source_(source) {}

  CoffInput(const CoffInput&) = delete;
  CoffInput& operator=(const CoffInput&) = delete;

  // True once the source could not keep what it read: from then on the
  // input reads as if it ended early, so no outcome holds.
  bool outOfMemory() const { return source_.outOfMemory(); }
  // True once reading the source failed: the same holds then.
  bool readFailed() const { return source_.readFailed(); }
  // The errno of that failure.
  int readError() const { return source_.readError(); }
  // The size of the input once a read has met its end; until then the
  // largest offset. Every byte from there on reads as -1.
  std::uint64_t endOffset() const { return source_.endOffset(); }
  // How many of the input's bytes lie before offset `end`: `end`, or the
  // size of the input where it ends before; the end is known then.
  std::uint64_t bytesBefore(std::uint64_t end) { return source_.bytesBefore(end); }
  // What it reads, for the words that are read later.
  ByteSource& source() const { return source_; }

  // The next byte as 0 to 255, or -1 at (or past) the end of the input.
  int readByte() {
    if (inWindow())
      return window_[position_++ - windowStart_];
    return readByteSlow();
  }

  // The bytes from the current position on that can be had without
  // reading: at least one unless the position is at or past the end, when
  // `available` is 0. The pointer holds until the next read or peek.
  const std::uint8_t* peek(std::size_t& available) {
    if (!inWindow() && !fill()) {
      available = 0;
      return nullptr;
    }
    available = static_cast<std::size_t>(windowSize_ - (position_ - windowStart_));
    return window_ + (position_ - windowStart_);
  }

  // Whether the position is at or past the end: every byte from here on
  // reads as -1.
  bool atEnd() {
    std::size_t available = 0;
    peek(available);
    return available == 0;
  }

  // Copies up to `bytes` bytes from the position on to `destination` and
  // moves past them; fewer only at the end. Returns how many it copied.
  std::size_t read(std::uint8_t* destination, std::size_t bytes) {
    const std::size_t got = source_.copy(position_, destination, bytes);
    position_ += got;
    return got;
  }

  // File offsets in bytes from the start of the input.
  std::uint64_t position() const { return position_; }
  void seekTo(std::uint64_t offset) { position_ = offset; }
  void seekForward(std::uint64_t bytes) { position_ += bytes; }

private:
  bool inWindow() const {
    return position_ >= windowStart_ && position_ - windowStart_ < windowSize_;
  }
  // Makes the source's bytes at the position current; false at the end.
  bool fill();
  int readByteSlow();

  ByteSource& source_;
  const std::uint8_t* window_ = nullptr; // the source's bytes from windowStart_ on
  std::uint64_t windowStart_ = 0;
  std::uint64_t windowSize_ = 0;
  std::uint64_t position_ = 0;
};

// Unsigned 16- and 32-bit values from the next bytes in the given order.
// A byte past the end counts as all ones from its own place upward, so a
// big-endian value cut by the end of the file is all ones, and a
// little-endian one keeps the bytes that were read in its low-order places.
std::uint16_t readU16(CoffInput& input, ByteOrder order);
std::uint32_t readU32(CoffInput& input, ByteOrder order);

constexpr std::uint16_t kMagicB5B3 = 0xB5B3;
constexpr std::uint16_t kMagicB5B4 = 0xB5B4;
constexpr std::uint16_t F_EXEC = 0x0002;

constexpr std::uint32_t STYP_TEXT = 0x0020;
constexpr std::uint32_t STYP_BSS = 0x0080;
constexpr std::uint32_t kSectionFlagX = 0x0200;
constexpr std::uint32_t kSectionFlagY = 0x0400;

constexpr std::uint64_t kFileHeaderBytes = 20;
constexpr std::uint64_t kSectionHeaderBytes = 40;
// Every target word takes 4 bytes of section contents, in every space.
constexpr std::uint32_t kInputWordBytes = 4;

// Whether the first two bytes of a file (each 0 to 255, or all ones past
// the end) are a magic number in either byte order; `order` is then the
// file's byte order.
bool recogniseMagic(std::uint16_t first, std::uint16_t second, ByteOrder& order);

enum class HeaderOutcome { ok, notCoff, notExecutable };

struct FileHeader {
  HeaderOutcome outcome = HeaderOutcome::notCoff;
  ByteOrder byteOrder = ByteOrder::bigEndian;
  // The fields read, where the magic number was recognised.
  std::uint16_t f_magic = 0;
  std::uint16_t f_nscns = 0;  // number of section headers
  std::uint16_t f_opthdr = 0; // bytes of the optional header
  std::uint16_t f_flags = 0;
};

// Reads the 20-byte file header from offset 0. On `ok` the input stands at
// the first section header (the optional header passed over).
FileHeader readFileHeader(CoffInput& input);

struct SectionHeader {
  std::uint8_t s_name[8] = {}; // NUL-padded; all 8 bytes may be used
  std::uint32_t s_paddr = 0;   // word address of the first word
  std::uint32_t s_size = 0;    // bytes of contents, 4 per word
  std::uint32_t s_scnptr = 0;  // file offset of the contents
  std::uint32_t s_flags = 0;
};

// Reads the 40-byte section header at the current position and leaves the
// input at the header after it.
SectionHeader readSectionHeader(CoffInput& input, ByteOrder order);

enum class SectionKind {
  skipped, // no contents (size 0) or STYP_BSS: nothing to load
  loadable,
  badSize, // would be loaded, but s_size is 2^31 or more
};

SectionKind classifySection(const SectionHeader& header);

// How many of the `wordCount` words at file offset `offset` the input
// holds, a word that its end cuts among them; the rest lie past the end.
std::uint32_t wordsInInput(CoffInput& input, std::uint64_t offset, std::uint32_t wordCount);

// For a loadable section: its number of whole words, and its memory space.
std::uint32_t sectionWordCount(const SectionHeader& header);
MemorySpace sectionSpace(std::uint32_t s_flags);

} // namespace coff2qz

/*
 * Decodes COFF headers field by field through a CoffInput, whose window of source bytes is
 * refilled when the position leaves it. The magic number comes first, because its two bytes settle
 * the byte order that the later multi-byte reads are given. Running out of input raises no error
 * in these reads: missing bytes turn into ones, and the values made from them go through the same
 * tests as real ones. The remaining functions work on a section header's values, giving its kind,
 * word count, space and how much of it the input holds.
 */
#include "coff/coff_reader.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>

namespace coff2qz {

// At the end the window becomes empty, so inWindow() stays false and the next read asks the source
// again.
bool CoffInput::fill() {
  std::size_t available = 0;
  window_ = source_.bytesAt(position_, available);
  windowStart_ = position_;
  windowSize_ = available;
  return available != 0;
}

int CoffInput::readByteSlow() {
  // Returns before position_ is advanced, so a read at the end leaves the position where it was.
  if (!fill())
    return -1;
  return window_[position_++ - windowStart_];
}

namespace {
// A missing byte (-1) becomes all ones, which the shifts below carry from
// the byte's own place upward.
std::uint32_t asUnsigned(int byte) { return static_cast<std::uint32_t>(byte); }
} // namespace

std::uint16_t readU16(CoffInput& input, ByteOrder order) {
  // Separate statements fix the order of the two reads, each of which moves the position. With
  // 0x12 read and the second byte missing, big-endian gives 0xFFFF and little-endian 0xFF12.
  const std::uint32_t first = asUnsigned(input.readByte());
  const std::uint32_t second = asUnsigned(input.readByte());
  const std::uint32_t value =
      order == ByteOrder::bigEndian ? (first << 8) | second : (second << 8) | first;
  return static_cast<std::uint16_t>(value);
}

std::uint32_t readU32(CoffInput& input, ByteOrder order) {
  const std::uint32_t b0 = asUnsigned(input.readByte());
  const std::uint32_t b1 = asUnsigned(input.readByte());
  const std::uint32_t b2 = asUnsigned(input.readByte());
  const std::uint32_t b3 = asUnsigned(input.readByte());
  if (order == ByteOrder::bigEndian)
    return (b0 << 24) | (b1 << 16) | (b2 << 8) | b3;
  return (b3 << 24) | (b2 << 16) | (b1 << 8) | b0;
}

bool recogniseMagic(std::uint16_t first, std::uint16_t second, ByteOrder& order) {
  // A missing second byte arrives as 0xFFFF and sets the high byte or all of each value, so a
  // one-byte file matches neither magic number.
  const std::uint16_t big = static_cast<std::uint16_t>((first << 8) | second);
  const std::uint16_t little = static_cast<std::uint16_t>((second << 8) | first);
  // Each magic number in turn is tried in both orders; the first match
  // decides.
  for (const std::uint16_t magic : {kMagicB5B3, kMagicB5B4}) {
    if (big == magic) {
      order = ByteOrder::bigEndian;
      return true;
    }
    if (little == magic) {
      order = ByteOrder::littleEndian;
      return true;
    }
  }
  return false;
}

FileHeader readFileHeader(CoffInput& input) {
  FileHeader header;
  // Read singly, since readU16 needs an order that is not known yet.
  const auto first = static_cast<std::uint16_t>(input.readByte());
  const auto second = static_cast<std::uint16_t>(input.readByte());
  if (!recogniseMagic(first, second, header.byteOrder))
    return header; // notCoff

  const ByteOrder order = header.byteOrder;
  header.f_magic = static_cast<std::uint16_t>(order == ByteOrder::bigEndian ? first << 8 | second
                                                                            : second << 8 | first);
  header.f_nscns = readU16(input, order);
  // Read only to move past the field.
  readU32(input, order); // f_timdat
  readU32(input, order); // f_symptr
  readU32(input, order); // f_nsyms
  header.f_opthdr = readU16(input, order);
  header.f_flags = readU16(input, order);
  // Flags wholly past the end read as 0xFFFF, which has this bit set.
  if ((header.f_flags & F_EXEC) == 0) {
    header.outcome = HeaderOutcome::notExecutable;
    return header;
  }
  input.seekForward(header.f_opthdr); // the optional header is never read
  header.outcome = HeaderOutcome::ok;
  return header;
}

namespace {

// The 32-bit value of 4 bytes that are all present.
std::uint32_t valueAt(const std::uint8_t* bytes, ByteOrder order) {
  if (order == ByteOrder::bigEndian)
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
           std::uint32_t{bytes[2]} << 8 | bytes[3];
  return std::uint32_t{bytes[3]} << 24 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[1]} << 8 | bytes[0];
}

} // namespace

SectionHeader readSectionHeader(CoffInput& input, ByteOrder order) {
  SectionHeader header;
  std::size_t available = 0;
  const std::uint8_t* bytes = input.peek(available);
  // Otherwise the header crosses the window's end or the input's, and the reads below go byte by
  // byte. Both paths must take the same fields: offsets 12 and 24 to 35 are passed over.
  if (available >= kSectionHeaderBytes) {
    // The whole header at hand: its fields straight from the buffer.
    std::memcpy(header.s_name, bytes, sizeof header.s_name);
    header.s_paddr = valueAt(bytes + 8, order);
    header.s_size = valueAt(bytes + 16, order);
    header.s_scnptr = valueAt(bytes + 20, order);
    header.s_flags = valueAt(bytes + 36, order);
    input.seekForward(kSectionHeaderBytes);
    return header;
  }
  for (std::uint8_t& byte : header.s_name)
    byte = static_cast<std::uint8_t>(input.readByte()); // all ones past the end
  header.s_paddr = readU32(input, order);
  input.seekForward(4); // s_vaddr
  header.s_size = readU32(input, order);
  header.s_scnptr = readU32(input, order);
  input.seekForward(12); // s_relptr, s_lnnoptr, s_nreloc, s_nlnno
  header.s_flags = readU32(input, order);
  return header;
}

SectionKind classifySection(const SectionHeader& header) {
  // Tested before the size limit, so a STYP_BSS section of any size is skipped, not badSize.
  if (header.s_size == 0 || (header.s_flags & STYP_BSS) != 0)
    return SectionKind::skipped;
  // s_size is a signed 32-bit count: 2^31 and above give no word count.
  if (header.s_size > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
    return SectionKind::badSize;
  return SectionKind::loadable;
}

std::uint32_t wordsInInput(CoffInput& input, std::uint64_t offset, std::uint32_t wordCount) {
  if (wordCount == 0)
    return 0;
  const std::uint64_t end = offset + std::uint64_t{wordCount} * kInputWordBytes;
  const std::uint64_t reached = input.bytesBefore(end);
  const std::uint64_t held = reached > offset ? reached - offset : 0;
  // Rounds up to count a cut word: 3 words at offset 100 of a 106-byte input have 6 bytes held,
  // giving 2.
  return static_cast<std::uint32_t>((held + kInputWordBytes - 1) / kInputWordBytes);
}

std::uint32_t sectionWordCount(const SectionHeader& header) {
  return header.s_size / kInputWordBytes; // a partial last word is dropped
}

MemorySpace sectionSpace(std::uint32_t s_flags) {
  // The first match wins: 0x0620 gives I, 0x0600 gives X, and no flag at all gives I.
  if (s_flags & STYP_TEXT)
    return MemorySpace::I;
  if (s_flags & kSectionFlagX)
    return MemorySpace::X;
  if (s_flags & kSectionFlagY)
    return MemorySpace::Y;
  return MemorySpace::I;
}

} // namespace coff2qz

/*
 * Turns a block table into the bytes of a load image and the text of its listing, either of which
 * may be left out. writeLoadImage and putListing both run writeImage, which cuts blocks into
 * records, gathers their bytes in the buffer that BlockWords lends, and calls writeBlock without
 * an output so that it only counts and lists. The last writeBlock call gets the real output and
 * must follow the final flush, or the end record would land before buffered data.
 */
#include "loadimage/load_image.h"

#include <algorithm>
#include <cstring>

namespace coff2qz {

namespace {

// A null output counts as written, so listing alone can take the same path as writing.
bool writeBytes(std::FILE* out, const void* bytes, std::size_t count) {
  return out == nullptr || std::fwrite(bytes, 1, count, out) == count;
}

} // namespace

bool writeRecord(std::FILE* out, std::uint8_t type, const std::uint8_t* data, std::uint16_t length,
                 std::uint32_t address) {
  if (data == nullptr) {
    type = kEndRecordType;
    length = 0;
  }
  // The casts keep the low 16 bits, high byte first: address 0x12345 goes out as 0x23 0x45.
  const std::uint8_t header[kRecordHeaderBytes] = {
      type,
      static_cast<std::uint8_t>(length >> 8),
      static_cast<std::uint8_t>(length),
      static_cast<std::uint8_t>(address >> 8),
      static_cast<std::uint8_t>(address),
  };
  if (!writeBytes(out, header, sizeof header))
    return false;
  if (data == nullptr) {
    const std::uint8_t endByte = 0;
    return writeBytes(out, &endByte, 1);
  }
  return writeBytes(out, data, length);
}

bool writeBlock(std::FILE* out, MemorySpace space, const std::uint8_t* data,
                std::uint16_t byteCount, std::uint32_t address, std::int32_t executionAddress,
                Totals& totals, std::string* listing) {
  const bool headerAlone = data == nullptr;
  if (byteCount == 0) {
    const bool written =
        writeRecord(out, kEndRecordType, nullptr, 0, static_cast<std::uint32_t>(executionAddress));
    // Adds five bytes for a record of six: its closing zero byte stays out of the total, as the
    // signature does.
    totals.outTotal += kRecordHeaderBytes;
    if (listing != nullptr) {
      char line[64];
      char* end = std::copy_n("In: ", 4, line);
      end = putDecimal(end, totals.inTotal);
      end = std::copy_n(", out: ", 7, end);
      end = putDecimal(end, totals.outTotal);
      *end++ = '\n';
      listing->append(line, end);
    }
    return written;
  }
  bool written = false;
  if (headerAlone) {
    const std::uint8_t header[kRecordHeaderBytes] = {
        static_cast<std::uint8_t>(space),     static_cast<std::uint8_t>(byteCount >> 8),
        static_cast<std::uint8_t>(byteCount), static_cast<std::uint8_t>(address >> 8),
        static_cast<std::uint8_t>(address),
    };
    written = writeBytes(out, header, sizeof header);
  } else {
    written = writeRecord(out, static_cast<std::uint8_t>(space), data, byteCount, address);
  }
  const unsigned recordBytes = byteCount + kRecordHeaderBytes;
  totals.inTotal += recordBytes;
  totals.outTotal += recordBytes;
  if (listing != nullptr) {
    char line[64];
    char* end = std::copy_n("In:", 3, line);
    end = putDecimal(end, recordBytes, 5);
    end = std::copy_n(", out:", 6, end);
    end = putDecimal(end, recordBytes, 5);
    *end++ = '\n';
    listing->append(line, end);
  }
  return written;
}

namespace {

// Passes the listing on to `to` once it holds this much, where it goes
// anywhere.
constexpr std::size_t kListingChunk = std::size_t{64} << 10;

// Puts out and forgets what `listing` holds; false when the write fails.
bool passOn(std::string& listing, std::FILE* to) {
  // An empty listing succeeds, as zero bytes asked for equal zero written. The text is dropped
  // even when the write fails.
  const bool put = std::fwrite(listing.data(), 1, listing.size(), to) == listing.size();
  listing.clear();
  return put;
}

// writeLoadImage, its listing passed on to `listingTo` as it grows where
// that is not null.
bool writeImage(std::FILE* out, const BlockTable& table, BlockWords* words,
                std::int32_t executionAddress, Totals& totals, std::string* listing,
                std::FILE* listingTo) {
  // Single characters rather than a string literal, so that sizeof gives 3 and no terminating null
  // goes out.
  static const char signature[3] = {'Q', '&', 'Z'};
  if (!writeBytes(out, signature, sizeof signature))
    return false;
  // The records are gathered in the words' buffer and go out a buffer at
  // a time.
  std::uint8_t* const buffer = out != nullptr ? words->imageBuffer() : nullptr;
  std::size_t used = 0;
  const auto flush = [&] {
    const bool put = writeBytes(out, buffer, used);
    used = 0;
    return put;
  };
  for (const Block& block : table) {
    const std::uint32_t width = wordWidth(block.space);
    std::uint32_t address = block.address;
    if (out != nullptr)
      words->start(table, block);
    for (std::uint32_t wordsLeft = block.wordCount; wordsLeft != 0;) {
      const std::uint32_t recordWords =
          wordsLeft < maxRecordWords(block.space) ? wordsLeft : maxRecordWords(block.space);
      // One past the record's last word, kept in 32 bits: a record that reaches the top of a
      // 16-bit space is listed as ending at 0x10000, not 0x0000.
      const std::uint32_t end = address + recordWords; // modulo 2^32, as listed
      if (listing != nullptr) {
        char line[64];
        char* at = line;
        *at++ = spaceLetter(block.space);
        *at++ = ':';
        *at++ = ' ';
        at = putAddress(at, address);
        *at++ = '-';
        at = putAddress(at, end);
        *at++ = ' ';
        listing->append(line, at);
      }
      const auto byteCount = static_cast<std::uint16_t>(recordWords * width);
      // With no output this only adds the sizes and finishes the line begun above; the record's
      // bytes are gathered below.
      writeBlock(nullptr, block.space, nullptr, byteCount, address, executionAddress, totals,
                 listing);
      if (out != nullptr) {
        // The record's header, then its words as the input gives them.
        if (BlockWords::kImageBytes - used < kRecordHeaderBytes && !flush())
          return false;
        const std::uint8_t header[kRecordHeaderBytes] = {
            static_cast<std::uint8_t>(block.space), static_cast<std::uint8_t>(byteCount >> 8),
            static_cast<std::uint8_t>(byteCount), static_cast<std::uint8_t>(address >> 8),
            static_cast<std::uint8_t>(address)};
        std::memcpy(buffer + used, header, sizeof header);
        used += sizeof header;
        for (std::uint32_t left = recordWords; left != 0;) {
          // Only whole words are taken. Headers of five bytes shift the words' alignment, so a few
          // bytes at the buffer's end may stay unused.
          const auto room = static_cast<std::uint32_t>((BlockWords::kImageBytes - used) / width);
          if (room == 0) {
            if (!flush())
              return false;
            continue;
          }
          // Fewer words than asked for are fine, the loop asks again for the rest; none at all
          // ends the image with false, as otherwise it would never finish.
          const std::uint32_t count = words->take(left < room ? left : room, buffer + used);
          if (count == 0)
            return false;
          used += std::size_t{count} * width;
          left -= count;
        }
      }
      address = end;
      wordsLeft -= recordWords;
      // Checked after a whole line, so the text held stays below the chunk size plus one line.
      if (listingTo != nullptr && listing->size() >= kListingChunk && !passOn(*listing, listingTo))
        return false;
    }
  }
  if (out != nullptr && !flush())
    return false;
  // A byte count of 0 selects the end record. Its totals line joins the listing before the
  // remaining text is passed on.
  return writeBlock(out, MemorySpace::I, nullptr, 0, 0, executionAddress, totals, listing) &&
         (listingTo == nullptr || passOn(*listing, listingTo));
}

} // namespace

bool writeLoadImage(std::FILE* out, const BlockTable& table, BlockWords* words,
                    std::int32_t executionAddress, Totals& totals, std::string* listing) {
  return writeImage(out, table, words, executionAddress, totals, listing, nullptr);
}

bool putListing(const BlockTable& table, std::int32_t executionAddress, std::FILE* to) {
  std::string listing;
  // The 64 spare bytes cover the line that crosses the chunk size, at most 45 characters, and the
  // totals line, at most 52.
  listing.reserve(kListingChunk + 64);
  Totals totals;
  return writeImage(nullptr, table, nullptr, executionAddress, totals, &listing, to);
}

char* putDecimal(char* to, std::uint64_t value, std::size_t width) {
  // The largest 64-bit value has 20 digits.
  char digits[20];
  char* first = digits + sizeof digits;
  // Digits are filled from the back, the lowest first; the loop runs at least once, so 0 gives
  // "0".
  do {
    *--first = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  const auto count = static_cast<std::size_t>(digits + sizeof digits - first);
  // Pads only up to the width and never cuts: 42 at width 5 gets three spaces, 123456 gets none.
  for (; width > count; --width)
    *to++ = ' ';
  return std::copy(first, digits + sizeof digits, to);
}

char* putAddress(char* to, std::uint32_t value) {
  char digits[8];
  char* first = digits + sizeof digits;
  // Goes on after the value runs out until four digits stand: 0x2a gives 0x002a, while 0x10000
  // keeps its five.
  do {
    *--first = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0 || digits + sizeof digits - first < 4);
  *to++ = '0';
  *to++ = 'x';
  return std::copy(first, digits + sizeof digits, to);
}

void appendDecimal(std::string& text, std::uint64_t value) {
  char digits[20];
  text.append(digits, putDecimal(digits, value));
}

void appendAddress(std::string& text, std::uint32_t value) {
  char digits[10];
  text.append(digits, putAddress(digits, value));
}

} // namespace coff2qz

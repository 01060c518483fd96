#include "loadimage/load_image.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>

namespace coff2qz {

namespace {

bool writeBytes(std::FILE* out, const void* bytes, std::size_t count) {
  return out == nullptr || std::fwrite(bytes, 1, count, out) == count;
}

// Adds printf's text for `format` to the listing, if there is one.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void list(std::string* listing, const char* format, ...) {
  if (listing == nullptr)
    return;
  char line[96]; // the longest piece, the totals line, takes 52 characters
  std::va_list values;
  va_start(values, format);
  const int length = std::vsnprintf(line, sizeof line, format, values);
  va_end(values);
  if (length > 0)
    listing->append(line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
}

} // namespace

bool writeRecord(std::FILE* out, std::uint8_t type, const std::uint8_t* data,
                 std::uint16_t length, std::uint32_t address) {
  if (data == nullptr) {
    type = kEndRecordType;
    length = 0;
  }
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
                std::uint16_t byteCount, std::uint32_t address,
                std::int32_t executionAddress, Totals& totals, std::string* listing) {
  if (byteCount == 0) {
    const bool written = writeRecord(out, kEndRecordType, nullptr, 0,
                                     static_cast<std::uint32_t>(executionAddress));
    totals.outTotal += kRecordHeaderBytes;
    list(listing, "In: %" PRIu64 ", out: %" PRIu64 "\n", totals.inTotal, totals.outTotal);
    return written;
  }
  const bool written =
      writeRecord(out, static_cast<std::uint8_t>(space), data, byteCount, address);
  const unsigned recordBytes = byteCount + kRecordHeaderBytes;
  totals.inTotal += recordBytes;
  totals.outTotal += recordBytes;
  list(listing, "In:%5u, out:%5u\n", recordBytes, recordBytes);
  return written;
}

bool writeLoadImage(std::FILE* out, const BlockTable& table,
                    std::int32_t executionAddress, Totals& totals, std::string* listing) {
  static const char signature[3] = {'Q', '&', 'Z'};
  if (!writeBytes(out, signature, sizeof signature))
    return false;
  for (const Block& block : table) {
    const std::uint32_t width = wordWidth(block.space);
    const std::uint8_t* data = block.data;
    std::uint32_t address = block.address;
    for (std::uint32_t wordsLeft = block.wordCount; wordsLeft != 0;) {
      const std::uint32_t words =
          wordsLeft < maxRecordWords(block.space) ? wordsLeft : maxRecordWords(block.space);
      const std::uint32_t end = address + words; // modulo 2^32, as listed
      list(listing, "%c: 0x%04" PRIx32 "-0x%04" PRIx32 " ", spaceLetter(block.space), address,
           end);
      if (!writeBlock(out, block.space, data, static_cast<std::uint16_t>(words * width),
                      address, executionAddress, totals, listing))
        return false;
      data += std::size_t{words} * width;
      address = end;
      wordsLeft -= words;
    }
  }
  return writeBlock(out, MemorySpace::I, nullptr, 0, 0, executionAddress, totals,
                    listing);
}

} // namespace coff2qz

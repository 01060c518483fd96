#include "loadimage/load_image.h"

namespace coff2qz {

namespace {

bool writeBytes(std::FILE* out, const void* bytes, std::size_t count) {
  return out == nullptr || std::fwrite(bytes, 1, count, out) == count;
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
    if (listing != nullptr) {
      *listing += "In: ";
      appendDecimal(*listing, totals.inTotal);
      *listing += ", out: ";
      appendDecimal(*listing, totals.outTotal);
      *listing += '\n';
    }
    return written;
  }
  const bool written =
      writeRecord(out, static_cast<std::uint8_t>(space), data, byteCount, address);
  const unsigned recordBytes = byteCount + kRecordHeaderBytes;
  totals.inTotal += recordBytes;
  totals.outTotal += recordBytes;
  if (listing != nullptr) {
    *listing += "In:";
    appendDecimal(*listing, recordBytes, 5);
    *listing += ", out:";
    appendDecimal(*listing, recordBytes, 5);
    *listing += '\n';
  }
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
      if (listing != nullptr) {
        listing->push_back(spaceLetter(block.space));
        *listing += ": ";
        appendAddress(*listing, address);
        listing->push_back('-');
        appendAddress(*listing, end);
        listing->push_back(' ');
      }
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

void appendDecimal(std::string& text, std::uint64_t value, std::size_t width) {
  char digits[20];
  char* first = digits + sizeof digits;
  do {
    *--first = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  const auto count = static_cast<std::size_t>(digits + sizeof digits - first);
  if (count < width)
    text.append(width - count, ' ');
  text.append(first, count);
}

void appendAddress(std::string& text, std::uint32_t value) {
  char digits[10];
  char* first = digits + sizeof digits;
  do {
    *--first = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0 || digits + sizeof digits - first < 4);
  *--first = 'x';
  *--first = '0';
  text.append(first, static_cast<std::size_t>(digits + sizeof digits - first));
}

} // namespace coff2qz

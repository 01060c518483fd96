#include "loadimage/image_reader.h"

#include <cstring>

#include "loadimage/load_image.h"

namespace coff2qz {

namespace {

bool fail(ImageError& error, std::uint64_t offset, std::string what) {
  error.offset = offset;
  error.what = std::move(what);
  return false;
}

std::uint16_t field16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

} // namespace

bool parseLoadImage(const std::uint8_t* bytes, std::size_t size, LoadImage& image,
                    ImageError& error) {
  image = LoadImage{};
  if (size < 3 || std::memcmp(bytes, "Q&Z", 3) != 0)
    return fail(error, 0, "no signature");
  std::size_t offset = 3;
  for (;;) {
    if (offset == size)
      return fail(error, offset, "no end record");
    const std::size_t left = size - offset;
    if (left < kRecordHeaderBytes)
      return fail(error, offset, "record runs past the end of the file");
    const std::uint8_t type = bytes[offset];
    const std::uint16_t length = field16(bytes + offset + 1);
    const std::uint16_t address = field16(bytes + offset + 3);
    if (type == kEndRecordType) {
      if (length != 0)
        return fail(error, offset, "end record of length " + std::to_string(length) + ", not 0");
      if (left < kRecordHeaderBytes + 1)
        return fail(error, offset, "record runs past the end of the file");
      if (bytes[offset + kRecordHeaderBytes] != 0)
        return fail(error, offset + kRecordHeaderBytes, "end record's last byte is not 0");
      const std::size_t after = offset + kRecordHeaderBytes + 1;
      if (after != size)
        return fail(error, after, std::to_string(size - after) + " bytes after the end record");
      image.executionAddress = address;
      return true;
    }
    if (type > 2)
      return fail(error, offset, "record type " + std::to_string(type) + " is not 0 to 3");
    const auto space = static_cast<MemorySpace>(type);
    if (length == 0)
      return fail(error, offset, "block record of length 0");
    if (length % wordWidth(space) != 0)
      return fail(error, offset,
                  "length " + std::to_string(length) + " is not a whole number of " +
                      std::to_string(wordWidth(space)) + "-byte words of space " +
                      spaceLetter(space));
    if (left - kRecordHeaderBytes < length)
      return fail(error, offset, "record runs past the end of the file");
    ImageRecord record;
    record.offset = offset;
    record.space = space;
    record.address = address;
    record.length = length;
    record.dataOffset = offset + kRecordHeaderBytes;
    image.records.push_back(record);
    offset += kRecordHeaderBytes + length;
  }
}

} // namespace coff2qz

/*
 * Walks a load image front to back through the caller's byte source and hands out one checked
 * block record per call to next(), until the end record or a fault. The source is never rewound,
 * so the checks follow the order in which bytes arrive, and offset_ holds where the current
 * record's header begins. Each block's data overwrites the one before it. The caller stops at an
 * end or a fault, since neither is remembered.
 */
#include "loadimage/image_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "loadimage/load_image.h"

namespace coff2qz {

namespace {

std::uint16_t field16(const std::uint8_t* bytes) {
  // High byte first: 0x12, 0x34 gives 0x1234.
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

} // namespace

ImageReader::ImageReader(ImageBytes bytes) : bytes_(std::move(bytes)), data_(kMaxRecordBytes) {}

bool ImageReader::read(std::uint8_t* destination, std::size_t bytes) {
  const std::size_t got = bytes_(destination, bytes);
  return got == bytes;
}

ImageReader::Step ImageReader::fail(std::uint64_t offset, std::string what) {
  error_.offset = offset;
  error_.what = std::move(what);
  return Step::fault;
}

ImageReader::Step ImageReader::next() {
  if (!started_) {
    started_ = true;
    std::uint8_t signature[3];
    if (!read(signature, sizeof signature) || std::memcmp(signature, "Q&Z", 3) != 0)
      return fail(0, "no signature");
    offset_ = 3;
  }
  std::uint8_t header[kRecordHeaderBytes];
  // The first byte is read alone, so that an image stopping between records is told apart from one
  // cut inside a header.
  const std::size_t got = bytes_(header, 1);
  if (got == 0)
    return fail(offset_, "no end record");
  if (!read(header + 1, sizeof header - 1))
    return fail(offset_, "record runs past the end of the file");
  const std::uint8_t type = header[0];
  const std::uint16_t length = field16(header + 1);
  const std::uint16_t address = field16(header + 3);
  if (type == kEndRecordType) {
    if (length != 0)
      return fail(offset_, "end record of length " + std::to_string(length) + ", not 0");
    std::uint8_t last = 0;
    if (!read(&last, 1))
      return fail(offset_, "record runs past the end of the file");
    if (last != 0)
      return fail(offset_ + kRecordHeaderBytes, "end record's last byte is not 0");
    std::uint8_t after = 0;
    if (bytes_(&after, 1) != 0)
      return fail(offset_ + kRecordHeaderBytes + 1, "data after the end record");
    executionAddress_ = address;
    return Step::end;
  }
  if (type > 2)
    return fail(offset_, "record type " + std::to_string(type) + " is not 0 to 3");
  const auto space = static_cast<MemorySpace>(type);
  if (length == 0)
    return fail(offset_, "block record of length 0");
  // Checked before the data is read, because data_ has room for kMaxRecordBytes and no more.
  if (length > kMaxRecordBytes)
    return fail(offset_, "length " + std::to_string(length) + " is over 32767");
  if (length % wordWidth(space) != 0)
    return fail(offset_, "length " + std::to_string(length) + " is not a whole number of " +
                             std::to_string(wordWidth(space)) + "-byte words of space " +
                             spaceLetter(space));
  if (!read(data_.data(), length))
    return fail(offset_, "record runs past the end of the file");
  record_.offset = offset_;
  record_.space = space;
  record_.address = address;
  record_.length = length;
  // Advanced last, so that the faults above point at this record's header: 8 data bytes at offset
  // 3 put the next header at 16.
  offset_ += kRecordHeaderBytes + length;
  return Step::block;
}

} // namespace coff2qz

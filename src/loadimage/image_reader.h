// Reading a load image back, front to back: its records, checked for a
// sound structure as they come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "image/memory_space.h"

namespace coff2qz {

struct ImageRecord {
  std::uint64_t offset = 0; // file offset of the record header
  MemorySpace space = MemorySpace::I;
  std::uint16_t address = 0; // word address of the first word
  std::uint16_t length = 0;  // data bytes, 1 to 32767

  std::uint32_t wordCount() const { return length / wordWidth(space); }
  // One past the last word; may pass 0xFFFF.
  std::uint32_t endAddress() const { return std::uint32_t{address} + wordCount(); }
};

struct ImageError {
  std::uint64_t offset = 0; // where in the file the fault lies
  std::string what;
};

// The bytes of an image, read in order: up to `bytes` into `destination`,
// fewer only at the end or on a read error (which the caller tells apart).
using ImageBytes = std::function<std::size_t(std::uint8_t* destination, std::size_t bytes)>;

// Reads an image one record at a time and never further than the record
// it returns, or than the first fault: the signature, block records of
// types 0 to 2 with 1 to 32767 bytes of whole words of their space, then
// exactly one end record and nothing after it.
class ImageReader {
public:
  explicit ImageReader(ImageBytes bytes);

  enum class Step {
    block, // record() and data() hold the next block record
    end,   // the end record closed a well-formed image: executionAddress()
    fault, // the image is malformed: error()
  };
  Step next();

  const ImageRecord& record() const { return record_; }
  const std::uint8_t* data() const { return data_.data(); } // record().length bytes
  std::uint16_t executionAddress() const { return executionAddress_; }
  const ImageError& error() const { return error_; }

private:
  // Reads exactly `bytes` at the current offset; false at the end.
  bool read(std::uint8_t* destination, std::size_t bytes);
  Step fail(std::uint64_t offset, std::string what);

  ImageBytes bytes_;
  std::uint64_t offset_ = 0;
  bool started_ = false;
  ImageRecord record_;
  std::vector<std::uint8_t> data_; // room for the longest record
  std::uint16_t executionAddress_ = 0;
  ImageError error_;
};

} // namespace coff2qz

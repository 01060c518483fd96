// Reading a load image back: its records, checked for a sound structure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/memory_space.h"

namespace coff2qz {

struct ImageRecord {
  std::uint64_t offset = 0;  // file offset of the record header
  MemorySpace space = MemorySpace::I;
  std::uint16_t address = 0; // word address of the first word
  std::uint16_t length = 0;  // data bytes
  std::uint64_t dataOffset = 0;

  std::uint32_t wordCount() const { return length / wordWidth(space); }
  // One past the last word; may pass 0xFFFF.
  std::uint32_t endAddress() const { return std::uint32_t{address} + wordCount(); }
};

struct LoadImage {
  std::vector<ImageRecord> records; // block records in file order
  std::uint16_t executionAddress = 0;
};

struct ImageError {
  std::uint64_t offset = 0; // where in the file the fault lies
  std::string what;
};

// Parses `size` bytes as a load image: the signature, block records of
// types 0 to 2 with whole words of their space, then exactly one end record
// and nothing after it. False, with `error` set, at the first fault.
bool parseLoadImage(const std::uint8_t* bytes, std::size_t size, LoadImage& image,
                    ImageError& error);

} // namespace coff2qz

// Bytes of an input kept for reading again: those of a few ranges of
// offsets, each filled from its start on, in chunks taken as it fills, so
// that what they take grows with the bytes kept, not with the ranges'
// sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "io/byte_source.h"

namespace coff2qz {

class KeptBytes {
public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Takes `ranges`, in any order, overlapping or not, less what lies
  // before `from`: sorted and merged, each filled with nothing yet.
  // Throws std::bad_alloc.
  void assign(std::vector<ByteRange> ranges, std::uint64_t from = 0);

  std::size_t count() const { return ranges_.size(); }
  const ByteRange& range(std::size_t index) const { return ranges_[index].range; }
  // The range that holds `offset`, or kNone.
  std::size_t find(std::uint64_t offset) const;
  // The first range from `index` on that ends after `offset`, or count().
  std::size_t nextEndingAfter(std::size_t index, std::uint64_t offset) const;

  // Where the next bytes of range `index` go, `room` of them (at least
  // one, up to the end of a chunk and of the range); null when the range
  // is full or memory cannot be had. kept() then says how many went there.
  std::uint8_t* room(std::size_t index, std::size_t& room);
  void kept(std::size_t index, std::size_t bytes) { ranges_[index].filled += bytes; }
  // Where the next byte of range `index` belongs: its start, plus what it
  // keeps.
  std::uint64_t fillOffset(std::size_t index) const {
    return ranges_[index].range.start + ranges_[index].filled;
  }

  // The kept bytes of range `index` from `offset` on, to the end of their
  // chunk; null, with `available` 0, where that byte is not kept.
  const std::uint8_t* bytesAt(std::size_t index, std::uint64_t offset,
                              std::size_t& available) const;

private:
  static constexpr std::uint64_t kChunkBytes = std::uint64_t{64} * 1024;

  struct Kept {
    ByteRange range;
    std::uint64_t filled = 0; // bytes kept, from the start on
    // Chunk k holds the range's bytes from k * kChunkBytes on: as many of
    // them as the range has, at most kChunkBytes.
    std::vector<std::unique_ptr<std::uint8_t[]>> chunks;
  };
  std::vector<Kept> ranges_; // in offset order, apart
};

} // namespace coff2qz

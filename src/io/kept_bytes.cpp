#include "io/kept_bytes.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace coff2qz {

void KeptBytes::assign(std::vector<ByteRange> ranges, std::uint64_t from) {
  for (ByteRange& range : ranges)
    range.start = std::max(range.start, from);
  ranges.erase(std::remove_if(ranges.begin(), ranges.end(),
                              [](const ByteRange& range) { return range.end <= range.start; }),
               ranges.end());
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<Kept> merged;
  for (const ByteRange& range : ranges) {
    if (!merged.empty() && range.start <= merged.back().range.end)
      merged.back().range.end = std::max(merged.back().range.end, range.end);
    else
      merged.emplace_back().range = range;
  }
  ranges_ = std::move(merged);
}

std::size_t KeptBytes::find(std::uint64_t offset) const {
  const std::size_t index = nextEndingAfter(0, offset);
  return index != ranges_.size() && ranges_[index].range.start <= offset ? index : kNone;
}

std::size_t KeptBytes::nextEndingAfter(std::size_t index, std::uint64_t offset) const {
  const auto first =
      std::upper_bound(ranges_.begin() + static_cast<std::ptrdiff_t>(index), ranges_.end(), offset,
                       [](std::uint64_t at, const Kept& kept) { return at < kept.range.end; });
  return static_cast<std::size_t>(first - ranges_.begin());
}

std::uint8_t* KeptBytes::room(std::size_t index, std::size_t& room) {
  Kept& kept = ranges_[index];
  const std::uint64_t size = kept.range.end - kept.range.start;
  room = 0;
  if (kept.filled == size)
    return nullptr;
  const std::uint64_t chunkStart = kept.filled - kept.filled % kChunkBytes;
  const std::uint64_t chunkBytes = std::min(kChunkBytes, size - chunkStart);
  const std::size_t chunk = static_cast<std::size_t>(kept.filled / kChunkBytes);
  if (chunk == kept.chunks.size()) {
    std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow)
                                              std::uint8_t[static_cast<std::size_t>(chunkBytes)]);
    if (!bytes)
      return nullptr;
    try {
      kept.chunks.push_back(std::move(bytes));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  const std::size_t into = static_cast<std::size_t>(kept.filled - chunkStart);
  room = static_cast<std::size_t>(chunkBytes) - into;
  return kept.chunks[chunk].get() + into;
}

const std::uint8_t* KeptBytes::bytesAt(std::size_t index, std::uint64_t offset,
                                       std::size_t& available) const {
  const Kept& kept = ranges_[index];
  available = 0;
  if (offset < kept.range.start || offset - kept.range.start >= kept.filled)
    return nullptr;
  const std::uint64_t into = offset - kept.range.start;
  const std::uint64_t chunkEnd = std::min(into - into % kChunkBytes + kChunkBytes, kept.filled);
  available = static_cast<std::size_t>(chunkEnd - into);
  return kept.chunks[static_cast<std::size_t>(into / kChunkBytes)].get() + into % kChunkBytes;
}

} // namespace coff2qz

#include "tools/memory_map.h"

#include <algorithm>
#include <cstddef>

namespace coff2qz {

MemoryMap::MemoryMap() {
  // All that the map needs, had before any output begins.
  owners_.makeAll();
  for (std::vector<std::uint8_t>& loads : loads_)
    loads.assign(kWords, 0);
}

void MemoryMap::load(MemorySpace space, const Load& load, std::vector<Load>& earlier) {
  owners_.load(space, load, earlier);
  std::vector<std::uint8_t>& loads = loads_[index(space)];
  // After two rounds of the whole memory every word is loaded more than
  // once: the words beyond change nothing.
  const std::uint32_t words = std::min(load.wordCount, 2 * kWords);
  for (std::uint32_t i = 0; i < words; ++i) {
    std::uint8_t& count = loads[(load.first + i) % kWords];
    if (count == 0)
      ++used_[index(space)];
    else if (count == 1)
      ++overlapping_[index(space)];
    count = count < 2 ? static_cast<std::uint8_t>(count + 1) : count;
  }
}

std::uint32_t MemoryMap::usedInCell(MemorySpace space, std::uint32_t cell) const {
  const std::vector<std::uint8_t>& loads = loads_[index(space)];
  const auto from = loads.begin() + static_cast<std::ptrdiff_t>(cell) * kCellWords;
  return static_cast<std::uint32_t>(kCellWords - std::count(from, from + kCellWords, 0));
}

} // namespace coff2qz

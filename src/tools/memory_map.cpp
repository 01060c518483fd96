#include "tools/memory_map.h"

#include <algorithm>
#include <cstddef>

namespace coff2qz {

MemoryMap::MemoryMap() {
  for (unsigned space = 0; space < 3; ++space) {
    owner_[space].reset(new Owner[kWords]); // unset: see Owner
    loads_[space].assign(kWords, 0);
  }
}

void MemoryMap::load(MemorySpace space, const Load& load, std::vector<Load>& earlier) {
  earlier.clear();
  Owner* const owner = owner_[index(space)].get();
  std::vector<std::uint8_t>& loads = loads_[index(space)];
  // After two rounds of the whole memory every word is this load's and
  // loaded more than once: the words beyond change nothing.
  const std::uint32_t words = std::min(load.wordCount, 2 * kWords);
  for (std::uint32_t i = 0; i < words; ++i) {
    const std::uint32_t address = (load.first + i) % kWords;
    std::uint8_t& count = loads[address];
    if (count == 0) {
      ++used_[index(space)];
    } else {
      if (count == 1)
        ++overlapping_[index(space)];
      const Owner& before = owner[address];
      // Runs of words of one earlier load are the usual case: one entry each.
      if (before.id != load.id && (earlier.empty() || earlier.back().id != before.id))
        earlier.push_back({before.id, before.first, before.wordCount});
    }
    count = count < 2 ? static_cast<std::uint8_t>(count + 1) : count;
    owner[address] = {load.id, load.first, load.wordCount};
  }
  std::sort(earlier.begin(), earlier.end(),
            [](const Load& a, const Load& b) { return a.id < b.id; });
  earlier.erase(std::unique(earlier.begin(), earlier.end(),
                            [](const Load& a, const Load& b) { return a.id == b.id; }),
                earlier.end());
}

std::uint32_t MemoryMap::usedInCell(MemorySpace space, std::uint32_t cell) const {
  const std::vector<std::uint8_t>& loads = loads_[index(space)];
  const auto from = loads.begin() + static_cast<std::ptrdiff_t>(cell) * kCellWords;
  return static_cast<std::uint32_t>(kCellWords - std::count(from, from + kCellWords, 0));
}

} // namespace coff2qz

// Which words of the three memories a load fills, as a loader fills them:
// word addresses modulo 0x10000, a later load taking the words of an
// earlier one. It keeps what loaded each word (see LoadOwners), never the
// loads themselves, so that its size does not grow with their number.
#pragma once

#include <cstdint>
#include <vector>

#include "image/load_owners.h"
#include "image/memory_space.h"

namespace coff2qz {

class MemoryMap {
public:
  static constexpr std::uint32_t kWords = LoadOwners::kWords;
  static constexpr std::uint32_t kCellWords = 1024; // one cell of the picture
  static constexpr std::uint32_t kCells = kWords / kCellWords;

  using Load = LoadOwners::Load;

  MemoryMap();

  // Loads the words of `load` into `space`. `earlier` is set to the other
  // loads that held some of those words until now, each once, in the
  // order of their ids.
  void load(MemorySpace space, const Load& load, std::vector<Load>& earlier);

  // Words that some load filled, and those that more than one filled.
  std::uint32_t wordsUsed(MemorySpace space) const { return used_[index(space)]; }
  std::uint32_t wordsOverlapping(MemorySpace space) const { return overlapping_[index(space)]; }
  // Words used in cell `cell` (0 to kCells - 1) of the picture.
  std::uint32_t usedInCell(MemorySpace space, std::uint32_t cell) const;

  // The used words as ranges [first, end) in address order, runs of used
  // words merged: calls `range(first, end)` for each.
  template <typename Visit>
  void forEachUsedRange(MemorySpace space, Visit range) const {
    const std::vector<std::uint8_t>& loads = loads_[index(space)];
    for (std::uint32_t address = 0; address < kWords;) {
      if (loads[address] == 0) {
        ++address;
        continue;
      }
      std::uint32_t end = address + 1;
      while (end < kWords && loads[end] != 0)
        ++end;
      range(address, end);
      address = end;
    }
  }

private:
  static unsigned index(MemorySpace space) { return static_cast<unsigned>(space); }

  LoadOwners owners_;
  std::vector<std::uint8_t> loads_[3]; // by word address: 0, 1, or 2 for more
  std::uint32_t used_[3] = {0, 0, 0};
  std::uint32_t overlapping_[3] = {0, 0, 0};
};

} // namespace coff2qz

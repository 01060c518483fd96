// The memory map against a plain model that loads every word: loads of
// every size around the memory's (where the map stops looking at words),
// wrapping past 0xffff, overlapping each other and themselves.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

#include "tools/memory_map.h"

namespace coff2qz {
namespace {

// One memory, word by word.
struct PlainMemory {
  std::vector<std::uint64_t> owner = std::vector<std::uint64_t>(MemoryMap::kWords);
  std::vector<int> loads = std::vector<int>(MemoryMap::kWords);

  std::vector<std::uint64_t> load(const MemoryMap::Load& load) {
    std::set<std::uint64_t> earlier;
    for (std::uint64_t i = 0; i < load.wordCount; ++i) {
      const std::uint32_t address =
          static_cast<std::uint32_t>((load.first + i) % MemoryMap::kWords);
      if (loads[address] != 0 && owner[address] != load.id)
        earlier.insert(owner[address]);
      ++loads[address];
      owner[address] = load.id;
    }
    return std::vector<std::uint64_t>(earlier.begin(), earlier.end());
  }
};

TEST(MemoryMap, FillsTheWordsALoaderFills) {
  const std::uint32_t sizes[] = {1,     2,      1023,   1024,   1025,   65535, 65536,
                                 65537, 131071, 131072, 131073, 200000, 7,     300};
  std::mt19937 random(17);
  MemoryMap map;
  PlainMemory plain[3];
  std::vector<MemoryMap::Load> earlier;
  for (std::uint64_t id = 0; id < 200; ++id) {
    SCOPED_TRACE(id);
    const auto space = static_cast<MemorySpace>(random() % 3);
    MemoryMap::Load load;
    load.id = id;
    // Mostly small loads, where overlaps are few; now and then one of the
    // sizes at the edges.
    load.wordCount = random() % 4 == 0 ? sizes[random() % std::size(sizes)] : random() % 3000;
    load.first = random() % 2 == 0 ? static_cast<std::uint32_t>(random())
                                   : 0xFFFF - static_cast<std::uint32_t>(random() % 100);
    map.load(space, load, earlier);
    std::vector<std::uint64_t> ids;
    for (const MemoryMap::Load& other : earlier) {
      ids.push_back(other.id);
      ASSERT_NE(other.wordCount, 0u); // what loaded it, as it was given
    }
    PlainMemory& model = plain[static_cast<unsigned>(space)];
    ASSERT_EQ(ids, model.load(load));

    std::uint32_t used = 0, overlapping = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges, modelRanges;
    for (std::uint32_t address = 0; address < MemoryMap::kWords; ++address) {
      used += model.loads[address] != 0;
      overlapping += model.loads[address] > 1;
      if (model.loads[address] != 0) {
        if (!modelRanges.empty() && modelRanges.back().second == address)
          modelRanges.back().second = address + 1;
        else
          modelRanges.emplace_back(address, address + 1);
      }
    }
    ASSERT_EQ(map.wordsUsed(space), used);
    ASSERT_EQ(map.wordsOverlapping(space), overlapping);
    map.forEachUsedRange(
        space, [&](std::uint32_t first, std::uint32_t end) { ranges.emplace_back(first, end); });
    ASSERT_EQ(ranges, modelRanges);
    for (std::uint32_t cell = 0; cell < MemoryMap::kCells; ++cell) {
      std::uint32_t inCell = 0;
      for (std::uint32_t a = cell * MemoryMap::kCellWords; a < (cell + 1) * MemoryMap::kCellWords;
           ++a)
        inCell += model.loads[a] != 0;
      ASSERT_EQ(map.usedInCell(space, cell), inCell) << "cell " << cell;
    }
  }
}

TEST(MemoryMap, ManySmallLoadsSplitTheRunsOfLargeOnes) {
  // Runs of one load's words cut into thousands of pieces, then taken
  // whole or in part, at the memory's edges too.
  std::mt19937 random(5);
  MemoryMap map;
  PlainMemory plain;
  std::vector<MemoryMap::Load> earlier;
  for (std::uint64_t id = 0; id < 6000; ++id) {
    SCOPED_TRACE(id);
    MemoryMap::Load load;
    load.id = id % 7 == 3 ? id - 1 : id; // now and then the id of the load before
    const unsigned kind = random() % 100;
    load.wordCount = kind < 2   ? MemoryMap::kWords + random() % 3 - 1
                     : kind < 6 ? random() % 20000
                                : 1 + random() % 4;
    load.first = kind % 3 == 0 ? 0xFFFF - static_cast<std::uint32_t>(random() % 8)
                               : static_cast<std::uint32_t>(random());
    map.load(MemorySpace::Y, load, earlier);
    std::vector<std::uint64_t> ids;
    for (const MemoryMap::Load& other : earlier)
      ids.push_back(other.id);
    ASSERT_EQ(ids, plain.load(load));
  }
}

} // namespace
} // namespace coff2qz

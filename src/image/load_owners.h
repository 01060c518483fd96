// Which load each word of the three memories holds, as a loader fills
// them: word addresses modulo 0x10000, a later load taking the words of an
// earlier one. The words are kept as runs loaded last by one load (or by
// none), so that a load costs its runs, not its words: the converter asks
// it which earlier blocks a block overlaps, qzinfo also which earlier
// records a record does.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/memory_space.h"

namespace coff2qz {

class LoadOwners {
public:
  static constexpr std::uint32_t kWords = 0x10000;

  // What loaded some words: a record (`id` its file offset) or a block
  // (`id` its place in the table), from word address `first` on.
  struct Load {
    std::uint64_t id = 0;
    std::uint32_t first = 0;
    std::uint32_t wordCount = 0;
  };

  // Loads the words of `load` into `space`. `earlier` is set to the other
  // loads (those of another id) that held some of those words until now,
  // each once, in the order of their ids. A memory is made on its first
  // load; throws bad_alloc where it cannot be had.
  void load(MemorySpace space, const Load& load, std::vector<Load>& earlier);
  // Makes every memory now, so that no later load needs memory (for a
  // caller that is in the middle of its output then); throws bad_alloc.
  void makeAll();

private:
  struct Memory;
  // The memory of `space`, made where it is not yet.
  Memory& memory(MemorySpace space);

  // A run's owner, as `Load` without its initialisers, so that the
  // owners of words that begin no run are never written, nor their pages
  // touched.
  struct Owner {
    std::uint64_t id;
    std::uint32_t first;
    std::uint32_t wordCount;
  };
  // One memory: a run begins at each address whose bit is set in `starts`
  // (address 0 always), and lasts to the next; `owner` is read at the
  // runs' first addresses alone, each written when its run begins, and a
  // wordCount of 0 there is no load. `summary` has a bit for each word of
  // `starts` that is not 0, for the next or previous run in a few steps.
  struct Memory {
    Memory();
    std::unique_ptr<Owner[]> owner;
    std::uint64_t starts[kWords / 64] = {};
    std::uint64_t summary[kWords / 64 / 64] = {};
  };

  // Loads [from, end) of `memory` (from < end <= kWords).
  static void take(Memory& memory, std::uint32_t from, std::uint32_t end, const Load& load,
                   std::vector<Load>& earlier);

  std::unique_ptr<Memory> memories_[3];
};

} // namespace coff2qz

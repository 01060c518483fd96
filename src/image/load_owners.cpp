#include "image/load_owners.h"

#include <algorithm>

namespace coff2qz {

namespace {

constexpr unsigned kSummaryWords = LoadOwners::kWords / 64 / 64;

// The highest and lowest set bit of a word that is not 0.
unsigned highestBit(std::uint64_t bits) {
#if defined(__GNUC__)
  return 63 - static_cast<unsigned>(__builtin_clzll(bits));
#else
  unsigned at = 63;
  while ((bits >> at) == 0)
    --at;
  return at;
#endif
}
unsigned lowestBit(std::uint64_t bits) {
#if defined(__GNUC__)
  return static_cast<unsigned>(__builtin_ctzll(bits));
#else
  unsigned at = 0;
  while (((bits >> at) & 1) == 0)
    ++at;
  return at;
#endif
}

} // namespace

LoadOwners::Memory::Memory() : owner(new Owner[kWords]) {
  // One run of no load over the whole memory.
  starts[0] = 1;
  summary[0] = 1;
  owner[0] = Owner{0, 0, 0};
}

namespace {

// The bits of one memory's runs.
struct Starts {
  std::uint64_t* starts;
  std::uint64_t* summary;

  void set(std::uint32_t address) {
    starts[address / 64] |= std::uint64_t{1} << (address % 64);
    summary[address / 4096] |= std::uint64_t{1} << (address / 64 % 64);
  }
  void clear(std::uint32_t address) {
    std::uint64_t& word = starts[address / 64];
    word &= ~(std::uint64_t{1} << (address % 64));
    if (word == 0)
      summary[address / 4096] &= ~(std::uint64_t{1} << (address / 64 % 64));
  }
  // The first address of the run that holds `address`.
  std::uint32_t runOf(std::uint32_t address) const {
    std::uint32_t word = address / 64;
    // The bits at and below the address's.
    const std::uint64_t below = starts[word] & (~std::uint64_t{0} >> (63 - address % 64));
    if (below != 0)
      return word * 64 + highestBit(below);
    // The words of `starts` before this one; address 0 begins a run.
    std::uint32_t group = word / 64;
    std::uint64_t words = summary[group] & ((std::uint64_t{1} << (word % 64)) - 1);
    while (words == 0)
      words = summary[--group];
    word = group * 64 + highestBit(words);
    return word * 64 + highestBit(starts[word]);
  }
  // The first address of the next run after the one that holds `address`,
  // or kWords where there is none.
  std::uint32_t nextRun(std::uint32_t address) const {
    std::uint32_t word = address / 64;
    const std::uint64_t above =
        address % 64 == 63 ? 0 : starts[word] & (~std::uint64_t{0} << (address % 64 + 1));
    if (above != 0)
      return word * 64 + lowestBit(above);
    std::uint32_t group = word / 64;
    std::uint64_t words =
        word % 64 == 63 ? 0 : summary[group] & (~std::uint64_t{0} << (word % 64 + 1));
    while (words == 0) {
      if (++group == kSummaryWords)
        return LoadOwners::kWords;
      words = summary[group];
    }
    word = group * 64 + lowestBit(words);
    return word * 64 + lowestBit(starts[word]);
  }
};

} // namespace

void LoadOwners::take(Memory& memory, std::uint32_t from, std::uint32_t end, const Load& load,
                      std::vector<Load>& earlier) {
  Starts starts{memory.starts, memory.summary};
  Owner* const owner = memory.owner.get();
  // Runs that begin at `from` and at `end`, each keeping the owner of the
  // run it was part of.
  for (const std::uint32_t edge : {from, end}) {
    if (edge == kWords)
      continue;
    const std::uint32_t run = starts.runOf(edge);
    if (run != edge) {
      owner[edge] = owner[run];
      starts.set(edge);
    }
  }
  for (std::uint32_t run = from; run < end;) {
    const Owner& before = owner[run];
    // Runs of one earlier load side by side are one entry.
    if (before.wordCount != 0 && before.id != load.id &&
        (earlier.empty() || earlier.back().id != before.id))
      earlier.push_back(Load{before.id, before.first, before.wordCount});
    const std::uint32_t next = starts.nextRun(run);
    if (run != from)
      starts.clear(run);
    run = next;
  }
  owner[from] = Owner{load.id, load.first, load.wordCount};
}

LoadOwners::Memory& LoadOwners::memory(MemorySpace space) {
  std::unique_ptr<Memory>& made = memories_[static_cast<unsigned>(space)];
  if (!made)
    made.reset(new Memory);
  return *made;
}

void LoadOwners::makeAll() {
  for (const MemorySpace space : {MemorySpace::I, MemorySpace::X, MemorySpace::Y})
    memory(space);
}

void LoadOwners::load(MemorySpace space, const Load& load, std::vector<Load>& earlier) {
  earlier.clear();
  if (load.wordCount == 0)
    return;
  Memory& memory = this->memory(space);
  const std::uint32_t first = load.first % kWords;
  if (load.wordCount >= kWords) {
    take(memory, 0, kWords, load, earlier);
  } else {
    // Past 0xffff the words go on at 0.
    const std::uint32_t end = first + load.wordCount;
    take(memory, first, std::min(end, kWords), load, earlier);
    if (end > kWords)
      take(memory, 0, end - kWords, load, earlier);
  }
  std::sort(earlier.begin(), earlier.end(),
            [](const Load& a, const Load& b) { return a.id < b.id; });
  earlier.erase(std::unique(earlier.begin(), earlier.end(),
                            [](const Load& a, const Load& b) { return a.id == b.id; }),
                earlier.end());
}

} // namespace coff2qz

// The memory image: runs of consecutive target words, one block per run,
// in the order in which the runs were opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "image/memory_space.h"

namespace coff2qz {

// How many bytes of heap the buffers of one table may hold. A buffer that
// moves counts twice while it moves: its old and its new place. A growth or
// a new buffer that would pass the limit fails like an allocation that the
// system refuses.
struct AllocationBudget {
  std::size_t limitBytes = std::numeric_limits<std::size_t>::max();
  std::size_t heldBytes = 0;

  // Whether `capacity` more bytes may be had now.
  bool allows(std::size_t capacity) const;
  // A buffer of `oldCapacity` bytes was replaced by one of `newCapacity`.
  void replace(std::size_t oldCapacity, std::size_t newCapacity);
};

// A block's bytes, with room to grow at either end so that joins at the
// end and at the start both take amortized constant time.
class BlockBuffer {
public:
  std::uint8_t* data() { return storage_.get() + front_; }
  const std::uint8_t* data() const { return storage_.get() + front_; }
  std::size_t size() const { return size_; }

  // Each adds `bytes` unfilled bytes at one end, keeping the contents, and
  // is false, with the buffer unchanged, when memory cannot be had. Adding
  // 0 bytes always succeeds. data() may move.
  bool growBack(std::size_t bytes, AllocationBudget& budget);
  bool growFront(std::size_t bytes, AllocationBudget& budget);

private:
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> storage_;
  std::size_t capacity_ = 0;
  std::size_t front_ = 0; // unused bytes before the data
  std::size_t size_ = 0;
};

struct Block {
  MemorySpace space = MemorySpace::I;
  std::uint32_t address = 0;   // word address of the first word
  std::uint32_t wordCount = 0; // words
  std::uint32_t byteCount = 0; // bytes in data: wordCount * wordWidth(space)
  BlockBuffer data;            // the words in address order, big-endian
};

constexpr std::size_t kMaxBlocks = 4000;

// The blocks of each space by the word address where they start and where
// they end (one past their last word), so that a join finds its candidates
// without a search of the table. Each list holds table indices, ascending.
struct BlockIndex {
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> byStart, byEnd;
};

struct BlockTable {
  std::vector<Block> blocks; // creation order; at most kMaxBlocks
  AllocationBudget budget;   // unlimited unless set
  BlockIndex index;          // kept by addSection
};

enum class AddOutcome { placed, tableFull, outOfMemory };

struct AddResult {
  AddOutcome outcome = AddOutcome::placed;
  // Where the section's wordCount * wordWidth(space) bytes go; valid until
  // the next addSection on the same table.
  std::uint8_t* destination = nullptr;
};

// Offers a section of `wordCount` words at word `address` in `space`.
// It joins the first block in table order that it meets end to start
// (appended behind it, or else prepended in front of it), or else opens a
// new block. A join that cannot get memory, or that would take the block
// past 2^32 - 1 bytes, does not happen, and the search goes on. A table of
// kMaxBlocks blocks refuses every section. Address arithmetic is modulo 2^32.
AddResult addSection(BlockTable& table, MemorySpace space, std::uint32_t address,
                     std::uint32_t wordCount);

} // namespace coff2qz

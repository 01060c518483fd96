// The memory image: runs of consecutive target words, one block per run,
// in the order in which the runs were opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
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

// Heap memory of a given capacity: from malloc when small; when large, whole
// pages of its own, which can grow without a copy and take huge pages.
// Move-only; a default Storage holds nothing.
class Storage {
public:
  Storage() = default;
  Storage(Storage&& other) noexcept;
  Storage& operator=(Storage&& other) noexcept;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage();

  std::uint8_t* bytes() const { return bytes_; }
  std::size_t capacity() const { return capacity_; }

  // New storage of `capacity` (> 0) bytes, or an empty one when memory
  // cannot be had.
  static Storage obtain(std::size_t capacity);
  // Changes the capacity (> 0), keeping the first min(old, new) bytes;
  // false, with the storage unchanged, when memory cannot be had.
  bool resize(std::size_t capacity);

private:
  void release();

  std::uint8_t* bytes_ = nullptr;
  std::size_t capacity_ = 0;
  bool mapped_ = false; // pages of its own rather than malloc's
};

// A block's bytes, with room to grow at either end so that joins at the
// end and at the start both take amortized constant time.
class BlockBuffer {
public:
  std::uint8_t* data() { return storage_.bytes() + front_; }
  const std::uint8_t* data() const { return storage_.bytes() + front_; }
  std::size_t size() const { return size_; }

  // Each adds `bytes` unfilled bytes at one end, keeping the contents, and
  // is false, with the buffer unchanged, when memory cannot be had. Adding
  // 0 bytes always succeeds. data() may move.
  bool growBack(std::size_t bytes, AllocationBudget& budget);
  bool growFront(std::size_t bytes, AllocationBudget& budget);

private:
  Storage storage_;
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

// Blocks by a key made of a space and a word address. Each key in use
// holds its blocks as a list in ascending table order, so that the first
// block at a key, and the one after a given block, take constant time. An
// open-addressing hash table with room for every block finds the key; the
// index never allocates after reserve().
class BlockIndex {
public:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  static std::uint64_t key(MemorySpace space, std::uint32_t address) {
    return std::uint64_t{static_cast<std::uint8_t>(space)} << 32 | address;
  }

  // Gets the index's memory; false when it cannot be had.
  bool reserve();
  // `block` (below the most blocks) is not in the index; reserve() succeeded.
  void insert(std::uint64_t key, std::uint32_t block);
  // `block` is in the index at `key`.
  void erase(std::uint64_t key, std::uint32_t block);
  // The smallest block index at `key`, or kNone.
  std::uint32_t first(std::uint64_t key) const;
  // The next larger block index at the key that holds `block`, or kNone.
  std::uint32_t next(std::uint32_t block) const { return next_[block]; }

private:
  struct Slot {
    std::uint64_t key;
    std::uint32_t head; // kNone: the slot is empty
    std::uint32_t tail;
  };
  // A power of two above twice the most blocks, so that probes stay short.
  static constexpr std::size_t kSlots = 8192;

  static std::size_t home(std::uint64_t key) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 51); // 13 bits
  }
  // The slot that holds `key`, or else the empty slot where it would go.
  std::size_t find(std::uint64_t key) const;

  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<std::uint32_t[]> next_, previous_; // per block: its list neighbours
};

struct BlockTable {
  std::vector<Block> blocks; // creation order; at most kMaxBlocks
  AllocationBudget budget;   // unlimited unless set
  // The blocks of each space by where they start and where they end (the
  // word address past their last word), kept by addSection.
  BlockIndex byStart, byEnd;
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

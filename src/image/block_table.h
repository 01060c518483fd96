// The memory image: runs of consecutive target words, one block per run,
// in the order in which the runs were opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>

#include "image/memory_space.h"

namespace coff2qz {

constexpr std::size_t kMaxBlocks = 4000;

// A block as the table shows it: valid until the next addSection.
struct Block {
  MemorySpace space = MemorySpace::I;
  std::uint32_t address = 0;          // word address of the first word
  std::uint32_t wordCount = 0;        // words
  std::uint32_t byteCount = 0;        // bytes at `data`: wordCount * wordWidth(space)
  const std::uint8_t* data = nullptr; // the words in address order, each big-endian
};

enum class AddOutcome { placed, tableFull, outOfMemory };

struct AddResult {
  AddOutcome outcome = AddOutcome::placed;
  // Where the section's wordCount * wordWidth(space) bytes go; valid until
  // the next addSection on the same table.
  std::uint8_t* destination = nullptr;
  // When placed: the block, in table order, that the section joined or
  // opened.
  std::size_t block = 0;
};

class BlockTable;

// Offers a section of `wordCount` words at word `address` in `space`.
// It joins the first block in table order that it meets end to start
// (appended behind it, or else prepended in front of it), or else opens a
// new block. A join that cannot get memory, or that would take the block
// past 2^32 - 1 bytes, does not happen, and the search goes on. A table of
// kMaxBlocks blocks refuses every section. Address arithmetic is modulo 2^32.
AddResult addSection(BlockTable& table, MemorySpace space, std::uint32_t address,
                     std::uint32_t wordCount);

// At most kMaxBlocks blocks in creation order, filled by addSection.
class BlockTable {
public:
  // `memoryLimitBytes` bounds what the block buffers may hold at once; a
  // buffer that moves counts twice while it moves, its old and its new
  // place. A growth past the limit fails as if the system had no memory.
  explicit BlockTable(std::size_t memoryLimitBytes = std::numeric_limits<std::size_t>::max());
  ~BlockTable();
  BlockTable(const BlockTable&) = delete;
  BlockTable& operator=(const BlockTable&) = delete;

  std::size_t blockCount() const;
  Block block(std::size_t index) const; // index < blockCount(), in table order

  // What the buffers hold now, and a new limit for what they may hold.
  std::size_t heldBytes() const;
  void setMemoryLimit(std::size_t bytes);

  // The blocks in table order, for range-for.
  class Iterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Block;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Block;
    Iterator(const BlockTable& table, std::size_t index) : table_(&table), index_(index) {}
    Block operator*() const { return table_->block(index_); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return index_ != other.index_; }

  private:
    const BlockTable* table_;
    std::size_t index_;
  };
  Iterator begin() const { return Iterator(*this, 0); }
  Iterator end() const { return Iterator(*this, blockCount()); }

private:
  friend AddResult addSection(BlockTable& table, MemorySpace space, std::uint32_t address,
                              std::uint32_t wordCount);
  struct Contents;
  std::unique_ptr<Contents> contents_; // null when its memory could not be had
};

} // namespace coff2qz

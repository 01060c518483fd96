// The memory image: runs of consecutive target words, one block per run,
// in the order in which the runs were opened. A block holds no words: it
// lists where they come from, in address order, as runs of the input's
// words at an offset, or runs past the end of the input, which read as all
// ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <new>

#include "image/memory_space.h"

namespace coff2qz {

constexpr std::size_t kMaxBlocks = 4000;

// The offset of a run past the end of the input: its words are all ones.
constexpr std::uint64_t kPastEnd = std::numeric_limits<std::uint64_t>::max();
// No run: the end of a block's list.
constexpr std::uint32_t kNoRun = std::numeric_limits<std::uint32_t>::max();

// Words of a block from one place: `words` input words (4 bytes each) from
// input offset `offset` on, or, at kPastEnd, `words` words of all ones.
struct Run {
  std::uint64_t offset = kPastEnd;
  std::uint32_t words = 0;
  std::uint32_t next = kNoRun; // the block's next run in address order
};

// A block as the table shows it: valid until the next addSection.
struct Block {
  MemorySpace space = MemorySpace::I;
  std::uint32_t address = 0;       // word address of the first word
  std::uint32_t wordCount = 0;     // words
  std::uint32_t byteCount = 0;     // bytes in the image: wordCount * wordWidth(space)
  std::uint32_t firstRun = kNoRun; // its runs, through BlockTable::run; none for no words
};

enum class AddOutcome { placed, tableFull, outOfMemory };

struct AddResult {
  AddOutcome outcome = AddOutcome::placed;
  // When placed: the block, in table order, that the section joined or
  // opened.
  std::size_t block = 0;
};

// The runs of every block by index, in one array that grows by
// doubling. It is grown with realloc, which for large arrays the C
// library may do by moving the pages to a larger place rather than
// copying them, so that a table of many runs writes each page of them
// about once.
class RunStore {
public:
  RunStore() = default;
  ~RunStore() { std::free(runs_); }
  RunStore(const RunStore&) = delete;
  RunStore& operator=(const RunStore&) = delete;

  std::size_t size() const { return size_; }
  Run& operator[](std::uint32_t index) { return runs_[index]; }
  const Run& operator[](std::uint32_t index) const { return runs_[index]; }
  // Room for `count` runs in all; false when it cannot be had. Moves the
  // runs.
  bool reserve(std::size_t count) { return count <= capacity_ || grow(count); }
  // Adds `run`, for which there is room; returns its index.
  std::uint32_t push(const Run& run) {
    const auto index = static_cast<std::uint32_t>(size_++);
    new (&runs_[index]) Run(run);
    return index;
  }

private:
  bool grow(std::size_t count);

  Run* runs_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class BlockTable;

// Offers a section of `wordCount` words at word `address` in `space`, the
// first `inInput` of them (at most wordCount) from input offset `offset`
// on, the rest past the end of the input. It joins the first block in
// table order that it meets end to start (appended behind it, or else
// prepended in front of it), or else opens a new block. A join that would
// take the block past 2^32 - 1 bytes does not happen, and the search goes
// on. A table of kMaxBlocks blocks refuses every section; one whose runs
// would pass its memory limit is out of memory. Address arithmetic is
// modulo 2^32.
AddResult addSection(BlockTable& table, MemorySpace space, std::uint32_t address,
                     std::uint32_t wordCount, std::uint64_t offset, std::uint32_t inInput);

// At most kMaxBlocks blocks in creation order, filled by addSection.
class BlockTable {
public:
  // `memoryLimitBytes` bounds what the blocks and their runs may take.
  explicit BlockTable(std::size_t memoryLimitBytes = std::numeric_limits<std::size_t>::max());
  ~BlockTable();
  BlockTable(const BlockTable&) = delete;
  BlockTable& operator=(const BlockTable&) = delete;

  std::size_t blockCount() const;
  Block block(std::size_t index) const; // index < blockCount(), in table order
  const Run& run(std::uint32_t index) const { return runs_[index]; } // of some block's list

  // What the blocks and runs take now, and a new limit for it.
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
                              std::uint32_t wordCount, std::uint64_t offset, std::uint32_t inInput);
  struct Contents;
  RunStore runs_;                      // every block's runs, each block's a list
  std::unique_ptr<Contents> contents_; // null when its memory could not be had
};

} // namespace coff2qz

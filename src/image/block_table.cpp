#include "image/block_table.h"

#include <algorithm>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace coff2qz {

namespace {

// Blocks by a key made of a space and a word address. Each key in use
// holds its blocks as a list in ascending table order, so that the first
// block at a key, and the one after a given block, take constant time. An
// open-addressing hash table finds the key. Every block is at one key, so
// a table with twice as many slots as there are blocks stays at most half
// full: reserve() grows it to that before a block is added, and nothing
// else allocates.
class BlockIndex {
public:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  static std::uint64_t key(MemorySpace space, std::uint32_t address) {
    return std::uint64_t{static_cast<std::uint8_t>(space)} << 32 | address;
  }

  // Gets the memory for `blocks` blocks (at most the most blocks); false
  // when it cannot be had, with the index unchanged.
  bool reserve(std::size_t blocks);
  // `block` (below the blocks reserved for) is not in the index.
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
  // The table's first size, and its largest: a power of two at least twice
  // the most blocks.
  static constexpr std::size_t kFirstSlots = 64;
  static constexpr std::size_t kMostSlots = 8192;
  static_assert(kMostSlots >= 2 * kMaxBlocks, "the index is at most half full");

  // The home slot of `key` in a table of 2^bits slots.
  static std::size_t home(std::uint64_t key, unsigned bits) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
  }
  std::size_t home(std::uint64_t key) const { return home(key, bits_); }
  // The slot that holds `key`, or else the empty slot where it would go.
  std::size_t find(std::uint64_t key) const;

  std::unique_ptr<Slot[]> slots_;
  std::size_t slotCount_ = 0; // 2^bits_, or 0 before the first reserve()
  unsigned bits_ = 0;
  std::unique_ptr<std::uint32_t[]> next_, previous_; // per block: its list neighbours
};

static_assert(BlockIndex::kNone > kMaxBlocks, "a block index is never kNone");

bool BlockIndex::reserve(std::size_t blocks) {
  if (!next_) {
    // Only the entries of blocks that exist are ever read, so the lists'
    // memory is not cleared (nor, mostly, touched).
    std::unique_ptr<std::uint32_t[]> next(new (std::nothrow) std::uint32_t[kMaxBlocks]);
    std::unique_ptr<std::uint32_t[]> previous(new (std::nothrow) std::uint32_t[kMaxBlocks]);
    if (!next || !previous)
      return false;
    next_ = std::move(next);
    previous_ = std::move(previous);
  }
  if (2 * blocks <= slotCount_)
    return true;
  std::size_t count = kFirstSlots;
  unsigned bits = 6;
  while (count < 2 * blocks && count < kMostSlots) {
    count *= 2;
    ++bits;
  }
  std::unique_ptr<Slot[]> slots(new (std::nothrow) Slot[count]);
  if (!slots)
    return false;
  for (std::size_t i = 0; i < count; ++i)
    slots[i] = {0, kNone, kNone};
  for (std::size_t i = 0; i < slotCount_; ++i) {
    if (slots_[i].head == kNone)
      continue;
    std::size_t to = home(slots_[i].key, bits);
    while (slots[to].head != kNone)
      to = (to + 1) & (count - 1);
    slots[to] = slots_[i];
  }
  slots_ = std::move(slots);
  slotCount_ = count;
  bits_ = bits;
  return true;
}

std::size_t BlockIndex::find(std::uint64_t key) const {
  std::size_t i = home(key);
  while (slots_[i].head != kNone && slots_[i].key != key)
    i = (i + 1) & (slotCount_ - 1);
  return i;
}

std::uint32_t BlockIndex::first(std::uint64_t key) const {
  return slots_ ? slots_[find(key)].head : kNone;
}

void BlockIndex::insert(std::uint64_t key, std::uint32_t block) {
  Slot& slot = slots_[find(key)];
  if (slot.head == kNone) {
    slot = {key, block, block};
    next_[block] = previous_[block] = kNone;
    return;
  }
  // Blocks mostly arrive in ascending order: look for the place from the tail.
  std::uint32_t before = slot.tail;
  while (before != kNone && before > block)
    before = previous_[before];
  const std::uint32_t after = before == kNone ? slot.head : next_[before];
  previous_[block] = before;
  next_[block] = after;
  (before == kNone ? slot.head : next_[before]) = block;
  (after == kNone ? slot.tail : previous_[after]) = block;
}

void BlockIndex::erase(std::uint64_t key, std::uint32_t block) {
  std::size_t hole = find(key);
  Slot& slot = slots_[hole];
  const std::uint32_t before = previous_[block], after = next_[block];
  (before == kNone ? slot.head : next_[before]) = after;
  (after == kNone ? slot.tail : previous_[after]) = before;
  if (slot.head != kNone)
    return;
  // The key is gone: close the gap, moving back every later slot of the
  // run that would no longer be found past the hole (linear probing's
  // deletion).
  const std::size_t mask = slotCount_ - 1;
  for (std::size_t next = (hole + 1) & mask; slots_[next].head != kNone; next = (next + 1) & mask) {
    // Distances travelled from the home slot, modulo the table size.
    const std::size_t fromHome = (next - home(slots_[next].key)) & mask;
    const std::size_t fromHole = (next - hole) & mask;
    if (fromHome >= fromHole) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole].head = kNone;
}

struct StoredBlock {
  MemorySpace space = MemorySpace::I;
  std::uint32_t address = 0;   // word address of the first word
  std::uint32_t wordCount = 0; // words
  std::uint32_t firstRun = kNoRun, lastRun = kNoRun;
};

// Whether `words` words from `offset` on go on where `run` ends: both from
// the input, one behind the other, or both past its end.
bool continues(const Run& run, std::uint64_t offset) {
  if (run.offset == kPastEnd || offset == kPastEnd)
    return run.offset == offset;
  return offset == run.offset + std::uint64_t{run.words} * 4;
}

} // namespace

bool RunStore::grow(std::size_t count) {
  static_assert(std::is_trivially_copyable<Run>::value, "runs move as bytes");
  if (count > kNoRun)
    return false;
  std::size_t capacity = capacity_ < 64 ? 64 : capacity_;
  while (capacity < count)
    capacity *= 2;
  if (capacity > kNoRun)
    capacity = kNoRun;
  if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(Run))
    return false;
  void* const runs = std::realloc(runs_, capacity * sizeof(Run));
  if (runs == nullptr)
    return false;
  runs_ = static_cast<Run*>(runs);
  capacity_ = capacity;
  return true;
}

struct BlockTable::Contents {
  explicit Contents(RunStore& store) : runs(store) {}

  std::vector<StoredBlock> blocks; // creation order; at most kMaxBlocks
  RunStore& runs;                  // the table's
  std::size_t limitBytes = std::numeric_limits<std::size_t>::max();
  // The blocks of each space by where they start and where they end (the
  // word address past their last word).
  BlockIndex byStart, byEnd;

  std::size_t heldBytes() const {
    return blocks.size() * sizeof(StoredBlock) + runs.size() * sizeof(Run);
  }
  // Room for `added` more runs, within the limit; false when it cannot be had.
  bool roomForRuns(std::size_t added);
  // A new run, not yet in any list; room for it was made.
  std::uint32_t newRun(std::uint64_t offset, std::uint32_t words) {
    return runs.push(Run{offset, words, kNoRun});
  }
  // Puts a section's words behind (append) or in front of block `index`'s
  // runs: `inInput` from `offset` on, then the rest past the end.
  void link(StoredBlock& block, bool append, std::uint64_t offset, std::uint32_t inInput,
            std::uint32_t pastEnd);
  void linkOne(StoredBlock& block, bool append, std::uint64_t offset, std::uint32_t words);

  // One join: `words` words (`bytes` bytes) behind (append) or in front of
  // block `index`. False, with the block and the indexes unchanged, when
  // it cannot be.
  bool join(std::uint32_t index, bool append, std::uint32_t words, std::uint64_t bytes,
            std::uint64_t offset, std::uint32_t inInput);
};

bool BlockTable::Contents::roomForRuns(std::size_t added) {
  const std::size_t needed = runs.size() + added;
  if (limitBytes / sizeof(Run) < needed || heldBytes() + added * sizeof(Run) > limitBytes)
    return false;
  return runs.reserve(needed);
}

void BlockTable::Contents::linkOne(StoredBlock& block, bool append, std::uint64_t offset,
                                   std::uint32_t words) {
  if (words == 0)
    return;
  if (block.firstRun == kNoRun) {
    block.firstRun = block.lastRun = newRun(offset, words);
    return;
  }
  if (append) {
    Run& last = runs[block.lastRun];
    if (continues(last, offset)) {
      last.words += words;
      return;
    }
    const std::uint32_t added = newRun(offset, words);
    runs[block.lastRun].next = added;
    block.lastRun = added;
    return;
  }
  Run& first = runs[block.firstRun];
  if (continues(Run{offset, words, kNoRun}, first.offset)) {
    first.offset = offset;
    first.words += words;
    return;
  }
  const std::uint32_t added = newRun(offset, words);
  runs[added].next = block.firstRun;
  block.firstRun = added;
}

void BlockTable::Contents::link(StoredBlock& block, bool append, std::uint64_t offset,
                                std::uint32_t inInput, std::uint32_t pastEnd) {
  // In address order the words from the input come first: in front of a
  // block they go on last.
  if (append) {
    linkOne(block, true, offset, inInput);
    linkOne(block, true, kPastEnd, pastEnd);
  } else {
    linkOne(block, false, kPastEnd, pastEnd);
    linkOne(block, false, offset, inInput);
  }
}

BlockTable::BlockTable(std::size_t memoryLimitBytes)
    : contents_(new (std::nothrow) Contents(runs_)) { // none: every addSection is out of memory
  if (contents_)
    contents_->limitBytes = memoryLimitBytes;
}

BlockTable::~BlockTable() = default;

std::size_t BlockTable::blockCount() const { return contents_ ? contents_->blocks.size() : 0; }

Block BlockTable::block(std::size_t index) const {
  const StoredBlock& stored = contents_->blocks[index];
  Block shown;
  shown.space = stored.space;
  shown.address = stored.address;
  shown.wordCount = stored.wordCount;
  shown.byteCount = stored.wordCount * wordWidth(stored.space);
  shown.firstRun = stored.firstRun;
  return shown;
}

std::size_t BlockTable::heldBytes() const { return contents_ ? contents_->heldBytes() : 0; }

void BlockTable::setMemoryLimit(std::size_t bytes) {
  if (contents_)
    contents_->limitBytes = bytes;
}

bool BlockTable::Contents::join(std::uint32_t index, bool append, std::uint32_t words,
                                std::uint64_t bytes, std::uint64_t offset, std::uint32_t inInput) {
  StoredBlock& block = blocks[index];
  // A block never passes 2^32 - 1 bytes, so its byte count fits 32 bits.
  if (std::uint64_t{block.wordCount} * wordWidth(block.space) + bytes >
      std::numeric_limits<std::uint32_t>::max())
    return false;
  link(block, append, offset, inInput, words - inInput);
  const std::uint32_t end = block.address + block.wordCount;
  if (append) {
    if (words != 0) {
      byEnd.erase(BlockIndex::key(block.space, end), index);
      byEnd.insert(BlockIndex::key(block.space, end + words), index);
    }
  } else {
    if (words != 0) {
      byStart.erase(BlockIndex::key(block.space, block.address), index);
      byStart.insert(BlockIndex::key(block.space, block.address - words), index);
    }
    block.address -= words;
  }
  block.wordCount += words;
  return true;
}

AddResult addSection(BlockTable& table, MemorySpace space, std::uint32_t address,
                     std::uint32_t wordCount, std::uint64_t offset, std::uint32_t inInput) {
  AddResult result;
  if (!table.contents_) {
    result.outcome = AddOutcome::outOfMemory;
    return result;
  }
  BlockTable::Contents& contents = *table.contents_;
  std::vector<StoredBlock>& blocks = contents.blocks;
  if (blocks.size() >= kMaxBlocks) {
    result.outcome = AddOutcome::tableFull;
    return result;
  }
  inInput = std::min(inInput, wordCount);
  // A section takes at most two runs, wherever it goes.
  if (!contents.roomForRuns(2)) {
    result.outcome = AddOutcome::outOfMemory;
    return result;
  }
  const std::uint64_t addedBytes = std::uint64_t{wordCount} * wordWidth(space);
  const std::uint32_t end = address + wordCount; // modulo 2^32

  // The blocks that the section meets, in table order: for each, the append
  // test comes first, and a join that fails goes on to the next test.
  const std::uint64_t atAddress = BlockIndex::key(space, address);
  const std::uint64_t atEnd = BlockIndex::key(space, end);
  std::uint32_t appendIndex = contents.byEnd.first(atAddress);
  std::uint32_t prependIndex = contents.byStart.first(atEnd);
  while (appendIndex != BlockIndex::kNone || prependIndex != BlockIndex::kNone) {
    const std::uint32_t index = std::min(appendIndex, prependIndex);
    if (index == appendIndex) {
      if (contents.join(index, true, wordCount, addedBytes, offset, inInput)) {
        result.block = index;
        return result;
      }
      appendIndex = contents.byEnd.next(index);
    }
    if (index == prependIndex) {
      if (contents.join(index, false, wordCount, addedBytes, offset, inInput)) {
        result.block = index;
        return result;
      }
      prependIndex = contents.byStart.next(index);
    }
  }

  result.outcome = AddOutcome::outOfMemory;
  if (addedBytes > std::numeric_limits<std::uint32_t>::max() ||
      contents.heldBytes() + sizeof(StoredBlock) > contents.limitBytes ||
      !contents.byStart.reserve(blocks.size() + 1) || !contents.byEnd.reserve(blocks.size() + 1))
    return result;
  try {
    // The table takes its full size once, so that it never moves its blocks.
    if (blocks.capacity() < kMaxBlocks)
      blocks.reserve(kMaxBlocks);
  } catch (const std::bad_alloc&) {
    return result;
  }
  StoredBlock& block = blocks.emplace_back();
  block.space = space;
  block.address = address;
  block.wordCount = wordCount;
  contents.link(block, true, offset, inInput, wordCount - inInput);
  const auto index = static_cast<std::uint32_t>(blocks.size() - 1);
  contents.byStart.insert(atAddress, index);
  contents.byEnd.insert(atEnd, index);
  result.outcome = AddOutcome::placed;
  result.block = index;
  return result;
}

} // namespace coff2qz

#include "image/block_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "io/platform.h"

namespace coff2qz {

namespace {

// How many bytes of heap the buffers of one table may hold.
struct AllocationBudget {
  std::size_t limitBytes = std::numeric_limits<std::size_t>::max();
  std::size_t heldBytes = 0;

  // Whether `capacity` more bytes may be had now.
  bool allows(std::size_t capacity) const {
    return capacity <= limitBytes && heldBytes <= limitBytes - capacity;
  }
  // A buffer of `oldCapacity` bytes was replaced by one of `newCapacity`.
  void replace(std::size_t oldCapacity, std::size_t newCapacity) {
    heldBytes = heldBytes - oldCapacity + newCapacity;
  }
};

// Capacity for `needed` bytes when a buffer of `current` bytes must grow:
// doubling keeps a run of joins linear overall.
std::size_t grownCapacity(std::size_t current, std::size_t needed) {
  // Small buffers start at a size that a few joins fill.
  constexpr std::size_t kSmallestGrowth = 1024;
  const std::size_t doubled =
      current <= std::numeric_limits<std::size_t>::max() / 2 ? current * 2 : needed;
  return std::max({doubled, needed, current == 0 ? needed : kSmallestGrowth});
}

// Heap memory of a given capacity: from malloc when small; when large,
// pages of its own where the system gives them, which grow without a copy
// and take huge pages. (realloc of malloc's large blocks also remaps, but
// not once huge pages are asked for: it copies then.) Move-only.
class Storage {
public:
  Storage() = default;
  Storage(Storage&& other) noexcept
      : bytes_(std::exchange(other.bytes_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        mapped_(std::exchange(other.mapped_, false)) {}
  Storage& operator=(Storage&& other) noexcept {
    Storage taken(std::move(other));
    std::swap(bytes_, taken.bytes_);
    std::swap(capacity_, taken.capacity_);
    std::swap(mapped_, taken.mapped_);
    return *this; // `taken` releases what this held
  }
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage() { release(); }

  std::uint8_t* bytes() const { return bytes_; }
  std::size_t capacity() const { return capacity_; }

  // New storage of `capacity` (> 0) bytes, or an empty one when memory
  // cannot be had.
  static Storage obtain(std::size_t capacity);
  // Changes the capacity (> 0), keeping the first min(old, new) bytes;
  // false, with the storage unchanged, when memory cannot be had.
  bool resize(std::size_t capacity);

private:
  // From this size on a buffer gets pages of its own.
  static constexpr std::size_t kMappedBytes = std::size_t{256} << 10;

  void release() {
    if (mapped_)
      platform::unmapPages(bytes_, capacity_);
    else
      std::free(bytes_);
  }

  std::uint8_t* bytes_ = nullptr;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

Storage Storage::obtain(std::size_t capacity) {
  Storage storage;
  if (capacity >= kMappedBytes) {
    storage.bytes_ = static_cast<std::uint8_t*>(platform::mapPages(capacity));
    storage.mapped_ = storage.bytes_ != nullptr;
  }
  if (!storage.mapped_)
    storage.bytes_ = static_cast<std::uint8_t*>(std::malloc(capacity));
  if (storage.bytes_ == nullptr)
    return Storage{};
  storage.capacity_ = capacity;
  return storage;
}

bool Storage::resize(std::size_t capacity) {
  if (mapped_) {
    void* moved = platform::remapPages(bytes_, capacity_, capacity);
    if (moved == nullptr)
      return false;
    bytes_ = static_cast<std::uint8_t*>(moved);
    capacity_ = capacity;
    return true;
  }
  if (capacity >= kMappedBytes) {
    // From the heap to pages of its own, where there are any.
    if (void* pages = platform::mapPages(capacity)) {
      if (capacity_ != 0)
        std::memcpy(pages, bytes_, std::min(capacity_, capacity));
      std::free(bytes_);
      bytes_ = static_cast<std::uint8_t*>(pages);
      capacity_ = capacity;
      mapped_ = true;
      return true;
    }
  }
  void* grown = std::realloc(bytes_, capacity);
  if (grown == nullptr)
    return false;
  bytes_ = static_cast<std::uint8_t*>(grown);
  capacity_ = capacity;
  return true;
}

// A block's bytes, with room to grow at either end so that joins at the
// end and at the start both take amortized constant time.
class BlockBuffer {
public:
  std::uint8_t* bytes() const { return storage_.bytes() + front_; }
  std::size_t size() const { return size_; }

  // Each adds `added` unfilled bytes at one end, keeping the contents, and
  // is false, with the buffer unchanged, when memory cannot be had. Adding
  // 0 bytes always succeeds. bytes() may move.
  bool growBack(std::size_t added, AllocationBudget& budget);
  bool growFront(std::size_t added, AllocationBudget& budget);

private:
  Storage storage_;
  std::size_t front_ = 0; // unused bytes before the contents
  std::size_t size_ = 0;
};

bool BlockBuffer::growBack(std::size_t added, AllocationBudget& budget) {
  const std::size_t used = front_ + size_;
  const std::size_t oldCapacity = storage_.capacity();
  if (added > oldCapacity - used) {
    const std::size_t needed = used + added; // no wrap: at most 2^33 bytes
    // Doubling may be too much where exactly enough is not.
    bool grown = false;
    for (const std::size_t capacity : {grownCapacity(oldCapacity, needed), needed}) {
      if (budget.allows(capacity) && storage_.resize(capacity)) {
        budget.replace(oldCapacity, capacity);
        grown = true;
        break;
      }
    }
    if (!grown)
      return false;
  }
  size_ += added;
  return true;
}

bool BlockBuffer::growFront(std::size_t added, AllocationBudget& budget) {
  if (added > front_) {
    // Move into new storage with free room in front, as much as the
    // contents (doubling again), so that a run of prepends stays linear.
    const std::size_t oldCapacity = storage_.capacity();
    const std::size_t back = oldCapacity - front_ - size_;
    const std::size_t roomy = grownCapacity(size_, added + size_) - size_;
    Storage moved;
    std::size_t front = 0;
    for (const std::size_t room : {roomy, added}) {
      front = room;
      if (budget.allows(front + size_ + back)) {
        moved = Storage::obtain(front + size_ + back);
        if (moved.bytes() != nullptr)
          break;
      }
    }
    if (moved.bytes() == nullptr)
      return false;
    if (size_ != 0)
      std::memcpy(moved.bytes() + front, bytes(), size_);
    budget.replace(oldCapacity, moved.capacity());
    storage_ = std::move(moved);
    front_ = front;
  }
  front_ -= added;
  size_ += added;
  return true;
}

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
  std::uint32_t wordCount = 0; // words; the buffer holds wordCount * wordWidth(space) bytes
  BlockBuffer buffer;
};

} // namespace

struct BlockTable::Contents {
  std::vector<StoredBlock> blocks; // creation order; at most kMaxBlocks
  AllocationBudget budget;
  // The blocks of each space by where they start and where they end (the
  // word address past their last word).
  BlockIndex byStart, byEnd;

  // One join: `words` words (`bytes` bytes) behind (append) or in front of
  // block `index`, whose new bytes go to `destination`. False, with the
  // block and the indexes unchanged, when it cannot be.
  bool join(std::uint32_t index, bool append, std::uint32_t words, std::uint64_t bytes,
            std::uint8_t*& destination);
};

BlockTable::BlockTable(std::size_t memoryLimitBytes)
    : contents_(new (std::nothrow) Contents) { // none: every addSection is out of memory
  if (contents_)
    contents_->budget.limitBytes = memoryLimitBytes;
}

BlockTable::~BlockTable() = default;

std::size_t BlockTable::blockCount() const { return contents_ ? contents_->blocks.size() : 0; }

Block BlockTable::block(std::size_t index) const {
  const StoredBlock& stored = contents_->blocks[index];
  Block shown;
  shown.space = stored.space;
  shown.address = stored.address;
  shown.wordCount = stored.wordCount;
  shown.byteCount = static_cast<std::uint32_t>(stored.buffer.size());
  shown.data = stored.buffer.bytes();
  return shown;
}

std::size_t BlockTable::heldBytes() const { return contents_ ? contents_->budget.heldBytes : 0; }

void BlockTable::setMemoryLimit(std::size_t bytes) {
  if (contents_)
    contents_->budget.limitBytes = bytes;
}

bool BlockTable::Contents::join(std::uint32_t index, bool append, std::uint32_t words,
                                std::uint64_t bytes, std::uint8_t*& destination) {
  StoredBlock& block = blocks[index];
  // A block never passes 2^32 - 1 bytes, so its byte count fits 32 bits.
  if (block.buffer.size() + bytes > std::numeric_limits<std::uint32_t>::max())
    return false;
  const std::size_t oldBytes = block.buffer.size();
  const bool grown =
      append ? block.buffer.growBack(bytes, budget) : block.buffer.growFront(bytes, budget);
  if (!grown)
    return false;
  const std::uint32_t end = block.address + block.wordCount;
  if (append) {
    destination = block.buffer.bytes() + oldBytes;
    if (words != 0) {
      byEnd.erase(BlockIndex::key(block.space, end), index);
      byEnd.insert(BlockIndex::key(block.space, end + words), index);
    }
  } else {
    destination = block.buffer.bytes();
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
                     std::uint32_t wordCount) {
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
      if (contents.join(index, true, wordCount, addedBytes, result.destination)) {
        result.block = index;
        return result;
      }
      appendIndex = contents.byEnd.next(index);
    }
    if (index == prependIndex) {
      if (contents.join(index, false, wordCount, addedBytes, result.destination)) {
        result.block = index;
        return result;
      }
      prependIndex = contents.byStart.next(index);
    }
  }

  result.outcome = AddOutcome::outOfMemory;
  if (addedBytes > std::numeric_limits<std::uint32_t>::max() ||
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
  // The caller stores every byte; no need to clear them first.
  if (!block.buffer.growBack(addedBytes, contents.budget)) {
    blocks.pop_back();
    return result;
  }
  block.space = space;
  block.address = address;
  block.wordCount = wordCount;
  const auto index = static_cast<std::uint32_t>(blocks.size() - 1);
  contents.byStart.insert(atAddress, index);
  contents.byEnd.insert(atEnd, index);
  result.outcome = AddOutcome::placed;
  result.destination = block.buffer.bytes();
  result.block = index;
  return result;
}

} // namespace coff2qz

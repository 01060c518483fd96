#include "image/block_table.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace coff2qz {

namespace {

// Capacity for `needed` bytes when a buffer of `current` bytes must grow:
// doubling keeps a run of joins linear overall.
std::size_t grownCapacity(std::size_t current, std::size_t needed) {
  // Small buffers start at a size that a few joins fill.
  constexpr std::size_t kSmallestGrowth = 1024;
  const std::size_t doubled = current <= std::numeric_limits<std::size_t>::max() / 2
                                  ? current * 2
                                  : needed;
  return std::max({doubled, needed, current == 0 ? needed : kSmallestGrowth});
}

#if defined(__linux__)
// From this size on a buffer gets pages of its own: it can then grow by
// remapping instead of copying.
constexpr std::size_t kMappedBytes = std::size_t{256} << 10;

// Large buffers ask for huge pages: filling hundreds of megabytes a 4 KiB
// page fault at a time costs more than reading the input.
void adviseHugePages(void* pages, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  if (bytes >= (std::size_t{4} << 20))
    madvise(pages, bytes, MADV_HUGEPAGE); // only advice: failure is harmless
#else
  (void)pages;
  (void)bytes;
#endif
}

void* mapPages(std::size_t bytes) {
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED)
    return nullptr;
  adviseHugePages(pages, bytes);
  return pages;
}
#else
constexpr std::size_t kMappedBytes = std::numeric_limits<std::size_t>::max();
#endif

} // namespace

Storage::Storage(Storage&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

Storage& Storage::operator=(Storage&& other) noexcept {
  Storage taken(std::move(other));
  std::swap(bytes_, taken.bytes_);
  std::swap(capacity_, taken.capacity_);
  std::swap(mapped_, taken.mapped_);
  return *this; // `taken` releases what this held
}

Storage::~Storage() { release(); }

void Storage::release() {
#if defined(__linux__)
  if (mapped_) {
    munmap(bytes_, capacity_);
    return;
  }
#endif
  std::free(bytes_);
}

Storage Storage::obtain(std::size_t capacity) {
  Storage storage;
#if defined(__linux__)
  if (capacity >= kMappedBytes) {
    storage.bytes_ = static_cast<std::uint8_t*>(mapPages(capacity));
    storage.mapped_ = true;
  }
#endif
  if (!storage.mapped_)
    storage.bytes_ = static_cast<std::uint8_t*>(std::malloc(capacity));
  if (storage.bytes_ == nullptr)
    return Storage{};
  storage.capacity_ = capacity;
  return storage;
}

bool Storage::resize(std::size_t capacity) {
#if defined(__linux__)
  if (mapped_) {
    void* moved = mremap(bytes_, capacity_, capacity, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED)
      return false;
    adviseHugePages(moved, capacity);
    bytes_ = static_cast<std::uint8_t*>(moved);
    capacity_ = capacity;
    return true;
  }
#endif
  if (capacity >= kMappedBytes) {
    Storage larger = obtain(capacity);
    if (larger.bytes_ == nullptr)
      return false;
    if (capacity_ != 0)
      std::memcpy(larger.bytes_, bytes_, std::min(capacity_, capacity));
    *this = std::move(larger);
    return true;
  }
  void* grown = std::realloc(bytes_, capacity);
  if (grown == nullptr)
    return false;
  bytes_ = static_cast<std::uint8_t*>(grown);
  capacity_ = capacity;
  return true;
}

bool AllocationBudget::allows(std::size_t capacity) const {
  return capacity <= limitBytes && heldBytes <= limitBytes - capacity;
}

void AllocationBudget::replace(std::size_t oldCapacity, std::size_t newCapacity) {
  heldBytes = heldBytes - oldCapacity + newCapacity;
}

bool BlockBuffer::growBack(std::size_t bytes, AllocationBudget& budget) {
  const std::size_t used = front_ + size_;
  const std::size_t oldCapacity = storage_.capacity();
  if (bytes > oldCapacity - used) {
    const std::size_t needed = used + bytes; // no wrap: at most 2^33 bytes
    bool grown = false;
    // Doubling may be too much where exactly enough is not.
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
  size_ += bytes;
#if defined(__GNUC__)
  // The next append to this block writes just behind the new end. When
  // thousands of blocks grow side by side, that line would otherwise come
  // from memory when it is written; fetched now, it waits in the cache.
  if (front_ + size_ < storage_.capacity())
    __builtin_prefetch(storage_.bytes() + front_ + size_, 1);
#endif
  return true;
}

bool BlockBuffer::growFront(std::size_t bytes, AllocationBudget& budget) {
  if (bytes > front_) {
    // Move into new storage with free room in front, as much as the data
    // (doubling again), so that a run of prepends stays linear.
    const std::size_t oldCapacity = storage_.capacity();
    const std::size_t back = oldCapacity - front_ - size_;
    const std::size_t roomy = grownCapacity(size_, bytes + size_) - size_;
    Storage moved;
    std::size_t front = 0;
    for (const std::size_t room : {roomy, bytes}) {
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
      std::memcpy(moved.bytes() + front, data(), size_);
    budget.replace(oldCapacity, moved.capacity());
    storage_ = std::move(moved);
    front_ = front;
  }
  front_ -= bytes;
  size_ += bytes;
#if defined(__GNUC__)
  // As for appends: the next prepend writes just in front of the new start.
  if (front_ != 0)
    __builtin_prefetch(storage_.bytes() + front_ - 1, 1);
#endif
  return true;
}

static_assert(BlockIndex::kNone > kMaxBlocks, "a block index is never kNone");

bool BlockIndex::reserve() {
  if (slots_)
    return true;
  std::unique_ptr<Slot[]> slots(new (std::nothrow) Slot[kSlots]);
  std::unique_ptr<std::uint32_t[]> next(new (std::nothrow) std::uint32_t[kMaxBlocks]);
  std::unique_ptr<std::uint32_t[]> previous(new (std::nothrow) std::uint32_t[kMaxBlocks]);
  if (!slots || !next || !previous)
    return false;
  for (std::size_t i = 0; i < kSlots; ++i)
    slots[i] = {0, kNone, kNone};
  slots_ = std::move(slots);
  next_ = std::move(next);
  previous_ = std::move(previous);
  return true;
}

std::size_t BlockIndex::find(std::uint64_t key) const {
  std::size_t i = home(key);
  while (slots_[i].head != kNone && slots_[i].key != key)
    i = (i + 1) % kSlots;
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
  for (std::size_t next = (hole + 1) % kSlots; slots_[next].head != kNone;
       next = (next + 1) % kSlots) {
    // Distances travelled from the home slot, modulo the table size.
    const std::size_t fromHome = (next - home(slots_[next].key) + kSlots) % kSlots;
    const std::size_t fromHole = (next - hole + kSlots) % kSlots;
    if (fromHome >= fromHole) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole].head = kNone;
}

namespace {

// One join: `words` words (`bytes` bytes) behind (append) or in front of
// block `index`. False, with the block and the index unchanged, when it
// cannot be.
bool join(BlockTable& table, std::uint32_t index, bool append, std::uint32_t words,
          std::uint64_t bytes, AddResult& result) {
  Block& block = table.blocks[index];
  // A block never passes 2^32 - 1 bytes, so its size always fits its field.
  if (block.byteCount + bytes > std::numeric_limits<std::uint32_t>::max())
    return false;
  const bool grown = append ? block.data.growBack(bytes, table.budget)
                            : block.data.growFront(bytes, table.budget);
  if (!grown)
    return false;
  const std::uint32_t end = block.address + block.wordCount;
  if (append) {
    result.destination = block.data.data() + block.byteCount;
    if (words != 0) {
      table.byEnd.erase(BlockIndex::key(block.space, end), index);
      table.byEnd.insert(BlockIndex::key(block.space, end + words), index);
    }
  } else {
    result.destination = block.data.data();
    if (words != 0) {
      table.byStart.erase(BlockIndex::key(block.space, block.address), index);
      table.byStart.insert(BlockIndex::key(block.space, block.address - words), index);
    }
    block.address -= words;
  }
  block.wordCount += words;
  block.byteCount += static_cast<std::uint32_t>(bytes);
  return true;
}

} // namespace

AddResult addSection(BlockTable& table, MemorySpace space, std::uint32_t address,
                     std::uint32_t wordCount) {
  AddResult result;
  if (table.blocks.size() >= kMaxBlocks) {
    result.outcome = AddOutcome::tableFull;
    return result;
  }
  const std::uint64_t addedBytes = std::uint64_t{wordCount} * wordWidth(space);
  const std::uint32_t end = address + wordCount; // modulo 2^32

  // The blocks that the section meets, in table order: for each, the append
  // test comes first, and a join that fails goes on to the next test.
  const std::uint64_t atAddress = BlockIndex::key(space, address);
  const std::uint64_t atEnd = BlockIndex::key(space, end);
  std::uint32_t appendIndex = table.byEnd.first(atAddress);
  std::uint32_t prependIndex = table.byStart.first(atEnd);
  while (appendIndex != BlockIndex::kNone || prependIndex != BlockIndex::kNone) {
    const std::uint32_t index = std::min(appendIndex, prependIndex);
    if (index == appendIndex) {
      if (join(table, index, true, wordCount, addedBytes, result))
        return result;
      appendIndex = table.byEnd.next(index);
    }
    if (index == prependIndex) {
      if (join(table, index, false, wordCount, addedBytes, result))
        return result;
      prependIndex = table.byStart.next(index);
    }
  }

  result.outcome = AddOutcome::outOfMemory;
  if (addedBytes > std::numeric_limits<std::uint32_t>::max() || !table.byStart.reserve() ||
      !table.byEnd.reserve())
    return result;
  try {
    // The table takes its full size once, so that it never moves its blocks.
    if (table.blocks.capacity() < kMaxBlocks)
      table.blocks.reserve(kMaxBlocks);
  } catch (const std::bad_alloc&) {
    return result;
  }
  Block& block = table.blocks.emplace_back();
  // The caller stores every byte; no need to clear them first.
  if (!block.data.growBack(addedBytes, table.budget)) {
    table.blocks.pop_back();
    return result;
  }
  block.space = space;
  block.address = address;
  block.wordCount = wordCount;
  block.byteCount = static_cast<std::uint32_t>(addedBytes);
  const auto index = static_cast<std::uint32_t>(table.blocks.size() - 1);
  table.byStart.insert(atAddress, index);
  table.byEnd.insert(atEnd, index);
  result.outcome = AddOutcome::placed;
  result.destination = block.data.data();
  return result;
}

} // namespace coff2qz

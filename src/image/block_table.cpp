#include "image/block_table.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace coff2qz {

namespace {

// Capacity for `needed` bytes when a buffer of `current` bytes must grow:
// doubling keeps a run of joins linear overall.
std::size_t grownCapacity(std::size_t current, std::size_t needed) {
  const std::size_t doubled = current <= std::numeric_limits<std::size_t>::max() / 2
                                  ? current * 2
                                  : needed;
  return doubled > needed ? doubled : needed;
}

} // namespace

bool AllocationBudget::allows(std::size_t capacity) const {
  return capacity <= limitBytes && heldBytes <= limitBytes - capacity;
}

void AllocationBudget::replace(std::size_t oldCapacity, std::size_t newCapacity) {
  heldBytes = heldBytes - oldCapacity + newCapacity;
}

bool BlockBuffer::growBack(std::size_t bytes, AllocationBudget& budget) {
  const std::size_t used = front_ + size_;
  if (bytes > capacity_ - used) {
    const std::size_t needed = used + bytes; // no wrap: at most 2^33 bytes
    // Doubling may be too much where exactly enough is not.
    for (const std::size_t capacity : {grownCapacity(capacity_, needed), needed}) {
      if (!budget.allows(capacity))
        continue;
      if (void* grown = std::realloc(storage_.get(), capacity)) {
        storage_.release();
        storage_.reset(static_cast<std::uint8_t*>(grown));
        budget.replace(capacity_, capacity);
        capacity_ = capacity;
        break;
      }
    }
    if (capacity_ < needed)
      return false;
  }
  size_ += bytes;
  return true;
}

bool BlockBuffer::growFront(std::size_t bytes, AllocationBudget& budget) {
  if (bytes > front_) {
    // Move into a new buffer with free room in front, as much as the data
    // (doubling again), so that a run of prepends stays linear.
    const std::size_t back = capacity_ - front_ - size_;
    const std::size_t roomy = grownCapacity(size_, bytes + size_) - size_;
    std::uint8_t* moved = nullptr;
    std::size_t front = 0;
    for (const std::size_t room : {roomy, bytes}) {
      front = room;
      if (budget.allows(front + size_ + back) &&
          (moved = static_cast<std::uint8_t*>(std::malloc(front + size_ + back))) != nullptr)
        break;
    }
    if (moved == nullptr)
      return false;
    if (size_ != 0)
      std::memcpy(moved + front, data(), size_);
    storage_.reset(moved);
    budget.replace(capacity_, front + size_ + back);
    capacity_ = front + size_ + back;
    front_ = front;
  }
  front_ -= bytes;
  size_ += bytes;
  return true;
}

namespace {

using IndexMap = std::unordered_map<std::uint64_t, std::vector<std::uint32_t>>;

std::uint64_t indexKey(MemorySpace space, std::uint32_t address) {
  return std::uint64_t{static_cast<std::uint8_t>(space)} << 32 | address;
}

const std::vector<std::uint32_t>* blocksAt(const IndexMap& map, MemorySpace space,
                                           std::uint32_t address) {
  const auto found = map.find(indexKey(space, address));
  return found == map.end() ? nullptr : &found->second;
}

// Makes room for one more block at `key`, so that adding it later cannot
// fail; false when memory cannot be had. Leaves at most an empty list.
bool reserveEntry(IndexMap& map, std::uint64_t key) {
  try {
    std::vector<std::uint32_t>& list = map[key];
    list.reserve(list.size() + 1);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Drops an empty list that a reservation left behind.
void releaseEntry(IndexMap& map, std::uint64_t key) {
  const auto found = map.find(key);
  if (found != map.end() && found->second.empty())
    map.erase(found);
}

// Moves block `block` from the list at `from` to the reserved list at `to`.
void moveEntry(IndexMap& map, std::uint64_t from, std::uint64_t to, std::uint32_t block) {
  const auto old = map.find(from);
  std::vector<std::uint32_t>& oldList = old->second;
  oldList.erase(std::lower_bound(oldList.begin(), oldList.end(), block));
  if (oldList.empty())
    map.erase(old);
  std::vector<std::uint32_t>& newList = map[to]; // exists: reserved
  newList.insert(std::lower_bound(newList.begin(), newList.end(), block), block);
}

// One join: `words` words (`bytes` bytes) behind (append) or in front of
// block `index`. False, with block and index unchanged, when it cannot be.
bool join(BlockTable& table, std::uint32_t index, bool append, std::uint32_t words,
          std::uint64_t bytes, AddResult& result) {
  Block& block = table.blocks[index];
  // A block never passes 2^32 - 1 bytes, so its size always fits its field.
  if (block.byteCount + bytes > std::numeric_limits<std::uint32_t>::max())
    return false;
  if (words == 0) { // nothing moves, nothing needs memory
    result.destination = block.data.data() + (append ? block.byteCount : 0);
    return true;
  }
  const std::uint32_t end = block.address + block.wordCount;
  IndexMap& map = append ? table.index.byEnd : table.index.byStart;
  const std::uint64_t from = indexKey(block.space, append ? end : block.address);
  const std::uint64_t to = indexKey(block.space, append ? end + words : block.address - words);
  if (!reserveEntry(map, to))
    return false;
  const bool grown = append ? block.data.growBack(bytes, table.budget)
                            : block.data.growFront(bytes, table.budget);
  if (!grown) {
    releaseEntry(map, to);
    return false;
  }
  moveEntry(map, from, to, index);
  if (append) {
    result.destination = block.data.data() + block.byteCount;
  } else {
    result.destination = block.data.data();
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
  const std::vector<std::uint32_t>* endingHere = blocksAt(table.index.byEnd, space, address);
  const std::vector<std::uint32_t>* startingAtEnd = blocksAt(table.index.byStart, space, end);
  std::size_t nextAppend = 0, nextPrepend = 0;
  for (;;) {
    const bool canAppend = endingHere != nullptr && nextAppend < endingHere->size();
    const bool canPrepend = startingAtEnd != nullptr && nextPrepend < startingAtEnd->size();
    if (!canAppend && !canPrepend)
      break;
    const std::uint32_t appendIndex = canAppend ? (*endingHere)[nextAppend] : UINT32_MAX;
    const std::uint32_t prependIndex = canPrepend ? (*startingAtEnd)[nextPrepend] : UINT32_MAX;
    const std::uint32_t index = std::min(appendIndex, prependIndex);
    if (index == appendIndex) {
      ++nextAppend;
      if (join(table, index, true, wordCount, addedBytes, result))
        return result;
    }
    if (index == prependIndex) {
      ++nextPrepend;
      if (join(table, index, false, wordCount, addedBytes, result))
        return result;
    }
  }

  result.outcome = AddOutcome::outOfMemory;
  if (addedBytes > std::numeric_limits<std::uint32_t>::max())
    return result;
  const std::uint64_t startKey = indexKey(space, address);
  const std::uint64_t endKey = indexKey(space, end);
  try {
    // The table takes its full size once, so that it never moves its blocks.
    if (table.blocks.capacity() < kMaxBlocks)
      table.blocks.reserve(kMaxBlocks);
  } catch (const std::bad_alloc&) {
    return result;
  }
  if (!reserveEntry(table.index.byStart, startKey) || !reserveEntry(table.index.byEnd, endKey)) {
    releaseEntry(table.index.byStart, startKey);
    releaseEntry(table.index.byEnd, endKey);
    return result;
  }
  Block& block = table.blocks.emplace_back();
  // The caller stores every byte; no need to clear them first.
  if (!block.data.growBack(addedBytes, table.budget)) {
    table.blocks.pop_back();
    releaseEntry(table.index.byStart, startKey);
    releaseEntry(table.index.byEnd, endKey);
    return result;
  }
  block.space = space;
  block.address = address;
  block.wordCount = wordCount;
  block.byteCount = static_cast<std::uint32_t>(addedBytes);
  // The newest block has the largest index: the lists stay ascending.
  const auto newIndex = static_cast<std::uint32_t>(table.blocks.size() - 1);
  table.index.byStart[startKey].push_back(newIndex);
  table.index.byEnd[endKey].push_back(newIndex);
  result.outcome = AddOutcome::placed;
  result.destination = block.data.data();
  return result;
}

} // namespace coff2qz

#include "image/block_table.h"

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

AddResult addSection(BlockTable& table, MemorySpace space, std::uint32_t address,
                     std::uint32_t wordCount) {
  AddResult result;
  if (table.blocks.size() >= kMaxBlocks) {
    result.outcome = AddOutcome::tableFull;
    return result;
  }
  const std::uint64_t addedBytes = std::uint64_t{wordCount} * wordWidth(space);
  const std::uint32_t end = address + wordCount; // modulo 2^32

  for (Block& block : table.blocks) {
    if (block.space != space)
      continue;
    // A block never passes 2^32 - 1 bytes, so its size always fits its field.
    const bool fits = block.byteCount + addedBytes <= std::numeric_limits<std::uint32_t>::max();
    if (address == block.address + block.wordCount && fits) {
      if (block.data.growBack(addedBytes, table.budget)) {
        result.destination = block.data.data() + block.byteCount;
        block.wordCount += wordCount;
        block.byteCount += static_cast<std::uint32_t>(addedBytes);
        return result;
      }
    }
    if (end == block.address && fits) {
      if (block.data.growFront(addedBytes, table.budget)) {
        result.destination = block.data.data();
        block.address = address;
        block.wordCount += wordCount;
        block.byteCount += static_cast<std::uint32_t>(addedBytes);
        return result;
      }
    }
  }

  result.outcome = AddOutcome::outOfMemory;
  if (addedBytes > std::numeric_limits<std::uint32_t>::max())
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
  result.outcome = AddOutcome::placed;
  result.destination = block.data.data();
  return result;
}

} // namespace coff2qz

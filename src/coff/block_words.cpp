#include "coff/block_words.h"

#include <cstring>
#include <new>

#include "coff/coff_reader.h"

namespace coff2qz {

BlockWords::BlockWords(ByteSource& source, ByteOrder order)
    : source_(source),
      order_(order),
      input_(new std::uint8_t[std::size_t{kChunkWords} * kInputWordBytes]),
      halves_(new std::uint8_t[std::size_t{kChunkWords} * 2]),
      image_(new std::uint8_t[kImageBytes]) {}

std::size_t BlockWords::read(std::uint64_t offset, std::uint8_t* to, std::size_t bytes) {
  // Large runs go straight to the buffer; small ones come through the
  // source's own buffers, which often hold them already (beside the
  // section table, or beside the run before).
  if (bytes >= kDirectBytes)
    return source_.copy(offset, to, bytes);
  std::size_t got = 0;
  while (got < bytes) {
    std::size_t available = 0;
    const std::uint8_t* from = source_.bytesAt(offset + got, available);
    if (available == 0)
      break;
    const std::size_t taken = available < bytes - got ? available : bytes - got;
    std::memcpy(to + got, from, taken);
    got += taken;
  }
  return got;
}

void BlockWords::start(const BlockTable& table, const Block& block) {
  table_ = &table;
  space_ = block.space;
  run_ = block.firstRun;
  intoRun_ = 0;
}

void BlockWords::skip(std::uint32_t words) {
  while (words != 0 && run_ != kNoRun) {
    const Run& run = table_->run(run_);
    const std::uint32_t left = run.words - intoRun_;
    if (words < left) {
      intoRun_ += words;
      return;
    }
    words -= left;
    run_ = run.next;
    intoRun_ = 0;
  }
}

std::uint32_t BlockWords::fill(std::uint32_t most) {
  if (run_ == kNoRun)
    return 0;
  const Run& run = table_->run(run_);
  std::uint32_t words = run.words - intoRun_;
  if (words > most)
    words = most;
  if (words > kChunkWords)
    words = kChunkWords;
  const std::size_t bytes = std::size_t{words} * kInputWordBytes;
  std::uint8_t* const input = input_.get();
  if (run.offset == kPastEnd) {
    if (!allOnes_)
      std::memset(input, 0xFF, std::size_t{kChunkWords} * kInputWordBytes);
    allOnes_ = true;
  } else {
    allOnes_ = false;
    const std::uint64_t offset = run.offset + std::uint64_t{intoRun_} * kInputWordBytes;
    const std::size_t got = read(offset, input, bytes);
    if (got < bytes) {
      // Past the end of the input every byte reads as all ones; a word that
      // the end cuts reads as the reader reads it: all ones where it is
      // big-endian, its bytes kept in the low places where little-endian.
      std::memset(input + got, 0xFF, bytes - got);
      if (order_ == ByteOrder::bigEndian && got % kInputWordBytes != 0)
        std::memset(input + (got - got % kInputWordBytes), 0xFF, kInputWordBytes);
    }
  }
  intoRun_ += words;
  if (intoRun_ == run.words) {
    run_ = run.next;
    intoRun_ = 0;
  }
  return words;
}

const std::uint8_t* BlockWords::next(std::uint32_t most, std::uint32_t& count) {
  count = fill(most);
  if (count == 0)
    return nullptr;
  if (space_ != MemorySpace::I) {
    convertWords(input_.get(), count, order_, false, halves_.get());
    return halves_.get();
  }
  if (order_ == ByteOrder::littleEndian && !allOnes_)
    reverseWordBytes(input_.get(), count);
  return input_.get();
}

std::uint32_t BlockWords::take(std::uint32_t most, std::uint8_t* to) {
  const std::uint32_t count = fill(most);
  if (allOnes_)
    std::memset(to, 0xFF, std::size_t{count} * wordWidth(space_));
  else
    convertWords(input_.get(), count, order_, space_ == MemorySpace::I, to);
  return count;
}

} // namespace coff2qz

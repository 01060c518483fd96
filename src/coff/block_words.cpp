#include "coff/block_words.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "coff/coff_reader.h"

namespace coff2qz {

BlockWords::BlockWords(ByteSource& source, ByteOrder order)
    : source_(source),
      order_(order),
      input_(new std::uint8_t[std::size_t{kChunkWords} * kInputWordBytes]),
      halves_(new std::uint8_t[std::size_t{kChunkWords} * 2]),
      image_(new std::uint8_t[kImageBytes]),
      bytesLast_(source.bytesLast()),
      generation_(source.generation()) {}

void BlockWords::copyWords(std::uint64_t offset, std::uint32_t words, std::uint8_t* to) {
  const std::size_t bytes = std::size_t{words} * kInputWordBytes;
  const std::size_t got = source_.copy(offset, to, bytes);
  if (got < bytes) {
    // Past the end of the input every byte reads as all ones; a word that
    // the end cuts reads as the reader reads it: all ones where it is
    // big-endian, its bytes kept in the low places where little-endian.
    std::memset(to + got, 0xFF, bytes - got);
    if (order_ == ByteOrder::bigEndian && got % kInputWordBytes != 0)
      std::memset(to + (got - got % kInputWordBytes), 0xFF, kInputWordBytes);
  }
  if (order_ == ByteOrder::littleEndian)
    reverseWordBytes(to, words);
}

void BlockWords::readWords(std::uint64_t offset, std::uint32_t words, std::uint8_t* to) {
  const bool fullWidth = space_ == MemorySpace::I;
  while (words != 0) {
    std::size_t available = 0;
    const std::uint8_t* from = source_.bytesAt(offset, available);
    if (available == 0) {
      std::memset(to, 0xFF, std::size_t{words} * wordWidth(space_));
      return;
    }
    const std::size_t whole = std::min<std::size_t>(available / kInputWordBytes, words);
    if (whole != 0) {
      to = convertWords(from, whole, order_, fullWidth, to);
      offset += whole * kInputWordBytes;
      words -= static_cast<std::uint32_t>(whole);
      continue;
    }
    // A word that the end of a buffer, or of the input, cuts.
    std::uint8_t word[kInputWordBytes];
    std::size_t got = 0;
    for (; got < kInputWordBytes; got += available) {
      from = source_.bytesAt(offset + got, available);
      if (available == 0)
        break;
      available = std::min(available, kInputWordBytes - got);
      std::memcpy(word + got, from, available);
    }
    if (got < kInputWordBytes)
      std::memset(order_ == ByteOrder::bigEndian ? word : word + got, 0xFF,
                  order_ == ByteOrder::bigEndian ? kInputWordBytes : kInputWordBytes - got);
    to = convertWords(word, 1, order_, fullWidth, to);
    offset += kInputWordBytes;
    --words;
  }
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

void BlockWords::calledSource() {
  if (!bytesLast_ || source_.generation() != generation_) {
    ++spanEpoch_;
    generation_ = source_.generation();
  }
}

const BlockWords::Span& BlockWords::fetchSpan(std::uint64_t start) {
  Span& span = spans_[spanSlot(start)];
  // Asked for from the start of the source's buffer, a source whose
  // buffers begin at multiples of kSpanBytes gives the whole of it, and so
  // the runs before this one there too (a block read back to front).
  span.bytes = source_.bytesAt(start, span.size);
  calledSource();
  span.start = start;
  span.epoch = spanEpoch_;
  return span;
}

std::uint32_t BlockWords::take(std::uint32_t most, std::uint8_t* to) {
  const std::uint32_t width = wordWidth(space_);
  const bool fullWidth = space_ == MemorySpace::I;
  const bool asTheyStand = fullWidth && order_ == ByteOrder::bigEndian;
  // Others may have read the source since the last call.
  calledSource();
  // The span that the last small run was read from, while it holds.
  const Span* span = nullptr;
  std::uint32_t taken = 0;
  std::uint32_t at = run_, into = intoRun_;
  while (taken < most && at != kNoRun) {
    const Run& run = table_->run(at);
    const std::uint32_t words = std::min(run.words - into, most - taken);
    std::uint8_t* const destination = to + std::size_t{taken} * width;
    const std::size_t bytes = std::size_t{words} * kInputWordBytes;
    const std::uint64_t offset = run.offset + std::uint64_t{into} * kInputWordBytes;
    if (run.offset == kPastEnd) {
      std::memset(destination, 0xFF, std::size_t{words} * width);
    } else if (std::size_t{run.words - into} * kInputWordBytes >= kDirectBytes) {
      // I words have the image's width: those of large runs go straight to
      // their place, however few a call asks for, so that the input is
      // read on from where the last call left it.
      if (fullWidth)
        copyWords(offset, words, destination);
      else
        readWords(offset, words, destination);
      calledSource();
      span = nullptr;
    } else {
      if (span == nullptr || offset < span->start || offset - span->start >= kSpanBytes) {
        const std::uint64_t start = offset - offset % kSpanBytes;
        span = &spans_[spanSlot(start)];
        if (span->epoch != spanEpoch_ || span->start != start)
          span = &fetchSpan(start);
      }
      if (offset - span->start + bytes <= span->size) {
        const std::uint8_t* const from = span->bytes + (offset - span->start);
        if (asTheyStand)
          std::memcpy(destination, from, bytes);
        else
          convertWords(from, words, order_, fullWidth, destination);
      } else {
        readWords(offset, words, destination);
        calledSource();
        span = nullptr;
      }
    }
    taken += words;
    into += words;
    if (into == run.words) {
      at = run.next;
      into = 0;
    }
  }
  run_ = at;
  intoRun_ = into;
  return taken;
}

const std::uint8_t* BlockWords::next(std::uint32_t most, std::uint32_t& count) {
  std::uint8_t* const to = space_ == MemorySpace::I ? input_.get() : halves_.get();
  count = take(std::min(most, kChunkWords), to);
  return count == 0 ? nullptr : to;
}

} // namespace coff2qz

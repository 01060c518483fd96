// The words of a block, read from the input where its runs say they are,
// as the image holds them: big-endian, all 4 bytes of a word in I, the low
// 2 in X and Y; all ones past the end of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "coff/section_words.h"
#include "image/block_table.h"
#include "io/byte_source.h"

namespace coff2qz {

class BlockWords {
public:
  // Reads `source` (which must outlive this object), whose words are in
  // `order`. Throws std::bad_alloc where its buffers cannot be had.
  BlockWords(ByteSource& source, ByteOrder order);

  // Starts on the words of `block` of `table`, from its first.
  void start(const BlockTable& table, const Block& block);
  // The next words of the block, at least 1 and at most `most` (not 0), as
  // `count` words of wordWidth(space) bytes; valid until the next call.
  // Past the block's last word `count` is 0.
  const std::uint8_t* next(std::uint32_t most, std::uint32_t& count);

  // Passes over the next `words` words of the block (at most as many as
  // are left) without reading them.
  void skip(std::uint32_t words);

  // As next, but the words go to `to`, which has room for `most` words of
  // the block's space; returns how many it stored.
  std::uint32_t take(std::uint32_t most, std::uint8_t* to);

  // A buffer of kImageBytes for the image's bytes as they are written.
  std::uint8_t* imageBuffer() const { return image_.get(); }
  static constexpr std::size_t kImageBytes = std::size_t{1} << 20;

  // True once a read of the input failed: what it gave is then not the
  // input's, and its errno is the source's readError().
  bool readFailed() const { return source_.readFailed(); }

  // The most words that one call gives.
  static constexpr std::uint32_t kChunkWords = 256 * 1024;

private:
  // From this many bytes on (a buffer of the file source's) a run's I
  // words are read straight into their destination, not through the
  // source's buffers; the words of smaller runs, and all of X and Y, are
  // converted from those buffers as they stand.
  static constexpr std::size_t kDirectBytes = std::size_t{16} << 10;
  // The size of the file source's buffers, each of which begins at a
  // multiple of it.
  static constexpr std::size_t kSpanBytes = std::size_t{16} << 10;

  // Store the `words` words from input offset `offset` on at `to` as the
  // image holds them, all ones past the end of the input: copied there and
  // put in order in place (I words alone), or converted from the source's
  // buffers.
  void copyWords(std::uint64_t offset, std::uint32_t words, std::uint8_t* to);
  void readWords(std::uint64_t offset, std::uint32_t words, std::uint8_t* to);

  // The source's buffers that small runs are read from, each by where it
  // begins (a multiple of kSpanBytes) in the place that spanSlot gives. A
  // span holds while its epoch is the current one, which changes whenever
  // the source may have let its bytes go.
  struct Span {
    std::uint64_t epoch = 0; // 0: never had
    std::uint64_t start = 0;
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
  };
  static constexpr unsigned kSpanBits = 6;
  static constexpr std::size_t kSpans = std::size_t{1} << kSpanBits;
  // A place for the span that begins at `start`: places a power of two
  // apart in the input (regions read in turn) go to different places.
  static std::size_t spanSlot(std::uint64_t start) {
    return static_cast<std::size_t>((start / kSpanBytes * 0x9E3779B97F4A7C15ull) >>
                                    (64 - kSpanBits));
  }

  // After any call of the source: forgets the spans whose bytes may have gone.
  void calledSource();
  // The span that begins at `start`, got from the source.
  const Span& fetchSpan(std::uint64_t start);

  ByteSource& source_;
  ByteOrder order_;
  std::unique_ptr<std::uint8_t[]> input_;  // what next gives: kChunkWords words of I
  std::unique_ptr<std::uint8_t[]> halves_; // kChunkWords words of X or Y
  std::unique_ptr<std::uint8_t[]> image_;  // kImageBytes
  Span spans_[kSpans];
  bool bytesLast_;           // whether the source's bytes last past its next call
  std::uint64_t generation_; // the source's, when last called
  std::uint64_t spanEpoch_ = 1;

  const BlockTable* table_ = nullptr;
  MemorySpace space_ = MemorySpace::I;
  std::uint32_t run_ = kNoRun; // the run the next word is in
  std::uint32_t intoRun_ = 0;  // words of it given already
};

} // namespace coff2qz

// A file operand of qzinfo and qzcmp: opened, told to be an executable or
// an image, and the image loaded into the three memories the way a loader
// does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "coff/block_words.h"
#include "conversion/executable.h"
#include "image/block_table.h"
#include "loadimage/image_reader.h"

namespace coff2qz {

// The name to show for a path: "-" is standard input.
std::string displayName(const std::string& path);

// `value` in lower-case hex, at least `digits` digits ("00ff").
std::string hexDigits(std::uint32_t value, int digits);

struct LoadedMemory;

// A file operand open for reading ("-": standard input, not closed).
class Operand {
public:
  Operand() = default;
  ~Operand();
  Operand(const Operand&) = delete;
  Operand& operator=(const Operand&) = delete;

  // False with the system's reason when it cannot be opened, and for a
  // directory ("Is a directory") on every system.
  bool open(const std::string& path, std::string& reason);
  std::FILE* stream() const { return stream_; }
  const std::string& name() const { return name_; }

  // The first `bytes` (at most 2) bytes, read past the stream's buffer so
  // that the rest can be read either way; fewer at the end.
  std::size_t peekHead(std::size_t bytes);
  const std::uint8_t* head() const { return head_; }
  std::size_t headBytes() const { return headBytes_; }
  // Whether the first two bytes are the converter's magic number, in
  // either byte order (they are peeked at).
  bool isExecutable();
  // The image bytes: the head, then the rest through the stream.
  ImageBytes imageBytes();
  // Reads the executable that the operand holds into `table`, as the
  // converter reads it; `sections` as for readCoffImage. Throws
  // std::bad_alloc where the reader's buffers cannot be had. A stream that
  // cannot seek is read once, front to back, and never held: only its
  // section table is kept, and, with `wordsToLoad`, the words that
  // loadExecutable puts into memory (those that no later word of the
  // blocks overwrites), found before the stream is read past the table.
  CoffReading readExecutable(BlockTable& table, std::vector<SectionReport>* sections = nullptr,
                             bool wordsToLoad = false);
  // Loads the blocks of `table`, as readExecutable(table, ..., true) read
  // them, into `memory` as the records of the converter's image load; the
  // words are in `order`. False where a read of the input failed; its errno
  // is executableReadError().
  bool loadExecutable(const BlockTable& table, ByteOrder order, LoadedMemory& memory);
  int executableReadError() const { return source_->readError(); }
  // The errno of the first failed read; 0 when none failed.
  int readError() const { return readError_; }
  // "cannot read: REASON" for that read.
  std::string readErrorText() const;

private:
  std::FILE* stream_ = nullptr;
  std::unique_ptr<ByteSource> source_;
  class StreamExecutable;
  StreamExecutable* streamExecutable_ = nullptr; // source_, where it is one
  bool standardInput_ = false;
  std::string name_;
  std::uint8_t head_[2] = {0, 0};
  std::size_t headBytes_ = 0;
  int readError_ = 0;
};

// Why the reader stopped at a fault: "offset N: FAULT" for a malformed
// image (returns 1), or "cannot read: REASON" where the stream failed (2).
int describeImageFault(const Operand& operand, const ImageReader& reader, std::string& message);

// The memories after loading an image: records in file order, a later
// record overwriting the words of an earlier one, word addresses taken
// modulo 0x10000 as the 16-bit address field gives them.
struct LoadedMemory {
  static constexpr std::uint32_t kWords = 0x10000;
  std::vector<std::uint32_t> words[3]; // per space, by word address
  std::vector<std::uint8_t> loaded[3]; // 1 where a record put a word
  std::uint16_t executionAddress = 0;

  LoadedMemory();
  void load(const ImageRecord& record, const std::uint8_t* data);
  // A block of the converter's table, as the records of its image load,
  // its words read through `words`.
  void load(const BlockTable& table, const Block& block, BlockWords& words);
};

} // namespace coff2qz

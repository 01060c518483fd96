#include "io/byte_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "io/kept_bytes.h"
#include "io/platform.h"

namespace coff2qz {

std::size_t ByteSource::copy(std::uint64_t offset, std::uint8_t* destination, std::size_t bytes) {
  std::size_t got = 0;
  for (std::size_t available = 0; got < bytes; got += available) {
    const std::uint8_t* from = bytesAt(offset + got, available);
    if (available == 0)
      break;
    available = std::min(available, bytes - got);
    std::memcpy(destination + got, from, available);
  }
  return got;
}

const std::uint8_t* MemorySource::bytesAt(std::uint64_t offset, std::size_t& available) {
  if (offset >= size_) {
    available = 0;
    return nullptr;
  }
  available = static_cast<std::size_t>(size_ - offset);
  return bytes_ + offset;
}

std::size_t MemorySource::copy(std::uint64_t offset, std::uint8_t* destination, std::size_t bytes) {
  if (offset >= size_)
    return 0;
  const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, size_ - offset));
  std::memcpy(destination, bytes_ + offset, got);
  return got;
}

namespace {

class FileSource final : public ByteSource {
public:
  // Reads `file` from its offset `start` on: the input's offset 0.
  FileSource(std::FILE* file, std::uint64_t start, std::unique_ptr<std::uint8_t[]> buffers)
      : file_(file), start_(start), buffers_(std::move(buffers)) {}

  // Enough buffers for a section table whose contents come from eight
  // places in turn, with room to spare (eight buffers in all are not).
  static constexpr int kWindows = 64;
  static constexpr std::size_t kWindowBytes = std::size_t{16} * 1024;

  const std::uint8_t* bytesAt(std::uint64_t offset, std::size_t& available) override;
  // A buffer's bytes go only when other bytes are loaded into it.
  bool bytesLast() const override { return true; }
  std::uint64_t generation() const override { return loads_; }
  std::size_t copy(std::uint64_t offset, std::uint8_t* destination, std::size_t bytes) override;
  bool readFailed() const override { return readFailed_; }
  int readError() const override { return readError_; }
  std::uint64_t endOffset() const override { return endOffset_; }
  std::uint64_t bytesBefore(std::uint64_t end) override;

private:
  // Finds the end where a read that began at `offset` found nothing: at
  // `offset`, or before it.
  void meetEnd(std::uint64_t offset);
  // Whether the input has a byte at `offset`.
  bool hasByteAt(std::uint64_t offset);
  // The buffer that holds window `number` (its start over kWindowBytes),
  // loaded where none does; which it is becomes the window's hint.
  int find(std::uint64_t number);
  // Loads the window that begins at `start` into a buffer; returns which.
  int load(std::uint64_t start);

  // Where each window may be, by its number modulo kHints: checked, and
  // looked for among all where wrong.
  static constexpr std::size_t kHints = 256;

  struct Window {
    std::uint64_t start = 0;   // file offset, a multiple of kWindowBytes
    std::size_t size = 0;      // bytes loaded
    std::uint64_t lastUse = 0; // 0: never loaded
  };

  std::FILE* file_;
  std::uint64_t start_;
  std::unique_ptr<std::uint8_t[]> buffers_; // kWindows of kWindowBytes
  Window windows_[kWindows];
  std::uint8_t hints_[kHints] = {};
  std::uint64_t useCount_ = 0;
  std::uint64_t lastLoad_ = 0; // where the window loaded last begins
  std::uint64_t loads_ = 0;
  // Where a read first met the end, how far reads have found bytes, and
  // where the FILE stands (the largest value: not known).
  std::uint64_t endOffset_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t bytesFound_ = 0;
  std::uint64_t filePosition_ = std::numeric_limits<std::uint64_t>::max();
  bool readFailed_ = false;
  int readError_ = 0;
  bool sizeTried_ = false; // whether bytesBefore has looked at the system's size
};

const std::uint8_t* FileSource::bytesAt(std::uint64_t offset, std::size_t& available) {
  const std::uint64_t number = offset / kWindowBytes;
  int slot = hints_[number % kHints];
  if (windows_[slot].start != number * kWindowBytes || windows_[slot].lastUse == 0)
    slot = find(number);
  Window& window = windows_[slot];
  window.lastUse = ++useCount_;
  const std::size_t into = static_cast<std::size_t>(offset % kWindowBytes);
  if (into >= window.size) {
    available = 0;
    return nullptr;
  }
  available = window.size - into;
  return buffers_.get() + slot * kWindowBytes + into;
}

// Out of line, so that bytesAt's common case stays small.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
int FileSource::find(std::uint64_t number) {
  const std::uint64_t start = number * kWindowBytes;
  int slot = -1;
  for (int i = 0; i < kWindows && slot < 0; ++i)
    if (windows_[i].lastUse != 0 && windows_[i].start == start)
      slot = i;
  if (slot < 0)
    slot = load(start);
  hints_[number % kHints] = static_cast<std::uint8_t>(slot);
  return slot;
}

int FileSource::load(std::uint64_t start) {
  // A read that goes on from where a buffer ends takes that buffer's
  // place, so that a file read front to back, or each of a few places
  // read front to back in turn, runs through one buffer each and not
  // through all of them (each a few pages that the system would have to
  // give the process). A read of the window just before the one loaded
  // last, the file read back to front, takes the place of the window
  // after that one: it runs through two. Otherwise the least recently used
  // buffer takes the new bytes.
  int slot = -1, oldest = 0;
  for (int i = 0; i < kWindows && slot < 0; ++i) {
    const Window& window = windows_[i];
    if (window.lastUse != 0 &&
        ((window.size == kWindowBytes && window.start + kWindowBytes == start) ||
         (start + kWindowBytes == lastLoad_ && window.start == lastLoad_ + kWindowBytes)))
      slot = i;
    else if (window.lastUse < windows_[oldest].lastUse)
      oldest = i;
  }
  if (slot < 0)
    slot = oldest;
  lastLoad_ = start;
  ++loads_;
  Window& window = windows_[slot];
  window.start = start;
  window.size = copy(start, buffers_.get() + slot * kWindowBytes, kWindowBytes);
  return slot;
}

std::size_t FileSource::copy(std::uint64_t offset, std::uint8_t* destination, std::size_t bytes) {
  if (offset >= endOffset_)
    return 0;
  // Reading on from where the file stands needs no seek.
  if (offset != filePosition_) {
    if (offset > std::numeric_limits<std::uint64_t>::max() - start_ ||
        !platform::seekTo(file_, start_ + offset)) {
      meetEnd(offset);
      return 0;
    }
    filePosition_ = offset;
  }
  const std::size_t got = std::fread(destination, 1, bytes, file_);
  filePosition_ += got;
  if (got != 0 && offset + got > bytesFound_)
    bytesFound_ = offset + got;
  if (got < bytes) {
    if (std::ferror(file_) != 0 && !readFailed_) {
      readError_ = errno;
      readFailed_ = true;
    }
    if (got != 0)
      endOffset_ = offset + got;
    else
      meetEnd(offset);
  }
  return got;
}

std::uint64_t FileSource::bytesBefore(std::uint64_t end) {
  if (end <= bytesFound_ || end == 0)
    return end;
  if (!sizeTried_) {
    // The size that the system gives is a guess (a file under /proc has 0,
    // one under /sys 4096): where a byte is there at its last place, every
    // offset before it has one, and most sections need no look of their own.
    sizeTried_ = true;
    platform::FileVersion version;
    if (platform::fileVersion(file_, version) && version.size > start_ &&
        version.size - start_ > bytesFound_ &&
        endOffset_ == std::numeric_limits<std::uint64_t>::max()) {
      filePosition_ = std::numeric_limits<std::uint64_t>::max();
      if (hasByteAt(version.size - start_ - 1))
        bytesFound_ = version.size - start_;
    }
    if (end <= bytesFound_)
      return end;
  }
  if (endOffset_ == std::numeric_limits<std::uint64_t>::max()) {
    // One byte, the last, tells whether the input reaches `end`.
    filePosition_ = std::numeric_limits<std::uint64_t>::max();
    if (hasByteAt(end - 1)) {
      bytesFound_ = end;
      return end;
    }
    meetEnd(end - 1);
  }
  return end < endOffset_ ? end : endOffset_;
}

void FileSource::meetEnd(std::uint64_t offset) {
  // The end lies after every byte found and at or before `offset`. The
  // size that the system gives is no guide (a file under /proc has 0), so
  // a search for the first missing byte decides, a byte read at a time.
  std::uint64_t low = bytesFound_ < offset ? bytesFound_ : offset, high = offset;
  while (low < high && !readFailed_) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (hasByteAt(middle))
      low = middle + 1;
    else
      high = middle;
  }
  endOffset_ = low;
  // Where the FILE stands is not known any more: the next read seeks.
  filePosition_ = std::numeric_limits<std::uint64_t>::max();
}

bool FileSource::hasByteAt(std::uint64_t offset) {
  std::uint8_t byte = 0;
  if (offset > std::numeric_limits<std::uint64_t>::max() - start_ ||
      !platform::seekTo(file_, start_ + offset))
    return false;
  if (std::fread(&byte, 1, 1, file_) == 1)
    return true;
  if (std::ferror(file_) != 0 && !readFailed_) {
    readError_ = errno;
    readFailed_ = true;
  }
  return false;
}

class StreamSource final : public ByteSource {
public:
  explicit StreamSource(std::FILE* file) : file_(file) {}

  // Keeps the first bytes, read already; false when they cannot be kept.
  bool keepPrefix(const std::uint8_t* prefix, std::size_t bytes) {
    if (bytes == 0)
      return true;
    if (bytes > kChunkBytes || !addChunk())
      return false;
    std::memcpy(chunks_.back().get(), prefix, bytes);
    received_ = bytes;
    return true;
  }

  const std::uint8_t* bytesAt(std::uint64_t offset, std::size_t& available) override;
  bool outOfMemory() const override { return outOfMemory_; }
  bool readFailed() const override { return readFailed_; }
  int readError() const override { return readError_; }
  std::uint64_t endOffset() const override {
    return ended_ ? received_ : std::numeric_limits<std::uint64_t>::max();
  }
  std::uint64_t bytesBefore(std::uint64_t end) override {
    receiveUpTo(end);
    return end < received_ ? end : received_;
  }
  bool keepsWhatItReads() const override { return true; }
  void keepOnly(const std::vector<ByteRange>& ranges) override;

private:
  static constexpr std::size_t kChunkBytes = std::size_t{64} * 1024;

  // Reads on until `end` bytes are received, or to the end of the stream.
  void receiveUpTo(std::uint64_t end);
  // Where the bytes that come next go, and how many may: into the
  // chunks, a kept range, or (passed over) the scratch buffer. Null, with
  // outOfMemory_ set, when memory cannot be had.
  std::uint8_t* destination(std::size_t& room);
  // One more chunk to keep bytes in; false when memory cannot be had.
  bool addChunk();

  std::FILE* file_;
  // Every byte received, in order; once selective_, those received before.
  std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;
  std::uint64_t received_ = 0;
  bool selective_ = false;
  std::uint64_t prefixEnd_ = 0;             // once selective_: the bytes in chunks_
  KeptBytes kept_;                          // once selective_: the bytes kept after them
  std::size_t nextKept_ = 0;                // the first range that ends after received_
  std::unique_ptr<std::uint8_t[]> scratch_; // kChunkBytes, for bytes passed over
  bool ended_ = false;
  bool outOfMemory_ = false;
  bool readFailed_ = false;
  int readError_ = 0;
};

bool StreamSource::addChunk() {
  std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[kChunkBytes]);
  if (!chunk)
    return false;
  try {
    chunks_.push_back(std::move(chunk));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void StreamSource::keepOnly(const std::vector<ByteRange>& ranges) {
  if (selective_)
    return;
  try {
    kept_.assign(ranges, received_);
  } catch (const std::bad_alloc&) {
    return;
  }
  selective_ = true;
  prefixEnd_ = received_;
}

std::uint8_t* StreamSource::destination(std::size_t& room) {
  if (!selective_) {
    if (received_ == chunks_.size() * kChunkBytes && !addChunk()) {
      outOfMemory_ = true;
      return nullptr;
    }
    const std::size_t used = static_cast<std::size_t>(received_ % kChunkBytes);
    room = kChunkBytes - used;
    return chunks_.back().get() + used;
  }
  nextKept_ = kept_.nextEndingAfter(nextKept_, received_);
  if (nextKept_ != kept_.count() && kept_.range(nextKept_).start <= received_) {
    std::uint8_t* const to = kept_.room(nextKept_, room);
    if (to == nullptr)
      outOfMemory_ = true;
    return to;
  }
  if (!scratch_) {
    scratch_.reset(new (std::nothrow) std::uint8_t[kChunkBytes]);
    if (!scratch_) {
      outOfMemory_ = true;
      return nullptr;
    }
  }
  room = kChunkBytes;
  if (nextKept_ != kept_.count() && kept_.range(nextKept_).start - received_ < room)
    room = static_cast<std::size_t>(kept_.range(nextKept_).start - received_);
  return scratch_.get();
}

void StreamSource::receiveUpTo(std::uint64_t end) {
  while (received_ < end && !ended_) {
    std::size_t room = 0;
    std::uint8_t* const to = destination(room);
    if (to == nullptr) {
      ended_ = true;
      return;
    }
    const long long got = platform::readAvailable(file_, to, room);
    if (got < 0) {
      readError_ = errno;
      readFailed_ = true;
    }
    ended_ = got <= 0;
    if (got > 0) {
      if (selective_ && to != scratch_.get())
        kept_.kept(nextKept_, static_cast<std::size_t>(got));
      received_ += static_cast<std::uint64_t>(got);
    }
  }
}

const std::uint8_t* StreamSource::bytesAt(std::uint64_t offset, std::size_t& available) {
  receiveUpTo(offset + 1);
  available = 0;
  if (offset >= received_)
    return nullptr;
  const std::uint64_t inChunks = selective_ ? prefixEnd_ : received_;
  if (offset < inChunks) {
    const std::size_t into = static_cast<std::size_t>(offset % kChunkBytes);
    available =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes - into, inChunks - offset));
    return chunks_[static_cast<std::size_t>(offset / kChunkBytes)].get() + into;
  }
  const std::size_t index = kept_.find(offset);
  const std::uint8_t* const bytes =
      index == KeptBytes::kNone ? nullptr : kept_.bytesAt(index, offset, available);
  if (bytes == nullptr && !readFailed_) {
    // A byte that was passed over: what is read from here on cannot be
    // the input's.
    readError_ = EIO;
    readFailed_ = true;
  }
  return bytes;
}

// The bytes of a few ranges of another source, held.
class HeldSource final : public ByteSource {
public:
  HeldSource(KeptBytes kept, std::uint64_t end) : kept_(std::move(kept)), end_(end) {}

  const std::uint8_t* bytesAt(std::uint64_t offset, std::size_t& available) override {
    const std::size_t index = kept_.find(offset);
    available = 0;
    return index == KeptBytes::kNone ? nullptr : kept_.bytesAt(index, offset, available);
  }
  bool bytesLast() const override { return true; } // nothing is read into them again
  std::uint64_t endOffset() const override { return end_; }
  std::uint64_t bytesBefore(std::uint64_t end) override { return end < end_ ? end : end_; }

private:
  KeptBytes kept_;
  std::uint64_t end_;
};

} // namespace

namespace {

std::unique_ptr<ByteSource> makeFileSourceAt(std::FILE* file, std::uint64_t start) {
  std::unique_ptr<std::uint8_t[]> buffers(
      new (std::nothrow) std::uint8_t[FileSource::kWindows * FileSource::kWindowBytes]);
  if (!buffers)
    return nullptr;
  return std::unique_ptr<ByteSource>(new (std::nothrow)
                                         FileSource(file, start, std::move(buffers)));
}

} // namespace

std::unique_ptr<ByteSource> makeFileSource(std::FILE* file) {
  std::uint64_t start = 0;
  if (!platform::positionOf(file, start))
    start = 0;
  return makeFileSourceAt(file, start);
}

std::unique_ptr<ByteSource> makeStreamSource(std::FILE* file, const std::uint8_t* prefix,
                                             std::size_t prefixBytes) {
  std::unique_ptr<StreamSource> source(new (std::nothrow) StreamSource(file));
  if (!source || !source->keepPrefix(prefix, prefixBytes))
    return nullptr;
  return source;
}

std::unique_ptr<ByteSource> openFileSource(std::FILE* file, const std::uint8_t* prefix,
                                           std::size_t prefixBytes) {
  // The prefix was read from where the input starts, which need not be the
  // file's start (standard input, read from before).
  std::uint64_t position = 0;
  if (platform::isSeekable(file) && platform::positionOf(file, position) && position >= prefixBytes)
    return makeFileSourceAt(file, position - prefixBytes);
  return makeStreamSource(file, prefix, prefixBytes);
}

std::unique_ptr<ByteSource> holdBytes(ByteSource& source, std::vector<ByteRange> ranges) {
  KeptBytes kept;
  kept.assign(std::move(ranges));
  for (std::size_t index = 0; index < kept.count(); ++index) {
    for (;;) {
      std::size_t room = 0;
      std::uint8_t* const to = kept.room(index, room);
      if (to == nullptr) {
        if (kept.fillOffset(index) != kept.range(index).end)
          throw std::bad_alloc();
        break;
      }
      const std::size_t got = source.copy(kept.fillOffset(index), to, room);
      kept.kept(index, got);
      if (got < room)
        break;
    }
  }
  return std::unique_ptr<ByteSource>(new HeldSource(std::move(kept), source.endOffset()));
}

} // namespace coff2qz

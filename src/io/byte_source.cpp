#include "io/byte_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "io/platform.h"

namespace coff2qz {

const std::uint8_t* MemorySource::bytesAt(std::uint64_t offset, std::size_t& available) {
  if (offset >= size_) {
    available = 0;
    return nullptr;
  }
  available = static_cast<std::size_t>(size_ - offset);
  return bytes_ + offset;
}

std::size_t MemorySource::copy(std::uint64_t offset, std::uint8_t* destination,
                               std::size_t bytes) {
  if (offset >= size_)
    return 0;
  const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, size_ - offset));
  std::memcpy(destination, bytes_ + offset, got);
  return got;
}

namespace {

class FileSource final : public ByteSource {
public:
  FileSource(std::FILE* file, std::unique_ptr<std::uint8_t[]> buffers)
      : file_(file), buffers_(std::move(buffers)) {}

  // Enough buffers for a section table whose contents come from eight
  // places in turn, with room to spare (eight buffers in all are not).
  static constexpr int kWindows = 12;
  static constexpr std::size_t kWindowBytes = 16 * 1024;

  const std::uint8_t* bytesAt(std::uint64_t offset, std::size_t& available) override;
  std::size_t copy(std::uint64_t offset, std::uint8_t* destination, std::size_t bytes) override;
  bool readFailed() const override { return readFailed_; }
  int readError() const override { return readError_; }
  std::uint64_t endOffset() const override { return endOffset_; }

private:
  // Takes the end to lie at `offset`, where a read found nothing, or
  // before it: a read that began past the end does not tell where.
  void meetEnd(std::uint64_t offset);

  struct Window {
    std::uint64_t start = 0;   // file offset, a multiple of kWindowBytes
    std::size_t size = 0;      // bytes loaded
    std::uint64_t lastUse = 0; // 0: never loaded
  };

  std::FILE* file_;
  std::unique_ptr<std::uint8_t[]> buffers_; // kWindows of kWindowBytes
  Window windows_[kWindows];
  std::uint64_t useCount_ = 0;
  // Where a read first met the end, and where the FILE stands.
  std::uint64_t endOffset_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t filePosition_ = 0;
  bool readFailed_ = false;
  int readError_ = 0;
};

const std::uint8_t* FileSource::bytesAt(std::uint64_t offset, std::size_t& available) {
  const std::uint64_t start = offset - offset % kWindowBytes;
  int slot = -1;
  for (int i = 0; i < kWindows && slot < 0; ++i)
    if (windows_[i].lastUse != 0 && windows_[i].start == start)
      slot = i;
  if (slot < 0) {
    slot = 0; // the least recently used buffer takes the new bytes
    for (int i = 1; i < kWindows; ++i)
      if (windows_[i].lastUse < windows_[slot].lastUse)
        slot = i;
    Window& window = windows_[slot];
    window.start = start;
    window.size = copy(start, buffers_.get() + slot * kWindowBytes, kWindowBytes);
  }
  Window& window = windows_[slot];
  window.lastUse = ++useCount_;
  const std::size_t into = static_cast<std::size_t>(offset - start);
  if (into >= window.size) {
    available = 0;
    return nullptr;
  }
  available = window.size - into;
  return buffers_.get() + slot * kWindowBytes + into;
}

std::size_t FileSource::copy(std::uint64_t offset, std::uint8_t* destination,
                             std::size_t bytes) {
  if (offset >= endOffset_)
    return 0;
  // Reading on from where the file stands needs no seek.
  if (offset != filePosition_) {
    if (!platform::seekTo(file_, offset)) {
      meetEnd(offset);
      return 0;
    }
    filePosition_ = offset;
  }
  const std::size_t got = std::fread(destination, 1, bytes, file_);
  filePosition_ += got;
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

void FileSource::meetEnd(std::uint64_t offset) {
  endOffset_ = offset;
  std::uint64_t size = 0;
  if (offset != 0 && platform::seekToEnd(file_, size) && size < offset)
    endOffset_ = size;
  // Where the FILE stands is not known any more: the next read seeks.
  filePosition_ = std::numeric_limits<std::uint64_t>::max();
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
    keptBytes_ = bytes;
    return true;
  }

  const std::uint8_t* bytesAt(std::uint64_t offset, std::size_t& available) override;
  std::size_t copy(std::uint64_t offset, std::uint8_t* destination, std::size_t bytes) override;
  bool outOfMemory() const override { return outOfMemory_; }
  bool readFailed() const override { return readFailed_; }
  int readError() const override { return readError_; }
  std::uint64_t endOffset() const override {
    return ended_ ? keptBytes_ : std::numeric_limits<std::uint64_t>::max();
  }

private:
  static constexpr std::size_t kChunkBytes = 64 * 1024;

  // Reads on until `end` bytes are kept, or to the end of the stream.
  void keepUpTo(std::uint64_t end);
  // One more chunk to keep bytes in; false when memory cannot be had.
  bool addChunk();

  std::FILE* file_;
  std::vector<std::unique_ptr<std::uint8_t[]>> chunks_; // every byte read, in order
  std::uint64_t keptBytes_ = 0;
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

void StreamSource::keepUpTo(std::uint64_t end) {
  while (keptBytes_ < end && !ended_) {
    if (keptBytes_ == chunks_.size() * kChunkBytes && !addChunk()) {
      outOfMemory_ = ended_ = true;
      return;
    }
    const std::size_t used = static_cast<std::size_t>(keptBytes_ % kChunkBytes);
    const long long got =
        platform::readAvailable(file_, chunks_.back().get() + used, kChunkBytes - used);
    if (got < 0) {
      readError_ = errno;
      readFailed_ = true;
    }
    ended_ = got <= 0;
    if (got > 0)
      keptBytes_ += static_cast<std::uint64_t>(got);
  }
}

const std::uint8_t* StreamSource::bytesAt(std::uint64_t offset, std::size_t& available) {
  keepUpTo(offset + 1);
  if (offset >= keptBytes_) {
    available = 0;
    return nullptr;
  }
  const std::size_t into = static_cast<std::size_t>(offset % kChunkBytes);
  available = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes - into, keptBytes_ - offset));
  return chunks_[static_cast<std::size_t>(offset / kChunkBytes)].get() + into;
}

std::size_t StreamSource::copy(std::uint64_t offset, std::uint8_t* destination,
                               std::size_t bytes) {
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

} // namespace

std::unique_ptr<ByteSource> makeFileSource(std::FILE* file) {
  std::unique_ptr<std::uint8_t[]> buffers(
      new (std::nothrow) std::uint8_t[FileSource::kWindows * FileSource::kWindowBytes]);
  if (!buffers)
    return nullptr;
  return std::unique_ptr<ByteSource>(new (std::nothrow) FileSource(file, std::move(buffers)));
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
  if (platform::isSeekable(file) && (prefixBytes == 0 || platform::seekTo(file, 0)))
    return makeFileSource(file);
  return makeStreamSource(file, prefix, prefixBytes);
}

} // namespace coff2qz

// Where the COFF reader's bytes come from: bytes in memory, a file that can
// seek, or a stream that cannot. Offsets are bytes from the start of the
// input; reading at or past the end gives nothing and is no error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace coff2qz {

// Input offsets [start, end).
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

class ByteSource {
public:
  virtual ~ByteSource() = default;

  // The bytes from `offset` on that are at hand: at least one, unless
  // `offset` is at or past the end, when `available` is 0. The pointer
  // holds until the next call, or, where bytesLast(), until generation()
  // changes.
  virtual const std::uint8_t* bytesAt(std::uint64_t offset, std::size_t& available) = 0;

  // Whether what bytesAt gives holds past the next call: until
  // generation(), a count of the times that bytes given may have gone,
  // changes.
  virtual bool bytesLast() const { return false; }
  virtual std::uint64_t generation() const { return 0; }

  // Copies up to `bytes` bytes from `offset` on to `destination`; fewer only
  // at the end. Returns how many it copied. By default through bytesAt.
  virtual std::size_t copy(std::uint64_t offset, std::uint8_t* destination, std::size_t bytes);

  // True once bytes could not be had for want of memory: the input then
  // seems to end early, and nothing read from it may be relied on.
  virtual bool outOfMemory() const { return false; }

  // True once reading failed (a read error, as against the end): the input
  // then seems to end early too.
  virtual bool readFailed() const { return false; }
  // The errno of that failure, taken when it happened; 0 when none did.
  virtual int readError() const { return 0; }

  // The size of the input in bytes once a read has met its end, whatever
  // offset the read began at; until then the largest offset.
  virtual std::uint64_t endOffset() const = 0;

  // How many of the input's bytes lie before offset `end`: `end` itself,
  // or the size of the input where it ends before, which endOffset() then
  // gives. Reads no more of the input than it must to tell.
  virtual std::uint64_t bytesBefore(std::uint64_t end) = 0;

  // Whether the source keeps what it reads so that it can be read again
  // (a stream does): told which bytes will be read again, it keeps less.
  virtual bool keepsWhatItReads() const { return false; }
  // From now on, of the bytes not read yet, only those in `ranges` are
  // read again; the rest are passed over, and a read of one of them fails
  // as a read error does. Bytes read already stay. Where the ranges cannot
  // be taken for want of memory, every byte is kept as before.
  virtual void keepOnly(const std::vector<ByteRange>& ranges) { (void)ranges; }
};

// `size` bytes at `bytes`, which must outlive the source.
class MemorySource final : public ByteSource {
public:
  MemorySource(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}
  const std::uint8_t* bytesAt(std::uint64_t offset, std::size_t& available) override;
  bool bytesLast() const override { return true; }
  std::size_t copy(std::uint64_t offset, std::uint8_t* destination, std::size_t bytes) override;
  std::uint64_t endOffset() const override { return size_; }
  std::uint64_t bytesBefore(std::uint64_t end) override { return end < size_ ? end : size_; }

private:
  const std::uint8_t* bytes_;
  std::size_t size_;
};

// The sources of a file opened for binary reading and not read from yet
// (not owned). Each is null when its buffers cannot be had.
//
// A seekable file is read from where it stands, through a few buffers, so
// that the section table and the contents it points to stay at hand
// together; large copies go straight to their destination. The end, once
// met, is taken to stay where it was: the file is not expected to grow
// meanwhile.
std::unique_ptr<ByteSource> makeFileSource(std::FILE* file);
// A stream is read front to back, never further than a call asks for plus
// what the stream has at hand, and every byte read is kept in memory, so
// that any offset can be read again; after keepOnly, only the bytes in its
// ranges.
// `prefix` holds the first bytes of the stream where they were already
// read from it.
std::unique_ptr<ByteSource> makeStreamSource(std::FILE* file, const std::uint8_t* prefix = nullptr,
                                             std::size_t prefixBytes = 0);
// The file source where `file` can seek (a regular file), else the stream
// source (a pipe, a FIFO, a terminal, a character device). `prefix` holds
// the first bytes where they were already read from `file` past its
// buffer: a file that can seek is read from where they began.
std::unique_ptr<ByteSource> openFileSource(std::FILE* file, const std::uint8_t* prefix = nullptr,
                                           std::size_t prefixBytes = 0);

// A copy of the bytes of `source` in `ranges`, as far as the input holds
// them, that reads as `source` does there (and past its end); other
// offsets read as the end. Throws std::bad_alloc.
std::unique_ptr<ByteSource> holdBytes(ByteSource& source, std::vector<ByteRange> ranges);

} // namespace coff2qz

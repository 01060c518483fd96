// libFuzzer target: the whole conversion of one input, from the COFF file
// header to the load image, with fresh state each run.
//
// Input: 4 bytes of execution address (big-endian), then the COFF file.
// Besides crashes and sanitizer reports it aborts on any broken promise of
// the converter: one message per failure and none on success; an image
// that is, record by record as it is written, what the table says (the
// signature; each record's type, length and address, its data the words
// that a second reader of the input gives, all ones past the input's end;
// the end record last; the listing's totals); an image reader that reads
// it back record by record; the listing made alone the same as the one
// made with the image; and the same outcome, message, note of an early
// end, image and listing whether the input is read from memory, from a
// file through its buffers, or from the same file as a stream.
//
// The image is not held: it goes to a stream whose writes are checked as
// they come and only digested, so that an image of gigabytes (an input
// declares them in a few bytes, its words past the end) costs the time of
// writing it and no memory. Its listing, a line a record, is held as the
// converter makes it, and digested. An image larger than kMostImageBytes
// is written and checked up to that many bytes, where the stream refuses
// the write that follows, and the converter must stop and report it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "conversion/executable.h"
#include "conversion/execution_address.h"
#include "io/byte_source.h"
#include "loadimage/image_reader.h"
#include "loadimage/load_image.h"

namespace {

using namespace coff2qz;

// The most bytes of an image that a conversion writes and checks. Every
// block of any size is read, joined, listed and begun; past this the
// stream refuses the next write, and the converter must stop and report
// it. The words past the input's end, which a mutated size declares in
// gigabytes, cost about 20 ms a gigabyte a conversion to write, three
// conversions a run: with the whole of the largest block (2^32 - 1 bytes)
// the target ran 21 inputs a second, with 8 MiB 134.
constexpr std::uint64_t kMostImageBytes = (std::uint64_t{8} << 20) + (std::uint64_t{1} << 20);
// The longest listing that is made alone and held as well as passed on
// (about 30 000 records): making it takes about as long as writing the
// image of its records' words past the end.
constexpr std::size_t kLongestHeldListing = std::size_t{1} << 20;

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

// A 64-bit FNV-1a digest over the 8-byte words of a stream of bytes
// (the last word padded with zeros) and its byte count, the same however
// the stream comes in pieces. Eight bytes a step keep it quick in the
// unoptimised, instrumented build.
class Digest {
public:
  void add(const std::uint8_t* bytes, std::size_t size) {
    count_ += size;
    while (size != 0 && pendingSize_ != 0) {
      pending_[pendingSize_++] = *bytes++;
      --size;
      if (pendingSize_ == 8)
        foldPending();
    }
    if (size == 0)
      return;
    for (; size >= 8; size -= 8, bytes += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes, 8);
      fold(word);
    }
    std::memcpy(pending_, bytes, size);
    pendingSize_ = size;
  }
  void add(const std::string& text) {
    add(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
  // A run of `size` bytes that the check found all ones: its length stands
  // for its bytes (at the place of a piece of the stream, as add's do).
  void addAllOnes(std::uint64_t size) {
    foldPending();
    fold(~std::uint64_t{0});
    fold(size);
    count_ += size;
  }
  std::uint64_t value() const {
    Digest copy = *this;
    copy.foldPending();
    return copy.hash_;
  }
  std::uint64_t count() const { return count_; }
  bool operator==(const Digest& other) const {
    return count() == other.count() && value() == other.value();
  }

private:
  void fold(std::uint64_t word) { hash_ = (hash_ ^ word) * 0x100000001B3ull; }
  void foldPending() {
    if (pendingSize_ == 0)
      return;
    std::uint64_t word = 0;
    std::memcpy(&word, pending_, pendingSize_);
    fold(word);
    pendingSize_ = 0;
  }
  std::uint64_t hash_ = 0xCBF29CE484222325ull;
  std::uint64_t count_ = 0;
  std::uint8_t pending_[8] = {};
  std::size_t pendingSize_ = 0;
};

// A write-only stream that hands its writes to `sink`, unbuffered, so that
// each write of the converter arrives as it made it.
template <typename Sink>
std::FILE* streamTo(Sink& sink) {
  cookie_io_functions_t functions{};
  functions.write = [](void* cookie, const char* bytes, std::size_t size) -> ssize_t {
    return static_cast<Sink*>(cookie)->write(reinterpret_cast<const std::uint8_t*>(bytes), size);
  };
  std::FILE* stream = fopencookie(&sink, "w", functions);
  check(stream != nullptr && std::setvbuf(stream, nullptr, _IONBF, 0) == 0, "a checking stream");
  return stream;
}

// A listing as it is written: digested, up to `limit` bytes; a write past
// them fails.
struct ListingSink {
  std::uint64_t limit = ~std::uint64_t{0};
  Digest digest;
  ssize_t write(const std::uint8_t* bytes, std::size_t size) {
    if (digest.count() == limit)
      return -1;
    if (size > limit - digest.count())
      size = static_cast<std::size_t>(limit - digest.count());
    digest.add(bytes, size);
    return static_cast<ssize_t>(size);
  }
};

// The bytes of an image, for the total that it must come to.
std::uint64_t imageBytes(const BlockTable& table) {
  std::uint64_t bytes = 3 + 6; // the signature and the end record
  for (const Block& block : table) {
    const std::uint64_t records =
        (std::uint64_t{block.wordCount} + maxRecordWords(block.space) - 1) /
        maxRecordWords(block.space);
    bytes += block.byteCount + records * kRecordHeaderBytes;
  }
  return bytes;
}

std::uint64_t recordCount(const BlockTable& table) {
  std::uint64_t records = 0;
  for (const Block& block : table)
    records += (block.wordCount + maxRecordWords(block.space) - 1) / maxRecordWords(block.space);
  return records;
}

// Checks an image as it is written to it, without holding it: it gathers
// the writes into whole pieces (the signature, each record) and checks
// each against what the table says comes next, its words against what
// `words`, a reader of its own, reads for the same block. It takes at most
// `limit` bytes and fails the writes after them.
//
// Words past the end of the input (all ones) are checked whole for the
// first kWholeOnesBytes of them, and after that in part: in each run of
// them within a record its first and last kEdgeBytes bytes, against all
// ones and against what `words` gives for them (passing over the rest),
// the kEdgeBytes on each side of every place where a write of the
// converter ended inside a record, and one 8-byte word every kStrideBytes
// in between. The converter makes such words by filling the room for them
// in its buffer with all ones, a record's worth at most and a buffer at a
// time: a mistake in where or how much it fills (or in how a buffer goes
// out) shows at an edge that is checked whole, and does so from the first
// buffer on, which the whole check covers several times over. What it
// would leave between the edges, bytes of earlier records or input words
// that were in its buffer, would have to fit between two samples. Checking
// every byte would take about as long again as writing them.
class ImageSink {
public:
  ImageSink(const BlockTable& table, BlockWords& words, std::int32_t executionAddress,
            std::uint64_t limit, bool readBack)
      : table_(table), words_(words), executionAddress_(executionAddress), limit_(limit) {
    carry_.reserve(kRecordHeaderBytes + 65535);
    if (readBack)
      reader_ = std::make_unique<ImageReader>(
          [this](std::uint8_t* to, std::size_t wanted) { return giveReader(to, wanted); });
    nextRecord();
  }

  // The stream's write: everything or, at the limit, as much as fits.
  // The write that passes the limit is taken in part, by a byte where it
  // would end there, so that the writer sees a short write (a write that
  // fails whole, the C library may report as made: it shows in the
  // stream's error indicator, which the converter's caller reads).
  ssize_t write(const std::uint8_t* bytes, std::size_t size) {
    if (accepted_ > limit_ || (accepted_ == limit_ && size < 2))
      return -1;
    if (accepted_ + size > limit_)
      size = accepted_ == limit_ ? 1 : static_cast<std::size_t>(limit_ - accepted_);
    accepted_ += size;
    take(bytes, size);
    return static_cast<ssize_t>(size);
  }

  // After the converter's last write: whether it wrote every byte (its
  // report and the stream's error indicator), with its totals.
  void finish(bool written, const Totals& totals) {
    const bool whole = imageBytes(table_) <= limit_;
    if (!whole) {
      check(!written && (accepted_ == limit_ || accepted_ == limit_ + 1),
            "a refused write stops the image and is reported");
      // What is left of a piece that was cut, unchecked but digested.
      digest_.add(carry_.data(), carry_.size());
      return;
    }
    check(written, "write");
    check(done_ && carry_.empty(), "end record last");
    check(totals.outTotal == totals.inTotal + 5 && accepted_ == totals.outTotal + 4 &&
              accepted_ == imageBytes(table_),
          "totals");
    check(records_ == recordCount(table_), "a record for each record's worth of each block");
  }

  const Digest& digest() const { return digest_; }

private:
  static constexpr std::size_t kWholeOnesBytes = std::size_t{8} << 20;
  static constexpr std::size_t kEdgeBytes = 64;
  static constexpr std::size_t kStrideBytes = 4096;

  // Gathers the bytes of whole pieces, and checks each.
  void take(const std::uint8_t* bytes, std::size_t size) {
    while (size != 0) {
      check(!done_, "nothing after the end record");
      if (carry_.empty()) {
        const std::size_t whole = pieceSize(bytes, size);
        if (whole != 0 && whole <= size) {
          piece(bytes, whole);
          bytes += whole;
          size -= whole;
          continue;
        }
      }
      // A piece that this write does not hold whole: gathered, and where
      // the write ended, noted.
      std::size_t wanted = pieceSize(carry_.data(), carry_.size());
      if (wanted == 0) {
        const std::size_t header = signed_ ? kRecordHeaderBytes : 3;
        const std::size_t taken = std::min(size, header - carry_.size());
        carry_.insert(carry_.end(), bytes, bytes + taken);
        bytes += taken;
        size -= taken;
        wanted = pieceSize(carry_.data(), carry_.size());
        if (wanted == 0) {
          splits_.push_back(carry_.size());
          continue;
        }
      }
      const std::size_t taken = std::min(size, wanted - carry_.size());
      carry_.insert(carry_.end(), bytes, bytes + taken);
      bytes += taken;
      size -= taken;
      if (carry_.size() < wanted) {
        splits_.push_back(carry_.size());
        continue;
      }
      piece(carry_.data(), carry_.size());
      carry_.clear();
      splits_.clear();
    }
  }

  // The size of the piece that starts at `bytes`, or 0 where its first
  // `size` bytes do not tell it yet.
  std::size_t pieceSize(const std::uint8_t* bytes, std::size_t size) const {
    if (!signed_)
      return 3;
    if (size == 0)
      return 0;
    if (bytes[0] == kEndRecordType)
      return kRecordHeaderBytes + 1;
    if (size < kRecordHeaderBytes)
      return 0;
    return kRecordHeaderBytes + (std::size_t{bytes[1]} << 8 | bytes[2]);
  }

  // Where the next record's words come from: the next block with words.
  void nextRecord() {
    while (wordsLeft_ == 0 && nextBlock_ < table_.blockCount()) {
      block_ = table_.block(nextBlock_++);
      wordsLeft_ = block_.wordCount;
      address_ = block_.address;
      run_ = block_.firstRun;
      intoRun_ = 0;
      words_.start(table_, block_);
    }
  }

  void piece(const std::uint8_t* bytes, std::size_t size) {
    if (!signed_) {
      check(std::memcmp(bytes, "Q&Z", 3) == 0, "signature");
      digest_.add(bytes, 3);
      signed_ = true;
      offset_ = 3;
      return;
    }
    if (bytes[0] == kEndRecordType)
      endRecord(bytes);
    else
      blockRecord(bytes, size);
    offset_ += size;
  }

  void endRecord(const std::uint8_t* bytes) {
    check(wordsLeft_ == 0, "end record last: after every block's words");
    const std::uint8_t end[6] = {kEndRecordType,
                                 0,
                                 0,
                                 static_cast<std::uint8_t>(executionAddress_ >> 8),
                                 static_cast<std::uint8_t>(executionAddress_),
                                 0};
    check(std::memcmp(bytes, end, 6) == 0, "end record");
    digest_.add(bytes, 6);
    done_ = true;
    if (reader_) {
      readFrom(bytes, 6);
      check(reader_->next() == ImageReader::Step::end && readerLeft_ == 0,
            "the reader takes the end record");
      check(reader_->executionAddress() == static_cast<std::uint16_t>(executionAddress_),
            "the reader's execution address");
    }
  }

  void blockRecord(const std::uint8_t* bytes, std::size_t size) {
    check(bytes[0] <= 2, "record type");
    const auto space = static_cast<MemorySpace>(bytes[0]);
    const std::uint32_t width = wordWidth(space);
    const std::uint32_t length = std::uint32_t{bytes[1]} << 8 | bytes[2];
    const std::uint32_t address = std::uint32_t{bytes[3]} << 8 | bytes[4];
    check(length != 0 && length <= kMaxRecordBytes && length % width == 0, "record length");
    check(wordsLeft_ != 0, "a record within the table's blocks");
    check(space == block_.space, "record type: the block's space");
    const std::uint32_t recordWords = length / width;
    check(recordWords == std::min(wordsLeft_, maxRecordWords(space)),
          "record length: as many words as the block has left, up to a record's worth");
    check(address == (address_ & 0xFFFF), "record address");
    digest_.add(bytes, kRecordHeaderBytes);
    if (reader_) {
      readFrom(bytes, size);
      check(reader_->next() == ImageReader::Step::block && readerLeft_ == 0,
            "the reader takes the record whole");
      const ImageRecord& record = reader_->record();
      check(record.offset == offset_ && record.space == space && record.address == address &&
                record.length == length,
            "the reader's record");
      check(std::memcmp(reader_->data(), bytes + kRecordHeaderBytes, width) == 0 &&
                std::memcmp(reader_->data() + length - width, bytes + size - width, width) == 0,
            "the reader's record data");
    }

    // The data, run by run of the block.
    const std::uint8_t* const data = bytes + kRecordHeaderBytes;
    for (std::uint32_t at = 0; at < recordWords;) {
      check(run_ != kNoRun, "the block's runs hold its words");
      const Run& run = table_.run(run_);
      const std::uint32_t count = std::min(run.words - intoRun_, recordWords - at);
      const std::uint8_t* const from = data + std::size_t{at} * width;
      const std::size_t runBytes = std::size_t{count} * width;
      if (run.offset != kPastEnd) {
        expectWords(from, count, width);
        digest_.add(from, runBytes);
      } else {
        allOnes(from, runBytes, kRecordHeaderBytes + std::size_t{at} * width);
        if (onesChecked_ < kWholeOnesBytes || count <= 2 * kEdgeWords) {
          expectWords(from, count, width);
        } else {
          expectWords(from, kEdgeWords, width);
          words_.skip(count - 2 * kEdgeWords);
          expectWords(from + runBytes - std::size_t{kEdgeWords} * width, kEdgeWords, width);
        }
        onesChecked_ += runBytes;
        digest_.addAllOnes(runBytes);
      }
      at += count;
      intoRun_ += count;
      if (intoRun_ == run.words) {
        run_ = run.next;
        intoRun_ = 0;
      }
    }
    ++records_;
    wordsLeft_ -= recordWords;
    address_ += recordWords;
    nextRecord();
  }

  // `count` words at `bytes` are the next that words_ gives.
  void expectWords(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t width) {
    while (count != 0) {
      std::uint32_t got = 0;
      const std::uint8_t* expected = words_.next(count, got);
      check(got != 0 && got <= count && std::memcmp(bytes, expected, std::size_t{got} * width) == 0,
            "record data");
      bytes += std::size_t{got} * width;
      count -= got;
    }
  }

  // `size` bytes at `bytes`, `at` bytes into the current piece, are all
  // ones: as the class comment says.
  void allOnes(const std::uint8_t* bytes, std::size_t size, std::size_t at) {
    static const struct Ones {
      std::uint8_t bytes[kMaxRecordBytes];
      Ones() { std::memset(bytes, 0xFF, sizeof bytes); }
    } ones;
    const auto onesAt = [&](std::size_t from, std::size_t to) {
      if (from < to)
        check(std::memcmp(bytes + from, ones.bytes, to - from) == 0,
              "record data: all ones past the end of the input");
    };
    if (onesChecked_ < kWholeOnesBytes || size <= 2 * kEdgeBytes) {
      onesAt(0, size);
      return;
    }
    onesAt(0, kEdgeBytes);
    onesAt(size - kEdgeBytes, size);
    for (const std::size_t split : splits_)
      if (split > at && split < at + size)
        onesAt(split - at > kEdgeBytes ? split - at - kEdgeBytes : 0,
               std::min(size, split - at + kEdgeBytes));
    for (std::size_t from = kStrideBytes; from + 8 <= size; from += kStrideBytes) {
      std::uint64_t word;
      std::memcpy(&word, bytes + from, 8);
      check(word == ~std::uint64_t{0}, "record data: all ones past the end of the input");
    }
  }

  // The image reader reads the piece at `bytes` next.
  void readFrom(const std::uint8_t* bytes, std::size_t size) {
    readerFrom_ = bytes;
    readerLeft_ = size;
  }
  std::size_t giveReader(std::uint8_t* to, std::size_t wanted) {
    std::size_t given = 0;
    if (!readerSigned_) {
      // The signature, checked already, before the first record.
      const std::size_t taken = std::min<std::size_t>(wanted, 3 - signatureGiven_);
      std::memcpy(to, &"Q&Z"[signatureGiven_], taken);
      signatureGiven_ += taken;
      readerSigned_ = signatureGiven_ == 3;
      given = taken;
    }
    const std::size_t taken = std::min(wanted - given, readerLeft_);
    std::memcpy(to + given, readerFrom_, taken);
    readerFrom_ += taken;
    readerLeft_ -= taken;
    return given + taken;
  }

  static constexpr std::uint32_t kEdgeWords = kEdgeBytes / 4;

  const BlockTable& table_;
  BlockWords& words_;
  const std::int32_t executionAddress_;
  const std::uint64_t limit_;
  std::uint64_t accepted_ = 0;
  Digest digest_;

  // The piece that the writes so far hold in part, and where in it each
  // of them ended.
  std::vector<std::uint8_t> carry_;
  std::vector<std::size_t> splits_;
  bool signed_ = false; // the signature came
  bool done_ = false;   // the end record came
  std::uint64_t offset_ = 0;
  std::uint64_t records_ = 0;
  std::size_t onesChecked_ = 0;

  // What comes next: the block, its words left, the address of the next,
  // and the run that holds it.
  std::size_t nextBlock_ = 0;
  Block block_;
  std::uint32_t wordsLeft_ = 0;
  std::uint32_t address_ = 0;
  std::uint32_t run_ = kNoRun;
  std::uint32_t intoRun_ = 0;

  // Reading the image back.
  std::unique_ptr<ImageReader> reader_;
  const std::uint8_t* readerFrom_ = nullptr;
  std::size_t readerLeft_ = 0;
  std::size_t signatureGiven_ = 0;
  bool readerSigned_ = false;
};

struct Outcome {
  Rejection rejection = Rejection::none;
  std::string message, note;
  bool written = false;
  Digest image, listing;
  bool operator==(const Outcome& other) const {
    return rejection == other.rejection && message == other.message && note == other.note &&
           written == other.written && image == other.image && listing == other.listing;
  }
};

// Converts from `source`, checking every promise on the way; the `first`
// of the conversions of an input also reads its image back, and makes its
// listing alone.
Outcome convert(ByteSource& source, std::int32_t executionAddress, bool first) {
  CoffInput input(source);
  BlockTable table;
  Outcome outcome;
  const CoffReading reading = readCoffImage(input, table);
  outcome.rejection = reading.rejection;
  outcome.message = rejectionMessage(reading.rejection, "input");
  outcome.note = endOfInputNote(reading, "input");
  check((outcome.rejection == Rejection::none) == outcome.message.empty(),
        "one message for each rejection, none on success");
  check(outcome.message.find('\n') == std::string::npos, "a message of one line");
  check((reading.bytesPastEnd != 0) == !outcome.note.empty(), "a note where bytes are missing");
  if (outcome.rejection != Rejection::none)
    return outcome;
  check(reading.bytesPastEnd == 0 || reading.inputEnd == source.endOffset(),
        "the note names the end of the input");
  check(table.blockCount() <= kMaxBlocks, "table limit");
  for (const Block& block : table)
    check(block.byteCount == block.wordCount * wordWidth(block.space), "block sizes");

  BlockWords words(source, reading.header.byteOrder), again(source, reading.header.byteOrder);
  ImageSink sink(table, again, executionAddress, kMostImageBytes, first);
  std::FILE* const image = streamTo(sink);
  Totals totals;
  std::string listing;
  outcome.written = writeLoadImage(image, table, &words, executionAddress, totals, &listing) &&
                    !std::ferror(image);
  std::fclose(image); // unbuffered: nothing is left to write
  sink.finish(outcome.written, totals);
  check(!words.readFailed() && !again.readFailed(), "the input read");
  outcome.image = sink.digest();
  outcome.listing.add(listing);

  // The listing: a line for each record written and, where the image is
  // whole, the totals line last.
  std::size_t lines = 0;
  for (const char *at = listing.data(), *end = at + listing.size();
       (at = static_cast<const char*>(std::memchr(at, '\n', end - at))) != nullptr; ++at)
    ++lines;
  check(listing.empty() || listing.back() == '\n', "a listing of whole lines");
  if (outcome.written) {
    check(lines == recordCount(table) + 1, "a listing line for each record, and the totals");
    std::string last = "In: ";
    appendDecimal(last, totals.inTotal);
    last += ", out: ";
    appendDecimal(last, totals.outTotal);
    last += '\n';
    check(listing.size() >= last.size() &&
              listing.compare(listing.size() - last.size(), last.size(), last) == 0,
          "the listing's totals");
  }

  // What depends on the table's blocks alone, not on how the input is
  // read, is checked once: the listing made alone is the same, the whole
  // of it, or where the image was cut as far as the listing made with it
  // went. It is held, where it is short, and else passed on as it is made.
  if (!first)
    return outcome;
  if (outcome.written && listing.size() <= kLongestHeldListing) {
    Totals totalsListed;
    std::string heldListing;
    check(writeLoadImage(nullptr, table, nullptr, executionAddress, totalsListed, &heldListing) &&
              heldListing == listing && totalsListed.outTotal == totals.outTotal,
          "the listing alone as with the image");
  }
  ListingSink alone;
  if (!outcome.written)
    alone.limit = listing.size();
  std::FILE* const listed = streamTo(alone);
  const bool listedWhole = putListing(table, executionAddress, listed) && !std::ferror(listed);
  std::fclose(listed);
  check(listedWhole == outcome.written && alone.digest == outcome.listing,
        "the listing alone, passed on, as with the image");
  return outcome;
}

// A temporary file that holds `data` alone, positioned at its start.
std::FILE* fileHolding(std::FILE* file, const std::uint8_t* data, std::size_t size) {
  check(file != nullptr && ftruncate(fileno(file), 0) == 0, "temporary file");
  std::rewind(file);
  check(std::fwrite(data, 1, size, file) == size && std::fflush(file) == 0, "temporary file");
  std::rewind(file);
  return file;
}

// The files that the file and the stream source read, made before the
// first input (which the fuzzer would otherwise run again to look for a
// leak, for their memory).
std::FILE* forFile = nullptr;
std::FILE* forStream = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  forFile = std::tmpfile();
  forStream = std::tmpfile();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::int32_t executionAddress = kDefaultExecutionAddress;
  if (size >= 4) {
    executionAddress =
        static_cast<std::int32_t>(std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16 |
                                  std::uint32_t{data[2]} << 8 | data[3]);
    data += 4;
    size -= 4;
  }
  // The image is read back once: the others are the same, by their digests.
  MemorySource memory(data, size);
  const Outcome fromMemory = convert(memory, executionAddress, true);

  const std::unique_ptr<ByteSource> file = makeFileSource(fileHolding(forFile, data, size));
  const std::unique_ptr<ByteSource> stream = makeStreamSource(fileHolding(forStream, data, size));
  check(file && stream, "sources");
  check(convert(*file, executionAddress, false) == fromMemory, "the file reads as memory does");
  check(convert(*stream, executionAddress, false) == fromMemory, "the stream reads as memory does");
  return 0;
}

// libFuzzer target: the whole conversion of one input, from the COFF file
// header to the load image written into memory, with fresh state each run.
//
// Input: 4 bytes of execution address (big-endian), then the COFF file.
// Besides crashes and sanitizer reports it aborts on any broken promise of
// the converter: one message per failure and none on success, an image
// whose records add up to the listing's totals, and the same outcome,
// message, note of an early end, image and listing whether the input is
// read from memory, from a file through its buffers, or from the same file
// as a stream.
#include <unistd.h>

#include <algorithm>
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

// The table holds where its words lie, not the words: 1 MiB holds the
// runs of tens of thousands of sections.
constexpr std::size_t kBudgetBytes = 1u << 20;
// The largest image that a run writes and checks.
constexpr std::uint64_t kLargestImage = std::uint64_t{2} << 20;

struct MemoryFile {
  char* bytes = nullptr;
  std::size_t size = 0;
  std::FILE* file = open_memstream(&bytes, &size);
  ~MemoryFile() {
    if (file != nullptr)
      std::fclose(file);
    std::free(bytes);
  }
  void flush() { std::fflush(file); }
};

// A load image in memory, parsed whole: its block records in file order.
struct LoadImage {
  std::vector<ImageRecord> records;
  std::uint16_t executionAddress = 0;
};

// `size` bytes at `bytes`, read in order.
ImageBytes bytesOf(const std::uint8_t* bytes, std::size_t size) {
  return [bytes, size, at = std::size_t{0}](std::uint8_t* destination, std::size_t wanted) mutable {
    const std::size_t got = std::min(wanted, size - at);
    if (got != 0)
      std::memcpy(destination, bytes + at, got);
    at += got;
    return got;
  };
}

// Parses `size` bytes as a load image. False, with `error` set, at the
// first fault.
bool parseLoadImage(const std::uint8_t* bytes, std::size_t size, LoadImage& image,
                    ImageError& error) {
  image = LoadImage{};
  ImageReader reader(bytesOf(bytes, size));
  for (;;) {
    switch (reader.next()) {
    case ImageReader::Step::block:
      image.records.push_back(reader.record());
      break;
    case ImageReader::Step::end:
      image.executionAddress = reader.executionAddress();
      return true;
    case ImageReader::Step::fault:
      error = reader.error();
      return false;
    }
  }
}

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

// Walks the image record by record and checks it against the table.
void checkImage(const std::uint8_t* image, std::size_t size, const BlockTable& table,
                BlockWords& words, const Totals& totals, std::int32_t executionAddress) {
  check(size >= 9 && std::memcmp(image, "Q&Z", 3) == 0, "signature");
  check(totals.outTotal == totals.inTotal + 5 && size == totals.outTotal + 4, "totals");
  std::size_t offset = 3;
  for (const Block& block : table) {
    std::uint32_t wordsLeft = block.wordCount;
    std::uint32_t address = block.address;
    const std::uint32_t width = wordWidth(block.space);
    words.start(table, block);
    while (wordsLeft != 0) {
      check(offset + 5 <= size, "record header inside the image");
      const std::uint32_t length = std::uint32_t{image[offset + 1]} << 8 | image[offset + 2];
      check(image[offset] == static_cast<std::uint8_t>(block.space), "record type");
      check(length != 0 && length <= 32767 && length % width == 0, "record length");
      check((std::uint32_t{image[offset + 3]} << 8 | image[offset + 4]) == (address & 0xFFFF),
            "record address");
      check(offset + 5 + length <= size, "record data inside the image");
      const std::uint32_t recordWords = length / width;
      check(recordWords <= wordsLeft, "record within its block");
      for (std::uint32_t at = 0; at < recordWords;) {
        std::uint32_t count = 0;
        const std::uint8_t* data = words.next(recordWords - at, count);
        check(count != 0 && std::memcmp(image + offset + 5 + at * width, data,
                                        std::size_t{count} * width) == 0,
              "record data");
        at += count;
      }
      wordsLeft -= recordWords;
      address += recordWords;
      offset += 5 + length;
    }
  }
  const std::uint8_t end[6] = {3,
                               0,
                               0,
                               static_cast<std::uint8_t>(executionAddress >> 8),
                               static_cast<std::uint8_t>(executionAddress),
                               0};
  check(offset + 6 == size && std::memcmp(image + offset, end, 6) == 0, "end record last");

  // The image reader takes it as well-formed, with the same records.
  LoadImage parsed;
  ImageError error;
  check(parseLoadImage(image, size, parsed, error), "the reader accepts the image");
  check(parsed.executionAddress == static_cast<std::uint16_t>(executionAddress),
        "the reader's execution address");
  std::size_t records = 0;
  for (const Block& block : table)
    records += (block.wordCount + maxRecordWords(block.space) - 1) / maxRecordWords(block.space);
  check(parsed.records.size() == records, "the reader's records");
}

struct Outcome {
  Rejection rejection = Rejection::none;
  std::string message, note, listing, image;
  bool operator==(const Outcome& other) const {
    return rejection == other.rejection && message == other.message && note == other.note &&
           listing == other.listing && image == other.image;
  }
};

// Converts from `source`, checking every promise on the way.
Outcome convert(ByteSource& source, std::int32_t executionAddress) {
  CoffInput input(source);
  BlockTable table(kBudgetBytes);
  MemoryFile image;
  check(image.file != nullptr, "memory stream");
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

  // An image that the input declares far larger than it is (its words past
  // the end) is neither listed nor written: its image would take the
  // target's time, and its listing, a line a record, the target's memory.
  std::uint64_t declared = 0;
  for (const Block& block : table)
    declared += block.byteCount;
  if (declared > kLargestImage)
    return outcome;
  Totals totals, totalsListed;
  std::string listed;
  check(writeLoadImage(nullptr, table, nullptr, executionAddress, totalsListed, &listed),
        "the listing alone");
  BlockWords words(source, reading.header.byteOrder), again(source, reading.header.byteOrder);
  check(writeLoadImage(image.file, table, &words, executionAddress, totals, &outcome.listing),
        "write");
  check(listed == outcome.listing && totalsListed.outTotal == totals.outTotal,
        "the listing alone as with the image");
  check(!words.readFailed(), "the input read");
  image.flush();
  checkImage(reinterpret_cast<const std::uint8_t*>(image.bytes), image.size, table, again, totals,
             executionAddress);
  outcome.image.assign(image.bytes, image.size);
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::int32_t executionAddress = kDefaultExecutionAddress;
  if (size >= 4) {
    executionAddress =
        static_cast<std::int32_t>(std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16 |
                                  std::uint32_t{data[2]} << 8 | data[3]);
    data += 4;
    size -= 4;
  }
  MemorySource memory(data, size);
  const Outcome fromMemory = convert(memory, executionAddress);

  static std::FILE* const forFile = std::tmpfile();
  static std::FILE* const forStream = std::tmpfile();
  const std::unique_ptr<ByteSource> file = makeFileSource(fileHolding(forFile, data, size));
  const std::unique_ptr<ByteSource> stream = makeStreamSource(fileHolding(forStream, data, size));
  check(file && stream, "sources");
  check(convert(*file, executionAddress) == fromMemory, "the file reads as memory does");
  check(convert(*stream, executionAddress) == fromMemory, "the stream reads as memory does");
  return 0;
}

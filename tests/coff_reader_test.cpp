// Field reads at and past the end of the input, the file header, section
// headers, section selection and the transfer of section words.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>

#include "coff/block_words.h"
#include "coff/coff_reader.h"
#include "conversion/executable.h"
#include "fixture/coff_fixture.h"
#include "io/kept_bytes.h"
#include "io/platform.h"
#include "support/test_support.h"

namespace coff2qz {
namespace {

using test::Bytes;
using test::fromHex;

// A source whose bytes hold only until its next call: each call's go in
// its one buffer, which the next call scribbles over first.
class OneBufferSource final : public ByteSource {
public:
  explicit OneBufferSource(const Bytes& bytes) : bytes_(bytes), buffer_(16384) {}
  const std::uint8_t* bytesAt(std::uint64_t offset, std::size_t& available) override {
    std::fill(buffer_.begin(), buffer_.end(), std::uint8_t{0xA5});
    available = 0;
    if (offset >= bytes_.size())
      return nullptr;
    available = std::min<std::size_t>(buffer_.size(), bytes_.size() - offset);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), available, buffer_.begin());
    return buffer_.data();
  }
  std::uint64_t endOffset() const override { return bytes_.size(); }
  std::uint64_t bytesBefore(std::uint64_t end) override {
    return std::min<std::uint64_t>(end, bytes_.size());
  }

private:
  const Bytes& bytes_;
  Bytes buffer_;
};

// The same bytes as an input held in memory, as an input read from a
// file, and as one read from a pipe, so that every reader test covers
// every source.
class Inputs {
public:
  explicit Inputs(const Bytes& bytes) : bytes_(bytes), feed_(bytes) {
    test::writeFile(dir_.file("input"), bytes_);
    file_.reset(std::fopen(dir_.file("input").c_str(), "rb"));
    pipe_.reset(test::openDescriptor(feed_.readEnd(), "rb"));
    if (!file_ || !pipe_)
      throw std::runtime_error("cannot open the input fixture");
    memorySource_ = std::make_unique<MemorySource>(bytes_.data(), bytes_.size());
    fileSource_ = openFileSource(file_.get());
    pipeSource_ = openFileSource(pipe_.get());
    memory_ = std::make_unique<CoffInput>(*memorySource_);
    fromFile_ = std::make_unique<CoffInput>(*fileSource_);
    fromPipe_ = std::make_unique<CoffInput>(*pipeSource_);
  }
  CoffInput& memory() { return *memory_; }
  CoffInput& file() { return *fromFile_; }
  CoffInput& pipe() { return *fromPipe_; }

private:
  Bytes bytes_;
  test::TempDir dir_;
  test::PipeFeed feed_;
  platform::FilePtr file_, pipe_;
  std::unique_ptr<ByteSource> memorySource_, fileSource_, pipeSource_;
  std::unique_ptr<CoffInput> memory_, fromFile_, fromPipe_;
};

template <typename Check>
void forEachSource(const Bytes& bytes, Check check) {
  Inputs inputs(bytes);
  {
    SCOPED_TRACE("input in memory");
    check(inputs.memory());
  }
  {
    SCOPED_TRACE("input from a file");
    check(inputs.file());
  }
  {
    SCOPED_TRACE("input from a pipe");
    check(inputs.pipe());
  }
}

struct FieldCase {
  const char* present; // the bytes left before the end of the input
  std::uint16_t big16, little16;
  std::uint32_t big32, little32;
};

TEST(FieldReads, MissingBytesAreAllOnesFromTheirOwnPlaceUpward) {
  const FieldCase cases[] = {
      {"", 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
      {"12", 0xFFFF, 0xFF12, 0xFFFFFFFF, 0xFFFFFF12},
      {"12 34", 0x1234, 0x3412, 0xFFFFFFFF, 0xFFFF3412},
      {"12 34 56", 0x1234, 0x3412, 0xFFFFFFFF, 0xFF563412},
      {"12 34 56 78", 0x1234, 0x3412, 0x12345678, 0x78563412},
      {"FF FE 80 00", 0xFFFE, 0xFEFF, 0xFFFE8000, 0x0080FEFF},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.present);
    forEachSource(fromHex(c.present), [&](CoffInput& input) {
      EXPECT_EQ(readU16(input, ByteOrder::bigEndian), c.big16);
      input.seekTo(0);
      EXPECT_EQ(readU16(input, ByteOrder::littleEndian), c.little16);
      input.seekTo(0);
      EXPECT_EQ(readU32(input, ByteOrder::bigEndian), c.big32);
      input.seekTo(0);
      EXPECT_EQ(readU32(input, ByteOrder::littleEndian), c.little32);
    });
  }
}

TEST(FieldReads, SeeksAndReadsWorkAfterMeetingTheEnd) {
  Bytes bytes(200000);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  forEachSource(bytes, [&](CoffInput& input) {
    input.seekTo(bytes.size() - 2);
    EXPECT_EQ(readU32(input, ByteOrder::bigEndian), 0xFFFFFFFFu);
    input.seekTo(5000000000ull); // far beyond the end, past 32 bits
    EXPECT_EQ(input.readByte(), -1);
    EXPECT_EQ(input.position(), 5000000000ull);
    // Back inside, across a boundary of the reader's buffers (at 64 KiB).
    input.seekTo(65534);
    const std::uint32_t expected = std::uint32_t{bytes[65534]} << 24 |
                                   std::uint32_t{bytes[65535]} << 16 |
                                   std::uint32_t{bytes[65536]} << 8 | bytes[65537];
    EXPECT_EQ(readU32(input, ByteOrder::bigEndian), expected);
    input.seekTo(3);
    EXPECT_EQ(input.readByte(), bytes[3]);
    EXPECT_EQ(input.position(), 4u);
  });
}

TEST(FieldReads, TheEndIsFoundWhereverTheReadThatMeetsItBegins) {
  // Sizes around the reader's buffers, and a few small ones, each met
  // first far past the end: the end found is the size, and the contents
  // before it are all there.
  for (const std::size_t size : {1, 2, 3, 5, 8, 13, 40, 41, 4095, 4096, 4097, 16383, 16384, 16385,
                                 65535, 65536, 65537, 70000}) {
    SCOPED_TRACE(size);
    Bytes bytes(size);
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
    forEachSource(bytes, [&](CoffInput& input) {
      input.seekTo(5000000000ull);
      EXPECT_EQ(input.readByte(), -1);
      EXPECT_EQ(input.endOffset(), bytes.size());
      input.seekTo(size / 2);
      EXPECT_EQ(input.readByte(), bytes[size / 2]);
      input.seekTo(bytes.size() - 1);
      EXPECT_EQ(input.readByte(), bytes.back());
      EXPECT_EQ(input.readByte(), -1);
    });
  }
}

// A file under /proc says that its size is 0, and holds bytes all the same.
TEST(FieldReads, AFileThatGivesNoSizeIsReadToItsEnd) {
  const char* const path = "/proc/self/cmdline";
  const platform::FilePtr reference(std::fopen(path, "rb"));
  if (!reference || !platform::isSeekable(reference.get()))
    GTEST_SKIP() << path << " is no seekable file here";
  Bytes expected;
  for (int c; (c = std::fgetc(reference.get())) != EOF;)
    expected.push_back(static_cast<std::uint8_t>(c));
  ASSERT_FALSE(expected.empty());
  const platform::FilePtr file(std::fopen(path, "rb"));
  ASSERT_TRUE(file);
  const std::unique_ptr<ByteSource> source = openFileSource(file.get());
  ASSERT_TRUE(source);
  CoffInput input(*source);
  input.seekTo(1u << 20);
  EXPECT_EQ(input.readByte(), -1);
  EXPECT_EQ(input.endOffset(), expected.size());
  Bytes read(expected.size() + 8);
  input.seekTo(0);
  read.resize(input.read(read.data(), read.size()));
  EXPECT_EQ(read, expected);
}

struct HeaderCase {
  const char* bytes;
  HeaderOutcome outcome;
  ByteOrder order;
  std::uint16_t nscns;
};

TEST(FileHeader, RecognisesBothMagicsInBothOrders) {
  // magic, nscns 2, timdat, symptr, nsyms, opthdr 0, then the flags.
  const HeaderCase cases[] = {
      {"B5 B3 0002 00000000 00000000 00000000 0000 0002", HeaderOutcome::ok, ByteOrder::bigEndian,
       2},
      {"B5 B4 0002 00000000 00000000 00000000 0000 0002", HeaderOutcome::ok, ByteOrder::bigEndian,
       2},
      {"B3 B5 0200 00000000 00000000 00000000 0000 0200", HeaderOutcome::ok,
       ByteOrder::littleEndian, 2},
      {"B4 B5 0200 00000000 00000000 00000000 0000 0200", HeaderOutcome::ok,
       ByteOrder::littleEndian, 2},
      {"B5 B3 0002 00000000 00000000 00000000 0000 0001", HeaderOutcome::notExecutable,
       ByteOrder::bigEndian, 2},
      {"B3 B5 0200 00000000 00000000 00000000 0000 FDFF", HeaderOutcome::notExecutable,
       ByteOrder::littleEndian, 2},
      // A file that ends right after the magic: every field is all ones.
      {"B5 B3", HeaderOutcome::ok, ByteOrder::bigEndian, 0xFFFF},
      {"B4 B5", HeaderOutcome::ok, ByteOrder::littleEndian, 0xFFFF},
      {"", HeaderOutcome::notCoff, ByteOrder::bigEndian, 0},
      {"B5", HeaderOutcome::notCoff, ByteOrder::bigEndian, 0},
      {"B3", HeaderOutcome::notCoff, ByteOrder::bigEndian, 0},
      {"B5 B5 0002 00000000 00000000 00000000 0000 0002", HeaderOutcome::notCoff,
       ByteOrder::bigEndian, 0},
      {"7F 45 4C 46", HeaderOutcome::notCoff, ByteOrder::bigEndian, 0},
      {"00 00", HeaderOutcome::notCoff, ByteOrder::bigEndian, 0},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.bytes);
    forEachSource(fromHex(c.bytes), [&](CoffInput& input) {
      const FileHeader header = readFileHeader(input);
      EXPECT_EQ(header.outcome, c.outcome);
      if (header.outcome != HeaderOutcome::notCoff) {
        EXPECT_EQ(header.byteOrder, c.order);
      }
      if (header.outcome == HeaderOutcome::ok) {
        EXPECT_EQ(header.f_nscns, c.nscns);
      }
    });
  }
}

TEST(FileHeader, PassesOverTheOptionalHeader) {
  for (int opthdr : {0, 28}) {
    const Bytes bytes = fixture::buildFromText("opthdr " + std::to_string(opthdr));
    forEachSource(bytes, [&](CoffInput& input) {
      ASSERT_EQ(readFileHeader(input).outcome, HeaderOutcome::ok);
      EXPECT_EQ(input.position(), 20u + opthdr);
    });
  }
}

TEST(SectionHeader, ReadsItsFieldsInEitherOrderAndEndsAtTheNext) {
  for (const char* order : {"big", "little"}) {
    SCOPED_TRACE(order);
    const Bytes bytes = fixture::buildFromText(std::string("order ") + order + R"(
      section .text paddr=0x12345678 vaddr=0xAAAAAAAA size=0x87654321 scnptr=0x80000010 relptr=0xBBBBBBBB lnnoptr=0xCCCCCCCC nreloc=0xDDDD nlnno=0xEEEE flags=0x00000420
    )");
    forEachSource(bytes, [&](CoffInput& input) {
      const FileHeader file = readFileHeader(input);
      ASSERT_EQ(file.outcome, HeaderOutcome::ok);
      const SectionHeader header = readSectionHeader(input, file.byteOrder);
      EXPECT_EQ(header.s_paddr, 0x12345678u);
      EXPECT_EQ(header.s_size, 0x87654321u);
      EXPECT_EQ(header.s_scnptr, 0x80000010u);
      EXPECT_EQ(header.s_flags, 0x420u);
      EXPECT_EQ(input.position(), 60u);
    });
  }
}

TEST(SectionHeader, CutShortInABigEndianFileHasAllFlagsSet) {
  const Bytes bytes = fixture::buildFromText(R"(
    section .text paddr=0x10 size=8 scnptr=0x100 flags=0x20
    truncate 50
  )");
  forEachSource(bytes, [&](CoffInput& input) {
    const FileHeader file = readFileHeader(input);
    const SectionHeader header = readSectionHeader(input, file.byteOrder);
    EXPECT_EQ(header.s_paddr, 0x10u);
    EXPECT_EQ(header.s_flags, 0xFFFFFFFFu);
    EXPECT_EQ(classifySection(header), SectionKind::skipped);
  });
}

struct SelectionCase {
  std::uint32_t size, flags;
  SectionKind kind;
  MemorySpace space;   // when loadable
  std::uint32_t words; // when loadable
};

TEST(SectionSelection, SizeAndFlagsDecideKindSpaceAndWordCount) {
  const SelectionCase cases[] = {
      {0, 0x20, SectionKind::skipped, MemorySpace::I, 0},
      {0, 0xFFFFFFFF, SectionKind::skipped, MemorySpace::I, 0},
      {8, 0x20 | 0x80, SectionKind::skipped, MemorySpace::I, 0},
      {0x80000000, 0x80, SectionKind::skipped, MemorySpace::I, 0},
      {8, 0x20, SectionKind::loadable, MemorySpace::I, 2},
      {8, 0x200, SectionKind::loadable, MemorySpace::X, 2},
      {8, 0x400, SectionKind::loadable, MemorySpace::Y, 2},
      {8, 0x200 | 0x400, SectionKind::loadable, MemorySpace::X, 2},
      {8, 0x20 | 0x400, SectionKind::loadable, MemorySpace::I, 2},
      {8, 0x40, SectionKind::loadable, MemorySpace::I, 2},
      {8, 0, SectionKind::loadable, MemorySpace::I, 2},
      {10, 0x400, SectionKind::loadable, MemorySpace::Y, 2},
      {3, 0x200, SectionKind::loadable, MemorySpace::X, 0},
      {1, 0x20, SectionKind::loadable, MemorySpace::I, 0},
      {0x7FFFFFFF, 0x20, SectionKind::loadable, MemorySpace::I, 0x1FFFFFFF},
      {0x80000000, 0x20, SectionKind::badSize, MemorySpace::I, 0},
      {0xFFFFFFFF, 0x200, SectionKind::badSize, MemorySpace::I, 0},
  };
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " flags " << c.flags);
    SectionHeader header;
    header.s_size = c.size;
    header.s_flags = c.flags;
    const SectionKind kind = classifySection(header);
    EXPECT_EQ(kind, c.kind);
    if (kind == SectionKind::loadable) {
      EXPECT_EQ(sectionSpace(header.s_flags), c.space);
      EXPECT_EQ(sectionWordCount(header), c.words);
    }
  }
}

struct WordsCase {
  const char* order;
  const char* contents; // the bytes at the section's offset, up to the end
  std::uint32_t wordCount;
  MemorySpace space;
  const char* stored;
};

// The `words` words at `start` of the input as the image holds them: a
// section's runs in a table, read as a conversion reads them.
Bytes sectionWords(CoffInput& input, ByteOrder order, std::uint64_t start, std::uint32_t words,
                   MemorySpace space) {
  BlockTable table;
  EXPECT_EQ(addSection(table, space, 0, words, start, wordsInInput(input, start, words)).outcome,
            AddOutcome::placed);
  BlockWords reader(input.source(), order);
  reader.start(table, table.block(0));
  Bytes stored;
  std::uint32_t count = 0;
  for (const std::uint8_t* at; (at = reader.next(BlockWords::kChunkWords, count)) != nullptr;)
    stored.insert(stored.end(), at, at + std::size_t{count} * wordWidth(space));
  EXPECT_FALSE(reader.readFailed());
  return stored;
}

TEST(SectionWords, StoreInTheSpaceWidthBigEndian) {
  const WordsCase cases[] = {
      {"big", "12 34 56 78", 1, MemorySpace::I, "12 34 56 78"},
      {"little", "78 56 34 12", 1, MemorySpace::I, "12 34 56 78"},
      {"big", "12 34 56 78", 1, MemorySpace::X, "56 78"},
      {"little", "78 56 34 12", 1, MemorySpace::Y, "56 78"},
      {"big", "00 00 00 01 00 00 00 02", 2, MemorySpace::X, "00 01 00 02"},
      {"big", "", 0, MemorySpace::I, ""},
      // Contents running past the end of the file.
      {"big", "11 22 33 44 55 66", 2, MemorySpace::I, "11 22 33 44 FF FF FF FF"},
      {"little", "11 22 33 44 55 66", 2, MemorySpace::I, "44 33 22 11 FF FF 66 55"},
      {"little", "11 22 33 44 55 66", 3, MemorySpace::X, "22 11 66 55 FF FF"},
      {"big", "11 22 33 44 55 66", 3, MemorySpace::Y, "33 44 FF FF FF FF"},
  };
  for (const WordsCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.order << " [" << c.contents << "] " << c.wordCount << " words");
    // The contents are put at offset 100, at the very end of the file; the
    // section table lies before them.
    Bytes bytes = fixture::buildFromText(std::string("order ") + c.order +
                                         "\nsection .a size=4\nsection .b size=4");
    bytes.resize(100, 0);
    const Bytes contents = fromHex(c.contents);
    bytes.insert(bytes.end(), contents.begin(), contents.end());
    forEachSource(bytes, [&](CoffInput& input) {
      const FileHeader file = readFileHeader(input);
      readSectionHeader(input, file.byteOrder);
      EXPECT_EQ(test::hex(sectionWords(input, file.byteOrder, 100, c.wordCount, c.space)),
                c.stored);
    });
  }
}

// The words that a byte-at-a-time reading of `bytes` gives for `words` words
// at `start`, as the image holds them.
Bytes wordsReadByteByByte(const Bytes& bytes, std::size_t start, std::uint32_t words,
                          ByteOrder order, MemorySpace space) {
  Bytes stored;
  for (std::uint32_t w = 0; w < words; ++w) {
    std::uint32_t b[4];
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t at = start + 4 * w + k;
      b[k] = at < bytes.size() ? bytes[at] : 0xFFFFFFFFu;
    }
    const std::uint32_t word = order == ByteOrder::bigEndian
                                   ? b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]
                                   : b[3] << 24 | b[2] << 16 | b[1] << 8 | b[0];
    if (space == MemorySpace::I) {
      stored.push_back(static_cast<std::uint8_t>(word >> 24));
      stored.push_back(static_cast<std::uint8_t>(word >> 16));
    }
    stored.push_back(static_cast<std::uint8_t>(word >> 8));
    stored.push_back(static_cast<std::uint8_t>(word));
  }
  return stored;
}

// Words that cross the reader's buffer boundaries at every alignment, and the
// end of the file, come out as a byte-at-a-time reading gives them.
TEST(SectionWords, AgreeWithByteAtATimeReadingAcrossBuffersAndTheEnd) {
  Bytes bytes(3 * 65536 + 3);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
  for (std::uint32_t start : {65533u, 65534u, 65535u, 65536u, 131070u})
    for (std::uint32_t words : {1000u, 40000u}) // the larger runs past the end of the file
      for (ByteOrder order : {ByteOrder::bigEndian, ByteOrder::littleEndian}) {
        for (MemorySpace space : {MemorySpace::I, MemorySpace::X}) {
          SCOPED_TRACE(testing::Message()
                       << "start " << start << " words " << words << " order "
                       << static_cast<int>(order) << " space " << spaceLetter(space));
          const Bytes expected = wordsReadByteByByte(bytes, start, words, order, space);
          forEachSource(bytes, [&](CoffInput& input) {
            EXPECT_TRUE(sectionWords(input, order, start, words, space) == expected);
          });
        }
      }
}

// Word counts on both sides of every width that the transfer works in: the
// pairs of the byte swap (and an odd word left over), the count from which
// I words are read straight into place (4 Ki words, a file buffer's 16
// KiB), the words of one call (256 Ki), and more, in both orders, in I and
// in X, from every source.
TEST(SectionWords, AgreeWithByteAtATimeReadingAtEveryWidthOfTheTransfer) {
  std::vector<std::uint32_t> counts;
  for (std::uint32_t n = 1; n <= 40; ++n)
    counts.push_back(n);
  for (std::uint32_t edge : {4096u, 16384u, 65536u, 65536u + 16384u, 131072u})
    for (int delta : {-9, -8, -5, -4, -3, -1, 0, 1, 3, 4, 5, 7, 8, 9})
      counts.push_back(static_cast<std::uint32_t>(static_cast<int>(edge) + delta));
  Bytes bytes(4 * 131081 + 512);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
  Inputs inputs(bytes);
  for (const std::size_t start : {std::size_t{256}, std::size_t{16384 - 3}})
    for (const ByteOrder order : {ByteOrder::bigEndian, ByteOrder::littleEndian})
      for (const MemorySpace space : {MemorySpace::I, MemorySpace::X})
        for (const std::uint32_t words : counts) {
          SCOPED_TRACE(testing::Message() << "start " << start << ", " << words << " words, "
                                          << (order == ByteOrder::bigEndian ? "big" : "little")
                                          << "-endian, " << spaceLetter(space));
          const Bytes expected = wordsReadByteByByte(bytes, start, words, order, space);
          for (CoffInput* input : {&inputs.memory(), &inputs.file(), &inputs.pipe()}) {
            ASSERT_TRUE(sectionWords(*input, order, start, words, space) == expected)
                << (input == &inputs.memory() ? "memory"
                    : input == &inputs.file() ? "file"
                                              : "pipe");
          }
        }
}

// Blocks of small runs, whose words the reader converts from the sources'
// buffers as they stand: back to front in the input, taking turns between
// two places, and running past the end of the input, each run starting,
// ending and crossing the file source's 16 KiB buffers at every alignment
// near their edges; runs about a buffer's size; and runs from more places
// than the file source has buffers, and the reader places for them, visited
// in turn twice, so that each place's buffer holds other bytes by the time
// the reader comes back. Read in calls of every size, in both orders, in I
// and in X, from every source, and with the source read elsewhere between
// calls, they give a byte-at-a-time reading's words.
TEST(SectionWords, RunsInAnyOrderAgreeWithByteAtATimeReadingAcrossBuffers) {
  constexpr std::uint64_t kPlaces = 72; // buffers of 16 KiB: the file source has 64
  Bytes bytes(kPlaces * 16384 + 102);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
  struct Piece {
    std::uint64_t offset;
    std::uint32_t words;
  };
  const std::uint32_t sizes[] = {1, 2, 3, 5, 7, 16};
  std::vector<Piece> backToFront, inTurn, pastTheEnd;
  for (std::uint64_t end = 2 * 16384 + 41, k = 0; end > 16384 - 200; ++k) {
    const std::uint32_t words = sizes[k % 6];
    end -= 4 * words + k % 3; // a byte or two between runs: none meet
    backToFront.push_back({end, words});
  }
  for (std::uint64_t k = 0, a = 16384 - 97, b = 2 * 16384 - 61; k < 60; ++k) {
    const std::uint32_t words = sizes[k % 6];
    Piece& piece =
        k % 2 == 0 ? inTurn.emplace_back(Piece{a, words}) : inTurn.emplace_back(Piece{b, words});
    (k % 2 == 0 ? a : b) = piece.offset + 4 * words + 1;
  }
  for (std::uint64_t offset = bytes.size() - 41; offset < bytes.size() + 8; offset += 9)
    pastTheEnd.push_back({offset, 3});
  // Small runs on both sides of a large one, whose words are copied
  // straight into place, from the same buffer of the input.
  const std::vector<Piece> aroundALargeRun = {
      {16384 + 100, 3}, {2 * 16384 + 7, 4200}, {16384 + 112, 5}, {16384 + 92, 2}};
  std::vector<Piece> manyPlaces;
  for (std::uint64_t round = 0; round < 2; ++round)
    for (std::uint64_t place = 0; place < kPlaces; ++place)
      manyPlaces.push_back({place * 16384 + 40 * round + place % 5, sizes[place % 6]});
  // Runs of a buffer's 16 KiB, and a word under and over, whose I words
  // are read straight into place however few a call takes; the second
  // ones run past the end of the input, by 10 and by 15 bytes.
  const std::vector<Piece> belowABuffer = {{16384 - 7, 4095}},
                           aBuffer = {{16384 - 7, 4096}, {bytes.size() - 16374, 4096}},
                           overABuffer = {{16384 - 7, 4097}, {bytes.size() - 16373, 4097}};
  const struct {
    const char* what;
    const std::vector<Piece>& pieces;
  } layouts[] = {{"back to front", backToFront},
                 {"in turn", inTurn},
                 {"past the end", pastTheEnd},
                 {"a word below a buffer", belowABuffer},
                 {"a buffer", aBuffer},
                 {"a word over a buffer", overABuffer},
                 {"around a large run", aroundALargeRun},
                 {"from many places, twice", manyPlaces}};
  Inputs inputs(bytes);
  OneBufferSource oneBuffer(bytes);
  CoffInput fromOneBuffer(oneBuffer);
  for (const auto& layout : layouts)
    for (const ByteOrder order : {ByteOrder::bigEndian, ByteOrder::littleEndian})
      for (const MemorySpace space : {MemorySpace::I, MemorySpace::X}) {
        BlockTable table;
        Bytes expected;
        std::uint32_t address = 0;
        for (const Piece& piece : layout.pieces) {
          ASSERT_EQ(
              addSection(table, space, address, piece.words, piece.offset, piece.words).outcome,
              AddOutcome::placed);
          address += piece.words;
          const Bytes words = wordsReadByteByByte(bytes, static_cast<std::size_t>(piece.offset),
                                                  piece.words, order, space);
          expected.insert(expected.end(), words.begin(), words.end());
        }
        ASSERT_EQ(table.blockCount(), 1u);
        for (const std::uint32_t most : {1u, 2u, 7u, BlockWords::kChunkWords})
          for (const bool readElsewhere : {false, true})
            for (CoffInput* input :
                 {&inputs.memory(), &inputs.file(), &inputs.pipe(), &fromOneBuffer}) {
              if (readElsewhere && most != 7)
                continue;
              SCOPED_TRACE(testing::Message()
                           << layout.what << ", "
                           << (order == ByteOrder::bigEndian ? "big" : "little") << "-endian, "
                           << spaceLetter(space) << ", calls of " << most << ", "
                           << (input == &inputs.memory() ? "memory"
                               : input == &inputs.file() ? "file"
                               : input == &inputs.pipe() ? "pipe"
                                                         : "one buffer")
                           << (readElsewhere ? ", read elsewhere between calls" : ""));
              BlockWords reader(input->source(), order);
              reader.start(table, table.block(0));
              Bytes stored;
              std::uint32_t count = 0;
              for (const std::uint8_t* at; (at = reader.next(most, count)) != nullptr;) {
                ASSERT_LE(count, most);
                stored.insert(stored.end(), at, at + std::size_t{count} * wordWidth(space));
                // Every place once, the last first: each buffer of the file
                // source then holds another place than before.
                for (std::uint64_t place = kPlaces; readElsewhere && place-- > 0;) {
                  std::size_t available = 0;
                  input->source().bytesAt(place * 16384 + 8000, available);
                }
              }
              ASSERT_EQ(test::hex(stored), test::hex(expected));
            }
      }
}

// The word loops by themselves, at every count up to well past two vector
// widths and at each alignment of source and destination, against the
// byte-at-a-time reading; nothing is written outside the destination. The
// in-place byte swap likewise.
TEST(SectionWords, LoopsAgreeWithByteAtATimeReadingAtEveryCountAndAlignment) {
  Bytes source(4 * 80 + 3);
  for (std::size_t i = 0; i < source.size(); ++i)
    source[i] = static_cast<std::uint8_t>(i * 29 + 7);
  for (const ByteOrder order : {ByteOrder::bigEndian, ByteOrder::littleEndian})
    for (const MemorySpace space : {MemorySpace::I, MemorySpace::Y})
      for (std::size_t count = 0; count <= 80; ++count)
        for (std::size_t from = 0; from < 4; ++from)
          for (std::size_t to = 0; to < 4; ++to) {
            if (from + 4 * count > source.size())
              continue;
            SCOPED_TRACE(testing::Message()
                         << count << " words from +" << from << " to +" << to << ", "
                         << (order == ByteOrder::bigEndian ? "big" : "little") << "-endian, "
                         << spaceLetter(space));
            const Bytes expected =
                wordsReadByteByByte(source, from, static_cast<std::uint32_t>(count), order, space);
            Bytes stored(expected.size() + to + 1, 0xEE);
            const std::uint8_t* end = convertWords(source.data() + from, count, order,
                                                   space == MemorySpace::I, stored.data() + to);
            ASSERT_EQ(end, stored.data() + to + expected.size());
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), stored.begin() + to));
            ASSERT_EQ(std::count(stored.begin(), stored.begin() + to, 0xEE),
                      static_cast<std::ptrdiff_t>(to));
            ASSERT_EQ(stored.back(), 0xEE);
            if (order == ByteOrder::littleEndian && space == MemorySpace::I && to == 0) {
              Bytes inPlace(source.begin() + from, source.begin() + from + 4 * count);
              inPlace.push_back(0xEE);
              reverseWordBytes(inPlace.data(), count);
              ASSERT_TRUE(std::equal(expected.begin(), expected.end(), inPlace.begin()));
              ASSERT_EQ(inPlace.back(), 0xEE);
            }
          }
}

#if defined(__GLIBC__)
// A file in memory, through a FILE that counts the bytes read from it.
struct CountedFile {
  Bytes bytes;
  std::size_t position = 0;
  std::size_t bytesRead = 0;

  static ssize_t read(void* cookie, char* into, std::size_t size) {
    auto& file = *static_cast<CountedFile*>(cookie);
    const std::size_t count =
        std::min(size, file.bytes.size() - std::min(file.position, file.bytes.size()));
    std::memcpy(into, file.bytes.data() + file.position, count);
    file.position += count;
    file.bytesRead += count;
    return static_cast<ssize_t>(count);
  }
  static int seek(void* cookie, off64_t* offset, int whence) {
    auto& file = *static_cast<CountedFile*>(cookie);
    const off64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<off64_t>(file.position)
                                              : static_cast<off64_t>(file.bytes.size());
    if (base + *offset < 0)
      return -1;
    file.position = static_cast<std::size_t>(base + *offset);
    *offset = static_cast<off64_t>(file.position);
    return 0;
  }
};

// A file of `size` patterned bytes whose reads are counted, unbuffered,
// and the file source that reads it.
struct CountedSource {
  explicit CountedSource(std::size_t size) {
    counted.bytes.resize(size);
    for (std::size_t i = 0; i < size; ++i)
      counted.bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 4093);
    const cookie_io_functions_t calls = {CountedFile::read, nullptr, CountedFile::seek, nullptr};
    file.reset(fopencookie(&counted, "rb", calls));
    if (!file)
      throw std::runtime_error("cannot open a counted file");
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    source = makeFileSource(file.get());
    if (!source)
      throw std::runtime_error("cannot make a file source");
  }
  CountedFile counted;
  platform::FilePtr file;
  std::unique_ptr<ByteSource> source;
};

// The file reader's buffers: a file read front to back goes through one
// buffer, and each of its bytes is read once; reads that take turns among
// eight places and the section table keep a buffer each, and read each
// byte once too.
TEST(FileSource, ReadsAFileFrontToBackThroughOneBufferAndKeepsOneForEachPlaceInTurn) {
  CountedSource opened(512 * 1024);
  CountedFile& counted = opened.counted;
  ByteSource* const source = opened.source.get();

  std::set<const std::uint8_t*> buffers;
  for (std::size_t offset = 0; offset < 256 * 1024; offset += 1000) {
    std::size_t available = 0;
    const std::uint8_t* bytes = source->bytesAt(offset, available);
    ASSERT_NE(bytes, nullptr);
    ASSERT_EQ(*bytes, counted.bytes[offset]) << offset;
    buffers.insert(bytes - offset % (16 * 1024));
  }
  EXPECT_EQ(buffers.size(), 1u);
  EXPECT_EQ(counted.bytesRead, 256u * 1024);

  // The table at 0 (read again: its buffer went to the bytes after it),
  // then eight places 32 KiB apart, from 256 KiB on.
  counted.bytesRead = 0;
  for (std::size_t step = 0; step < 32 * 1024; step += 500)
    for (std::size_t place = 0; place < 8; ++place) {
      for (const std::size_t offset :
           {std::size_t{step / 64}, 256 * 1024 + place * 32 * 1024 + step}) {
        std::size_t available = 0;
        const std::uint8_t* bytes = source->bytesAt(offset, available);
        ASSERT_NE(bytes, nullptr);
        ASSERT_EQ(*bytes, counted.bytes[offset]) << offset;
      }
    }
  EXPECT_EQ(counted.bytesRead, 256u * 1024 + 16 * 1024) << "bytes read more than once";
}

// Read back to front, a file goes through two buffers and each byte is
// read once; two places whose buffers share a hint (their numbers 256
// apart), read by turns, keep a buffer each, each read once, and give
// their own bytes.
TEST(FileSource, ReadsAFileBackToFrontThroughTwoBuffersAndTellsApartBuffersThatShareAHint) {
  CountedSource opened(357 * 16384);
  CountedFile& counted = opened.counted;
  ByteSource* const source = opened.source.get();

  std::set<const std::uint8_t*> buffers;
  for (std::size_t step = 1; step <= 2600; ++step) {
    const std::size_t offset = 256 * 1024 - 100 * step;
    std::size_t available = 0;
    const std::uint8_t* bytes = source->bytesAt(offset, available);
    ASSERT_NE(bytes, nullptr);
    ASSERT_EQ(available, 16384 - offset % 16384);
    ASSERT_EQ(*bytes, counted.bytes[offset]) << offset;
    buffers.insert(bytes - offset % 16384);
  }
  EXPECT_EQ(buffers.size(), 2u);
  EXPECT_EQ(counted.bytesRead, 256u * 1024) << "bytes read more than once";

  // Buffers 100 and 356 of the file, which share the hint 100.
  counted.bytesRead = 0;
  for (std::size_t step = 0; step < 16384; step += 700)
    for (const std::size_t offset : {100 * 16384 + step, 356 * 16384 + step}) {
      std::size_t available = 0;
      const std::uint8_t* bytes = source->bytesAt(offset, available);
      ASSERT_NE(bytes, nullptr);
      ASSERT_EQ(*bytes, counted.bytes[offset]) << offset;
    }
  EXPECT_EQ(counted.bytesRead, 2u * 16384) << "bytes read more than once";
}
#endif

// Sections whose contents lie in more places than the reader has buffers,
// far apart and in shuffled order: every section gets its own words.
TEST(Conversion, ReadsContentsScatteredOverTheFileInAnyOrder) {
  constexpr std::uint32_t kPlaces = 48, kWordsEach = 5;
  fixture::Description d;
  std::vector<std::uint32_t> places(kPlaces);
  for (std::uint32_t i = 0; i < kPlaces; ++i)
    places[i] = i;
  std::mt19937 random(48);
  std::shuffle(places.begin(), places.end(), random);
  for (std::uint32_t i = 0; i < 3 * kPlaces; ++i) {
    // Three visits to every place, each to words of its own.
    fixture::Section section;
    section.paddr = 0x100 * i;
    section.flags = i % 2 == 0 ? 0x20 : 0x200;
    section.size = 4 * kWordsEach;
    section.scnptr = 0x8000 + places[i % kPlaces] * 20000 + (i / kPlaces) * 4 * kWordsEach;
    d.sections.push_back(section);
    fixture::Placement words;
    words.offset = *section.scnptr;
    for (std::uint32_t k = 0; k < kWordsEach; ++k)
      words.contents.words.push_back(i << 16 | k);
    d.placements.push_back(words);
  }
  const Bytes bytes = fixture::build(d);
  forEachSource(bytes, [&](CoffInput& input) {
    BlockTable table;
    const CoffReading reading = readCoffImage(input, table);
    ASSERT_EQ(reading.rejection, Rejection::none);
    EXPECT_EQ(reading.bytesPastEnd, 0u);
    ASSERT_EQ(table.blockCount(), 3 * kPlaces);
    for (std::uint32_t i = 0; i < 3 * kPlaces; ++i) {
      const Block block = table.block(i);
      ASSERT_EQ(block.address, 0x100 * i);
      Bytes expected;
      for (std::uint32_t k = 0; k < kWordsEach; ++k) {
        if (block.space == MemorySpace::I) {
          expected.push_back(static_cast<std::uint8_t>(i >> 8));
          expected.push_back(static_cast<std::uint8_t>(i));
        }
        expected.push_back(0);
        expected.push_back(static_cast<std::uint8_t>(k));
      }
      BlockWords reader(input.source(), reading.header.byteOrder);
      reader.start(table, block);
      Bytes stored;
      std::uint32_t count = 0;
      for (const std::uint8_t* at; (at = reader.next(BlockWords::kChunkWords, count)) != nullptr;)
        stored.insert(stored.end(), at, at + std::size_t{count} * wordWidth(block.space));
      EXPECT_EQ(test::hex(stored), test::hex(expected)) << "section " << i;
    }
  });
}

// Bytes 0 to `size` - 1 of a pattern that tells each offset apart.
Bytes patterned(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

Bytes copied(ByteSource& source, std::uint64_t offset, std::size_t bytes) {
  Bytes to(bytes);
  to.resize(source.copy(offset, to.data(), bytes));
  return to;
}

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

TEST(ByteSources, AStreamToldWhatIsReadAgainKeepsThatAndTheBytesBefore) {
  const Bytes bytes = patterned(200000);
  test::PipeFeed feed(bytes, false, "", 100);
  const platform::FilePtr pipe(test::openDescriptor(feed.readEnd(), "rb"));
  ASSERT_TRUE(pipe);
  const std::unique_ptr<ByteSource> source = openFileSource(pipe.get());
  ASSERT_TRUE(source && source->keepsWhatItReads());
  std::size_t available = 0;
  ASSERT_NE(source->bytesAt(0, available), nullptr);
  // Out of order and overlapping, one within what was read already, one
  // across a 64 KiB boundary, one of a single byte, one past the end.
  source->keepOnly({{70005, 140000},
                    {70000, 70010},
                    {10, 20},
                    {150000, 150001},
                    {65530, 65546},
                    {199990, 300000}});
  EXPECT_EQ(copied(*source, 0, 100), slice(bytes, 0, 100));
  EXPECT_EQ(copied(*source, 65530, 16), slice(bytes, 65530, 65546));
  EXPECT_EQ(copied(*source, 70000, 70000), slice(bytes, 70000, 140000));
  EXPECT_EQ(copied(*source, 150000, 1), slice(bytes, 150000, 150001));
  EXPECT_EQ(source->bytesBefore(300000), 200000u);
  EXPECT_EQ(copied(*source, 199990, 100), slice(bytes, 199990, 200000));
  EXPECT_FALSE(source->readFailed());
  // A byte passed over cannot be had: the read fails, not the input.
  EXPECT_EQ(source->bytesAt(145000, available), nullptr);
  EXPECT_EQ(available, 0u);
  EXPECT_TRUE(source->readFailed());
}

TEST(ByteSources, HeldBytesReadAsTheirSourceDoes) {
  const Bytes bytes = patterned(150000);
  MemorySource memory(bytes.data(), bytes.size());
  const std::unique_ptr<ByteSource> held =
      holdBytes(memory, {{140000, 160000}, {10, 70000}, {5, 12}});
  EXPECT_EQ(copied(*held, 5, 69995), slice(bytes, 5, 70000));
  // Less than a chunk holds: no more than asked for.
  EXPECT_EQ(copied(*held, 100, 10), slice(bytes, 100, 110));
  // Cut by the end of the input as its source is.
  EXPECT_EQ(copied(*held, 139999, 20000), Bytes());
  EXPECT_EQ(copied(*held, 140000, 20000), slice(bytes, 140000, 150000));
  EXPECT_EQ(held->endOffset(), 150000u);
  EXPECT_EQ(copied(*held, 70000, 1), Bytes());
}

TEST(ByteSources, EverySourceTellsItsEndWhereverItIsAsked) {
  // In memory, in a file, through a pipe and held: how many bytes lie
  // before an offset at the start, inside, at the end and past it, and
  // nothing to read from the end on.
  const Bytes bytes = patterned(1000);
  test::TempDir dir;
  test::writeFile(dir.file("input"), bytes);
  const platform::FilePtr file(std::fopen(dir.file("input").c_str(), "rb"));
  ASSERT_TRUE(file);
  test::PipeFeed feed(bytes);
  const platform::FilePtr pipe(test::openDescriptor(feed.readEnd(), "rb"));
  ASSERT_TRUE(pipe);
  MemorySource memory(bytes.data(), bytes.size());
  MemorySource whole(bytes.data(), bytes.size());
  const std::unique_ptr<ByteSource> fromFile = openFileSource(file.get());
  const std::unique_ptr<ByteSource> fromPipe = openFileSource(pipe.get());
  const std::unique_ptr<ByteSource> held = holdBytes(whole, {{0, 2000}});
  ASSERT_TRUE(fromFile && fromPipe && held);
  const std::pair<const char*, ByteSource*> sources[] = {{"memory", &memory},
                                                         {"file", fromFile.get()},
                                                         {"pipe", fromPipe.get()},
                                                         {"held", held.get()}};
  for (const auto& [what, source] : sources) {
    SCOPED_TRACE(what);
    EXPECT_EQ(source->bytesBefore(0), 0u);
    EXPECT_EQ(source->bytesBefore(500), 500u);
    EXPECT_EQ(source->bytesBefore(1000), 1000u);
    EXPECT_EQ(source->bytesBefore(5000), 1000u);
    EXPECT_EQ(source->endOffset(), 1000u);
    std::size_t available = 1;
    EXPECT_EQ(source->bytesAt(1000, available), nullptr);
    EXPECT_EQ(available, 0u);
    std::uint8_t into[4] = {};
    EXPECT_EQ(source->copy(1000, into, sizeof into), 0u);
    EXPECT_EQ(source->copy(998, into, sizeof into), 2u);
    EXPECT_EQ(into[1], bytes[999]);
    EXPECT_FALSE(source->readFailed());
  }
}

TEST(ByteSources, KeptBytesGiveNothingFromWhereTheyAreFilledTo) {
  // Past the bytes kept, in a chunk partly filled or at the start of one
  // not yet had, no byte is at hand.
  struct FillCase {
    std::uint64_t rangeBytes;
    std::size_t filled;
  };
  for (const FillCase& c : {FillCase{200, 100}, FillCase{70000, 65536}, FillCase{65536, 65536}}) {
    SCOPED_TRACE(testing::Message() << c.filled << " of " << c.rangeBytes);
    KeptBytes kept;
    kept.assign({{1000, 1000 + c.rangeBytes}});
    ASSERT_EQ(kept.count(), 1u);
    const Bytes bytes = patterned(c.filled);
    for (std::size_t done = 0; done < c.filled;) {
      std::size_t room = 0;
      std::uint8_t* const to = kept.room(0, room);
      ASSERT_NE(to, nullptr);
      const std::size_t put = std::min(room, c.filled - done);
      std::memcpy(to, bytes.data() + done, put);
      kept.kept(0, put);
      done += put;
    }
    std::size_t available = 1;
    const std::uint8_t* const last = kept.bytesAt(0, 1000 + c.filled - 1, available);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(available, 1u);
    EXPECT_EQ(*last, bytes.back());
    available = 1;
    EXPECT_EQ(kept.bytesAt(0, 1000 + c.filled, available), nullptr);
    EXPECT_EQ(available, 0u);
    available = 1;
    EXPECT_EQ(kept.bytesAt(0, 999, available), nullptr);
    EXPECT_EQ(available, 0u);
  }
}

TEST(ByteSources, KeptBytesFindTheRangeThatHoldsAnOffset) {
  // Sorted and merged as given: none before the first, between two, or
  // after the last.
  KeptBytes kept;
  kept.assign({{300, 400}, {100, 200}, {150, 250}, {500, 500}});
  ASSERT_EQ(kept.count(), 2u);
  EXPECT_EQ(kept.range(0).start, 100u);
  EXPECT_EQ(kept.range(0).end, 250u);
  EXPECT_EQ(kept.range(1).start, 300u);
  struct FindCase {
    std::uint64_t offset;
    std::size_t found;
  };
  for (const FindCase& c : {FindCase{99, KeptBytes::kNone}, FindCase{100, 0}, FindCase{249, 0},
                            FindCase{250, KeptBytes::kNone}, FindCase{299, KeptBytes::kNone},
                            FindCase{300, 1}, FindCase{399, 1}, FindCase{400, KeptBytes::kNone}}) {
    EXPECT_EQ(kept.find(c.offset), c.found) << c.offset;
  }
}

#if !defined(_WIN32)
// Bytes without end: each offset's byte tells it apart.
class EndlessSource final : public ByteSource {
public:
  EndlessSource() : block_(patterned(4096)) {}
  const std::uint8_t* bytesAt(std::uint64_t offset, std::size_t& available) override {
    available = block_.size() - static_cast<std::size_t>(offset % block_.size());
    return block_.data() + offset % block_.size();
  }
  std::uint64_t endOffset() const override { return std::numeric_limits<std::uint64_t>::max(); }
  std::uint64_t bytesBefore(std::uint64_t end) override { return end; }

private:
  Bytes block_;
};

// The bytes of address space that this process has mapped.
std::uint64_t mappedBytes() {
  std::FILE* const statm = std::fopen("/proc/self/statm", "r");
  unsigned long long pages = 0;
  if (statm != nullptr) {
    if (std::fscanf(statm, "%llu", &pages) != 1)
      pages = 0;
    std::fclose(statm);
  }
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}
#endif

TEST(ByteSources, HoldingMoreBytesThanMemoryHoldsThrows) {
  // Where the memory for the bytes runs out before they are all held, no
  // source that holds only some of them comes back as if it held them all.
  REQUIRE_FACILITY(test::Facility::addressSpaceLimit);
#if !defined(_WIN32)
  const std::uint64_t mapped = mappedBytes();
  if (mapped == 0)
    GTEST_SKIP() << "this process's mapped memory cannot be read from /proc/self/statm";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 64 MiB more than the process has, for bytes of 1 TiB.
    const rlimit limit{mapped + (std::uint64_t{64} << 20), mapped + (std::uint64_t{64} << 20)};
    if (setrlimit(RLIMIT_AS, &limit) != 0)
      _exit(3);
    EndlessSource source;
    try {
      const std::unique_ptr<ByteSource> held = holdBytes(source, {{0, std::uint64_t{1} << 40}});
      _exit(held ? 1 : 2);
    } catch (const std::bad_alloc&) {
      _exit(0);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  const char* const said[] = {"threw std::bad_alloc", "gave a source", "gave no source",
                              "could not set the limit"};
  const int code = WEXITSTATUS(status);
  EXPECT_EQ(code >= 0 && code <= 3 ? said[code] : "another status", std::string(said[0]));
#endif
}

// A source that reads as `bytes` and keeps what it reads, as a stream does;
// it notes what it is told to keep.
class KeepingSource final : public ByteSource {
public:
  explicit KeepingSource(const Bytes& bytes)
      : bytes_(bytes), memory_(bytes_.data(), bytes_.size()) {}
  const std::uint8_t* bytesAt(std::uint64_t offset, std::size_t& available) override {
    return memory_.bytesAt(offset, available);
  }
  std::uint64_t endOffset() const override { return memory_.endOffset(); }
  std::uint64_t bytesBefore(std::uint64_t end) override { return memory_.bytesBefore(end); }
  bool keepsWhatItReads() const override { return true; }
  void keepOnly(const std::vector<ByteRange>& ranges) override { toldToKeep.push_back(ranges); }

  std::vector<std::vector<ByteRange>> toldToKeep;

private:
  Bytes bytes_;
  MemorySource memory_;
};

TEST(ExecutableReading, AStreamKeepsTheContentsOfTheListedSectionsAlone) {
  // Told once, before any contents are read: the loadable sections that the
  // header counts, up to one whose size gives no word count; not what
  // follows the table, however like a section header it reads.
  struct ListedCase {
    const char* what;
    std::uint16_t listed;    // f_nscns
    std::uint32_t firstSize; // bytes
    std::vector<ByteRange> kept;
    Rejection rejection;
  };
  const ListedCase cases[] = {
      {"one listed, two in the table", 1, 8, {{0x200, 0x208}}, Rejection::none},
      {"both listed", 2, 8, {{0x200, 0x208}, {0x300, 0x30C}}, Rejection::none},
      {"the first without a word count", 2, 0x80000000u, {}, Rejection::badSectionSize},
  };
  for (const ListedCase& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::Description d;
    d.nscns = c.listed;
    for (const std::uint32_t at : {0x200u, 0x300u}) {
      fixture::Section section;
      section.name = at == 0x200 ? ".text" : ".data";
      section.paddr = at;
      section.flags = 0x20;
      section.scnptr = at;
      section.size = at == 0x200 ? c.firstSize : 12;
      d.sections.push_back(section);
      fixture::Placement words;
      words.offset = at;
      words.contents.words = {at, at + 1, at + 2};
      d.placements.push_back(words);
    }
    KeepingSource source(fixture::build(d));
    CoffInput input(source);
    BlockTable table;
    const CoffReading reading = readCoffImage(input, table);
    EXPECT_EQ(reading.rejection, c.rejection);
    ASSERT_EQ(source.toldToKeep.size(), 1u);
    const std::vector<ByteRange>& kept = source.toldToKeep[0];
    ASSERT_EQ(kept.size(), c.kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].start, c.kept[i].start) << i;
      EXPECT_EQ(kept[i].end, c.kept[i].end) << i;
    }
  }
}

} // namespace
} // namespace coff2qz

// The load image writer: record bytes, the listing lines and totals,
// blocks split into several records, blocks of no words, failed writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "image/block_table.h"
#include "io/byte_source.h"
#include "loadimage/load_image.h"
#include "support/test_support.h"

namespace coff2qz {
namespace {

using test::Bytes;
using test::hex;
using test::MemoryStream;

// These tests build block tables in memory, write them as load images, and compare the bytes,
// listing text and totals with values worked out by hand. A helper stores each block's words in
// one shared byte buffer and records their offset in the table; the writer later fetches the words
// back through that offset, so a table is usable only together with the buffer. Most image tests
// go through a wrapper that repeats the run with just one of the two outputs. The later tests
// check number formatting, single records and a failing stream directly.
constexpr MemorySpace I = MemorySpace::I, X = MemorySpace::X, Y = MemorySpace::Y;

// The input that the tables' runs read, big-endian: each block's words are
// added behind the others'.
Bytes& input() {
  // Shared by all tests in the process and only ever appended to, so offsets held by earlier
  // tables stay valid.
  static Bytes bytes;
  return bytes;
}

// Adds a block whose image bytes are `bytes` (a whole number of words): its
// words in the input, X and Y words with high halves that the image drops.
void addBlock(BlockTable& table, MemorySpace space, std::uint32_t address, const Bytes& bytes) {
  const std::uint32_t width = wordWidth(space);
  // The division drops a remainder, while the loop below steps by whole words, so a partial last
  // word would make it read past the end of `bytes`.
  const auto words = static_cast<std::uint32_t>(bytes.size() / width);
  // Taken before anything is appended: this is where the block's first word will start.
  const std::uint64_t offset = input().size();
  for (std::size_t at = 0; at < bytes.size(); at += width) {
    // A two-byte word takes four bytes of input: BE EF is stored as A5 5A BE EF. The filler is not
    // zero, so a high half that leaked into the image would show up in the comparison.
    if (width == 2)
      input().insert(input().end(), {0xA5, 0x5A});
    input().insert(input().end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + width));
  }
  const AddResult added = addSection(table, space, address, words, offset, words);
  // A failed ASSERT returns from this helper only; the calling test carries on with the table as
  // it is.
  ASSERT_EQ(added.outcome, AddOutcome::placed);
}

// Writes the image of `table` as a run does, its words read from input().
bool writeImage(std::FILE* out, const BlockTable& table, std::int32_t executionAddress,
                Totals& totals, std::string* listing) {
  // Made anew for each call, because blocks added since the last one may have moved the buffer's
  // storage.
  MemorySource source(input().data(), input().size());
  BlockWords words(source, ByteOrder::bigEndian);
  return writeLoadImage(out, table, &words, executionAddress, totals, listing);
}

// A block of `words` words whose bytes count up from 0 (mod 256).
void addCountingBlock(BlockTable& table, MemorySpace space, std::uint32_t address,
                      std::uint32_t words) {
  Bytes bytes(std::size_t{words} * wordWidth(space));
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i);
  addBlock(table, space, address, bytes);
}

struct Written {
  bool ok;
  Bytes image;
  std::string listing;
};

// The image and the listing together, each also made alone (as a run
// makes them), which must give the same.
Written write(const BlockTable& table, std::int32_t executionAddress = 0x30) {
  // Each run needs its own stream, text and totals, since the writer adds to the totals it is
  // handed.
  MemoryStream out, alone;
  std::string listing, listingAlone;
  Totals totals, totalsOfListing, totalsOfImage;
  const bool ok = writeImage(out.file(), table, executionAddress, totals, &listing);
  // With no stream there is nothing that can fail to be written, so this run must succeed even
  // where the others do not.
  EXPECT_TRUE(writeImage(nullptr, table, executionAddress, totalsOfListing, &listingAlone));
  EXPECT_EQ(writeImage(alone.file(), table, executionAddress, totalsOfImage, nullptr), ok);
  EXPECT_EQ(listingAlone, listing);
  EXPECT_EQ(alone.bytes(), out.bytes());
  EXPECT_EQ(totalsOfListing.outTotal, totals.outTotal);
  return {ok, out.bytes(), listing};
}

TEST(WriteLoadImage, EmptyTableGivesSignatureAndEndRecord) {
  const Written written = write(BlockTable{});
  EXPECT_TRUE(written.ok);
  EXPECT_EQ(hex(written.image), "51 26 5A 03 00 00 00 30 00");
  // The out total is 5 although the image has 9 bytes: the three signature bytes and the zero byte
  // that closes the end record are not counted.
  EXPECT_EQ(written.listing, "In: 0, out: 5\n");
}

TEST(WriteLoadImage, EndRecordCarriesTheLow16BitsOfTheExecutionAddress) {
  // Negative addresses and both ends of the 32-bit range are cut like the rest: INT32_MIN is
  // 0x80000000, so its low half is 00 00.
  const std::pair<std::int32_t, const char*> cases[] = {
      {0x1234, "03 00 00 12 34 00"},    {0x12345, "03 00 00 23 45 00"},   {-1, "03 00 00 FF FF 00"},
      {INT32_MAX, "03 00 00 FF FF 00"}, {INT32_MIN, "03 00 00 00 00 00"}, {0, "03 00 00 00 00 00"},
  };
  for (const auto& [address, record] : cases)
    EXPECT_EQ(hex(write(BlockTable{}, address).image), std::string("51 26 5A ") + record)
        << address;
}

// `image` is the whole expected file in hex, with the signature in front and the end record for
// write()'s default address 0x30 behind.
struct BlockCase {
  const char* what;
  MemorySpace space;
  std::uint32_t address;
  const char* data;
  const char* image;
  const char* listing;
};

TEST(WriteLoadImage, WritesOneRecordAndOneListingLinePerBlock) {
  const BlockCase cases[] = {
      {"two words in I", I, 0x10, "11 22 33 44 55 66 77 88",
       "51 26 5A 00 00 08 00 10 11 22 33 44 55 66 77 88 03 00 00 00 30 00",
       "I: 0x0010-0x0012 In:   13, out:   13\nIn: 13, out: 18\n"},
      {"three words in X", X, 0x100, "01 02 03 04 05 06",
       "51 26 5A 01 00 06 01 00 01 02 03 04 05 06 03 00 00 00 30 00",
       "X: 0x0100-0x0103 In:   11, out:   11\nIn: 11, out: 16\n"},
      {"one word in Y", Y, 0xABCD, "BE EF", "51 26 5A 02 00 02 AB CD BE EF 03 00 00 00 30 00",
       "Y: 0xabcd-0xabce In:    7, out:    7\nIn: 7, out: 12\n"},
      {"above 16 bits", I, 0x12345, "00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04",
       "51 26 5A 00 00 10 23 45 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 03 00 00 00 30 00",
       "I: 0x12345-0x12349 In:   21, out:   21\nIn: 21, out: 26\n"},
      {"ending at the wrap", X, 0xFFFFFFFF, "12 34",
       "51 26 5A 01 00 02 FF FF 12 34 03 00 00 00 30 00",
       "X: 0xffffffff-0x0000 In:    7, out:    7\nIn: 7, out: 12\n"},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.what);
    BlockTable table;
    addBlock(table, c.space, c.address, test::fromHex(c.data));
    const Written written = write(table);
    EXPECT_TRUE(written.ok);
    EXPECT_EQ(hex(written.image), c.image);
    EXPECT_EQ(written.listing, c.listing);
  }
}

TEST(WriteLoadImage, KeepsTableOrderAndSkipsBlocksOfNoWords) {
  BlockTable table;
  addBlock(table, Y, 0x20, test::fromHex("AA BB"));
  // Must leave neither a record nor a listing line. A length of zero makes writeBlock write the
  // end record, so passing this block on would end the image before the block that follows.
  addBlock(table, I, 0x50, {}); // from a section of 1 to 3 bytes
  addBlock(table, I, 0x10, test::fromHex("01 02 03 04"));
  const Written written = write(table);
  EXPECT_TRUE(written.ok);
  EXPECT_EQ(hex(written.image),
            "51 26 5A 02 00 02 00 20 AA BB 00 00 04 00 10 01 02 03 04 03 00 00 00 30 00");
  EXPECT_EQ(written.listing, "Y: 0x0020-0x0021 In:    7, out:    7\n"
                             "I: 0x0010-0x0011 In:    9, out:    9\n"
                             "In: 16, out: 21\n");
}

struct SplitCase {
  MemorySpace space;
  std::uint32_t address, words;
  std::vector<std::uint32_t> recordWords; // the words of each record, in order
  const char* listing;
};

TEST(WriteLoadImage, SplitsABlockTooLargeForOneRecord) {
  const SplitCase cases[] = {
      {I, 0, 8191, {8191}, "I: 0x0000-0x1fff In:32769, out:32769\nIn: 32769, out: 32774\n"},
      {I,
       0,
       8192,
       {8191, 1},
       "I: 0x0000-0x1fff In:32769, out:32769\nI: 0x1fff-0x2000 In:    9, out:    9\n"
       "In: 32778, out: 32783\n"},
      {X, 0x100, 16383, {16383}, "X: 0x0100-0x40ff In:32771, out:32771\nIn: 32771, out: 32776\n"},
      {Y,
       0x100,
       40000,
       {16383, 16383, 7234},
       "Y: 0x0100-0x40ff In:32771, out:32771\nY: 0x40ff-0x80fe In:32771, out:32771\n"
       "Y: 0x80fe-0x9d40 In:14473, out:14473\nIn: 80015, out: 80020\n"},
      {I,
       0xFFFFF000,
       8192,
       {8191, 1},
       "I: 0xfffff000-0x0fff In:32769, out:32769\nI: 0x0fff-0x1000 In:    9, out:    9\n"
       "In: 32778, out: 32783\n"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.words << " words in " << spaceLetter(c.space));
    BlockTable table;
    addCountingBlock(table, c.space, c.address, c.words);
    const Written written = write(table);
    EXPECT_TRUE(written.ok);
    EXPECT_EQ(written.listing, c.listing);

    // Walk the records: each carries its own address and the next bytes
    // of the block, so the data comes out whole and in order.
    const Bytes& image = written.image;
    const std::uint32_t width = wordWidth(c.space);
    // Skips the three signature bytes.
    std::size_t offset = 3;
    // Unsigned 32-bit, so it wraps just as the expected addresses do.
    std::uint32_t address = c.address;
    std::size_t dataIndex = 0;
    for (std::uint32_t words : c.recordWords) {
      // These are ASSERTs because the indexing after them would run off a short image.
      ASSERT_LE(offset + 5, image.size());
      EXPECT_EQ(image[offset], static_cast<std::uint8_t>(c.space));
      const std::uint32_t length = std::uint32_t{image[offset + 1]} << 8 | image[offset + 2];
      EXPECT_EQ(length, words * width);
      EXPECT_EQ(std::uint32_t{image[offset + 3]} << 8 | image[offset + 4], address & 0xFFFF);
      ASSERT_LE(offset + 5 + length, image.size());
      for (std::uint32_t i = 0; i < length; ++i, ++dataIndex)
        ASSERT_EQ(image[offset + 5 + i], static_cast<std::uint8_t>(dataIndex)) << i;
      offset += 5 + length;
      address += words;
    }
    EXPECT_EQ(dataIndex, std::size_t{c.words} * width);
    EXPECT_EQ(hex(Bytes(image.begin() + offset, image.end())), "03 00 00 00 30 00");
  }
}

TEST(WriteLoadImage, TotalsMatchTheFileSize) {
  BlockTable table;
  addCountingBlock(table, I, 0, 10000);
  addCountingBlock(table, X, 0, 20000);
  addCountingBlock(table, Y, 7, 3);
  MemoryStream out;
  std::string listing;
  Totals totals;
  ASSERT_TRUE(writeImage(out.file(), table, 0x30, totals, &listing));
  EXPECT_EQ(totals.outTotal, totals.inTotal + 5);
  // The 4 bytes beyond the total are the signature's three and the end record's closing zero.
  EXPECT_EQ(out.bytes().size(), totals.outTotal + 4);
  EXPECT_EQ(totals.inTotal, (5 + 32764) + (5 + 7236) + (5 + 32766) + (5 + 7234) + (5 + 6));
}

TEST(WriteLoadImage, TotalsDoNotWrapAt32Bits) {
  BlockTable table;
  addCountingBlock(table, X, 0, 1);
  MemoryStream out;
  std::string listing;
  // 4294967294 + 7 for the one-word block is 4294967301, just past 32 bits, and the end record
  // adds 5.
  Totals totals{0xFFFFFFFEull, 0xFFFFFFFEull}; // as after 4 GiB of records
  ASSERT_TRUE(writeImage(out.file(), table, 0x30, totals, &listing));
  EXPECT_EQ(listing, "X: 0x0000-0x0001 In:    7, out:    7\nIn: 4294967301, out: 4294967306\n");
}

// The listing's numbers at their edges, as printf's %*llu and 0x%04x give
// them: padding only up to the width, no digit ever cut.
TEST(ListingNumbers, AreWhatPrintfWouldWrite) {
  // Values that fall short of, fill and exceed the width: 99999 fits 5 exactly, 100000 must spill
  // over it.
  const struct {
    std::uint64_t value;
    std::size_t width;
  } decimals[] = {{0, 0},           {7, 5},          {99999, 5},      {100000, 5},
                  {4294967296u, 0}, {UINT64_MAX, 0}, {UINT64_MAX, 5}, {12, 1}};
  for (const auto& d : decimals) {
    char expected[32], written[32];
    std::snprintf(expected, sizeof expected, "%*llu", static_cast<int>(d.width),
                  static_cast<unsigned long long>(d.value));
    // The returned value bounds the text, so no terminating zero is relied on.
    EXPECT_EQ(std::string(written, putDecimal(written, d.value, d.width)), expected);
    // The leading "x" shows that the digits go behind existing text and do not replace it.
    std::string appended = "x";
    appendDecimal(appended, d.value);
    std::snprintf(expected, sizeof expected, "x%llu", static_cast<unsigned long long>(d.value));
    EXPECT_EQ(appended, expected);
  }
  for (const std::uint32_t value : {0u, 0xFu, 0xFFFFu, 0x10000u, 0xABCDEFu, 0xFFFFFFFFu}) {
    char expected[16], written[16];
    std::snprintf(expected, sizeof expected, "0x%04x", value);
    EXPECT_EQ(std::string(written, putAddress(written, value)), expected);
    std::string appended;
    appendAddress(appended, value);
    EXPECT_EQ(appended, expected);
  }
}

TEST(WriteRecords, EachRecordAndItsListingAsTheFormatHasThem) {
  // A block record with its data or its header alone (the data to follow),
  // and the end record, which takes no data and a zero byte after its
  // header; to a stream and to none.
  struct RecordCase {
    const char* what;
    std::function<bool(std::FILE*, Totals&, std::string&)> write;
    const char* bytes;
    const char* listing;
    std::uint64_t inTotal, outTotal;
  };
  const std::uint8_t data[] = {0xAA, 0xBB, 0xCC, 0xDD};
  const RecordCase cases[] = {
      {"a record of its own",
       [&](std::FILE* out, Totals&, std::string&) { return writeRecord(out, 2, data, 4, 0x1234); },
       "02 00 04 12 34 AA BB CC DD", "", 0, 0},
      {"an end record, whatever type and length are given",
       [&](std::FILE* out, Totals&, std::string&) {
         // Null data asks for the end record: type 1 and length 7 give way to 03 and 00 00, and
         // 0x10030 is cut to 00 30.
         return writeRecord(out, 1, nullptr, 7, 0x10030);
       },
       "03 00 00 00 30 00", "", 0, 0},
      {"a block",
       [&](std::FILE* out, Totals& totals, std::string& listing) {
         // The line has no address range, unlike those from writeLoadImage, and the execution
         // address 0x30 leaves no trace in a block's record.
         return writeBlock(out, X, data, 4, 0x40, 0x30, totals, &listing);
       },
       "01 00 04 00 40 AA BB CC DD", "In:    9, out:    9\n", 9, 9},
      {"a block's header alone",
       [&](std::FILE* out, Totals& totals, std::string& listing) {
         // Only the five header bytes are written, yet the totals already count the 4 data bytes
         // to come: 5 + 4 = 9.
         return writeBlock(out, Y, nullptr, 4, 0x40, 0x30, totals, &listing);
       },
       "02 00 04 00 40", "In:    9, out:    9\n", 9, 9},
      {"the end",
       [&](std::FILE* out, Totals& totals, std::string& listing) {
         // The zero length selects the end record, though a space and data are given. It takes the
         // execution address, not the block's, and adds 5 to the out total only.
         return writeBlock(out, I, data, 0, 0, 0x1234, totals, &listing);
       },
       "03 00 00 12 34 00", "In: 0, out: 5\n", 0, 5},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStream out;
    Totals totals, quiet;
    std::string listing, none;
    EXPECT_TRUE(c.write(out.file(), totals, listing));
    EXPECT_EQ(hex(out.bytes()), c.bytes);
    EXPECT_EQ(listing, c.listing);
    EXPECT_EQ(totals.inTotal, c.inTotal);
    EXPECT_EQ(totals.outTotal, c.outTotal);
    // Without a stream the call must still succeed and count the same, starting from totals of its
    // own.
    EXPECT_TRUE(c.write(nullptr, quiet, none));
    EXPECT_EQ(quiet.outTotal, c.outTotal);
  }
}

TEST(WriteLoadImage, ReportsAFailedWrite) {
  test::TempDir dir;
  std::string why;
  const std::string device = test::ownDevice(dir, test::Device::full, why);
  if (device.empty())
    GTEST_SKIP() << why;
  std::FILE* full = std::fopen(device.c_str(), "wb");
  ASSERT_NE(full, nullptr);
  // With buffering, so small an image could be accepted into memory and the error would surface
  // only at fclose, after the result was returned. The mode has to be set before the first write.
  std::setvbuf(full, nullptr, _IONBF, 0); // every write reaches the device
  BlockTable table;
  addCountingBlock(table, I, 0, 4);
  std::string listing;
  Totals totals;
  EXPECT_FALSE(writeImage(full, table, 0x30, totals, &listing));
  std::fclose(full);
}

} // namespace
} // namespace coff2qz

// Joining sections into blocks: appends, prepends, tie-breaks, zero-word
// sections, wrapping addresses and the table's limit.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "image/block_table.h"
#include "support/test_support.h"

namespace coff2qz {
namespace {

// One section to be placed. The address counts words, not bytes: two words at 0x10 end at 0x12,
// which is where the next section must start to be appended.
struct Offer {
  MemorySpace space;
  std::uint32_t address;
  std::uint32_t words;
};

// Where section n's words lie in the input: from n * kApart on, so that
// no two sections' words meet there.
constexpr std::uint64_t kApart = 0x10000;

// Offers the sections in order, section n's words from the input at
// n * kApart, and renders the table as "I@00000010:AAB ..." with one
// letter per word, 'A' + n for a word of section n, blocks in table order.
std::string offerAll(const std::vector<Offer>& offers,
                     std::size_t limitBytes = std::numeric_limits<std::size_t>::max()) {
  BlockTable table(limitBytes);
  std::uint64_t offset = 0;
  for (const Offer& offer : offers) {
    const AddResult added =
        addSection(table, offer.space, offer.address, offer.words, offset, offer.words);
    if (added.outcome == AddOutcome::tableFull)
      return "table full";
    if (added.outcome == AddOutcome::outOfMemory)
      return "out of memory";
    offset += kApart;
  }
  std::string rendered;
  for (const Block& block : table) {
    char head[32];
    std::snprintf(head, sizeof head, "%c@%08X:", spaceLetter(block.space),
                  static_cast<unsigned>(block.address));
    if (!rendered.empty())
      rendered += ' ';
    rendered += head;
    EXPECT_EQ(block.byteCount, block.wordCount * wordWidth(block.space));
    std::uint32_t words = 0;
    for (std::uint32_t at = block.firstRun; at != kNoRun; at = table.run(at).next) {
      const coff2qz::Run& run = table.run(at);
      EXPECT_NE(run.words, 0u) << "a run of no words in the block at " << block.address;
      for (std::uint32_t w = 0; w < run.words; ++w)
        rendered += static_cast<char>('A' + (run.offset + 4 * w) / kApart);
      words += run.words;
    }
    EXPECT_EQ(words, block.wordCount) << "the runs of the block at " << block.address;
  }
  return rendered;
}

constexpr MemorySpace I = MemorySpace::I, X = MemorySpace::X, Y = MemorySpace::Y;

// The table field is the exact string expected from offerAll, so it fixes block order, addresses
// and contents together.
struct JoinCase {
  const char* what;
  std::vector<Offer> offers;
  const char* table;
};

// Blocks are tried in table order and the search stops at the first join. With A at 0x14, B at
// 0x10 and C at 0x12, C ends at 0x14 and is prepended to the first block, although it also starts
// where B ends. The two blocks then touch at 0x12 but stay separate, since a join never merges
// existing blocks.
TEST(AddSection, JoinsTheFirstBlockMetEndToStart) {
  const JoinCase cases[] = {
      {"append", {{I, 0x10, 2}, {I, 0x12, 1}}, "I@00000010:AAB"},
      {"prepend", {{I, 0x12, 1}, {I, 0x10, 2}}, "I@00000010:BBA"},
      {"append in X", {{X, 0x100, 3}, {X, 0x103, 2}}, "X@00000100:AAABB"},
      {"prepend in Y", {{Y, 0x100, 3}, {Y, 0xFE, 2}}, "Y@000000FE:BBAAA"},
      {"lowest, highest, middle",
       {{I, 0x10, 2}, {I, 0x14, 2}, {I, 0x12, 2}},
       "I@00000010:AACC I@00000014:BB"},
      {"highest, lowest, middle",
       {{I, 0x14, 2}, {I, 0x10, 2}, {I, 0x12, 2}},
       "I@00000012:CCAA I@00000010:BB"},
      {"meets the end of the first block and the start of the second",
       {{I, 0x10, 2}, {I, 0x14, 2}, {I, 0x12, 2}},
       "I@00000010:AACC I@00000014:BB"},
      {"prepend to the first block beats append to the second",
       {{I, 0x14, 2}, {I, 0x10, 2}, {I, 0x12, 2}},
       "I@00000012:CCAA I@00000010:BB"},
      {"same addresses in other spaces",
       {{I, 0x10, 2}, {X, 0x12, 2}, {Y, 0x10, 2}, {X, 0x10, 2}},
       "I@00000010:AA X@00000010:DDBB Y@00000010:CC"},
      {"overlap opens a block",
       {{I, 0x10, 4}, {I, 0x12, 2}, {I, 0x10, 4}},
       "I@00000010:AAAA I@00000012:BB I@00000010:CCCC"},
      {"zero words at the end", {{I, 0x10, 2}, {I, 0x12, 0}}, "I@00000010:AA"},
      {"zero words at the start", {{I, 0x10, 2}, {I, 0x10, 0}}, "I@00000010:AA"},
      {"zero words meeting nothing", {{I, 0x10, 2}, {I, 0x20, 0}}, "I@00000010:AA I@00000020:"},
      {"zero words on a zero-word block",
       {{X, 0x20, 0}, {X, 0x20, 0}, {X, 0x20, 1}},
       "X@00000020:C"},
      {"append across the wrap", {{I, 0xFFFFFFFE, 2}, {I, 0, 2}}, "I@FFFFFFFE:AABB"},
      {"prepend across the wrap", {{I, 0, 2}, {I, 0xFFFFFFFE, 2}}, "I@FFFFFFFE:BBAA"},
      {"table order is creation order",
       {{Y, 0x50, 1}, {I, 0x10, 1}, {I, 0x08, 1}},
       "Y@00000050:A I@00000010:B I@00000008:C"},
  };
  for (const JoinCase& c : cases)
    EXPECT_EQ(offerAll(c.offers), c.table) << c.what;
}

struct LimitCase {
  const char* what;
  std::size_t limitBytes;
  std::vector<Offer> offers;
  const char* table;
};

TEST(AddSection, AJoinNeverFailsForMemory) {
  // A block holds no words, so a join needs at most a run or two: where
  // a block's growth once failed and went on to the next test (at limits
  // of 100 and 50 bytes of buffers), it joins, in a table of 200 bytes.
  // What the table may hold bounds its blocks and runs, and past it a
  // section is out of memory, never put elsewhere.
  const LimitCase cases[] = {
      {"an append that a buffer's growth refused",
       200,
       {{I, 0, 10}, {I, 16, 1}, {I, 10, 6}},
       "I@00000000:AAAAAAAAAACCCCCC I@00000010:B"},
      {"a prepend that a buffer's growth refused",
       200,
       {{X, 10, 10}, {X, 0, 4}, {X, 4, 6}},
       "X@00000004:CCCCCCAAAAAAAAAA X@00000000:BBBB"},
      {"no room for the runs of the first section", 0, {{I, 0, 10}}, "out of memory"},
      {"no room for a new block",
       sizeof(coff2qz::Run) * 2 + 1,
       {{I, 0, 10}, {I, 20, 6}},
       "out of memory"},
  };
  for (const LimitCase& c : cases)
    EXPECT_EQ(offerAll(c.offers, c.limitBytes), c.table) << c.what;
}

TEST(AddSection, RunsThatMeetInTheInputAreOne) {
  // Sections whose words follow one another in the input make one run,
  // in either order; words past the end of the input make one more.
  BlockTable table;
  ASSERT_EQ(addSection(table, I, 0x10, 4, 0x100, 4).outcome, AddOutcome::placed);
  ASSERT_EQ(addSection(table, I, 0x14, 2, 0x110, 2).outcome, AddOutcome::placed);
  ASSERT_EQ(addSection(table, I, 0x0E, 2, 0xF8, 2).outcome, AddOutcome::placed);
  ASSERT_EQ(addSection(table, I, 0x16, 3, 0x118, 1).outcome, AddOutcome::placed);
  ASSERT_EQ(addSection(table, I, 0x19, 5, 0x200, 0).outcome, AddOutcome::placed);
  ASSERT_EQ(addSection(table, I, 0x0C, 2, 0x40, 5).outcome, AddOutcome::placed);
  ASSERT_EQ(table.blockCount(), 1u);
  const Block block = table.block(0);
  EXPECT_EQ(block.address, 0x0Cu);
  EXPECT_EQ(block.wordCount, 18u);
  std::string runs;
  for (std::uint32_t at = block.firstRun; at != kNoRun; at = table.run(at).next) {
    const coff2qz::Run& run = table.run(at);
    runs += (run.offset == kPastEnd ? std::string("end") : std::to_string(run.offset)) + "+" +
            std::to_string(run.words) + " ";
  }
  EXPECT_EQ(runs, "64+2 248+9 end+7 ");
}

// The runs are kept in pieces of 64, 128, 256... runs: lists that cross
// from one piece into the next, appended and prepended, keep every run,
// at every count around a piece's end.
TEST(AddSection, KeepsEveryRunOfListsThatCrossThePiecesOfTheRuns) {
  for (const std::uint32_t count : {63u, 64u, 65u, 191u, 192u, 193u, 447u, 448u, 449u, 1000u}) {
    SCOPED_TRACE(testing::Message() << count << " runs");
    // Block 0 grows at its end and block 1 at its start, by turns, so that
    // their runs lie mixed in the pieces; no two sections meet in the input.
    BlockTable table;
    for (std::uint32_t i = 0; i < count; ++i) {
      ASSERT_EQ(addSection(table, I, 2 * i, 2, 0x1000 + 16 * std::uint64_t{i}, 2).outcome,
                AddOutcome::placed);
      ASSERT_EQ(
          addSection(table, X, 0x100000 - (i + 1), 1, 0x900000 + 8 * std::uint64_t{i}, 1).outcome,
          AddOutcome::placed);
    }
    ASSERT_EQ(table.blockCount(), 2u);
    std::vector<std::uint64_t> appended, prepended;
    for (std::uint32_t at = table.block(0).firstRun; at != kNoRun; at = table.run(at).next) {
      ASSERT_EQ(table.run(at).words, 2u);
      appended.push_back(table.run(at).offset);
    }
    for (std::uint32_t at = table.block(1).firstRun; at != kNoRun; at = table.run(at).next) {
      ASSERT_EQ(table.run(at).words, 1u);
      prepended.push_back(table.run(at).offset);
    }
    ASSERT_EQ(appended.size(), count);
    ASSERT_EQ(prepended.size(), count);
    for (std::uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(appended[i], 0x1000 + 16 * std::uint64_t{i}) << i;
      EXPECT_EQ(prepended[i], 0x900000 + 8 * std::uint64_t{count - 1 - i}) << i;
    }
  }
}

TEST(AddSection, ContiguousSectionsInEitherOrderMakeOneBlock) {
  std::vector<Offer> ascending, descending;
  for (std::uint32_t i = 0; i < 20; ++i) {
    ascending.push_back({X, 0x100 + 3 * i, 3});
    // Runs from 0x139 down to 0x100, so each section ends where the block starts and every join is
    // a prepend that lowers the block's address.
    descending.push_back({X, 0x100 + 3 * (19 - i), 3});
  }
  EXPECT_EQ(offerAll(ascending),
            "X@00000100:AAABBBCCCDDDEEEFFFGGGHHHIIIJJJKKKLLLMMMNNNOOOPPPQQQRRRSSSTTT");
  EXPECT_EQ(offerAll(descending),
            "X@00000100:TTTSSSRRRQQQPPPOOONNNMMMLLLKKKJJJIIIHHHGGGFFFEEEDDDCCCBBBAAA");
}

TEST(AddSection, RefusesEverySectionOnceTheTableIsFull) {
  BlockTable table;
  // Blocks two words apart never meet.
  for (std::uint32_t i = 0; i < kMaxBlocks - 2; ++i)
    ASSERT_EQ(addSection(table, I, 2 * i, 1, kPastEnd, 0).outcome, AddOutcome::placed);
  // Joins do not count against the limit.
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(addSection(table, X, 0x100000 + i, 1, kPastEnd, 0).outcome, AddOutcome::placed);
  ASSERT_EQ(table.blockCount(), kMaxBlocks - 1);
  EXPECT_EQ(table.block(kMaxBlocks - 2).wordCount, 100u);
  // With 3999 blocks a new one is still accepted, and fills the table.
  ASSERT_EQ(addSection(table, Y, 0, 1, kPastEnd, 0).outcome, AddOutcome::placed);
  ASSERT_EQ(table.blockCount(), kMaxBlocks);

  const Offer refused[] = {
      {I, 0x200000, 1},       // a new block
      {X, 0x100000 + 100, 1}, // would append
      {I, 1, 1},              // would append to block 0
      {X, 0x0FFFFF, 1},       // would prepend
      {Y, 0x300000, 0},       // zero words
  };
  for (const Offer& offer : refused) {
    const AddResult added = addSection(table, offer.space, offer.address, offer.words, kPastEnd, 0);
    EXPECT_EQ(added.outcome, AddOutcome::tableFull) << offer.address;
  }
  EXPECT_EQ(table.blockCount(), kMaxBlocks);
  EXPECT_EQ(table.block(0).wordCount, 1u);
}

TEST(AddSection, AJoinPastFourGibibytesOpensABlockInstead) {
  // The blocks hold no words, so this runs in any build, sanitized too.
  constexpr std::uint32_t kMaxSectionWords = 0x1FFFFFFF; // 2^31 - 4 bytes in I
  BlockTable table;
  ASSERT_EQ(addSection(table, I, 0, kMaxSectionWords, kPastEnd, 0).outcome, AddOutcome::placed);
  ASSERT_EQ(addSection(table, I, kMaxSectionWords, kMaxSectionWords, kPastEnd, 0).outcome,
            AddOutcome::placed);
  ASSERT_EQ(table.blockCount(), 1u);
  EXPECT_EQ(table.block(0).byteCount, 0xFFFFFFF8u);
  // 8 more bytes would make 2^32: neither this append nor this prepend.
  ASSERT_EQ(addSection(table, I, 2 * kMaxSectionWords, 2, kPastEnd, 0).outcome, AddOutcome::placed);
  ASSERT_EQ(addSection(table, I, 0xFFFFFFFE, 2, kPastEnd, 0).outcome, AddOutcome::placed);
  ASSERT_EQ(table.blockCount(), 3u);
  EXPECT_EQ(table.block(0).address, 0u);
  EXPECT_EQ(table.block(0).byteCount, 0xFFFFFFF8u);
  EXPECT_EQ(table.block(1).address, 2 * kMaxSectionWords);
  EXPECT_EQ(table.block(2).address, 0xFFFFFFFEu);
  // One more word still fits, and goes to the first block it meets.
  ASSERT_EQ(addSection(table, I, 2 * kMaxSectionWords, 1, kPastEnd, 0).outcome, AddOutcome::placed);
  ASSERT_EQ(table.blockCount(), 3u);
  EXPECT_EQ(table.block(0).byteCount, 0xFFFFFFFCu);
  EXPECT_EQ(table.block(1).wordCount, 2u);
}

TEST(AddSection, AJoinThatCannotBeGoesToTheNextBlockEndingThere) {
  // Two blocks end at one address, the first too large to take more: the
  // next section there goes behind the second, as the first block met
  // that can take it, not into a block of its own.
  constexpr std::uint32_t kMaxSectionWords = 0x1FFFFFFF;
  constexpr std::uint32_t kEnd = 2 * kMaxSectionWords;
  BlockTable table;
  ASSERT_EQ(addSection(table, I, 0, kMaxSectionWords, kPastEnd, 0).outcome, AddOutcome::placed);
  ASSERT_EQ(addSection(table, I, kMaxSectionWords, kMaxSectionWords, kPastEnd, 0).outcome,
            AddOutcome::placed);
  ASSERT_EQ(addSection(table, I, kEnd - 2, 2, kPastEnd, 0).outcome, AddOutcome::placed);
  ASSERT_EQ(table.blockCount(), 2u);
  const AddResult added = addSection(table, I, kEnd, 2, kPastEnd, 0);
  ASSERT_EQ(added.outcome, AddOutcome::placed);
  EXPECT_EQ(added.block, 1u);
  ASSERT_EQ(table.blockCount(), 2u);
  EXPECT_EQ(table.block(0).wordCount, kEnd);
  EXPECT_EQ(table.block(1).address, kEnd - 2);
  EXPECT_EQ(table.block(1).wordCount, 4u);
}

} // namespace
} // namespace coff2qz

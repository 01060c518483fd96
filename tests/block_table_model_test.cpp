// The block table against a straightforward model of its rules: a search
// of every block in table order, exact-size buffers, a new buffer for
// every prepend. Same sections in, same blocks out (and so the same image
// and listing), also where a join cannot get memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "image/block_table.h"

namespace coff2qz {
namespace {

struct ModelBlock {
  MemorySpace space;
  std::uint32_t address;
  std::uint32_t wordCount;
  std::vector<std::uint8_t> data;
};

// The rules taken literally. Memory follows the same budget rule as the
// real table: a buffer of c bytes may be had while held + c <= limit.
std::uint8_t patternByte(std::uint8_t fill, std::size_t offset);

struct Model {
  std::vector<ModelBlock> blocks;
  std::uint64_t limit = UINT64_MAX;
  std::uint64_t held = 0;
  int joins = 0; // sections that joined a block

  bool obtain(std::uint64_t bytes) { return held + bytes <= limit; }

  AddOutcome add(MemorySpace space, std::uint32_t address, std::uint32_t words, std::uint8_t fill,
                 bool patterned = false) {
    if (blocks.size() >= kMaxBlocks)
      return AddOutcome::tableFull;
    const std::uint64_t n = std::uint64_t{words} * wordWidth(space);
    std::vector<std::uint8_t> added(n, fill);
    for (std::size_t i = 0; patterned && i < added.size(); ++i)
      added[i] = patternByte(fill, i);
    for (ModelBlock& b : blocks) {
      const bool fits = b.data.size() + n <= UINT32_MAX;
      if (b.space == space && address == b.address + b.wordCount && fits &&
          (n == 0 || obtain(b.data.size() + n))) {
        held += n;
        b.data.insert(b.data.end(), added.begin(), added.end());
        b.wordCount += words;
        ++joins;
        return AddOutcome::placed;
      }
      if (b.space == space && address + words == b.address && fits &&
          (n == 0 || obtain(b.data.size() + n))) {
        held += n;
        b.data.insert(b.data.begin(), added.begin(), added.end());
        b.address = address;
        b.wordCount += words;
        ++joins;
        return AddOutcome::placed;
      }
    }
    if (n != 0 && !obtain(n))
      return AddOutcome::outOfMemory;
    held += n;
    blocks.push_back({space, address, words, added});
    return AddOutcome::placed;
  }
};

std::string render(const std::vector<ModelBlock>& blocks) {
  std::ostringstream out;
  for (const ModelBlock& b : blocks) {
    out << spaceLetter(b.space) << ' ' << b.address << ' ' << b.wordCount << ':';
    for (std::uint8_t byte : b.data)
      out << ' ' << int{byte};
    out << '\n';
  }
  return out.str();
}

std::vector<ModelBlock> blocksOf(const BlockTable& table) {
  std::vector<ModelBlock> blocks;
  for (const Block& b : table) {
    EXPECT_EQ(b.byteCount, b.wordCount * wordWidth(b.space));
    blocks.push_back(
        {b.space, b.address, b.wordCount, std::vector<std::uint8_t>(b.data, b.data + b.byteCount)});
  }
  return blocks;
}

std::string render(const BlockTable& table) { return render(blocksOf(table)); }

// The byte at `offset` of a section filled with `fill`: every byte differs
// from its neighbours, so that a copy that is short, long or shifted by
// any amount shows.
std::uint8_t patternByte(std::uint8_t fill, std::size_t offset) {
  return static_cast<std::uint8_t>(fill * 29 + offset * 7 + offset / 251);
}

AddOutcome addFilled(BlockTable& table, MemorySpace space, std::uint32_t address,
                     std::uint32_t words, std::uint8_t fill) {
  const AddResult added = addSection(table, space, address, words);
  if (added.outcome == AddOutcome::placed && words != 0)
    std::memset(added.destination, fill, std::size_t{words} * wordWidth(space));
  return added.outcome;
}

MemorySpace randomSpace(std::mt19937& random, int spaces) {
  return static_cast<MemorySpace>(random() % spaces);
}

// Offers a section to the real table, filled as addFilled fills it, and
// counts it in `joins` when it joined a block there: placed without a
// block of its own.
AddOutcome addCounted(BlockTable& table, MemorySpace space, std::uint32_t address,
                      std::uint32_t words, std::uint8_t fill, int& joins) {
  const std::size_t blocksBefore = table.blockCount();
  const AddOutcome outcome = addFilled(table, space, address, words, fill);
  if (outcome == AddOutcome::placed && table.blockCount() == blocksBefore)
    ++joins;
  return outcome;
}

TEST(BlockTableModel, AgreesOnRandomSectionsThatMeetAndOverlap) {
  std::mt19937 random(20261221);
  int joins = 0; // the real table's
  int modelJoins = 0;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    BlockTable table;
    Model model;
    // Few addresses and spaces, so that sections meet often; some rounds
    // sit at the wrap of the address space.
    const std::uint32_t base = round % 4 == 0 ? 0xFFFFFFF0u : 0;
    const int spaces = 1 + round % 3;
    const int sections = 5 + static_cast<int>(random() % 60);
    for (int i = 0; i < sections; ++i) {
      const MemorySpace space = randomSpace(random, spaces);
      const std::uint32_t address = base + static_cast<std::uint32_t>(random() % 40);
      const std::uint32_t words = random() % 5 == 0 ? 0 : static_cast<std::uint32_t>(random() % 6);
      const auto fill = static_cast<std::uint8_t>(i + 1);
      ASSERT_EQ(addCounted(table, space, address, words, fill, joins),
                model.add(space, address, words, fill));
    }
    ASSERT_EQ(render(table), render(model.blocks));
    modelJoins += model.joins;
    ASSERT_EQ(joins, modelJoins);
  }
  // The sections did meet, many times, and the real table joined them.
  EXPECT_GT(joins, 4000);
}

TEST(BlockTableModel, AgreesOnThousandsOfBlocksUpToTheLimit) {
  // Enough blocks that many keys share hash slots, and joins that keep
  // moving blocks from key to key, until the table is full.
  std::mt19937 random(4000);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    BlockTable table;
    Model model;
    AddOutcome outcome = AddOutcome::placed;
    int joins = 0; // the real table's
    for (int i = 0; i < 30000 && outcome == AddOutcome::placed; ++i) {
      MemorySpace space = randomSpace(random, 3);
      std::uint32_t address = static_cast<std::uint32_t>(random() % 20000);
      const std::uint32_t words = static_cast<std::uint32_t>(random() % 4);
      if (!model.blocks.empty() && random() % 2 == 0) {
        // Meet a block that exists, at its end or at its start.
        const ModelBlock& b = model.blocks[random() % model.blocks.size()];
        space = b.space;
        address = random() % 2 == 0 ? b.address + b.wordCount : b.address - words;
      }
      const auto fill = static_cast<std::uint8_t>(i);
      outcome = addCounted(table, space, address, words, fill, joins);
      ASSERT_EQ(outcome, model.add(space, address, words, fill)) << i;
    }
    EXPECT_EQ(outcome, AddOutcome::tableFull);
    ASSERT_EQ(render(table), render(model.blocks));
    EXPECT_EQ(joins, model.joins);
    EXPECT_GT(joins, 1000);
  }
}

TEST(BlockTableModel, AgreesWhereAJoinCannotGetMemory) {
  std::mt19937 random(7);
  int fellThrough = 0, outOfMemory = 0;
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    BlockTable table;
    Model model;
    // Blocks that meet nothing when they are made, so that each buffer is
    // exactly as large as its data, as in the model.
    const int blockCount = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < blockCount; ++i) {
      const MemorySpace space = randomSpace(random, 2);
      const std::uint32_t address = static_cast<std::uint32_t>(i * 100 + random() % 3 * 10);
      const std::uint32_t words = 1 + static_cast<std::uint32_t>(random() % 20);
      ASSERT_EQ(addFilled(table, space, address, words, static_cast<std::uint8_t>(i + 1)),
                AddOutcome::placed);
      model.add(space, address, words, static_cast<std::uint8_t>(i + 1));
    }
    // Then memory runs short, and one section arrives that meets one or
    // more of them, or is of zero words.
    const std::uint64_t slack = random() % 200;
    table.setMemoryLimit(table.heldBytes() + slack);
    model.limit = model.held + slack;
    const Block target = table.block(random() % table.blockCount());
    const std::uint32_t words = static_cast<std::uint32_t>(random() % 8);
    const bool append = random() % 2 == 0;
    const std::uint32_t address =
        append ? target.address + target.wordCount : target.address - words;
    const MemorySpace space = target.space;
    const std::size_t blocksBefore = table.blockCount();
    const AddOutcome outcome = addFilled(table, space, address, words, 0xEE);
    ASSERT_EQ(outcome, model.add(space, address, words, 0xEE));
    ASSERT_EQ(render(table), render(model.blocks));
    // From the real table: a section of words that meets a block (and no
    // other, as the blocks lie far apart) but opened a block of its own,
    // or found no memory at all.
    if (words != 0 && outcome == AddOutcome::placed && table.blockCount() == blocksBefore + 1)
      ++fellThrough;
    else if (outcome == AddOutcome::outOfMemory)
      ++outOfMemory;
  }
  // The rounds did exercise both: a failed join that a new block made up
  // for, and one that ended out of memory.
  EXPECT_GT(fellThrough, 50);
  EXPECT_GT(outOfMemory, 50);
}

TEST(BlockTableModel, AgreesOnTieBreaksBetweenTwoBlocks) {
  // A section that meets the end of one block and the start of another,
  // in both table orders, with and without memory for the first join.
  for (bool lowerFirst : {true, false})
    for (std::uint64_t slack : {0u, 8u, 12u, 1000u}) {
      SCOPED_TRACE(testing::Message() << lowerFirst << " " << slack);
      BlockTable table;
      Model model;
      const std::pair<std::uint32_t, std::uint32_t> lower{0x10, 4}, upper{0x16, 1};
      for (const auto& [address, words] :
           lowerFirst ? std::vector{lower, upper} : std::vector{upper, lower}) {
        addFilled(table, MemorySpace::I, address, words, static_cast<std::uint8_t>(address));
        model.add(MemorySpace::I, address, words, static_cast<std::uint8_t>(address));
      }
      table.setMemoryLimit(table.heldBytes() + slack);
      model.limit = model.held + slack;
      ASSERT_EQ(addFilled(table, MemorySpace::I, 0x14, 2, 0xEE),
                model.add(MemorySpace::I, 0x14, 2, 0xEE));
      EXPECT_EQ(render(table), render(model.blocks));
    }
}

// Two blocks that end where a section begins: the first in table order
// cannot grow for want of memory, so the section joins the second, and
// with less memory still, neither.
TEST(BlockTableModel, AgreesOnTheSecondAppendCandidateAfterAFailedGrowth) {
  for (const std::uint64_t slack : {0u, 23u, 24u, 100u, 407u, 408u}) {
    SCOPED_TRACE(testing::Message() << "slack " << slack);
    BlockTable table;
    Model model;
    // I 0x10-0x74 (400 bytes), then I 0x70-0x74 (16 bytes): both end at 0x74.
    for (const auto& [address, words] :
         {std::pair<std::uint32_t, std::uint32_t>{0x10, 100}, {0x70, 4}}) {
      ASSERT_EQ(addFilled(table, MemorySpace::I, address, words, static_cast<std::uint8_t>(words)),
                AddOutcome::placed);
      model.add(MemorySpace::I, address, words, static_cast<std::uint8_t>(words));
    }
    table.setMemoryLimit(table.heldBytes() + slack);
    model.limit = model.held + slack;
    const AddOutcome outcome = addFilled(table, MemorySpace::I, 0x74, 2, 0xEE);
    ASSERT_EQ(outcome, model.add(MemorySpace::I, 0x74, 2, 0xEE));
    EXPECT_EQ(render(table), render(model.blocks));
    // Memory for the second block's 24 bytes but not the first's 408: the second.
    if (slack >= 24 && slack < 408) {
      ASSERT_EQ(table.blockCount(), 2u);
      EXPECT_EQ(table.block(1).wordCount, 6u);
      EXPECT_EQ(table.block(0).wordCount, 100u);
    }
  }
}

// What the table counts as held is the capacity of the buffers it holds:
// after a thousand appends of one word, one buffer of 4 KiB (4 bytes, then
// the smallest growth of 1 KiB, doubled twice), not every buffer it had.
TEST(BlockTable, CountsTheBuffersItHoldsAfterAThousandAppends) {
  BlockTable table;
  for (std::uint32_t i = 0; i < 1000; ++i)
    ASSERT_EQ(addFilled(table, MemorySpace::I, 0x100 + i, 1, 0x5A), AddOutcome::placed);
  ASSERT_EQ(table.blockCount(), 1u);
  EXPECT_EQ(table.block(0).wordCount, 1000u);
  EXPECT_EQ(table.heldBytes(), 4096u);
}

struct Growth {
  bool append; // else prepended
  std::uint32_t words;
};

struct GrowthCase {
  const char* what;
  MemorySpace space;
  std::vector<Growth> steps;
};

// Joins that take one block across every change of its buffer: the first
// buffer, the smallest growth (1 KiB), buffers of pages of their own (from
// 256 KiB) and with huge-page advice (from 4 MiB), by appends, by
// prepends, and at both ends, in I (4 bytes a word) and X (2 bytes).
TEST(BlockTableModel, AgreesOnABlockGrowingAcrossEveryChangeOfItsBuffer) {
  const auto appends = [](std::initializer_list<std::uint32_t> sizes) {
    std::vector<Growth> steps;
    for (std::uint32_t words : sizes)
      steps.push_back({true, words});
    return steps;
  };
  const auto prepends = [](std::initializer_list<std::uint32_t> sizes) {
    std::vector<Growth> steps;
    for (std::uint32_t words : sizes)
      steps.push_back({false, words});
    return steps;
  };
  const auto alternating = [](std::initializer_list<std::uint32_t> sizes) {
    std::vector<Growth> steps;
    bool append = true;
    for (std::uint32_t words : sizes)
      steps.push_back({append = !append, words});
    return steps;
  };
  std::vector<GrowthCase> cases;
  for (MemorySpace space : {MemorySpace::I, MemorySpace::X}) {
    const std::uint32_t width = wordWidth(space);
    const std::uint32_t kib = 1024 / width; // words in a KiB
    cases.push_back({"one word at a time past the first growth", space,
                     appends({1, 1, 1, 1, 1, 1, 1, 1,        1, 1, 1,   1, 1,
                              1, 1, 1, 1, 1, 1, 1, kib - 20, 1, 1, kib, 3})});
    cases.push_back({"appends to just below, at and past each size", space,
                     appends({kib - 1, 1, 1, 255 * kib - 2, 1, 1, 1, 3840 * kib, 1, 5000 * kib})});
    cases.push_back({"one large append onto a small block", space, appends({3, 6000 * kib})});
    cases.push_back({"prepends to just below, at and past each size", space,
                     prepends({kib - 1, 1, 1, 255 * kib - 2, 1, 1, 1, 3840 * kib, 1, 5000 * kib})});
    cases.push_back({"one large prepend onto a small block", space, prepends({3, 6000 * kib})});
    cases.push_back(
        {"prepends of one word into a growing front", space,
         prepends({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 700, 1, 1, 1, 1})});
    cases.push_back({"growing at both ends in turn", space,
                     alternating({5, 7, kib, kib, 300 * kib, 1, 1, 5, 4500 * kib, 3, 2})});
  }
  for (const GrowthCase& c : cases) {
    SCOPED_TRACE(testing::Message() << spaceLetter(c.space) << ": " << c.what);
    BlockTable table;
    Model model;
    // The block starts in the middle of the address space, so that
    // prepends never wrap.
    std::uint32_t low = 0x80000000u, high = low;
    std::uint8_t fill = 1;
    for (const Growth& step : c.steps) {
      const std::uint32_t address = step.append ? high : low - step.words;
      const AddResult added = addSection(table, c.space, address, step.words);
      ASSERT_EQ(added.outcome, AddOutcome::placed);
      const std::size_t bytes = std::size_t{step.words} * wordWidth(c.space);
      for (std::size_t i = 0; i < bytes; ++i)
        added.destination[i] = patternByte(fill, i);
      ASSERT_EQ(model.add(c.space, address, step.words, fill, true), AddOutcome::placed);
      (step.append ? high : low) = step.append ? high + step.words : address;
      ++fill;
      // After every step, not only at the end: a fault may be overwritten later.
      const std::vector<ModelBlock> blocks = blocksOf(table);
      ASSERT_EQ(blocks.size(), 1u);
      ASSERT_EQ(blocks[0].address, model.blocks[0].address);
      ASSERT_EQ(blocks[0].wordCount, model.blocks[0].wordCount);
      const auto mismatch = std::mismatch(blocks[0].data.begin(), blocks[0].data.end(),
                                          model.blocks[0].data.begin(), model.blocks[0].data.end());
      ASSERT_TRUE(mismatch.first == blocks[0].data.end() &&
                  mismatch.second == model.blocks[0].data.end())
          << "after " << int{fill} - 1 << " steps the bytes differ from offset "
          << (mismatch.first - blocks[0].data.begin()) << " of " << blocks[0].data.size();
    }
  }
}

} // namespace
} // namespace coff2qz

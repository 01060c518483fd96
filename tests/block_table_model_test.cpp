// The block table against a straightforward model of its rules: a search
// of every block in table order, and each block as the list of its words'
// input offsets. Same sections in, same blocks out (and so the same image
// and listing); a join never fails for want of memory.
#include <gtest/gtest.h>

#include <algorithm>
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
  std::vector<std::uint64_t> words; // each word's input offset, or kPastEnd
};

// Where section `fill`'s words lie in the input: apart from every other
// section's, unless `fill` repeats.
std::uint64_t offsetOf(std::uint8_t fill) { return std::uint64_t{fill} << 20; }

// The rules taken literally.
struct Model {
  std::vector<ModelBlock> blocks;
  int joins = 0; // sections that joined a block

  AddOutcome add(MemorySpace space, std::uint32_t address, std::uint32_t words,
                 std::uint64_t offset, std::uint32_t inInput) {
    if (blocks.size() >= kMaxBlocks)
      return AddOutcome::tableFull;
    const std::uint64_t n = std::uint64_t{words} * wordWidth(space);
    std::vector<std::uint64_t> added(words, kPastEnd);
    for (std::uint32_t i = 0; i < std::min(words, inInput); ++i)
      added[i] = offset + 4 * std::uint64_t{i};
    for (ModelBlock& b : blocks) {
      const bool fits = std::uint64_t{b.wordCount} * wordWidth(b.space) + n <= UINT32_MAX;
      if (b.space == space && address == b.address + b.wordCount && fits) {
        b.words.insert(b.words.end(), added.begin(), added.end());
        b.wordCount += words;
        ++joins;
        return AddOutcome::placed;
      }
      if (b.space == space && address + words == b.address && fits) {
        b.words.insert(b.words.begin(), added.begin(), added.end());
        b.address = address;
        b.wordCount += words;
        ++joins;
        return AddOutcome::placed;
      }
    }
    blocks.push_back({space, address, words, added});
    return AddOutcome::placed;
  }
  AddOutcome add(MemorySpace space, std::uint32_t address, std::uint32_t words, std::uint8_t fill) {
    return add(space, address, words, offsetOf(fill), fill % 3 == 0 ? words / 2 : words);
  }
};

std::string render(const std::vector<ModelBlock>& blocks) {
  std::ostringstream out;
  for (const ModelBlock& b : blocks) {
    out << spaceLetter(b.space) << ' ' << b.address << ' ' << b.wordCount << ':';
    for (std::uint64_t word : b.words)
      out << ' ' << (word == kPastEnd ? std::string("end") : std::to_string(word));
    out << '\n';
  }
  return out.str();
}

// The table's blocks, each word's offset read from its runs; no run is
// empty, and no two runs that follow one another in the input are apart.
std::vector<ModelBlock> blocksOf(const BlockTable& table) {
  std::vector<ModelBlock> blocks;
  for (const Block& b : table) {
    EXPECT_EQ(b.byteCount, b.wordCount * wordWidth(b.space));
    ModelBlock shown{b.space, b.address, b.wordCount, {}};
    const coff2qz::Run* previous = nullptr;
    for (std::uint32_t at = b.firstRun; at != kNoRun; at = table.run(at).next) {
      const coff2qz::Run& run = table.run(at);
      EXPECT_NE(run.words, 0u);
      if (previous != nullptr) {
        const bool bothPast = previous->offset == kPastEnd && run.offset == kPastEnd;
        const bool meet = previous->offset != kPastEnd && run.offset != kPastEnd &&
                          previous->offset + 4 * std::uint64_t{previous->words} == run.offset;
        EXPECT_FALSE(bothPast || meet) << "runs left apart in the block at " << b.address;
      }
      for (std::uint32_t i = 0; i < run.words; ++i)
        shown.words.push_back(run.offset == kPastEnd ? kPastEnd
                                                     : run.offset + 4 * std::uint64_t{i});
      previous = &run;
    }
    EXPECT_EQ(shown.words.size(), b.wordCount);
    blocks.push_back(std::move(shown));
  }
  return blocks;
}

std::string render(const BlockTable& table) { return render(blocksOf(table)); }

// Offers a section to the real table as Model::add(..., fill) offers it.
AddOutcome addFilled(BlockTable& table, MemorySpace space, std::uint32_t address,
                     std::uint32_t words, std::uint8_t fill) {
  return addSection(table, space, address, words, offsetOf(fill), fill % 3 == 0 ? words / 2 : words)
      .outcome;
}

MemorySpace randomSpace(std::mt19937& random, int spaces) {
  return static_cast<MemorySpace>(random() % spaces);
}

// Offers a section to the real table, as addFilled offers it, and counts
// it in `joins` when it joined a block there: placed without a block of
// its own.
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

// Where a block's buffer once could not grow and the section went on to
// the next test or opened a block of its own, it joins now: in a table
// with room for no more than the section's runs, every join happens.
TEST(BlockTableModel, AJoinNeverFailsForMemory) {
  std::mt19937 random(7);
  int joined = 0;
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    BlockTable table;
    Model model;
    // Blocks that meet nothing when they are made.
    const int blockCount = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < blockCount; ++i) {
      const MemorySpace space = randomSpace(random, 2);
      const std::uint32_t address = static_cast<std::uint32_t>(i * 100 + random() % 3 * 10);
      const std::uint32_t words = 1 + static_cast<std::uint32_t>(random() % 20);
      ASSERT_EQ(addFilled(table, space, address, words, static_cast<std::uint8_t>(i + 1)),
                AddOutcome::placed);
      model.add(space, address, words, static_cast<std::uint8_t>(i + 1));
    }
    table.setMemoryLimit(table.heldBytes() + 2 * sizeof(coff2qz::Run));
    const Block target = table.block(random() % table.blockCount());
    const std::uint32_t words = static_cast<std::uint32_t>(random() % 8);
    const bool append = random() % 2 == 0;
    const std::uint32_t address =
        append ? target.address + target.wordCount : target.address - words;
    const std::size_t blocksBefore = table.blockCount();
    const AddOutcome outcome = addFilled(table, target.space, address, words, 0xEE);
    ASSERT_EQ(outcome, model.add(target.space, address, words, 0xEE));
    ASSERT_EQ(outcome, AddOutcome::placed);
    ASSERT_EQ(render(table), render(model.blocks));
    ASSERT_EQ(table.blockCount(), blocksBefore) << "the section opened a block of its own";
    joined += words != 0;
  }
  EXPECT_GT(joined, 1000);
}

TEST(BlockTableModel, AgreesOnTieBreaksBetweenTwoBlocks) {
  // A section that meets the end of one block and the start of another,
  // in both table orders: the first block in table order takes it.
  for (bool lowerFirst : {true, false}) {
    SCOPED_TRACE(lowerFirst);
    BlockTable table;
    Model model;
    const std::pair<std::uint32_t, std::uint32_t> lower{0x10, 4}, upper{0x16, 1};
    for (const auto& [address, words] :
         lowerFirst ? std::vector{lower, upper} : std::vector{upper, lower}) {
      addFilled(table, MemorySpace::I, address, words, static_cast<std::uint8_t>(address));
      model.add(MemorySpace::I, address, words, static_cast<std::uint8_t>(address));
    }
    ASSERT_EQ(addFilled(table, MemorySpace::I, 0x14, 2, 0xEE),
              model.add(MemorySpace::I, 0x14, 2, 0xEE));
    EXPECT_EQ(render(table), render(model.blocks));
    EXPECT_EQ(table.blockCount(), 2u);
    EXPECT_EQ(table.block(0).wordCount, lowerFirst ? 6u : 3u);
  }
}

// What the table holds does not grow with the words of a block whose
// sections follow one another in the input: a thousand appends, one run.
TEST(BlockTable, HoldsOneRunForSectionsThatFollowInTheInput) {
  BlockTable table;
  ASSERT_EQ(addSection(table, MemorySpace::I, 0x100, 1, 0x40, 1).outcome, AddOutcome::placed);
  const std::size_t first = table.heldBytes();
  for (std::uint32_t i = 1; i < 1000; ++i)
    ASSERT_EQ(addSection(table, MemorySpace::I, 0x100 + i, 1, 0x40 + 4 * i, 1).outcome,
              AddOutcome::placed);
  ASSERT_EQ(table.blockCount(), 1u);
  EXPECT_EQ(table.block(0).wordCount, 1000u);
  EXPECT_EQ(table.heldBytes(), first);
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

// Joins that take one block through sizes small and large, by appends, by
// prepends, and at both ends, in I (4 bytes a word) and X (2 bytes), each
// section's words from its own place in the input, some past its end.
TEST(BlockTableModel, AgreesOnABlockGrowingByAppendsAndPrepends) {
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
      ASSERT_EQ(addFilled(table, c.space, address, step.words, fill), AddOutcome::placed);
      ASSERT_EQ(model.add(c.space, address, step.words, fill), AddOutcome::placed);
      (step.append ? high : low) = step.append ? high + step.words : address;
      ++fill;
      // After every step, not only at the end: a fault may be overwritten later.
      const std::vector<ModelBlock> blocks = blocksOf(table);
      ASSERT_EQ(blocks.size(), 1u);
      ASSERT_EQ(blocks[0].address, model.blocks[0].address);
      ASSERT_EQ(blocks[0].wordCount, model.blocks[0].wordCount);
      const auto mismatch =
          std::mismatch(blocks[0].words.begin(), blocks[0].words.end(),
                        model.blocks[0].words.begin(), model.blocks[0].words.end());
      ASSERT_TRUE(mismatch.first == blocks[0].words.end() &&
                  mismatch.second == model.blocks[0].words.end())
          << "after " << int{fill} - 1 << " steps the words differ from word "
          << (mismatch.first - blocks[0].words.begin()) << " of " << blocks[0].words.size();
    }
  }
}

} // namespace
} // namespace coff2qz

// qzinfo and qzcmp run as programs: output that cannot be written, memory
// bounded whatever the image's size, images checked against executables,
// the JSON document, the version.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "fixture/coff_fixture.h"
#include "support/demo.h"
#include "support/test_support.h"

namespace coff2qz {
namespace {

using test::Bytes;
using test::Launch;
using test::qzcmp;
using test::qzinfo;
using test::RunResult;
using test::TempDir;
using test::writeFile;

// The demo and its image, as coff2qz makes them, in a fresh directory.
struct DemoFiles {
  TempDir dir;
  DemoFiles() {
    // Names are relative to the directory the converter runs in, so the messages compared later
    // hold plain names such as demo.qz and no temporary path.
    writeFile(dir.file("demo.coff"), test::demoInput());
    // A fatal gtest assertion expands to a return that a constructor cannot hold, so a throw fails
    // the test that builds these files.
    if (test::runConverter({"demo.coff", "demo.qz"}, dir.path()).status != 0)
      throw std::runtime_error("cannot convert the demo");
  }
};

// Both tools get a standard output that accepts no bytes and have to turn the failed write into
// status 2 and a message on standard error, though their input is good.
TEST(ToolOutput, AnOutputThatCannotBeWrittenIsStatusTwo) {
  DemoFiles files;
  std::string why;
  // An empty name means that this system cannot provide such a device; `why` then holds the reason
  // that the skip reports.
  const std::string device = test::ownDevice(files.dir, test::Device::full, why);
  if (device.empty())
    GTEST_SKIP() << why;
  // Opened once for the three runs below. The stream only owns the descriptor: nothing is written
  // through it here, so closing it has nothing to flush.
  std::FILE* const full = std::fopen(device.c_str(), "wb");
  ASSERT_NE(full, nullptr);
  for (bool json : {false, true}) {
    Launch toFull;
    toFull.standardOutput = fileno(full);
    const RunResult info = qzinfo(json ? std::vector<std::string>{"--json", "demo.qz"}
                                       : std::vector<std::string>{"demo.qz"},
                                  files.dir.path(), toFull);
    EXPECT_EQ(info.status, 2);
    EXPECT_EQ(info.err, "qzinfo: cannot write the output: No space left on device\n");
  }
  Launch toFull;
  toFull.standardOutput = fileno(full);
  // demo.qz carries execution address 0x0030, so checking with 0x100 makes a difference to print.
  // Operands that agree would print nothing and leave no write to fail.
  const RunResult cmp = qzcmp({"-x", "0x100", "demo.coff", "demo.qz"}, files.dir.path(), toFull);
  // The difference alone would give 1; the failed write outranks it.
  EXPECT_EQ(cmp.status, 2);
  EXPECT_EQ(cmp.err, "qzcmp: cannot write the output: No space left on device\n");
  std::fclose(full);
}

struct ToolCase {
  const char* program;
  const char* name;
  std::vector<std::string> args; // in a directory with demo.coff, demo.qz and other.qz
};

// What ToolCase runs in, other.qz differing from demo.qz in its execution
// address alone.
struct ToolFiles : DemoFiles {
  // The base constructor has already made demo.coff by the time this body runs, so it can be
  // converted again with another -x.
  ToolFiles() {
    if (test::runConverter({"-x", "0x100", "demo.coff", "other.qz"}, dir.path()).status != 0)
      throw std::runtime_error("cannot convert the demo");
  }
  RunResult run(const ToolCase& c, const Launch& launch = {}) const {
    return test::runNamed(c.program, c.name, c.args, dir.path(), launch);
  }
};

TEST(ToolOutput, AClosedPipeEndsTheRunByItsSignalOrIsStatusTwoWhereThatIsIgnored) {
  // Silently by SIGPIPE, as cat and grep end; with SIGPIPE ignored, as
  // some shells and services do, a failed write.
  const ToolCase cases[] = {{QZINFO_PROGRAM, "qzinfo", {"demo.qz"}},
                            {QZCMP_PROGRAM, "qzcmp", {"demo.qz", "other.qz"}}};
  ToolFiles files;
  for (const bool ignored : {false, true}) {
    if (!ignored && !test::missing(test::Facility::signals).empty()) {
      test::skipPart("SIGPIPE at its default", test::missing(test::Facility::signals));
      continue;
    }
    for (const ToolCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (ignored ? ", SIGPIPE ignored" : ""));
      test::Pipe pipe;
      pipe.closeRead();
      Launch toClosedPipe;
      toClosedPipe.standardOutput = pipe.writeEnd();
      toClosedPipe.brokenPipeIgnored = ignored;
      const RunResult run = files.run(c, toClosedPipe);
#if defined(SIGPIPE)
      EXPECT_EQ(run.status, ignored ? 2 : 128 + SIGPIPE);
#else
      EXPECT_EQ(run.status, 2);
#endif
      EXPECT_EQ(run.err, ignored ? std::string(c.name) + ": cannot write the output: Broken pipe\n"
                                 : std::string());
    }
  }
}

TEST(ToolInput, AnImageThroughStandardInputIsReadByteForByte) {
  // Bytes that a text-mode stream would change: CR LF pairs, and Ctrl-Z,
  // which ends a text file on Windows.
  TempDir dir;
  const Bytes image =
      test::fromHex("51 26 5A 00 00 08 00 10 0D 0A 1A 0A 1A 0D 0A 0D 03 00 00 00 30 00");
  writeFile(dir.file("crlf.qz"), image);
  const RunResult fromFile = qzinfo({"crlf.qz"}, dir.path());
  ASSERT_EQ(fromFile.status, 0);
  ASSERT_EQ(fromFile.out.rfind("crlf.qz:\n", 0), 0u);
  // `tool` run in `dir` with `args`, the image coming through a pipe.
  using Tool = RunResult (*)(const std::vector<std::string>&, const std::string&, const Launch&);
  const auto throughPipe = [&](Tool tool, const std::vector<std::string>& args) {
    test::PipeFeed feed(image);
    Launch fromPipe;
    fromPipe.standardInput = feed.readEnd();
    return tool(args, dir.path(), fromPipe);
  };
  // "-", and no operand at all, are standard input.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(args.empty() ? "no operand" : "-");
    const RunResult piped = throughPipe(qzinfo, args);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out, "(standard input):\n" + fromFile.out.substr(9));
  }
  // Named twice, standard input is read once: the second finds it at its
  // end, still open.
  const RunResult again = throughPipe(qzinfo, {"-", "-"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "(standard input):\n" + fromFile.out.substr(9));
  EXPECT_EQ(again.err, "qzinfo: (standard input): offset 0: no signature\n");
  // Refused before either is read, with an image waiting there.
  const RunResult twice = throughPipe(qzcmp, {"-", "-"});
  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(twice.out, "");
  EXPECT_EQ(twice.err, "qzcmp: only one image can come from standard input\n"
                       "Try 'qzcmp --help' for more information.\n");
  const RunResult compared = throughPipe(qzcmp, {"-", "crlf.qz"});
  EXPECT_EQ(compared.status, 0);
  EXPECT_EQ(compared.out, "");
  EXPECT_EQ(compared.err, "");
}

TEST(ToolInput, FileNamesInAnyLanguage) {
  DemoFiles files;
  const std::string name = "d\xC3\xA9mo-\xE6\x97\xA5\xE6\x9C\xAC"; // démo-日本
  writeFile(files.dir.file(name + ".coff"), test::demoInput());
  // A copy under the new name, so that the converter has no part in what this test shows.
  writeFile(files.dir.file(name + ".qz"), test::readFile(files.dir.file("demo.qz")));
  const RunResult info = qzinfo({name + ".qz"}, files.dir.path());
  EXPECT_EQ(info.status, 0);
  // size() counts bytes, 12 for these 7 characters, so 12 + 5 = 17 bytes are compared, the 5 being
  // ".qz:" and the newline.
  EXPECT_EQ(info.out.substr(0, name.size() + 5), name + ".qz:\n");
  const RunResult cmp = qzcmp({name + ".coff", name + ".qz"}, files.dir.path());
  EXPECT_EQ(cmp.status, 0);
  EXPECT_EQ(cmp.err, "");
  const RunResult missing = qzinfo({name + ".missing"}, files.dir.path());
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "qzinfo: " + name + ".missing: cannot read: No such file or directory\n");
}

TEST(ToolOutput, VersionsNameTheToolAndTheProject) {
  // As GNU programs print it, the copyright as the licence file has it.
  const std::string copyright = "Copyright (C) 2026 the coff2qz authors";
  std::string licensed = copyright;
  licensed.replace(licensed.find("(C)"), 3, "(c)");
  EXPECT_NE(test::readText(std::string(COFF2QZ_SOURCE_DIR) + "/LICENSE").find(licensed),
            std::string::npos);
  TempDir dir;
  for (const auto& [program, name] :
       {std::pair<const char*, const char*>{QZINFO_PROGRAM, "qzinfo"}, {QZCMP_PROGRAM, "qzcmp"}}) {
    const RunResult run = test::run(program, {name, "--version"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string(name) + " (coff2qz) " COFF2QZ_VERSION "\n" + copyright +
                           "\n"
                           "License MIT: <https://opensource.org/licenses/MIT>.\n"
                           "This is free software: you are free to change and redistribute it.\n"
                           "There is NO WARRANTY, to the extent permitted by law.\n");
    EXPECT_EQ(run.err, "");
  }
}

// A valid image of 1 GiB: 32768 records of 32764 bytes in I, each of its
// words its own record number, then the end record.
void writeGibibyteImage(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out.write("Q&Z", 3);
  // 32764 is the largest multiple of 4, the bytes of a word in I, within 32767, the longest record
  // length the tools accept. That is 8191 words after a 5-byte header.
  std::vector<char> record(5 + 32764);
  for (std::uint32_t r = 0; r < 32768; ++r) {
    // The cast loses nothing: the last address is 32767 * 2 = 0xFFFE. Successive records start 2
    // words apart and so overlap widely.
    const std::uint16_t address = static_cast<std::uint16_t>(r * 2);
    // Type 0 is I; the length 0x7FFC and the address follow, high byte first. Braces reject the
    // constant 0xFC without a cast where char is signed.
    const char header[5] = {0, 0x7F, static_cast<char>(0xFC), static_cast<char>(address >> 8),
                            static_cast<char>(address & 0xFF)};
    std::copy(header, header + 5, record.begin());
    for (std::size_t i = 5; i < record.size(); i += 4) {
      record[i] = 0;
      record[i + 1] = 0;
      // r stays below 0x8000, so two bytes hold it and the upper two are 0.
      record[i + 2] = static_cast<char>(r >> 8);
      record[i + 3] = static_cast<char>(r);
    }
    out.write(record.data(), static_cast<std::streamsize>(record.size()));
  }
  const char end[6] = {3, 0, 0, 0, 0x30, 0};
  out.write(end, 6);
  // Closed before the state is tested, since bytes still buffered are written at the close and a
  // full disk may first show there.
  out.close();
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

TEST(ToolMemory, HugeAndEndlessInputsInLittleMemory) {
  REQUIRE_FACILITY(test::Facility::addressSpaceLimit);
  TempDir dir;
  writeGibibyteImage(dir.file("big.qz"));
  writeFile(dir.file("small.qz"), test::fromHex("51 26 5A 03 00 00 00 30 00"));
  Launch limited;
  limited.addressSpaceLimit = std::uint64_t{64} << 20; // far below the image's 1 GiB
  const RunResult info = qzinfo({"big.qz"}, dir.path(), limited);
  EXPECT_EQ(info.status, 0);
  const std::string tail = "  execution address 0x0030\n"
                           "  I: 32768 records, 268402688 words\n"
                           "  X: 0 records, 0 words\n"
                           "  Y: 0 records, 0 words\n";
  EXPECT_EQ(test::endOf(info.out, tail.size()), tail);
  // 2^28 words wrap the 16-bit addresses many times: the first 20
  // warnings, of records that overlap, and a count of the rest.
  std::size_t lines = 0, at = 0;
  for (; lines < 20 && at < info.err.size(); at = info.err.find('\n', at) + 1, ++lines)
    ASSERT_EQ(info.err.compare(at, 25, "qzinfo: big.qz: warning: "), 0) << "line " << lines;
  EXPECT_EQ(info.err.substr(0, info.err.find('\n') + 1),
            "qzinfo: big.qz: warning: records at offsets 3 and 32772 overlap in I "
            "(0x0000-0x1fff and 0x0002-0x2001)\n");
  EXPECT_EQ(info.err.substr(at), "qzinfo: big.qz: and 45031 more warnings\n");

  const RunResult same = qzcmp({"big.qz", "big.qz"}, dir.path(), limited);
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out, "");
  EXPECT_EQ(same.err, "");

  if (const std::string why = test::missing(test::Facility::posixFiles); !why.empty()) {
    test::skipPart("/dev/zero", why);
    return;
  }
  const RunResult zero = qzinfo({"/dev/zero"}, dir.path(), limited);
  EXPECT_EQ(zero.status, 1);
  EXPECT_EQ(zero.err, "qzinfo: /dev/zero: offset 0: no signature\n");
  const RunResult zeroCmp = qzcmp({"small.qz", "/dev/zero"}, dir.path(), limited);
  EXPECT_EQ(zeroCmp.status, 2);
  EXPECT_EQ(zeroCmp.err, "qzcmp: /dev/zero: offset 0: no signature\n");
}

TEST(ToolMemory, AnExecutableThroughAPipeIsShownWithoutItsContents) {
  REQUIRE_FACILITY(test::Facility::addressSpaceLimit);
  // 256 MiB of contents from an endless stream of zeros, in a process
  // limited to 64 MiB: qzinfo passes over them as they come, and says what
  // it says of the same bytes in a file.
  TempDir dir;
  const Bytes executable =
      fixture::buildFromText("section .a scnptr=0x1000 size=0x10000000 flags=0x20");
  Bytes padded = executable;
  padded.resize(0x1000 + 0x10000000);
  writeFile(dir.file("in.coff"), padded);
  const RunResult fromFile = qzinfo({"in.coff"}, dir.path());
  ASSERT_EQ(fromFile.status, 0);
  const std::string fifo = test::namedPipePath(dir);
  test::PipeFeed feed(executable, true, fifo);
  Launch limited;
  limited.addressSpaceLimit = std::uint64_t{64} << 20;
  const RunResult fromPipe = qzinfo({fifo}, dir.path(), limited);
  EXPECT_EQ(fromPipe.status, 0);
  const auto named = [](std::string text, const std::string& name) {
    for (std::size_t at; (at = text.find(name)) != std::string::npos;)
      text.replace(at, name.size(), "IN");
    return text;
  };
  EXPECT_EQ(named(fromPipe.out, fifo), named(fromFile.out, "in.coff"));
  EXPECT_EQ(named(fromPipe.err, fifo), named(fromFile.err, "in.coff"));
  EXPECT_NE(fromFile.out.find("67108864 words, block 0"), std::string::npos);
}

struct ExecutableCase {
  const char* what;
  std::vector<std::string> args; // in a directory with demo.coff, demo.qz and the others
  int status;
  std::string out, err;
};

TEST(QzcmpMemory, ADifferenceAtEveryOtherWordInSixteenMebibytes) {
  REQUIRE_FACILITY(test::Facility::addressSpaceLimit);
  // A word at every other address of all three memories, each different:
  // 98,304 differences, each line of them naming both long names. Only the
  // lines shown are kept, so the process's memory stays small.
  TempDir dir;
  const std::string a(120, 'a'), b(120, 'b');
  for (const std::string* name : {&a, &b}) {
    Bytes image = {'Q', '&', 'Z'};
    // Types 0, 1 and 2 are I, X and Y, with 0x10000 / 2 = 32768 one-word records in each.
    // `address` is 32 bits wide because a 16-bit counter would wrap to 0 and not reach the bound.
    for (std::uint8_t space = 0; space < 3; ++space)
      for (std::uint32_t address = 0; address < 0x10000; address += 2) {
        const std::uint8_t width = space == 0 ? 4 : 2;
        image.insert(image.end(), {space, 0, width, static_cast<std::uint8_t>(address >> 8),
                                   static_cast<std::uint8_t>(address)});
        image.insert(image.end(), width, name == &a ? 0x11 : 0x22);
      }
    image.insert(image.end(), {3, 0, 0, 0, 0x30, 0});
    writeFile(dir.file(*name), image);
  }
  Launch limited;
  // Kept in full, the output would not fit: two names of 120 bytes on 98304 lines are 23592960
  // bytes, over the 16777216 allowed.
  limited.addressSpaceLimit = std::uint64_t{16} << 20; // the whole process
  const RunResult run = qzcmp({a, b}, dir.path(), limited);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 21);
  // The text before the name is 26 characters, and 26 + 106 = 12 + 120.
  EXPECT_EQ(run.out.substr(0, 12 + 120), "I 0x0000-0x0001: differs: " + a.substr(0, 106));
  const std::string last = "and 98284 more differences\n";
  EXPECT_EQ(test::endOf(run.out, last.size()), last);
}

TEST(QzcmpExecutable, AnImageIsCheckedAgainstItsExecutable) {
  DemoFiles files;
  const std::string& dir = files.dir.path();
  ASSERT_EQ(test::runConverter({"-x", "0x100", "demo.coff", "x100.qz"}, dir).status, 0);
  // One word changed, a block missing (X), another execution address.
  Bytes changed = test::readFile(files.dir.file("demo.qz"));
  changed[8] ^= 1; // the first data byte of the I record
  writeFile(files.dir.file("changed.qz"), changed);
  std::string withoutX = test::demoDescription();
  withoutX.replace(withoutX.find("flags=0x0200 words=0x00001234"), 12, "flags=0x0280");
  withoutX.replace(withoutX.find("flags=0x0200 words=0x00000001"), 12, "flags=0x0280");
  writeFile(files.dir.file("nox.coff"), fixture::buildFromText(withoutX));
  // 10000 words in I: one block of two records.
  fixture::Description large;
  large.sections.resize(1);
  large.sections[0].flags = 0x20;
  for (std::uint32_t i = 0; i < 10000; ++i)
    large.sections[0].contents.words.push_back(i);
  writeFile(files.dir.file("large.coff"), fixture::build(large));
  ASSERT_EQ(test::runConverter({"large.coff", "large.qz"}, dir).status, 0);
  // 0x10010 words in X: a block that goes round the memory, its last 16
  // words loaded over its first.
  fixture::Description round;
  round.sections.resize(1);
  round.sections[0].flags = 0x200;
  for (std::uint32_t i = 0; i < 0x10010; ++i)
    round.sections[0].contents.words.push_back(i * 3 + 1);
  writeFile(files.dir.file("round.coff"), fixture::build(round));
  ASSERT_EQ(test::runConverter({"round.coff", "round.qz"}, dir).status, 0);
  writeFile(files.dir.file("noexec.coff"), fixture::buildFromText("flags 0x0001"));
  writeFile(files.dir.file("text"), {'t', 'e', 'x', 't', '\n'});
  // Cut short: it still converts, and both tools say so.
  Bytes cut = test::readFile(files.dir.file("demo.coff"));
  cut.resize(100);
  writeFile(files.dir.file("cut.coff"), cut);
  ASSERT_EQ(test::runConverter({"cut.coff", "cut.qz"}, dir).status, 0);

  const ExecutableCase cases[] = {
      {"the image coff2qz made of it", {"demo.coff", "demo.qz"}, 0, "", ""},
      {"either way round", {"demo.qz", "demo.coff"}, 0, "", ""},
      {"made with -x, checked with -x", {"-x", "0x100", "demo.coff", "x100.qz"}, 0, "", ""},
      {"checked with the value attached", {"-x0x100", "demo.coff", "x100.qz"}, 0, "", ""},
      {"made with -x, checked without",
       {"demo.coff", "x100.qz"},
       1,
       "execution address: demo.coff 0x0030, x100.qz 0x0100\n",
       ""},
      {"a block of two records", {"large.coff", "large.qz"}, 0, "", ""},
      {"a block that goes round the memory", {"round.coff", "round.qz"}, 0, "", ""},
      {"one word changed",
       {"demo.coff", "changed.qz"},
       1,
       "I 0x0040-0x0041: differs: demo.coff 0c000000, changed.qz 0d000000\n",
       ""},
      {"a block missing", {"nox.coff", "demo.qz"}, 1, "X 0x00fe-0x0103: only in demo.qz\n", ""},
      {"two executables", {"demo.coff", "nox.coff"}, 1, "X 0x00fe-0x0103: only in demo.coff\n", ""},
      {"an executable cut short, and its image",
       {"cut.coff", "cut.qz"},
       0,
       "",
       "qzcmp: cut.coff: warning: cut.coff ends at byte 100; 244 bytes of its contents read as "
       "0xFF\n"},
      {"an executable the converter rejects",
       {"noexec.coff", "demo.qz"},
       2,
       "",
       "qzcmp: noexec.coff: not executable\n"},
      {"neither an image nor an executable",
       {"demo.qz", "text"},
       2,
       "",
       "qzcmp: text: offset 0: no signature\n"},
      {"a bad execution address",
       {"-x", "0x", "demo.coff", "demo.qz"},
       2,
       "",
       "qzcmp: invalid number: \"0x\"\nTry 'qzcmp --help' for more information.\n"},
  };
  for (const ExecutableCase& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult run = qzcmp(c.args, dir);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }

  // Through a pipe, which cannot seek back to its start: at once, and with
  // the first byte alone, so that the two of the magic number take two
  // reads and both must reach the reader that the number chooses.
  for (const char* name : {"demo.coff", "demo.qz"}) {
    for (const std::size_t firstWrite : {0, 1}) {
      SCOPED_TRACE(testing::Message() << name << " through a pipe, first write " << firstWrite);
      test::PipeFeed feed(test::readFile(files.dir.file(name)), false, "", firstWrite);
      Launch fromPipe;
      fromPipe.standardInput = feed.readEnd();
      const RunResult piped = qzcmp({"-", "demo.qz"}, dir, fromPipe);
      EXPECT_EQ(piped.status, 0);
      EXPECT_EQ(piped.out, "");
      EXPECT_EQ(piped.err, "");
    }
  }
}

TEST(QzcmpExecutable, AnExecutableThroughAPipeLoadsAsItsImage) {
  // A stream is read once, front to back: the words that stay in memory
  // are found from the section table before the stream is read past it
  // (2.6 MiB at most), and only they are kept. Words past that and within
  // it, bytes that two sections share at offsets 2 apart, a word that the
  // end cuts (read as the converter reads it in each byte order), words
  // past the end, a block whose later words overwrite its earlier ones.
  const std::string sections = "section .a paddr=0x10 scnptr=0x300000 size=16 flags=0x20\n"
                               "section .b paddr=0x20 scnptr=0x300002 size=8 flags=0x200\n"
                               "section .c paddr=0x30 scnptr=0x30000E size=8 flags=0x400\n"
                               "section .d paddr=0xFFF0 scnptr=0x2FFFF8 size=0x80 flags=0x20\n"
                               "section .e paddr=0x100 scnptr=0x40 size=12 flags=0x20\n"
                               "section .f paddr=0x2000 scnptr=0x2FFFF0 size=0x40010 flags=0x200\n"
                               "place 0x2FFFF0 words=0x01020304,0x05060708,0x090A0B0C,0x0D0E0F10\n"
                               "place 0x300000 words=0x11223344,0x55667788,0x99AABBCC,0xDDEEFF00\n";
  for (const char* order : {"big", "little"}) {
    SCOPED_TRACE(order);
    TempDir dir;
    writeFile(dir.file("in.coff"),
              fixture::buildFromText(std::string("order ") + order + "\n" + sections));
    ASSERT_EQ(test::runConverter({"in.coff", "in.qz"}, dir.path()).status, 0);
    const RunResult fromFile = qzcmp({"in.coff", "in.qz"}, dir.path());
    ASSERT_EQ(fromFile.status, 0);
    ASSERT_EQ(fromFile.err, "qzcmp: in.coff: warning: in.coff ends at byte 3145744; 262238 bytes "
                            "of its contents read as 0xFF\n");
    for (const std::size_t firstWrite : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "first write " << firstWrite);
      test::PipeFeed feed(test::readFile(dir.file("in.coff")), false, "", firstWrite);
      Launch fromPipe;
      fromPipe.standardInput = feed.readEnd();
      const RunResult piped = qzcmp({"-", "in.qz"}, dir.path(), fromPipe);
      EXPECT_EQ(piped.status, 0);
      EXPECT_EQ(piped.out, "");
      EXPECT_EQ(piped.err, "qzcmp: (standard input): warning: (standard input) ends at byte "
                           "3145744; 262238 bytes of its contents read as 0xFF\n");
    }
    // One word changed past the section table: told as from the file.
    Bytes changed = test::readFile(dir.file("in.coff"));
    changed[0x300004] ^= 0x80;
    test::PipeFeed feed(changed);
    Launch fromPipe;
    fromPipe.standardInput = feed.readEnd();
    const RunResult piped = qzcmp({"-", "in.qz"}, dir.path(), fromPipe);
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.out.substr(0, 28), "I 0x0011-0x0012: differs: (s");
  }
}

// qzcmp of `executable`'s bytes through a pipe, whose first write is
// `firstWrite` bytes, against `image`, in `dir`.
RunResult qzcmpThroughPipe(const TempDir& dir, const Bytes& executable, const std::string& image,
                           std::size_t firstWrite) {
  test::PipeFeed feed(executable, false, "", firstWrite);
  Launch fromPipe;
  fromPipe.standardInput = feed.readEnd();
  return qzcmp({"-", image}, dir.path(), fromPipe);
}

TEST(QzcmpExecutable, AStreamsHeadersArriveInAnyPieces) {
  // Through a pipe, the file header, an optional header and the section
  // table are kept whole whichever reads bring them, the first read
  // ending anywhere in them or just past them; the contents follow the
  // table at once.
  struct Case {
    std::uint16_t opthdr;
    const char* order;
  };
  for (const Case c : {Case{0, "big"}, Case{28, "big"}, Case{28, "little"}, Case{6, "little"}}) {
    SCOPED_TRACE(testing::Message() << "opthdr " << c.opthdr << ", " << c.order);
    const std::string text = std::string("order ") + c.order + "\nopthdr " +
                             std::to_string(c.opthdr) +
                             "\nsection .a paddr=0x10 flags=0x20 words=0x01020304,0x05060708\n"
                             "section .b paddr=0x20 flags=0x200 words=0x11223344\n"
                             "section .c paddr=0x30 flags=0x400 words=0x55667788,0x99AABBCC\n";
    TempDir dir;
    writeFile(dir.file("in.coff"), fixture::buildFromText(text));
    ASSERT_EQ(test::runConverter({"in.coff", "in.qz"}, dir.path()).status, 0);
    const std::size_t keptEnd = 20 + c.opthdr + 3 * 40;
    for (const std::size_t firstWrite :
         {std::size_t{1}, std::size_t{19}, std::size_t{20}, keptEnd - 1, keptEnd, keptEnd + 1}) {
      SCOPED_TRACE(testing::Message() << "first write " << firstWrite);
      const RunResult piped =
          qzcmpThroughPipe(dir, test::readFile(dir.file("in.coff")), "in.qz", firstWrite);
      EXPECT_EQ(piped.status, 0);
      EXPECT_EQ(piped.out, "");
      EXPECT_EQ(piped.err, "");
    }
    // Contents within the headers and the section table, up to their
    // last byte, and across their end (two more headers: keptEnd + 80).
    const std::string within =
        text + "section .h paddr=0x40 flags=0x20 scnptr=0 size=" + std::to_string(keptEnd + 80) +
        "\nsection .k paddr=0x80 " + "flags=0x400 scnptr=" + std::to_string(keptEnd + 78) +
        " size=8\n";
    writeFile(dir.file("within.coff"), fixture::buildFromText(within));
    ASSERT_EQ(test::runConverter({"within.coff", "within.qz"}, dir.path()).status, 0);
    for (const std::size_t firstWrite : {std::size_t{0}, keptEnd + 79}) {
      SCOPED_TRACE(testing::Message() << "within, first write " << firstWrite);
      const RunResult piped =
          qzcmpThroughPipe(dir, test::readFile(dir.file("within.coff")), "within.qz", firstWrite);
      EXPECT_EQ(piped.status, 0);
      EXPECT_EQ(piped.out, "");
      EXPECT_EQ(piped.err, "");
    }
    // A word changed in each space is told, as from the file.
    for (const std::size_t word : {std::size_t{1}, std::size_t{2}, std::size_t{4}}) {
      SCOPED_TRACE(testing::Message() << "word " << word);
      Bytes changed = test::readFile(dir.file("in.coff"));
      // The word's lowest byte, which every space keeps.
      changed[keptEnd + 4 * word + (std::string(c.order) == "big" ? 3 : 0)] ^= 0x01;
      const RunResult piped = qzcmpThroughPipe(dir, changed, "in.qz", keptEnd - 1);
      EXPECT_EQ(piped.status, 1);
      EXPECT_EQ(piped.out.substr(0, 2), word == 1 ? "I " : word == 2 ? "X " : "Y ");
    }
  }
}

// A COFF file of at least `size` bytes: the section table of `sections`,
// then zeros, or with `pattern` bytes that change from word to word.
Bytes executableOf(const std::string& sections, std::uint64_t size, bool pattern) {
  Bytes bytes = fixture::buildFromText(sections);
  const std::size_t table = bytes.size();
  if (size > table)
    bytes.resize(static_cast<std::size_t>(size), 0);
  for (std::size_t i = table; pattern && i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
  return bytes;
}

TEST(ToolMemory, AnExecutablesWordsAreNeverHeld) {
  // qzinfo needs only an executable's section table and the joins, qzcmp
  // the words that stay in memory: 16 MiB is far below what any of these
  // would take held whole, through a pipe (which cannot seek) as from a
  // file.
  REQUIRE_FACILITY(test::Facility::peakMemory);
  constexpr std::uint64_t kMaxKiB = 16 * 1024;
  std::string quarters; // 4 sections of 16 MiB back to back in I: one block
  for (std::uint32_t i = 0; i < 4; ++i)
    quarters += "section .q paddr=" + std::to_string(i << 22) +
                " scnptr=" + std::to_string(0x100 + (std::uint64_t{i} << 24)) +
                " size=0x1000000 flags=0x20\n";
  std::string scattered; // 65535 sections of one block, each its own run
  for (std::uint32_t i = 0; i < 65535; ++i)
    scattered += "section .s paddr=" + std::to_string(i * 16) +
                 " scnptr=" + std::to_string(0x300000 + (65534 - i) * 64) + " size=64 flags=0x20\n";
  const struct {
    const char* what;
    std::string sections;
    std::uint64_t size;
    bool throughPipe;
  } cases[] = {
      {"64 MiB of words through a pipe", quarters, 0x100 + (std::uint64_t{4} << 24), true},
      {"256 MiB of words in a sparse file",
       "section .a paddr=0 scnptr=0x100 size=0x10000000 flags=0x20\n", 0x100 + (1u << 28), false},
      {"2 GiB declared past the end of a 60-byte file",
       "section .a paddr=0x10 scnptr=0x1000 size=0x7FFFFFFC flags=0x20\n", 60, false},
      {"65535 sections, each its own run, through a pipe", scattered,
       0x300000 + std::uint64_t{65535} * 64, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // Through a pipe, words that differ; in a file, a hole where the file
    // system keeps one.
    const Bytes bytes = executableOf(c.sections, c.throughPipe ? c.size : 0, c.throughPipe);
    writeFile(dir.file("in.coff"), bytes);
    if (!c.throughPipe) {
      test::makeSparse(dir.file("in.coff"));
      std::filesystem::resize_file(test::pathOf(dir.file("in.coff")), c.size);
    }
    using Tool = RunResult (*)(const std::vector<std::string>&, const std::string&, const Launch&);
    const struct {
      Tool tool;
      std::vector<std::string> args; // "-" where the input comes through the pipe
    } runs[] = {{qzinfo, {"-"}}, {qzinfo, {"--json", "--map", "-"}}, {qzcmp, {"-", "in.coff"}}};
    for (const auto& r : runs) {
      SCOPED_TRACE(r.args.front());
      std::vector<std::string> args = r.args;
      std::unique_ptr<test::PipeFeed> feed;
      Launch launch;
      launch.measurePeak = true;
      if (c.throughPipe) {
        feed.reset(new test::PipeFeed(bytes));
        launch.standardInput = feed->readEnd();
      } else {
        std::replace(args.begin(), args.end(), std::string("-"), std::string("in.coff"));
      }
      const RunResult run = r.tool(args, dir.path(), launch);
      // qzcmp: the words from the pipe load as those from the file.
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_GT(run.peakKiB, 0u);
      EXPECT_LE(run.peakKiB, kMaxKiB);
    }
  }
}

TEST(QzinfoJson, TheDocumentCarriesWhatTheTextShows) {
  REQUIRE_FACILITY(test::Facility::hostPrograms);
  // The system's python3 where there is one, else whichever is on the path.
  Launch onHost;
  onHost.onHost = true;
  const bool systemPython = test::fileExists("/usr/bin/python3");
  if (!systemPython &&
      test::run("/bin/sh", {"sh", "-c", "command -v python3"}, "/", onHost).status != 0)
    GTEST_SKIP() << "python3 is needed to parse the document";
  DemoFiles files;
  writeFile(files.dir.file("bad.qz"), test::fromHex("51 26 5A 00 00 06 00 10 01 02"));
  // A fault at offset 0 has its offset all the same.
  writeFile(files.dir.file("unsigned.qz"), test::fromHex("51 26 5B 03"));
  const RunResult run =
      qzinfo({"--json", "demo.qz", "bad.qz", "unsigned.qz", "missing.qz"}, files.dir.path());
  EXPECT_EQ(run.status, 2);
  writeFile(files.dir.file("doc.json"), Bytes(run.out.begin(), run.out.end()));
  // A real parser reads it back and prints its figures in the text's terms.
  const char* const script = R"(
import json, sys
for f in json.load(open(sys.argv[1])):
    if 'error' in f:
        print(f['path'], f.get('kind'), 'error', f['error'].get('offset'), f['error']['message'])
        continue
    print(f['path'], f['kind'], hex(f['executionAddress']), f['warnings'])
    for r in f['records']:
        print(r['offset'], r['space'], hex(r['first']), hex(r['end']), r['words'], r['bytes'])
    for s in 'IXY':
        print(s, f['totals'][s]['records'], f['totals'][s]['words'])
)";
  const RunResult parsed =
      systemPython ? test::run("/usr/bin/python3", {"python3", "-c", script, "doc.json"},
                               files.dir.path(), onHost)
                   : test::run("/usr/bin/env", {"env", "python3", "-c", script, "doc.json"},
                               files.dir.path(), onHost);
  EXPECT_EQ(parsed.err, "");
  EXPECT_EQ(parsed.out,
            "demo.qz image 0x30 []\n"
            "3 I 0x40 0x46 6 24\n"
            "32 X 0xfe 0x103 5 10\n"
            "47 Y 0x0 0x2 2 4\n"
            "I 1 6\nX 1 5\nY 1 2\n"
            "bad.qz image error 3 length 6 is not a whole number of 4-byte words of space I\n"
            "unsigned.qz image error 0 no signature\n"
            "missing.qz None error None cannot read: No such file or directory\n");
}

struct ClosedOutputCase {
  ToolCase run;
  int status;
  const char* err;
};

TEST(ToolOutput, AClosedStandardOutputFailsOnlyARunThatWritesToIt) {
  // As the run began: `>&-` in a shell.
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  // The first two runs have nothing for standard output and keep their own status and message; the
  // other three write to it and fail.
  const ClosedOutputCase cases[] = {
      {{QZCMP_PROGRAM, "qzcmp", {"demo.qz", "demo.qz"}}, 0, ""},
      {{QZCMP_PROGRAM, "qzcmp", {"demo.qz", "missing.qz"}},
       2,
       "qzcmp: missing.qz: cannot read: No such file or directory\n"},
      {{QZCMP_PROGRAM, "qzcmp", {"demo.qz", "other.qz"}},
       2,
       "qzcmp: cannot write the output: Bad file descriptor\n"},
      {{QZCMP_PROGRAM, "qzcmp", {"--version"}},
       2,
       "qzcmp: cannot write the output: Bad file descriptor\n"},
      {{QZINFO_PROGRAM, "qzinfo", {"demo.qz"}},
       2,
       "qzinfo: cannot write the output: Bad file descriptor\n"},
  };
  ToolFiles files;
  Launch closedOutput;
  // Descriptor 1 is free from here on, and POSIX gives the lowest free number to the next file
  // opened, so an image may take it.
  closedOutput.inChild = [] { close(1); };
  for (const ClosedOutputCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.run.name << " " << testing::PrintToString(c.run.args));
    const RunResult run = files.run(c.run, closedOutput);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
#endif
}

TEST(ToolInput, ADirectoryIsRefusedWhenItIsOpened) {
  ToolFiles files;
  std::filesystem::create_directory(test::pathOf(files.dir.file("sub")));
  // The directory is tried as either operand of qzcmp, beside an image and beside an executable,
  // and with --json, which leaves the message on standard error as it is.
  const ToolCase cases[] = {{QZINFO_PROGRAM, "qzinfo", {"sub"}},
                            {QZINFO_PROGRAM, "qzinfo", {"--json", "sub"}},
                            {QZCMP_PROGRAM, "qzcmp", {"sub", "demo.qz"}},
                            {QZCMP_PROGRAM, "qzcmp", {"demo.coff", "sub"}}};
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << testing::PrintToString(c.args));
    const RunResult run = files.run(c);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, std::string(c.name) + ": sub: cannot read: Is a directory\n");
  }
}

} // namespace
} // namespace coff2qz

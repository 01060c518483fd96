// The built program run as a user runs it: real files in a fresh
// directory, exact standard output, standard error, exit status and image.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/command_line.h"
#include "fixture/coff_fixture.h"
#include "support/demo.h"
#include "support/test_support.h"

namespace coff2qz {
namespace {

using test::Bytes;
using test::demoDescription;
using test::kDemoImage;
using test::kDemoListing;
using test::readText;
using test::fileExists;
using test::hex;
using test::readFile;
using test::RunResult;
using test::runConverter;
using test::TempDir;
using test::writeFile;

// The name after "Usage: " is argument zero as the program received it, so this text fits runs
// started under the name coff2qz. The two usage tests further down, which start with another name
// or none, spell out their own text.
const std::string kUsage = "Usage: coff2qz [-x <exec>] [<infile> [<outfile>]]\n"
                           "\t x<val>    set execution address\n";

// The three signature bytes 51 26 5A, then the end record: type 03, length 00 00, address 00 30
// and a last 00. That address is the one written when no -x is given, so a change of the default
// shows here and at the tail of the other expected images.
const std::string kEmptyImage = "51 26 5A 03 00 00 00 30 00";

// Converts the COFF file that `description` describes, as in.coff in
// `dir`, to out.qz there.
RunResult convertDescribed(const TempDir& dir, const std::string& description) {
  // The names are relative because the program runs with `dir` as its working directory. Its
  // messages repeat the names as given, so tests can compare whole lines that say in.coff without
  // knowing where the temporary directory is.
  writeFile(dir.file("in.coff"), fixture::buildFromText(description));
  return runConverter({"in.coff", "out.qz"}, dir.path());
}

// Ties the example kept in the source tree to demoDescription(), the text from which other tests
// build their input. A change to the builder or to the description that alters one byte fails here
// until the committed file is made again. Both sides are compared as hex so that a mismatch can be
// read.
TEST(Example, CommittedFileIsWhatTheBuilderMakes) {
  const Bytes committed = readFile(std::string(COFF2QZ_SOURCE_DIR) + "/examples/demo.coff");
  EXPECT_EQ(hex(committed), hex(fixture::buildFromText(demoDescription())));
}

// The plain successful run: status 0, the listing on standard output, nothing on standard error,
// and the exact image. The tests below that use the demo input compare with the same kDemoListing
// and kDemoImage.
TEST(Example, ConvertsToTheExpectedImageAndListing) {
  TempDir dir;
  writeFile(dir.file("demo.coff"), fixture::buildFromText(demoDescription()));
  const RunResult result = runConverter({"demo.coff", "demo.qz"}, dir.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, kDemoListing);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(hex(readFile(dir.file("demo.qz"))), kDemoImage);
}

// The image and the listing must not depend on the byte order of the input, so the demo is rebuilt
// as little-endian, once for each of two magic numbers, and held to the same expected values as
// the big-endian one.
TEST(Conversion, BothByteOrdersGiveTheSameImage) {
  std::string little = demoDescription();
  const std::size_t at = little.find("order big");
  // Without this check a demo description that no longer says "order big" would make replace()
  // throw for a position of npos. The 9 in the next statement is the length of that phrase.
  ASSERT_NE(at, std::string::npos);
  little.replace(at, 9, "order little");
  for (const char* magic : {"0xB5B3", "0xB5B4"}) {
    TempDir dir;
    std::string description = little + "\nmagic " + magic + "\n";
    const Bytes input = fixture::buildFromText(description);
    // In little-endian order the low byte of the magic comes first, so 0xB5B3 starts the file with
    // B3 and 0xB5B4 with B4. This proves that the fixture took both the order and the magic before
    // the converter is judged by it.
    ASSERT_EQ(input[0], std::string(magic) == "0xB5B3" ? 0xB3 : 0xB4);
    writeFile(dir.file("le.coff"), input);
    const RunResult result = runConverter({"le.coff", "le.qz"}, dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kDemoListing);
    EXPECT_EQ(hex(readFile(dir.file("le.qz"))), kDemoImage);
  }
}

TEST(Conversion, InputPathAlsoAsOutputPath) {
  // The words are read as the image is written: a file replaced by a
  // temporary is read to the end first, and one written in place (a
  // second hard link) has the words it holds kept before it is emptied.
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "two links" : "one link");
    TempDir dir;
    writeFile(dir.file("demo.coff"), fixture::buildFromText(demoDescription()));
    // The second name for the same file is made before the run. If the converter replaced
    // demo.coff by a new file, other.coff would go on naming the old contents.
    if (linked)
      std::filesystem::create_hard_link(test::pathOf(dir.file("demo.coff")),
                                        test::pathOf(dir.file("other.coff")));
    const RunResult result = runConverter({"demo.coff", "demo.coff"}, dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kDemoListing);
    EXPECT_EQ(hex(readFile(dir.file("demo.coff"))), kDemoImage);
    // Both names must show the image, which holds only if the shared file itself was rewritten and
    // not swapped for another.
    if (linked) {
      EXPECT_EQ(hex(readFile(dir.file("other.coff"))), kDemoImage);
    }
  }
}

// Names outside every single-byte code page, as UTF-8.
const std::string kInputName = "d\xC3\xA9mo-\xE6\x97\xA5\xE6\x9C\xAC.coff"; // démo-日本.coff
const std::string kOutputName = "sortie-\xC3\xA9.qz";                       // sortie-é.qz

TEST(Conversion, FileNamesInAnyLanguage) {
  TempDir dir;
  writeFile(dir.file(kInputName), test::demoInput());
  const RunResult result = runConverter({kInputName, kOutputName}, dir.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, kDemoListing);
  EXPECT_EQ(hex(readFile(dir.file(kOutputName))), kDemoImage);
  // The whole directory is compared, not just the output's existence, so a temporary left behind
  // or a name written in some other encoding fails the test.
  EXPECT_EQ(test::listTree(dir.path()), (std::vector<std::string>{kInputName, kOutputName}));
  // Messages name the files as they were given.
  const RunResult missing = runConverter({"\xC3\xA9" + kInputName, "x.qz"}, dir.path());
  // A failed conversion exits with 10 and puts its message on standard output. Bad arguments
  // differ: they exit with 1 and write to standard error.
  EXPECT_EQ(missing.status, 10);
  EXPECT_EQ(missing.out, "could not open \xC3\xA9" + kInputName + "\n");
}

// One input that converts with status 0, with its exact listing and image. `warning` holds just
// the middle of the expected line; the test adds the fixed text around it, and an empty one means
// that standard error must be empty.
struct ImageCase {
  const char* what;
  std::string description;
  const char* listing;
  std::string image;
  // What read as all ones for bytes past the end: the warning's figures.
  const char* warning = "";
};

// Covers where contents may lie: inside the optional header, out of table order, partly or wholly
// past the end of the file. What the file lacks reads as 0xFF and is reported in a warning, yet
// the run still succeeds.
TEST(Conversion, ReadsContentsWhereverTheyLie) {
  const ImageCase cases[] = {
      {"no sections", "", "In: 0, out: 5\n", kEmptyImage},
      {"only sections without contents or BSS",
       "section .bss paddr=0x10 size=16 flags=0x80\nsection .e paddr=0x20 flags=0x20\n"
       "section .tb paddr=0x30 flags=0xA0 words=1,2",
       "In: 0, out: 5\n", kEmptyImage},
      // Its header's other 18 bytes read as all ones: F_EXEC, and 65535
      // section headers, all past the end.
      {"a file that ends right after the magic", "truncate 2", "In: 0, out: 5\n", kEmptyImage,
       "ends at byte 2; 2621418 bytes"},
      {"contents inside the optional header, before the table",
       "opthdr 16\nsection .t paddr=0x10 scnptr=20 size=8 flags=0x20\n"
       "place 20 words=0x11223344,0x55667788",
       "I: 0x0010-0x0012 In:   13, out:   13\nIn: 13, out: 18\n",
       "51 26 5A 00 00 08 00 10 11 22 33 44 55 66 77 88 03 00 00 00 30 00"},
      {"contents out of order, after a later section's",
       "section .a paddr=0x10 scnptr=0x200 flags=0x200 words=0xAAAA1111\n"
       "section .b paddr=0x20 scnptr=0x100 flags=0x400 words=0xBBBB2222",
       "X: 0x0010-0x0011 In:    7, out:    7\nY: 0x0020-0x0021 In:    7, out:    7\n"
       "In: 14, out: 19\n",
       "51 26 5A 01 00 02 00 10 11 11 02 00 02 00 20 22 22 03 00 00 00 30 00"},
      {"contents running past the end, then a good header",
       "section .a paddr=0x10 scnptr=0x68 size=12 flags=0x20 words=0x01020304\n"
       "section .b paddr=0x40 flags=0x200 words=0x0000BEEF",
       "I: 0x0010-0x0013 In:   17, out:   17\nX: 0x0040-0x0041 In:    7, out:    7\n"
       "In: 24, out: 29\n",
       "51 26 5A 00 00 0C 00 10 01 02 03 04 FF FF FF FF FF FF FF FF "
       "01 00 02 00 40 BE EF 03 00 00 00 30 00",
       "ends at byte 108; 8 bytes"},
      // Nothing read past the end but the headers that the file lacks.
      {"the file ends where the second of three section headers does",
       "opthdr 8\nsection .a paddr=0x10 scnptr=20 size=4 flags=0x20\nplace 20 words=0x01020304\n"
       "section .b paddr=0x20 scnptr=24 size=4 flags=0x400\nplace 24 words=0x0000BEEF\n"
       "nscns 3\ntruncate 108",
       "I: 0x0010-0x0011 In:    9, out:    9\nY: 0x0020-0x0021 In:    7, out:    7\n"
       "In: 16, out: 21\n",
       "51 26 5A 00 00 04 00 10 01 02 03 04 02 00 02 00 20 BE EF 03 00 00 00 30 00",
       "ends at byte 108; 40 bytes"},
      {"contents far beyond the end, past 2^31",
       "section .a paddr=0x10 scnptr=0xFFFFFFF0 size=4 flags=0x400",
       "Y: 0x0010-0x0011 In:    7, out:    7\nIn: 7, out: 12\n",
       "51 26 5A 02 00 02 00 10 FF FF 03 00 00 00 30 00", "ends at byte 60; 4 bytes"},
      {"a partial word is dropped, a word of 1 to 3 bytes loads nothing",
       "section .a paddr=0x10 size=6 flags=0x20 words=0xCAFEF00D bytes=EEEE\n"
       "section .b paddr=0x11 size=3 flags=0x20 bytes=010203\n"
       "section .c paddr=0x80 size=2 flags=0x20 bytes=0102",
       "I: 0x0010-0x0011 In:    9, out:    9\nIn: 9, out: 14\n",
       "51 26 5A 00 00 04 00 10 CA FE F0 0D 03 00 00 00 30 00"},
      {"one byte of the last word missing",
       "section .a paddr=0x10 size=4 flags=0x20 words=0x01020304\ntruncate 63",
       "I: 0x0010-0x0011 In:    9, out:    9\nIn: 9, out: 14\n",
       "51 26 5A 00 00 04 00 10 FF FF FF FF 03 00 00 00 30 00", "ends at byte 63; 1 byte"},
      // One byte short of a whole header: the byte that the file lacks
      // reads as all ones, and so do the flags from it upward (STYP_BSS).
      {"cut one byte short of the only section header",
       "section .a paddr=0x10 scnptr=0x100 size=4 flags=0x20\ntruncate 59", "In: 0, out: 5\n",
       kEmptyImage, "ends at byte 59; 1 byte"},
      // The partial word is never read, so nothing is read past the end.
      {"a partial word whose whole words end the file",
       "section .a paddr=0x10 size=10 flags=0x20 words=0x01020304,0x05060708",
       "I: 0x0010-0x0012 In:   13, out:   13\nIn: 13, out: 18\n",
       "51 26 5A 00 00 08 00 10 01 02 03 04 05 06 07 08 03 00 00 00 30 00"},
      {"cut short inside the second section header",
       "section .a paddr=0x10 scnptr=0x100 flags=0x20 words=7\n"
       "section .b paddr=0x20 scnptr=0x104 flags=0x20 words=8\ntruncate 70",
       "I: 0x0010-0x0011 In:    9, out:    9\nIn: 9, out: 14\n",
       "51 26 5A 00 00 04 00 10 FF FF FF FF 03 00 00 00 30 00",
       // 30 bytes of the second header, and its section's word.
       "ends at byte 70; 34 bytes"},
  };
  // Each case gets its own directory, so an image left by an earlier case can't be taken for the
  // output of a later one.
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const RunResult result = convertDescribed(dir, c.description);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.listing);
    // The whole of standard error is compared, so an unexpected second warning fails as surely as
    // a missing one.
    EXPECT_EQ(result.err, *c.warning == '\0' ? std::string()
                                             : std::string("coff2qz: warning: in.coff ") +
                                                   c.warning + " of its contents read as 0xFF\n");
    EXPECT_EQ(hex(readFile(dir.file("out.qz"))), c.image);
  }
}

// Blocks that a loader would not load as the table has them: the image
// and the listing are as ever, and standard error says which blocks.
struct BlockWarningCase {
  const char* what;
  const char* description;
  const char* listing;
  const char* image;
  // The complete text of standard error, unlike ImageCase's `warning`. It is empty for the cases
  // that come close to a wrap or an overlap without being one.
  const char* err;
};

// Two tests use this table: one checks the converter's own output, the other that qzinfo --strict
// warns alike, so a case added here is run through both. The end of a range is exclusive: two
// words at 0xfffe end at 0x10000, the last one lying at 0xffff, and bring no warning, while three
// words end at 0x10001 and do. Overlap is judged by the address modulo 0x10000, which is why
// 0x0010 and 0x10010 collide.
const BlockWarningCase kBlockWarningCases[] = {
    // Its records' 16-bit addresses wrap.
    {"ending at 0x10000 exactly", "section .a paddr=0xfffe flags=0x200 words=1,2",
     "X: 0xfffe-0x10000 In:    9, out:    9\nIn: 9, out: 14\n",
     "51 26 5A 01 00 04 FF FE 00 01 00 02 03 00 00 00 30 00", ""},
    {"one word past it, the second block",
     "section .a paddr=0x10 flags=0x20 words=7\nsection .b paddr=0xfffe flags=0x400 words=1,2,3",
     "I: 0x0010-0x0011 In:    9, out:    9\nY: 0xfffe-0x10001 In:   11, out:   11\n"
     "In: 20, out: 25\n",
     "51 26 5A 00 00 04 00 10 00 00 00 07 02 00 06 FF FE 00 01 00 02 00 03 03 00 00 00 30 00",
     "coff2qz: warning: block 1 (Y 0xfffe-0x10001) passes word address 0xffff: its words load "
     "modulo 0x10000\n"},
    {"at the top of the 32-bit range, its end shown modulo 2^32",
     "section .a paddr=0xffffffff flags=0x20 words=1,2",
     "I: 0xffffffff-0x0001 In:   13, out:   13\nIn: 13, out: 18\n",
     "51 26 5A 00 00 08 FF FF 00 00 00 01 00 00 00 02 03 00 00 00 30 00",
     "coff2qz: warning: block 0 (I 0xffffffff-0x0001) passes word address 0xffff: its words "
     "load modulo 0x10000\n"},
    // Overlapping blocks.
    {"in I, the second inside the first",
     "section .a paddr=0x10 flags=0x20 words=1,2,3\nsection .b paddr=0x11 flags=0x20 words=4",
     "I: 0x0010-0x0013 In:   17, out:   17\nI: 0x0011-0x0012 In:    9, out:    9\n"
     "In: 26, out: 31\n",
     "51 26 5A 00 00 0C 00 10 00 00 00 01 00 00 00 02 00 00 00 03 "
     "00 00 04 00 11 00 00 00 04 03 00 00 00 30 00",
     "coff2qz: warning: blocks 0 and 1 overlap in I (0x0010-0x0013 and 0x0011-0x0012)\n"},
    {"in X, by one word",
     "section .a paddr=0x20 flags=0x200 words=0x1111,0x2222\n"
     "section .b paddr=0x21 flags=0x200 words=0x3333,0x4444",
     "X: 0x0020-0x0022 In:    9, out:    9\nX: 0x0021-0x0023 In:    9, out:    9\n"
     "In: 18, out: 23\n",
     "51 26 5A 01 00 04 00 20 11 11 22 22 01 00 04 00 21 33 33 44 44 03 00 00 00 30 00",
     "coff2qz: warning: blocks 0 and 1 overlap in X (0x0020-0x0022 and 0x0021-0x0023)\n"},
    {"in Y, past 0xffff onto word 0",
     "section .a paddr=0 flags=0x400 words=0xAAAA\n"
     "section .b paddr=0xffff flags=0x400 words=0xBBBB,0xCCCC",
     "Y: 0x0000-0x0001 In:    7, out:    7\nY: 0xffff-0x10001 In:    9, out:    9\n"
     "In: 16, out: 21\n",
     "51 26 5A 02 00 02 00 00 AA AA 02 00 04 FF FF BB BB CC CC 03 00 00 00 30 00",
     "coff2qz: warning: block 1 (Y 0xffff-0x10001) passes word address 0xffff: its words load "
     "modulo 0x10000\n"
     "coff2qz: warning: blocks 0 and 1 overlap in Y (0x0000-0x0001 and 0xffff-0x10001)\n"},
    {"in I, 0x10000 words apart",
     "section .a paddr=0x10 flags=0x20 words=1\nsection .b paddr=0x10010 flags=0x20 words=2",
     "I: 0x0010-0x0011 In:    9, out:    9\nI: 0x10010-0x10011 In:    9, out:    9\n"
     "In: 18, out: 23\n",
     "51 26 5A 00 00 04 00 10 00 00 00 01 00 00 04 00 10 00 00 00 02 03 00 00 00 30 00",
     "coff2qz: warning: block 1 (I 0x10010-0x10011) passes word address 0xffff: its words load "
     "modulo 0x10000\n"
     "coff2qz: warning: blocks 0 and 1 overlap in I (0x0010-0x0011 and 0x10010-0x10011)\n"},
    // A block is warned of the earlier blocks whose words it takes as a
    // loader loads them, in table order: block 3 takes only block 2's.
    {"each block over the ones that loaded its words last",
     "section .a paddr=0x10 flags=0x200 words=1,2\nsection .b paddr=0x10 flags=0x200 words=3\n"
     "section .c paddr=0x10 flags=0x200 words=4,5,6\nsection .d paddr=0x10 flags=0x200 words=7",
     "X: 0x0010-0x0012 In:    9, out:    9\nX: 0x0010-0x0011 In:    7, out:    7\n"
     "X: 0x0010-0x0013 In:   11, out:   11\nX: 0x0010-0x0011 In:    7, out:    7\n"
     "In: 34, out: 39\n",
     "51 26 5A 01 00 04 00 10 00 01 00 02 01 00 02 00 10 00 03 "
     "01 00 06 00 10 00 04 00 05 00 06 01 00 02 00 10 00 07 03 00 00 00 30 00",
     "coff2qz: warning: blocks 0 and 1 overlap in X (0x0010-0x0012 and 0x0010-0x0011)\n"
     "coff2qz: warning: blocks 0 and 2 overlap in X (0x0010-0x0012 and 0x0010-0x0013)\n"
     "coff2qz: warning: blocks 1 and 2 overlap in X (0x0010-0x0011 and 0x0010-0x0013)\n"
     "coff2qz: warning: blocks 2 and 3 overlap in X (0x0010-0x0013 and 0x0010-0x0011)\n"},
    // Blocks 0 and 2 meet in the middle of the address order, block 1
    // lying below both.
    {"out of address order, by one word",
     "section .a paddr=0x30 flags=0x200 words=1,2\nsection .b paddr=0x10 flags=0x200 words=3\n"
     "section .c paddr=0x2f flags=0x200 words=4,5",
     "X: 0x0030-0x0032 In:    9, out:    9\nX: 0x0010-0x0011 In:    7, out:    7\n"
     "X: 0x002f-0x0031 In:    9, out:    9\nIn: 25, out: 30\n",
     "51 26 5A 01 00 04 00 30 00 01 00 02 01 00 02 00 10 00 03 01 00 04 00 2F 00 04 00 05 "
     "03 00 00 00 30 00",
     "coff2qz: warning: blocks 0 and 2 overlap in X (0x0030-0x0032 and 0x002f-0x0031)\n"},
    // No overlap.
    {"the same addresses in each space",
     "section .a paddr=0x10 flags=0x20 words=1\nsection .b paddr=0x10 flags=0x200 words=2\n"
     "section .c paddr=0x10 flags=0x400 words=3",
     "I: 0x0010-0x0011 In:    9, out:    9\nX: 0x0010-0x0011 In:    7, out:    7\n"
     "Y: 0x0010-0x0011 In:    7, out:    7\nIn: 23, out: 28\n",
     "51 26 5A 00 00 04 00 10 00 00 00 01 01 00 02 00 10 00 02 02 00 02 00 10 00 03 "
     "03 00 00 00 30 00",
     ""},
    // .c joins the first block it meets, which then ends where the second
    // begins.
    {"adjacent blocks in X",
     "section .a paddr=0x10 flags=0x200 words=1\nsection .b paddr=0x12 flags=0x200 words=3\n"
     "section .c paddr=0x11 flags=0x200 words=2",
     "X: 0x0010-0x0012 In:    9, out:    9\nX: 0x0012-0x0013 In:    7, out:    7\n"
     "In: 16, out: 21\n",
     "51 26 5A 01 00 04 00 10 00 01 00 02 01 00 02 00 12 00 03 03 00 00 00 30 00", ""},
    // .c joins the first block in table order, which then begins where
    // the second, below it, ends.
    {"adjacent blocks in X out of address order",
     "section .a paddr=0x12 flags=0x200 words=1\nsection .b paddr=0x10 flags=0x200 words=2\n"
     "section .c paddr=0x11 flags=0x200 words=3",
     "X: 0x0011-0x0013 In:    9, out:    9\nX: 0x0010-0x0011 In:    7, out:    7\n"
     "In: 16, out: 21\n",
     "51 26 5A 01 00 04 00 11 00 03 00 01 01 00 02 00 10 00 02 03 00 00 00 30 00", ""},
    {"adjacent blocks in Y, modulo 0x10000",
     "section .a paddr=0xfffe flags=0x400 words=1,2\nsection .b paddr=0 flags=0x400 words=3",
     "Y: 0xfffe-0x10000 In:    9, out:    9\nY: 0x0000-0x0001 In:    7, out:    7\n"
     "In: 16, out: 21\n",
     "51 26 5A 02 00 04 FF FE 00 01 00 02 02 00 02 00 00 00 03 03 00 00 00 30 00", ""},
};

// These warnings leave the exit status at 0 and the image as the section table has it: no block is
// moved, cut or left out.
TEST(Conversion, BlocksThatWrapOrOverlapAreWarnedOf) {
  for (const BlockWarningCase& c : kBlockWarningCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const RunResult result = convertDescribed(dir, c.description);
    // A warning alone doesn't make a run fail, so scripts that test the exit status see such a
    // file as converted.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.listing);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(hex(readFile(dir.file("out.qz"))), c.image);
  }
}

// `count` one-word blocks of X at one address, each overlapping the one
// before; `head` goes first.
std::string stackedBlocks(int count, const std::string& head = "") {
  // `head` takes the first place in the section table. If it makes one block, that is block 0 and
  // the stacked blocks are numbered from 1.
  std::string description = head;
  // The blocks share one word, and the latest to load it is the block just before. So each block
  // after the first brings one warning, and `count` blocks bring count - 1: 21 blocks give 20.
  for (int i = 0; i < count; ++i)
    description += "section .s paddr=0x100 flags=0x200 words=" + std::to_string(i) + "\n";
  return description;
}

// "coff2qz: warning: blocks N-1 and N overlap ..." for N = from to to.
std::string stackedWarnings(int from, int to) {
  // Both bounds are included, and `from` must be at least 1 since the earlier block is i - 1. For
  // example, 1 to 20 gives twenty lines, from "blocks 0 and 1" to "blocks 19 and 20".
  std::string warnings;
  for (int i = from; i <= to; ++i)
    warnings += "coff2qz: warning: blocks " + std::to_string(i - 1) + " and " + std::to_string(i) +
                " overlap in X (0x0100-0x0101 and 0x0100-0x0101)\n";
  return warnings;
}

// Section contents 4 bytes past the end of the file: its note is the
// first warning.
const std::string kEarlyEnd = "section .e paddr=0 scnptr=0x1000 size=4 flags=0x20\n";

// Pins the limit from both sides: exactly twenty warnings bring no closing line, and the
// twenty-first brings "and 1 more warning", in the singular.
TEST(Conversion, TwentyWarningsAreShownAndTheRestCounted) {
  struct ManyCase {
    std::string description;
    std::string err;
  };
  // The file header, 22 section headers and 21 words: 20 + 22 * 40 + 21 * 4.
  const std::string note = "coff2qz: warning: in.coff ends at byte 984; 4 bytes of its "
                           "contents read as 0xFF\n";
  // 4000 stacked blocks give 3999 warnings, of which 20 are shown and 3979 counted. With kEarlyEnd
  // in front, blocks 1 to 21 give 20 overlaps and the note about the file's end makes 21 warnings:
  // the note and 19 overlaps are shown, up to "blocks 19 and 20", and one is counted.
  const ManyCase cases[] = {
      {stackedBlocks(21), stackedWarnings(1, 20)},
      {stackedBlocks(22), stackedWarnings(1, 20) + "coff2qz: and 1 more warning\n"},
      {stackedBlocks(4000), stackedWarnings(1, 20) + "coff2qz: and 3979 more warnings\n"},
      // The note counts among the twenty; the blocks of X follow block 0.
      {stackedBlocks(21, kEarlyEnd),
       note + stackedWarnings(2, 20) + "coff2qz: and 1 more warning\n"},
  };
  for (const ManyCase& c : cases) {
    // The description of 4000 sections would flood a failure message, so just its start is shown.
    SCOPED_TRACE(c.description.substr(0, 60));
    TempDir dir;
    const RunResult result = convertDescribed(dir, c.description);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, c.err);
  }
}

// qzinfo's warnings of the file in.coff as coff2qz gives them.
std::string asTheConverterWarns(const std::string& qzinfoErr) {
  std::string converted;
  std::size_t at = 0;
  // Takes the text line by line. A last line without a newline is handled too, but gets one in the
  // result, so that every line returned ends alike.
  while (at < qzinfoErr.size()) {
    const std::size_t lineEnd = qzinfoErr.find('\n', at);
    std::string line = qzinfoErr.substr(at, lineEnd - at);
    at = lineEnd == std::string::npos ? qzinfoErr.size() : lineEnd + 1;
    // The two programs word the warnings alike and differ in what goes before. "qzinfo: in.coff:
    // and 1 more warning" becomes "coff2qz: and 1 more warning". The file name is part of the
    // prefix, so this works just for runs on in.coff.
    const std::pair<std::string, std::string> prefixes[] = {
        {"qzinfo: in.coff: warning: ", "coff2qz: warning: "},
        {"qzinfo: in.coff: and ", "coff2qz: and "}};
    // A line with neither prefix stays as it is, so anything else that qzinfo prints still makes
    // the comparison fail. A line already changed begins with "coff2qz" and can't match the second
    // prefix.
    for (const auto& [from, to] : prefixes)
      if (line.compare(0, from.size(), from) == 0)
        line = to + line.substr(from.size());
    converted += line + '\n';
  }
  return converted;
}

// Holds the two programs to one set of warnings. Each input is converted and also given to qzinfo
// --strict, and the two standard error texts must agree once the prefixes are made equal,
// including which warnings are shown and how many are just counted.
TEST(Conversion, WarnsOfTheInputsThatQzinfoStrictWarnsOf) {
  std::vector<std::string> descriptions;
  for (const BlockWarningCase& c : kBlockWarningCases)
    descriptions.emplace_back(c.description);
  // The same counts as in the test of the twenty-warning limit, so that qzinfo must stop and count
  // at the same place.
  for (const int count : {21, 22, 4000})
    descriptions.push_back(stackedBlocks(count));
  descriptions.push_back(stackedBlocks(21, kEarlyEnd));
  descriptions.push_back(kEarlyEnd);
  descriptions.push_back(test::demoDescription());
  for (const std::string& description : descriptions) {
    SCOPED_TRACE(description.substr(0, 60));
    TempDir dir;
    const RunResult converted = convertDescribed(dir, description);
    // The comparison below means something only for an input that converts, hence an assertion
    // that ends the test.
    ASSERT_EQ(converted.status, 0);
    const RunResult strict = test::qzinfo({"--strict", "in.coff"}, dir.path());
    // Unlike the converter, which exits with 0 despite its warnings, qzinfo --strict turns them
    // into status 1. It must return 0 exactly where the converter had nothing to say.
    EXPECT_EQ(strict.status, converted.err.empty() ? 0 : 1);
    EXPECT_EQ(asTheConverterWarns(strict.err), converted.err);
  }
}

// An image without blocks whose end record carries `address`.
std::string emptyImageWith(const char* address) {
  // `address` is two hex bytes, high byte first: "01 00" stands for 0x0100. With "00 30" the
  // result equals kEmptyImage.
  return std::string("51 26 5A 03 00 00 ") + address + " 00";
}

// One command line, without the program's name, and what it must lead to. `image` matters just
// where `status` is 0; the other cases must leave no output file.
struct ArgumentsCase {
  std::vector<std::string> args;
  int status;
  // The complete text of standard error: the complaints in the order of the arguments, then the
  // usage.
  std::string err;
  std::string image; // for status 0: the output, an image without blocks
};

// Scanning goes on after a mistake, so one run reports them all before the usage. In "-ax5 -b" the
// a is unknown, x then takes the rest of its argument, 5, as its value, and b is reported next.
// Options may stand before, between or after the file names, and a lone "-" is passed over as
// neither an option nor a name.
TEST(CommandLine, ScansArgumentsLikeTheOptionRules) {
  // The value may be decimal, octal or hexadecimal: 077 gives 00 3F, while 08 is refused since 8
  // is no octal digit. The image keeps the low 16 bits: 0x12345 gives 23 45 and -5 gives FF FB.
  // 4294967296 gives FF FF, not the 00 00 that its own low bits would give, so too large a number
  // is clamped before it is cut down. An empty value counts as 0, and of two -x options the last
  // one holds.
  const ArgumentsCase cases[] = {
      {{}, 1, kUsage, ""},
      {{"in.coff"}, 1, kUsage, ""},
      {{"-h", "in.coff", "out.qz"}, 1, kUsage, ""},
      {{"-?", "in.coff", "out.qz"}, 1, kUsage, ""},
      {{"in.coff", "out.qz", "-h"}, 1, kUsage, ""},
      {{"-x", "in.coff", "out.qz"}, 1, "Error: invalid number: \"in.coff\"\n" + kUsage, ""},
      {{"-xh", "in.coff", "out.qz"}, 1, "Error: invalid number: \"h\"\n" + kUsage, ""},
      {{"-hx", "5", "in.coff", "out.qz"}, 1, kUsage, ""},
      {{"in.coff", "out.qz", "-x"}, 1, kUsage, ""},
      {{"-abc", "in.coff", "out.qz"},
       1,
       "Error: Unknown option \"a\"\nError: Unknown option \"b\"\nError: Unknown option \"c\"\n" +
           kUsage,
       ""},
      {{"--", "in.coff", "out.qz"}, 1, "Error: Unknown option \"-\"\n" + kUsage, ""},
      {{"-X", "in.coff", "out.qz"}, 1, "Error: Unknown option \"X\"\n" + kUsage, ""},
      {{"-H", "in.coff", "out.qz"}, 1, "Error: Unknown option \"H\"\n" + kUsage, ""},
      {{"-ax5", "-b", "in.coff", "out.qz"},
       1,
       "Error: Unknown option \"a\"\nError: Unknown option \"b\"\n" + kUsage,
       ""},
      {{"in.coff", "out.qz", "c", "d"},
       1,
       "Only two filenames wanted!\nOnly two filenames wanted!\n" + kUsage,
       ""},
      {{"-x", "08", "in.coff", "out.qz"}, 1, "Error: invalid number: \"08\"\n" + kUsage, ""},
      {{"-x", "12 ", "in.coff", "out.qz"}, 1, "Error: invalid number: \"12 \"\n" + kUsage, ""},
      // Quotes, blanks and backslashes reach the program as they were given.
      {{"-x", "1\"2\\", "in.coff", "out.qz"},
       1,
       "Error: invalid number: \"1\"2\\\"\n" + kUsage,
       ""},
      {{"-x", "\\\\\" 3\\\\", "in.coff", "out.qz"},
       1,
       "Error: invalid number: \"\\\\\" 3\\\\\"\n" + kUsage,
       ""},
      {{"-q", "a", "b", "c", "-x", "0x"},
       1,
       "Error: Unknown option \"q\"\nOnly two filenames wanted!\nError: invalid number: \"0x\"\n" +
           kUsage,
       ""},
      {{"in.coff", "out.qz"}, 0, "", emptyImageWith("00 30")},
      {{"-x", "0x100", "in.coff", "out.qz"}, 0, "", emptyImageWith("01 00")},
      {{"-x0x100", "in.coff", "out.qz"}, 0, "", emptyImageWith("01 00")},
      {{"in.coff", "out.qz", "-x", "256"}, 0, "", emptyImageWith("01 00")},
      {{"-x", "-5", "in.coff", "out.qz"}, 0, "", emptyImageWith("FF FB")},
      {{"-x", "", "in.coff", "out.qz"}, 0, "", emptyImageWith("00 00")},
      {{"-x", "5", "-x", "7", "in.coff", "out.qz"}, 0, "", emptyImageWith("00 07")},
      {{"-x", "4294967296", "in.coff", "out.qz"}, 0, "", emptyImageWith("FF FF")},
      {{"-x", "-2147483648", "in.coff", "out.qz"}, 0, "", emptyImageWith("00 00")},
      {{"-x", "0x12345", "in.coff", "out.qz"}, 0, "", emptyImageWith("23 45")},
      {{"in.coff", "-", "out.qz"}, 0, "", emptyImageWith("00 30")},
      {{"-", "-x", "077", "in.coff", "out.qz"}, 0, "", emptyImageWith("00 3F")},
  };
  for (const ArgumentsCase& c : cases) {
    // The brackets make empty arguments and trailing blanks visible in a failure message.
    std::string shown;
    for (const std::string& arg : c.args)
      shown += " [" + arg + "]";
    SCOPED_TRACE(shown);
    TempDir dir;
    // An input without sections gives an image of just the signature and the end record, so the
    // cases differ in nothing but the address set by -x.
    writeFile(dir.file("in.coff"), fixture::buildFromText(""));
    const RunResult result = runConverter(c.args, dir.path());
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    // The listing stays the same whatever the address is. When the arguments are refused, standard
    // output stays empty and out.qz must not exist, which shows that the arguments are judged
    // before the output is made.
    if (c.status == 0) {
      EXPECT_EQ(result.out, "In: 0, out: 5\n");
      EXPECT_EQ(hex(readFile(dir.file("out.qz"))), c.image);
    } else {
      EXPECT_EQ(result.out, "");
      EXPECT_FALSE(fileExists(dir.file("out.qz")));
    }
  }
}

// Calls scanArguments in this process, because argc and a null argv[0] can be set freely here. The
// name is then empty, which leaves two blanks after "Usage:".
TEST(CommandLine, UsageWithoutArgumentZeroNamesNoProgram) {
  // A program may be started with no argument at all, not even its name.
  for (const int argc : {0, 1}) {
    SCOPED_TRACE(argc);
    // Two null entries serve both rounds: for argc 0 the first is the terminator, for argc 1 it is
    // a null program name and the second is the terminator.
    const char* const argv[] = {nullptr, nullptr};
    test::MemoryStream errors;
    const Arguments args = scanArguments(argc, argv, errors.file());
    EXPECT_FALSE(args.ok);
    // The text may still be in the stream's buffer, so it is flushed before it is read back.
    std::fflush(errors.file());
    EXPECT_EQ(errors.text(), "Usage:  [-x <exec>] [<infile> [<outfile>]]\n"
                             "\t x<val>    set execution address\n");
  }
}

// The name holds a blank and "%s", which must come out unchanged: a name that was itself used as a
// printf format would not survive this.
TEST(CommandLine, UsageShowsArgumentZeroAsReceived) {
  TempDir dir;
  // The program to start and the argument zero it sees are given apart here, so the list holds the
  // odd name and nothing else. Without file names the run ends in the usage.
  const RunResult result = test::run(COFF2QZ_PROGRAM, {"./some/odd name%s"}, dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Usage: ./some/odd name%s [-x <exec>] [<infile> [<outfile>]]\n"
                        "\t x<val>    set execution address\n");
}

// Many sections, each of one word, none meeting another.
fixture::Description separateSections(int count) {
  fixture::Description d;
  for (int i = 0; i < count; ++i) {
    fixture::Section s;
    s.name = ".s";
    // Section i takes the one word at 2 * i, which leaves the odd address after it free: 0, 2, 4
    // and so on. Sections that touched would be joined into one block, and the count of blocks
    // would no longer equal `count`.
    s.paddr = static_cast<std::uint32_t>(2 * i);
    s.flags = 0x20;
    s.contents.words = {static_cast<std::uint32_t>(i)};
    d.sections.push_back(s);
  }
  return d;
}

// An input that must fail with status 10. The input is given as bytes, not as a description, so
// that it can also be something that is no COFF file. `out` is the whole of standard output.
struct FailureCase {
  const char* what;
  Bytes input;
  std::vector<std::string> args;
  std::string out;
};

// Checks that a failure leaves an existing output file untouched, prints its one message and no
// listing, and says nothing on standard error. NoOutputFileIsCreatedOnAFailure covers the case
// where the output doesn't exist beforehand.
TEST(Conversion, EveryFailureHasItsMessageAndLeavesTheOutputAlone) {
  // The block table holds 4000 entries, so this input is the smallest that overflows it with
  // sections that can't be joined.
  fixture::Description tooMany = separateSections(4001);
  // Fills the table exactly and then offers a section at address 1, where block 0 ends. Joining it
  // would need no new entry, yet it is refused: a full table is noticed before a join is looked
  // for.
  fixture::Description fullThenJoin = separateSections(4000);
  fullThenJoin.sections.push_back(fullThenJoin.sections[0]);
  fullThenJoin.sections.back().paddr = 1; // would be appended to block 0
  fixture::Description fullThenBss = separateSections(4000);
  fullThenBss.sections.push_back(fullThenBss.sections[0]);
  fullThenBss.sections.back().flags = 0x80; // never offered: no failure

  const std::string text = "just some text\n";
  // Flags of 0xFFFD set every bit but 0x0002, and 0x0001 sets just one other bit, so the two cases
  // together show that this bit alone decides "not executable". A section size of 0x80000000 is
  // refused, while 0x7FFFFFFC is converted in TheLargestLoadableSectionInATinyFile.
  const FailureCase cases[] = {
      {"missing input", {}, {"missing.coff", "out.qz"}, "could not open missing.coff\n"},
      {"empty input path", {}, {"", "out.qz"}, "could not open \n"},
      {"empty file", {}, {"in.coff", "out.qz"}, "not a COFF file: in.coff\n"},
      {"one byte", {0xB5}, {"in.coff", "out.qz"}, "not a COFF file: in.coff\n"},
      {"text",
       Bytes(text.begin(), text.end()),
       {"in.coff", "out.qz"},
       "not a COFF file: in.coff\n"},
      {"not executable",
       fixture::buildFromText("flags 0x0001"),
       {"in.coff", "out.qz"},
       "in.coff not executable\n"},
      {"little-endian, not executable",
       fixture::buildFromText("order little\nflags 0xFFFD"),
       {"in.coff", "out.qz"},
       "in.coff not executable\n"},
      {"4001 separate sections",
       fixture::build(tooMany),
       {"in.coff", "out.qz"},
       "too many sections\n"},
      {"a join offered to a full table",
       fixture::build(fullThenJoin),
       {"in.coff", "out.qz"},
       "too many sections\n"},
      {"section size of 2^31",
       fixture::buildFromText("section .a size=0x80000000 flags=0x20"),
       {"in.coff", "out.qz"},
       "bad section size in in.coff\n"},
      {"section size of 2^32 - 1 after a good section",
       fixture::buildFromText("section .a words=1\nsection .b size=0xFFFFFFFF flags=0x400"),
       {"in.coff", "out.qz"},
       "bad section size in in.coff\n"},
      {"output in a directory that does not exist",
       fixture::buildFromText("section .a words=1"),
       {"in.coff", "no/such/dir/out.qz"},
       "could not open no/such/dir/out.qz for writing\n"},
      // A failing run says nothing of bytes read past the end.
      {"contents past the end, then a section size of 2^31",
       fixture::buildFromText("section .a scnptr=0x1000 size=8 flags=0x20\n"
                              "section .b size=0x80000000 flags=0x20"),
       {"in.coff", "out.qz"},
       "bad section size in in.coff\n"},
      {"a file cut after its magic, into a directory that does not exist",
       fixture::buildFromText("truncate 2"),
       {"in.coff", "no/such/dir/out.qz"},
       "could not open no/such/dir/out.qz for writing\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    writeFile(dir.file("in.coff"), c.input);
    // Known contents put in place beforehand, so that the check after the run can tell an
    // untouched file from one that was emptied or rewritten.
    writeFile(dir.file("out.qz"), {'k', 'e', 'e', 'p'});
    const RunResult result = runConverter(c.args, dir.path());
    EXPECT_EQ(result.status, 10);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readText(dir.file("out.qz")), "keep");
  }

  // A skipped section after a full table is no failure.
  TempDir dir;
  writeFile(dir.file("in.coff"), fixture::build(fullThenBss));
  const RunResult result = runConverter({"in.coff", "out.qz"}, dir.path());
  EXPECT_EQ(result.status, 0);
  // One line for each of the 4000 blocks and one for the totals.
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 4001);
  // The signature and the end record take 9 bytes, and each block takes a 5-byte record header and
  // one 4-byte word, 9 more.
  EXPECT_EQ(readFile(dir.file("out.qz")).size(), 9u + 4000 * 9);
}

TEST(EdgeSizes, SixtyFiveThousandSectionsOfferedInDescendingOrder) {
  // 65535 one-word sections in Y, each directly below the one before: every
  // one is prepended, and the one block takes five records.
  fixture::Description d;
  // 65535 is the most that the 16-bit section count of the header can hold. The addresses run from
  // 65534 down to 0, so each section ends where the block built so far begins, and the table never
  // needs a second entry.
  for (std::uint32_t i = 0; i < 65535; ++i) {
    fixture::Section s;
    s.name = ".y";
    s.paddr = 65534 - i;
    s.flags = 0x400;
    s.contents.words = {0xABCD0000 | s.paddr}; // X and Y keep the low 16 bits
    d.sections.push_back(s);
  }
  TempDir dir;
  writeFile(dir.file("in.coff"), fixture::build(d));
  const RunResult result = runConverter({"in.coff", "out.qz"}, dir.path());
  EXPECT_EQ(result.status, 0);
  // A full record of Y holds 16383 words, 5 + 2 * 16383 = 32771 bytes. Four of them reach 4 *
  // 16383 = 0xfffc, and the 3 words left give 5 + 6 = 11. Together that is 131095, and the file
  // adds 3 bytes of signature and 6 of end record, 131104.
  EXPECT_EQ(result.out, "Y: 0x0000-0x3fff In:32771, out:32771\n"
                        "Y: 0x3fff-0x7ffe In:32771, out:32771\n"
                        "Y: 0x7ffe-0xbffd In:32771, out:32771\n"
                        "Y: 0xbffd-0xfffc In:32771, out:32771\n"
                        "Y: 0xfffc-0xffff In:   11, out:   11\n"
                        "In: 131095, out: 131100\n");
  const Bytes image = readFile(dir.file("out.qz"));
  ASSERT_EQ(image.size(), 131104u);
  // Each word holds its own address: the data runs 0000 0001 0002 ...
  std::uint32_t address = 0;
  // Walks the records from just after the signature until the type byte 3 of the end record.
  // `address` is not reset between records, so words lost, doubled or swapped where one record
  // meets the next are found as well.
  for (std::size_t offset = 3; image[offset] != 3;) {
    const std::size_t length = std::size_t{image[offset + 1]} << 8 | image[offset + 2];
    for (std::size_t i = 0; i < length; i += 2, ++address)
      ASSERT_EQ(std::uint32_t{image[offset + 5 + i]} << 8 | image[offset + 6 + i], address);
    // Steps over the 5-byte record header and the data to the next type byte.
    offset += 5 + length;
  }
  // Proves that the walk saw every word and didn't stop early at an end record in the wrong place.
  EXPECT_EQ(address, 65535u);
}

TEST(EdgeSizes, TheLargestLoadableSectionInATinyFile) {
  // 2^31 - 4 bytes of contents from offset 0 on, all but the file's own
  // 60 bytes past its end: 2 GiB of 0xFF, written into a FIFO of the
  // test's own that the test reads and counts (on Windows, NUL). Its totals
  // pass 2^31.
  TempDir dir;
  // No offset is given, so the section starts at byte 0 and its first words are the file's own
  // headers. The declared 2147483644 bytes less those 60 leave the 2147483584 that the warning
  // names.
  writeFile(dir.file("in.coff"), fixture::buildFromText("section .big size=0x7FFFFFFC flags=0x20"));
#if defined(_WIN32)
  std::string why;
  const std::string sink = test::ownDevice(dir, test::Device::null, why);
  const RunResult result = runConverter({"in.coff", sink}, dir.path());
#else
  REQUIRE_FACILITY(test::Facility::posixFiles);
  ASSERT_EQ(mkfifo(dir.file("sink").c_str(), 0600), 0);
  // Started without waiting for its end, because both sides of a FIFO need each other: opening it
  // for reading waits for a writer, and the writer can't finish unless someone reads.
  test::Process converter(COFF2QZ_PROGRAM, {"coff2qz", "in.coff", "sink"}, dir.path());
  std::uint64_t received = 0;
  {
    const int sink = open(dir.file("sink").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(sink, 0);
#if defined(F_SETPIPE_SZ)
    fcntl(sink, F_SETPIPE_SZ, 1 << 20); // fewer turns between writer and reader
#endif
    std::vector<char> chunk(std::size_t{1} << 20);
    // A read of 0 bytes means that the converter has closed its end, so the loop takes in the
    // whole image. A read broken off by a signal is tried again; any other error ends the test.
    for (ssize_t got; (got = read(sink, chunk.data(), chunk.size())) != 0;) {
      if (got < 0 && errno == EINTR)
        continue;
      ASSERT_GT(got, 0);
      received += static_cast<std::uint64_t>(got);
    }
    close(sink);
  }
  // Waits only after the FIFO has been read to its end. Before that, the converter could still be
  // blocked on a full pipe.
  const RunResult result = converter.waitFor(600);
  // The total in the listing counts 5 bytes of the 6-byte end record, so the file is longer by the
  // 3 bytes of the signature and that one last byte.
  EXPECT_EQ(received, 3u + 2147811374u + 1u); // signature, records, the end record's last byte
#endif
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "coff2qz: warning: in.coff ends at byte 60; 2147483584 bytes of its "
                        "contents read as 0xFF\n"
                        "coff2qz: warning: block 0 (I 0x0000-0x1fffffff) passes word address "
                        "0xffff: its words load modulo 0x10000\n");
  // 0x1FFFFFFF words at 8191 to a record make 65544 full records and one of 7 words. With the line
  // of totals that is 65546 lines, and the last record takes 5 + 7 * 4 = 33 bytes.
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 65546);
  EXPECT_EQ(result.out.substr(0, 37), "I: 0x0000-0x1fff In:32769, out:32769\n");
  const std::string tail = "I: 0x1ffffff8-0x1fffffff In:   33, out:   33\n"
                           "In: 2147811369, out: 2147811374\n";
  EXPECT_EQ(test::endOf(result.out, tail.size()), tail);
}

// The failure table puts an out.qz in place before each run; here there is none, and a failing run
// must not leave a new one.
TEST(Conversion, NoOutputFileIsCreatedOnAFailure) {
  TempDir dir;
  writeFile(dir.file("in.coff"), fixture::buildFromText("flags 0"));
  const RunResult result = runConverter({"in.coff", "out.qz"}, dir.path());
  EXPECT_EQ(result.status, 10);
  EXPECT_EQ(result.out, "in.coff not executable\n");
  EXPECT_FALSE(fileExists(dir.file("out.qz")));
}

TEST(Conversion, WordsPastTheEndTakeNoMemory) {
  REQUIRE_FACILITY(test::Facility::addressSpaceLimit);
  // A tiny file asking for 256 MiB of words past its end, converted in a
  // process limited to 64 MiB: the words are counted, never held.
  TempDir dir;
  writeFile(dir.file("in.coff"),
            fixture::buildFromText(
                "section .a words=1\nsection .b scnptr=0x1000 size=0x10000000 flags=0x20"));
  test::Launch limited;
  // A quarter of the 256 MiB declared, so a converter that stored the words would run out of
  // memory and not end with status 0.
  limited.addressSpaceLimit = std::uint64_t{64} << 20;
  const RunResult result = runConverter({"in.coff", "out.qz"}, dir.path(), limited);
  EXPECT_EQ(result.status, 0);
  const std::string head = "I: 0x0000-0x0001 In:    9, out:    9\n"
                           "I: 0x0000-0x1fff In:32769, out:32769\n";
  EXPECT_EQ(result.out.substr(0, head.size()), head);
  // The lines are that of .a, those of .b and the totals. The 0x4000000 words of .b make 8193 full
  // records and one of a single word, which is the quotient plus one.
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 2 + 0x4000000 / 8191 + 1);
  const Bytes image = readFile(dir.file("out.qz"));
  // The signature, a record of one word, then 8191 words of all ones.
  ASSERT_EQ(image.size(), 3 + 9 + 0x10000000 + (0x4000000 / 8191 + 1) * 5 + 6);
  // Byte 17 is the start of .b's data: 3 bytes of signature, 9 for the record of .a and 5 for the
  // next record's header. The 8191 words of that record are 32764 bytes, all 0xFF.
  EXPECT_EQ(std::count(image.begin() + 17, image.begin() + 17 + 32764, 0xFF), 32764);
  EXPECT_EQ(hex(Bytes(image.end() - 6, image.end())), "03 00 00 00 30 00");
}

TEST(Conversion, UnderAnyMemoryLimitARunConvertsOrSaysItIsOutOfMemory) {
  REQUIRE_FACILITY(test::Facility::addressSpaceLimit);
  // Blocks that overlap and one that passes 0xffff, converted under ever
  // lower limits: while the run converts, it warns as it does without a
  // limit, or, without the memory to word the warnings, says what they
  // were of; the first limit that it cannot convert under is "out of
  // memory", with no output made.
  TempDir dir;
  writeFile(dir.file("in.coff"),
            fixture::buildFromText("section .a words=1,2,3\nsection .b words=4,5\n"
                                   "section .c paddr=0xfffe words=6,7,8"));
  // The run without a limit is the measure for the limited ones: their listing and image must
  // equal it whenever they convert.
  const RunResult free = runConverter({"in.coff", "out.qz"}, dir.path());
  ASSERT_EQ(free.status, 0);
  const std::string brief = "coff2qz: warning: a block passes word address 0xffff\n"
                            "coff2qz: warning: blocks overlap\n";
  // If the full warnings were the same as the brief ones, the loop couldn't tell which kind a
  // limited run had printed.
  ASSERT_NE(free.err, brief);
  const Bytes image = readFile(dir.file("out.qz"));
  bool briefly = false;
  std::uint64_t limit = std::uint64_t{32} << 20;
  // From 32 MiB down in steps of 128 KiB, ending above 1 MiB. The steps are small so that one of
  // them may land in the narrow range where a run can still convert but can't word its warnings.
  for (; limit > (std::uint64_t{1} << 20); limit -= std::uint64_t{128} << 10) {
    SCOPED_TRACE(testing::Message() << (limit >> 10) << " KiB");
    // Removes the image of the round before. Otherwise a run that fails for want of memory would
    // seem to have made it.
    std::filesystem::remove(test::pathOf(dir.file("out.qz")));
    test::Launch limited;
    limited.addressSpaceLimit = limit;
    const RunResult result = runConverter({"in.coff", "out.qz"}, dir.path(), limited);
    if (result.status != 0) {
      EXPECT_EQ(result.status, 10);
      EXPECT_EQ(result.out, "out of memory\n");
      EXPECT_EQ(result.err, "");
      EXPECT_FALSE(fileExists(dir.file("out.qz")));
      // Leaves `limit` at the value that failed, which is above 1 MiB. If no limit fails, the loop
      // ends with exactly 1 MiB, and that is how the check after it tells the two apart.
      break;
    }
    EXPECT_EQ(result.out, free.out);
    EXPECT_TRUE(result.err == free.err || result.err == brief) << result.err;
    briefly = briefly || result.err == brief;
    EXPECT_EQ(readFile(dir.file("out.qz")), image);
  }
  EXPECT_GT(limit, std::uint64_t{1} << 20) << "converted under every limit tried";
  // Whether a step hits the range of the brief warnings depends on the system's own memory use, so
  // missing it is reported as a part not tested and not as a failure.
  if (!briefly)
    test::skipPart("the brief warnings",
                   "no limit tried left memory to convert but not to word the warnings");
}

TEST(Conversion, ALargeSectionIsReadAsItIsWritten) {
  REQUIRE_FACILITY(test::Facility::addressSpaceLimit);
  // 256 MiB of words in a sparse file, in both byte orders, converted in
  // a process limited to 64 MiB: the words pass through a small buffer,
  // never held whole.
  for (const char* order : {"big", "little"}) {
    SCOPED_TRACE(order);
    TempDir dir;
    const std::string path = dir.file("in.coff");
    writeFile(path,
              fixture::buildFromText(std::string("order ") + order +
                                     "\nsection .a scnptr=0x1000 size=0x10000000 flags=0x20"));
    // Extends the file to the full length of the section without writing the contents, which then
    // read as zeros. The file is complete, so no warning about its end is expected.
    std::filesystem::resize_file(test::pathOf(path), 0x1000 + 0x10000000);
    {
      // Opened for both reading and writing, since opening for writing alone would empty the file.
      // The block around it closes the stream, so that the last word is on disk before the
      // converter starts.
      std::fstream file(test::pathOf(path), std::ios::binary | std::ios::in | std::ios::out);
      file.seekp(0x1000 + 0x10000000 - 4);
      file.write("\x01\x02\x03\x04", 4);
    }
    test::Launch limited;
    limited.addressSpaceLimit = std::uint64_t{64} << 20;
    const RunResult result = runConverter({"in.coff", "out.qz"}, dir.path(), limited);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "coff2qz: warning: block 0 (I 0x0000-0x4000000) passes word address "
                          "0xffff: its words load modulo 0x10000\n");
    EXPECT_EQ(result.out.substr(0, 37), "I: 0x0000-0x1fff In:32769, out:32769\n");
    const Bytes image = readFile(dir.file("out.qz"));
    // 3 bytes of signature, the data, a 5-byte header for each of the 8194 records and the 6-byte
    // end record.
    ASSERT_EQ(image.size(), 3 + 0x10000000 + (0x4000000 / 8191 + 1) * 5 + 6);
    // The last word, in the image's order, just before the end record.
    EXPECT_EQ(hex(Bytes(image.end() - 10, image.end() - 6)),
              std::string(order) == "big" ? "01 02 03 04" : "04 03 02 01");
  }
}

TEST(Conversion, AWriteToAFullDeviceIsAFailure) {
  // A full device of the test's own, "full" in the program's directory.
  TempDir dir;
  std::string why;
  const std::string device = test::ownDevice(dir, test::Device::full, why);
  // Not every system or user may make such a device; `why` then holds the reason, and the test is
  // skipped.
  if (device.empty())
    GTEST_SKIP() << why;
  writeFile(dir.file("in.coff"), fixture::buildFromText(demoDescription()));
  const RunResult full = runConverter({"in.coff", "full"}, dir.path());
  EXPECT_EQ(full.status, 10);
  // The listing is already out when the write is found to fail, so the message comes after it and
  // doesn't replace it.
  EXPECT_EQ(full.out, std::string(kDemoListing) + "could not write full\n");
  // A failed run removes a partial image that is a regular file, as the next test shows, but must
  // leave a device in place.
  EXPECT_TRUE(std::filesystem::is_character_file(test::pathOf(device))) << "the device is kept";

  // An input that ends early gets no warning from a run that fails.
  writeFile(dir.file("cut.coff"),
            fixture::buildFromText("section .a scnptr=0x1000 words=1 flags=0x20"));
  const RunResult cut = runConverter({"cut.coff", "full"}, dir.path());
  EXPECT_EQ(cut.status, 10);
  EXPECT_EQ(cut.out,
            "I: 0x0000-0x0001 In:    9, out:    9\nIn: 9, out: 14\ncould not write full\n");
  EXPECT_EQ(cut.err, "");
}

TEST(Conversion, AWritePastTheFileSizeLimitIsAFailure) {
  // The limit holds for the captured listing too; the partial image is
  // removed.
  REQUIRE_FACILITY(test::Facility::fileSizeLimit);
  TempDir dir;
  fixture::Description large;
  large.sections.resize(1);
  // 2000 words make an image of 3 + 8005 + 6 = 8014 bytes, well over the limit of 4096 set below,
  // while the short listing stays under it.
  large.sections[0].contents.words.resize(2000, 0x12345678);
  writeFile(dir.file("in.coff"), fixture::build(large));
  test::Launch limited;
  limited.fileSizeLimit = 4096;
  // Going over the limit raises a signal that by default ends the process. With it ignored, the
  // write itself fails, and the program gets to report that and clean up.
  limited.fileSizeSignalIgnored = true;
  const RunResult result = runConverter({"in.coff", "out.qz"}, dir.path(), limited);
  EXPECT_EQ(result.status, 10);
  EXPECT_EQ(result.out,
            "I: 0x0000-0x07d0 In: 8005, out: 8005\nIn: 8005, out: 8010\ncould not write out.qz\n");
  EXPECT_FALSE(fileExists(dir.file("out.qz")));
}

TEST(EdgeSizes, ContentsPastTwoGibibytesInASparseFile) {
  // s_scnptr of 2^31 + 16 and of 2^32 - 256 are offsets, not negative
  // numbers: the words there are read, not the all ones past the end.
  TempDir dir;
  const std::string path = dir.file("in.coff");
  writeFile(path,
            fixture::buildFromText("section .a paddr=0x10 scnptr=0x80000010 size=8 flags=0x20\n"
                                   "section .b paddr=0x20 scnptr=0xFFFFFF00 size=8 flags=0x400\n"
                                   "section .c paddr=0x30 scnptr=0x7FFFFFF8 size=8 flags=0x200\n"));
  // Marks the file as sparse before anything is written far beyond its headers, so that the gaps
  // up to 4 GiB need take no disk space.
  test::makeSparse(path);
  std::fstream file(test::pathOf(path), std::ios::binary | std::ios::in | std::ios::out);
  // Writes at an absolute offset. The offset is 64 bits wide because those used here go beyond
  // what a signed 32-bit number can hold.
  const auto put = [&file](std::uint64_t offset, const Bytes& bytes) {
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  };
  // These 8 bytes end exactly at 2^31, so the section is the last that lies wholly below the
  // limit. The other two begin above it.
  put(0x7FFFFFF8, test::fromHex("11111111 22222222"));
  put(0x80000010, test::fromHex("12345678 9ABCDEF0"));
  put(0xFFFFFF00, test::fromHex("0000CAFE 0000F00D"));
  // A single byte at the last 32-bit offset makes the file exactly 2^32 bytes long, so no section
  // reaches past its end.
  put(0xFFFFFFFF, {0});
  // Closing flushes the stream, and a failure then shows in its state. That is why the state is
  // checked after the close.
  file.close();
  ASSERT_TRUE(file) << "cannot write the sparse fixture";
  ASSERT_EQ(std::filesystem::file_size(test::pathOf(path)), 0x100000000u);
  // Filling the gaps would take 4 GiB of disk. More than 1 MiB allocated means that they were
  // filled, so the file is removed and the test skipped.
  if (test::allocatedBytes(path) > (std::uint64_t{1} << 20)) {
    std::filesystem::remove(path);
    GTEST_SKIP() << "this file system does not keep files sparse";
  }
  const RunResult result = runConverter({"in.coff", "out.qz"}, dir.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "I: 0x0010-0x0012 In:   13, out:   13\n"
                        "Y: 0x0020-0x0022 In:    9, out:    9\n"
                        "X: 0x0030-0x0032 In:    9, out:    9\n"
                        "In: 31, out: 36\n");
  EXPECT_EQ(hex(readFile(dir.file("out.qz"))),
            "51 26 5A 00 00 08 00 10 12 34 56 78 9A BC DE F0 "
            "02 00 04 00 20 CA FE F0 0D 01 00 04 00 30 11 11 22 22 03 00 00 00 30 00");

  // A file that can seek is read where its contents lie, never front to
  // back as a stream is: so in far less memory than the file's size.
  if (const std::string why = test::missing(test::Facility::addressSpaceLimit); !why.empty()) {
    // The checks above have already run and still count; just the rest is reported as skipped.
    test::skipPart("the run in little memory", why);
    return;
  }
  test::Launch limited;
  // Far less than the 4 GiB of the file, so a converter that read it whole into memory could not
  // succeed here.
  limited.addressSpaceLimit = std::uint64_t{300} << 20;
  const RunResult inLittleMemory = runConverter({"in.coff", "small.qz"}, dir.path(), limited);
  EXPECT_EQ(inLittleMemory.status, 0);
  EXPECT_EQ(inLittleMemory.out, result.out);
  EXPECT_EQ(readFile(dir.file("small.qz")), readFile(dir.file("out.qz")));
}

TEST(EdgeSizes, PeakMemoryIsSmallWhateverTheInputDeclares) {
  // The words are read from the input as the image is written, never
  // held: 8 MiB whatever the input declares, whatever the image's size
  // (written to the null device here).
  REQUIRE_FACILITY(test::Facility::peakMemory);
  // `size` is the length the file is set to. For the first case it is the 60 bytes of the file
  // header and one section header; for the second it is 0x10000100, where the last section ends
  // (0xC000100 + 0x4000000), so that no contents are missing.
  const struct {
    const char* what;
    const char* sections;
    std::uint64_t size;
  } cases[] = {
      {"2 GiB declared past the end of a 60-byte file",
       "section .a paddr=0x10 scnptr=0x1000 size=0x7FFFFFFC flags=0x20\n", 60},
      {"256 MiB of words in a sparse file, in I, X and Y",
       "section .i paddr=0 scnptr=0x100 size=0x8000000 flags=0x20\n"
       "section .x paddr=0 scnptr=0x8000100 size=0x4000000 flags=0x200\n"
       "section .y paddr=0 scnptr=0xC000100 size=0x4000000 flags=0x400\n",
       0x10000100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("in.coff");
    writeFile(path, fixture::buildFromText(c.sections));
    test::makeSparse(path);
    std::filesystem::resize_file(test::pathOf(path), c.size);
    test::Launch measured;
    measured.measurePeak = true;
    // The output goes to the null device, so the measured peak doesn't depend on where or how a
    // large image would be stored.
    const RunResult result = runConverter({"in.coff", test::kNullDevice}, dir.path(), measured);
    EXPECT_EQ(result.status, 0);
    // A peak of 0 would mean that nothing was measured, and it would pass the upper bound below
    // unnoticed.
    EXPECT_GT(result.peakKiB, 0u);
    EXPECT_LE(result.peakKiB, 8u * 1024);
  }
}

} // namespace
} // namespace coff2qz

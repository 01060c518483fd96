// qzinfo and qzcmp: malformed images and their messages, the listing,
// warnings, and which pairs of images load the same memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "fixture/coff_fixture.h"
#include "support/test_support.h"
#include "tools/operand.h"
#include "tools/qzcmp.h"
#include "tools/qzinfo.h"
#include "tools/tool_frame.h"

namespace coff2qz {
namespace {

using test::Bytes;
using test::fromHex;
using test::MemoryStream;
using test::TempDir;

// What one run leaves for a test to check: the exit status and the full text of both output
// streams, with the paths of the test's files already replaced by "#0", "#1" and so on, so that
// whole outputs can be compared exactly.
struct ToolRun {
  int status;
  std::string out, err;
};

// "f0", "#1": a mark and a number (built piece by piece: GCC 12 in C++20
// mode warns of a concatenation here).
std::string marked(char mark, const std::string& number) {
  // The count comes first in this constructor: one copy of the mark, to which the number is added.
  std::string text(1, mark);
  text += number;
  return text;
}

// Runs a tool in this process on files written into a fresh directory;
// `args` name them by their place in `files` as "#0", "#1", ...
template <typename Tool>
ToolRun runTool(Tool tool, const char* name, const std::vector<Bytes>& files,
                const std::vector<std::string>& args, std::size_t memoryLimit = kNoMemoryLimit) {
  // Declared first, so it is destroyed last: the tool reads from the directory, and `named` still
  // asks it for paths after the run.
  TempDir dir;
  std::vector<std::string> argv{name};
  // Written as "f0", "f1", ... in the order of `files`, which is what lets an argument name a file
  // by its index.
  for (std::size_t i = 0; i < files.size(); ++i)
    test::writeFile(dir.file(marked('f', std::to_string(i))), files[i]);
  // Only an argument of exactly two characters starting with '#' is turned into a path; options
  // such as "-x0x100" pass unchanged. The index isn't checked against `files`: "#5" with one file
  // given becomes the path of "f5", which was not written, and that is how the tests name a file
  // that does not exist.
  for (const std::string& arg : args)
    argv.push_back(arg.size() == 2 && arg[0] == '#' ? dir.file(marked('f', arg.substr(1))) : arg);
  // Taken only once `argv` is complete: a later push_back could move the strings and leave the
  // earlier c_str() pointers dangling.
  std::vector<const char*> pointers;
  for (const std::string& arg : argv)
    pointers.push_back(arg.c_str());
  // The tool gets these as plain FILE streams in place of stdout and stderr; their text is read
  // only after it has returned.
  MemoryStream out, err;
  const int status =
      tool(static_cast<int>(pointers.size()), pointers.data(), out.file(), err.file(), memoryLimit);
  // The files' names in the output are temporary paths: show them as "#N".
  const auto named = [&](std::string text) {
    // Covers just the files that were written, so the path of a missing one such as "#5" stays in
    // the text. Tests of missing files therefore search for the end of the message instead of
    // comparing all of it.
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string path = dir.file(marked('f', std::to_string(i)));
      // Each search starts again from the beginning of the text; the loop ends because every
      // replacement removes one occurrence of the path.
      for (std::size_t at; (at = text.find(path)) != std::string::npos;)
        text.replace(at, path.size(), marked('#', std::to_string(i)));
    }
    return text;
  };
  return {status, named(out.text()), named(err.text())};
}

// For runs without a memory limit; tests that set one call runTool directly.
ToolRun qzinfo(const std::vector<Bytes>& files, const std::vector<std::string>& args) {
  return runTool(runQzinfo, "qzinfo", files, args);
}

// The first image is shown as #0 and the second as #1 in the expected texts. Tests that need other
// arguments, or a wrong number of them, call runTool themselves.
ToolRun qzcmp(const Bytes& a, const Bytes& b) {
  return runTool(runQzcmp, "qzcmp", {a, b}, {"#0", "#1"});
}

// An end record as hex: type 03, length 0, execution address 0x0030 and a last byte of 0. The
// leading space lets it be appended straight to other hex text.
const char kEnd[] = " 03 00 00 00 30 00";

// One broken image as hex, with the one line expected on the error stream. `image` is a
// std::string because many cases are joined from a literal and kEnd.
struct MalformedCase {
  std::string image;
  const char* message;      // after "qzinfo: #0: "
  // Left empty when the fault is in the first record or before it; the test then expects no output
  // at all, not even the heading.
  const char* records = ""; // the listing's lines of the records before the fault
};

TEST(Qzinfo, NamesTheOffsetAndTheFaultOfAMalformedImage) {
  // Offsets count from the start of the file, so the first record is at 3, after the signature 51
  // 26 5A. A block record is a type byte, two bytes of length, two of address, then the data: with
  // 2 bytes of data the next record is due at 3 + 5 + 2 = 10. Several cases break more than one
  // rule and so fix the order of the checks: length 32767 with almost no data is reported for its
  // odd length, and 32768 for its size, not for running past the end.
  const MalformedCase cases[] = {
      {"", "offset 0: no signature"},
      {"51 26", "offset 0: no signature"},
      {"51 26 5B 03 00 00 00 30 00", "offset 0: no signature"},
      {"51 26 5A", "offset 3: no end record"},
      {"51 26 5A 02 00 02 00 10 AA BB", "offset 10: no end record",
       "         3  Y      0x0010  0x0011       1       2\n"},
      // Records that overlap, then the cut: of a file that failed, only
      // why, none of its warnings.
      {"51 26 5A 01 00 04 00 10 AA AA BB BB 01 00 04 00 11 CC CC DD DD", "offset 21: no end record",
       "         3  X      0x0010  0x0012       2       4\n"
       "        12  X      0x0011  0x0013       2       4\n"},
      {"51 26 5A 04 00 00 00 00 00", "offset 3: record type 4 is not 0 to 3"},
      {"51 26 5A 00 00 04 00 10 01 02 03 04 FF 00 00 00 00 00",
       "offset 12: record type 255 is not 0 to 3",
       "         3  I      0x0010  0x0011       1       4\n"},
      {std::string("51 26 5A 00 00 00 00 10") + kEnd, "offset 3: block record of length 0"},
      {std::string("51 26 5A 00 00 06 00 10 01 02 03 04 05 06") + kEnd,
       "offset 3: length 6 is not a whole number of 4-byte words of space I"},
      {std::string("51 26 5A 01 00 03 00 10 01 02 03") + kEnd,
       "offset 3: length 3 is not a whole number of 2-byte words of space X"},
      // The longest length is odd: whole words of no space.
      {std::string("51 26 5A 00 7F FF 00 10") + kEnd,
       "offset 3: length 32767 is not a whole number of 4-byte words of space I"},
      {std::string("51 26 5A 02 7F FF 00 10") + kEnd,
       "offset 3: length 32767 is not a whole number of 2-byte words of space Y"},
      {"51 26 5A 01 00 04 00 10 AA BB", "offset 3: record runs past the end of the file"},
      {"51 26 5A 01 00", "offset 3: record runs past the end of the file"},
      {"51 26 5A 03 00 00 00 30", "offset 3: record runs past the end of the file"},
      {"51 26 5A 03 00 01 00 30 00", "offset 3: end record of length 1, not 0"},
      {"51 26 5A 03 00 00 00 30 01", "offset 8: end record's last byte is not 0"},
      {"51 26 5A 03 00 00 00 30 00 FF FF", "offset 9: data after the end record"},
      {std::string("51 26 5A") + kEnd + kEnd, "offset 9: data after the end record"},
      // A loader reads the length as a signed 16-bit number.
      {std::string("51 26 5A 00 80 00 00 10") + kEnd, "offset 3: length 32768 is over 32767"},
      {std::string("51 26 5A 01 FF FE 00 10") + kEnd, "offset 3: length 65534 is over 32767"},
  };
  // The trace prints the hex of the image with a failure, since the cases share the same
  // expectations.
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.image);
    const ToolRun run = qzinfo({fromHex(c.image)}, {"#0"});
    EXPECT_EQ(run.status, 1);
    // Each record is shown as it is read: those before the fault, if any.
    EXPECT_EQ(run.out, *c.records == '\0' ? std::string()
                                          : std::string("#0:\n    offset  space  first   end "
                                                        "     words   bytes\n") +
                                                c.records);
    // Compared whole, so a warning printed beside the error would fail the test too.
    EXPECT_EQ(run.err, std::string("qzinfo: #0: ") + c.message + "\n");
  }
}

TEST(Qzinfo, ListsRecordsExecutionAddressAndTotals) {
  const Bytes image = fromHex("51 26 5A 00 00 08 00 10 11 22 33 44 55 66 77 88"
                              " 02 00 04 FF FE 01 02 03 04"
                              " 00 00 04 00 12 99 99 99 99"
                              " 03 00 00 12 34 00");
  const ToolRun run = qzinfo({image}, {"#0"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::string tail = "    offset  space  first   end      words   bytes\n"
                           "         3  I      0x0010  0x0012       2       8\n"
                           "        16  Y      0xfffe  0x10000       2       4\n"
                           "        25  I      0x0012  0x0013       1       4\n"
                           "  execution address 0x1234\n"
                           "  I: 2 records, 3 words\n"
                           "  X: 0 records, 0 words\n"
                           "  Y: 1 record, 2 words\n";
  // Only the end of the output is compared; what precedes the column heading is not tested here.
  EXPECT_EQ(test::endOf(run.out, tail.size()), tail);
}

TEST(Qzinfo, WarnsOfOverlapsAndOfRecordsPast0xFFFF) {
  const Bytes image = fromHex("51 26 5A 01 00 08 00 10 00 01 00 02 00 03 00 04" // X 0x10-0x14
                              " 01 00 04 00 13 AA AA BB BB"                     // X 0x13-0x15
                              " 00 00 04 00 13 01 02 03 04"                     // I: no overlap
                              " 02 00 06 FF FE 01 01 02 02 03 03"               // Y past 0xffff
                              " 03 00 00 00 30 00");
  const ToolRun run = qzinfo({image}, {"#0"});
  // Warnings alone leave the status at 0 when no option is given.
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(
      run.err,
      "qzinfo: #0: warning: records at offsets 3 and 16 overlap in X (0x0010-0x0014 and 0x0013-0x0015)\n"
      "qzinfo: #0: warning: record at offset 34 (Y 0xfffe-0x10001) runs past word address 0xffff\n");
}

TEST(Qzinfo, StatusIsTheWorstOfAllFiles) {
  const Bytes good = fromHex(std::string("51 26 5A") + kEnd);
  const Bytes bad = fromHex("51 26 5A");
  // The bad file stands between two good ones, which shows that a failure doesn't stop the files
  // after it.
  ToolRun run = qzinfo({good, bad, good}, {"#0", "#1", "#2"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "qzinfo: #1: offset 3: no end record\n");
  const std::string listing = "    offset  space  first   end      words   bytes\n"
                              "  execution address 0x0030\n"
                              "  I: 0 records, 0 words\n"
                              "  X: 0 records, 0 words\n"
                              "  Y: 0 records, 0 words\n";
  // One blank line separates the two listings although a failed file lies between them. An image
  // with no block records still gets its heading, address and totals.
  EXPECT_EQ(run.out, "#0:\n" + listing + "\n#2:\n" + listing);

  // A file that can't be read gives 2, above the 1 of a malformed image, and the good file listed
  // before it doesn't lower that.
  run = qzinfo({good}, {"#0", "#5"}); // #5 does not exist
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("cannot read: No such file or directory\n"), std::string::npos);
  // A file that shows nothing leaves no blank line before the next.
  run = qzinfo({good}, {"#5", "#0"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "#0:\n" + listing);

  run = qzinfo({}, {"-q"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "qzinfo: unknown option -q\n"
                     "usage: qzinfo [--json] [--map] [--strict] [FILE...]\n"
                     "Try 'qzinfo --help' for more information.\n");
}

// Images from records given as hex, between the signature and the end
// record (execution address 0x0030 unless given).
Bytes image(const std::string& records, const char* end = kEnd) {
  // `records` may be empty, which gives the smallest valid image: signature and end record. The
  // hex is joined as given, so the caller must supply whole records with correct lengths.
  return fromHex("51 26 5A " + records + end);
}

// A pair of images with the status and the complete output: 0 with no output when both load the
// same memory and address, 1 with a line for each difference.
struct CompareCase {
  const char* what;
  Bytes a, b;
  int status;
  const char* out; // with the files shown as #0 and #1
};

TEST(Qzcmp, ComparesTheMemoryThatTheImagesLoad) {
  const std::string i4 = "00 00 10 00 10 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04";
  // What counts is the memory after all records are loaded in order. In the overwriting case the
  // first record puts 1111 at 5 and 2222 at 6, then the second puts 3333 at 6, which equals one
  // record of 1111 3333. Neighbouring words that differ form one range with an exclusive end, and
  // at most four of its values are shown per image before "...".
  const CompareCase cases[] = {
      {"the same image", image(i4), image(i4), 0, ""},
      {"split differently", image(i4),
       image("00 00 08 00 10 00 00 00 01 00 00 00 02 00 00 08 00 12 00 00 00 03 00 00 00 04"), 0,
       ""},
      {"records reordered", image("01 00 02 00 05 AB CD " + i4),
       image(i4 + " 01 00 02 00 05 AB CD"), 0, ""},
      {"a later record overwrites an earlier one",
       image("01 00 04 00 05 11 11 22 22 01 00 02 00 06 33 33"),
       image("01 00 04 00 05 11 11 33 33"), 0, ""},
      {"one word changed", image(i4),
       image("00 00 10 00 10 00 00 00 01 00 00 00 02 00 00 00 09 00 00 00 04"), 1,
       "I 0x0012-0x0013: differs: #0 00000003, #1 00000009\n"},
      {"a range missing", image(i4 + " 02 00 04 00 20 AA AA BB BB"), image(i4), 1,
       "Y 0x0020-0x0022: only in #0\n"},
      {"a range added", image(i4), image(i4 + " 01 00 02 FF FF 12 34"), 1,
       "X 0xffff-0x10000: only in #1\n"},
      // The same word at 0xffff; the one that wraps to 0x0000 differs.
      {"a record that wraps past 0xffff", image("01 00 04 FF FF 11 11 22 22"),
       image("01 00 04 FF FF 11 11 33 33"), 1, "X 0x0000-0x0001: differs: #0 2222, #1 3333\n"},
      {"another execution address", image(i4), image(i4, " 03 00 00 01 00 00"), 1,
       "execution address: #0 0x0030, #1 0x0100\n"},
      {"four words differ: all shown", image("02 00 08 00 00 00 01 00 02 00 03 00 04"),
       image("02 00 08 00 00 10 01 10 02 10 03 10 04"), 1,
       "Y 0x0000-0x0004: differs: #0 0001 0002 0003 0004, #1 1001 1002 1003 1004\n"},
      {"many words differ", image("02 00 0C 00 00 00 01 00 02 00 03 00 04 00 05 00 06"),
       image("02 00 0C 00 00 10 01 10 02 10 03 10 04 10 05 10 06"), 1,
       "Y 0x0000-0x0006: differs: #0 0001 0002 0003 0004 ..., #1 1001 1002 1003 1004 ...\n"},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun run = qzcmp(c.a, c.b);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    // This holds for the wrapping record as well: qzinfo warns of such a record, qzcmp compares it
    // without comment.
    EXPECT_EQ(run.err, "");
  }
}

TEST(Qzcmp, ShowsTwentyDifferencesThenCountsTheRest) {
  struct CountCase {
    // Placed at every second address, because neighbouring words would merge into one range and
    // count as a single difference.
    int words;              // single words in X, each changed: separate ranges
    bool otherAddress;      // and the execution address, the last difference
    const char* afterWords; // what follows the lines of the first 20 words
  };
  // The address counts like any other difference. With 19 words it is the 20th and is shown; with
  // 20 words it is the 21st and only counted; with 25 words there are 26 in all, so 26 - 20 = 6
  // remain.
  const CountCase cases[] = {
      {20, false, ""},
      {19, true, "execution address: #0 0x0030, #1 0x0031\n"},
      {21, false, "and 1 more differences\n"},
      {20, true, "and 1 more differences\n"},
      {25, true, "and 6 more differences\n"},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.words << " words" << (c.otherAddress ? " and the address" : ""));
    // Built together in one loop: the records of both images and the lines expected for them.
    std::string a, b, shown;
    for (int i = 0; i < c.words; ++i) {
      char text[64];
      // %02X fills just the low byte of the address. The largest here is 2 * 24 = 0x30, so two
      // digits are enough.
      std::snprintf(text, sizeof text, "01 00 02 00 %02X 00 00 ", 2 * i);
      a += text;
      std::snprintf(text, sizeof text, "01 00 02 00 %02X 00 01 ", 2 * i);
      b += text;
      std::snprintf(text, sizeof text, "X 0x%04x-0x%04x: differs: #0 0000, #1 0001\n", 2 * i,
                    2 * i + 1);
      // Words past the 20th still go into both images but get no expected line; `afterWords`
      // accounts for them.
      if (i < 20)
        shown += text;
    }
    const ToolRun run = qzcmp(image(a), image(b, c.otherAddress ? " 03 00 00 00 31 00" : kEnd));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, shown + c.afterWords);
    EXPECT_EQ(run.err, "");
  }
}

TEST(Qzcmp, AMalformedOrUnreadableImageIsStatusTwo) {
  const Bytes good = image("");
  // A lone type byte is reported as cut short, not as an unknown type: the record has to be
  // complete before its type is judged.
  ToolRun run = qzcmp(good, fromHex("51 26 5A 07"));
  // For qzcmp a malformed image is 2, because 1 already means that the images differ; qzinfo
  // returns 1 for the same kind of fault.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "qzcmp: #1: offset 3: record runs past the end of the file\n");

  // Only one file is written, so "#3" names a missing one.
  run = runTool(runQzcmp, "qzcmp", {good}, {"#0", "#3"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("cannot read: No such file or directory"), std::string::npos);

  // A wrong number of operands gets the usage line and the hint, with no complaint before them.
  run = runTool(runQzcmp, "qzcmp", {good}, {"#0"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "usage: qzcmp [-x EXEC] A B\nTry 'qzcmp --help' for more information.\n");

  // Refused when it is opened, before anything is read from either.
  TempDir directory;
  // The directory is tried in both places, so the result can't depend on which operand is opened
  // first.
  for (const auto& args : {std::vector<std::string>{directory.path(), "#0"},
                           std::vector<std::string>{"#0", directory.path()}}) {
    run = runTool(runQzcmp, "qzcmp", {good}, args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // This path isn't one of the files that runTool wrote, so it appears in the output unchanged.
    EXPECT_EQ(run.err, "qzcmp: " + directory.path() + ": cannot read: Is a directory\n");
  }
}

// A command line with its exact results. Since both images load the same memory, status 1 can't
// arise from a difference, and an accepted command line ends with 0 and no output.
struct ArgumentCase {
  const char* tool;
  std::vector<std::string> args; // #0 and #1: two images that load the same
  int status;
  const char* out;
  const char* err;
};

TEST(ToolOutput, TheFirstFailureIsTheOneReported) {
  // A stream that takes no writes (opened for reading): every write and
  // flush fails, and the reason kept is the first one's.
  test::TempDir dir;
  test::writeFile(dir.file("taken"), {'x'});
  std::FILE* const stream = std::fopen(dir.file("taken").c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  // Without a buffer a write reaches the file, and fails, at once instead of at a later flush.
  // setvbuf has to come before any other operation on the stream.
  std::setvbuf(stream, nullptr, _IONBF, 0);
  {
    // The inner block ends this object before the stream it writes to is closed.
    ToolOutput out(stream);
    EXPECT_EQ(out.firstFailure(), "");
    EXPECT_FALSE(out.write("first"));
    EXPECT_TRUE(out.failed());
    const std::string first = out.firstFailure();
    // Only checked for being present, as the wording depends on the system.
    EXPECT_NE(first, "");
    // Gives errno a different reason, so that a second failure which read it again would change
    // the stored text and be noticed.
    errno = ENOSPC; // what a later failure might leave
    EXPECT_FALSE(out.write("second"));
    EXPECT_EQ(out.firstFailure(), first);
  }
  std::fclose(stream);
}

TEST(ToolArguments, HelpValuesAndEmptyNames) {
  const char* const qzcmpHelp =
      "usage: qzcmp [-x EXEC] A B\n"
      "Options:\n"
      "  -x EXEC, -xEXEC  execution address of an executable's image (default 0x30)\n"
      "  -h, --help       print this help and exit\n"
      "  --version        print the name and version and exit\n"
      "  --               end the options: the arguments after it are files\n";
  // The errors come in three shapes. An unknown option or a missing value gets a complaint, the
  // usage line and the hint; a bad number, an empty name or a second "-" gets the complaint and
  // the hint; a wrong count gets only usage and hint. Help wins even between two operands, and
  // "--" doesn't exempt an empty name. For qzinfo, "#0" before an empty name is not listed, so the
  // names are checked before any file is shown.
  const ArgumentCase cases[] = {
      {"qzcmp", {"--help"}, 0, qzcmpHelp, ""},
      {"qzcmp", {"#0", "-h", "#1"}, 0, qzcmpHelp, ""},
      // The value attached as the converter takes it, checked by its rules.
      {"qzcmp", {"-x0x100", "#0", "#1"}, 0, "", ""},
      {"qzcmp",
       {"-x0x", "#0", "#1"},
       2,
       "",
       "qzcmp: invalid number: \"0x\"\nTry 'qzcmp --help' for more information.\n"},
      {"qzcmp",
       {"-x", "0x", "#0", "#1"},
       2,
       "",
       "qzcmp: invalid number: \"0x\"\nTry 'qzcmp --help' for more information.\n"},
      {"qzcmp",
       {"-", "-"},
       2,
       "",
       "qzcmp: only one image can come from standard input\n"
       "Try 'qzcmp --help' for more information.\n"},
      {"qzcmp",
       {"#0", "#1", "-x"},
       2,
       "",
       "qzcmp: option -x needs a value\nusage: qzcmp [-x EXEC] A B\n"
       "Try 'qzcmp --help' for more information.\n"},
      {"qzcmp",
       {"#0", "#1", "#0"},
       2,
       "",
       "usage: qzcmp [-x EXEC] A B\nTry 'qzcmp --help' for more information.\n"},
      {"qzcmp",
       {"-y0", "#0", "#1"},
       2,
       "",
       "qzcmp: unknown option -y0\nusage: qzcmp [-x EXEC] A B\n"
       "Try 'qzcmp --help' for more information.\n"},
      {"qzcmp",
       {"", "#1"},
       2,
       "",
       "qzcmp: \"\": empty file name\n"
       "Try 'qzcmp --help' for more information.\n"},
      {"qzcmp",
       {"#0", ""},
       2,
       "",
       "qzcmp: \"\": empty file name\n"
       "Try 'qzcmp --help' for more information.\n"},
      {"qzcmp",
       {"--", "#0", ""},
       2,
       "",
       "qzcmp: \"\": empty file name\n"
       "Try 'qzcmp --help' for more information.\n"},
      {"qzinfo",
       {""},
       2,
       "",
       "qzinfo: \"\": empty file name\n"
       "Try 'qzinfo --help' for more information.\n"},
      {"qzinfo",
       {"#0", ""},
       2,
       "",
       "qzinfo: \"\": empty file name\n"
       "Try 'qzinfo --help' for more information.\n"},
  };
  // One X word, 1234 at 0x0010.
  const Bytes same = image("01 00 02 00 10 12 34");
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tool << " " << testing::PrintToString(c.args));
    const ToolRun run = std::string(c.tool) == "qzcmp"
                            ? runTool(runQzcmp, "qzcmp", {same, same}, c.args)
                            : runTool(runQzinfo, "qzinfo", {same, same}, c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }

  // qzinfo's help: its usage, and a line for each option that it names.
  const ToolRun info = runTool(runQzinfo, "qzinfo", {}, {"--help"});
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.err, "");
  // The first line with its newline. Were there no newline, npos + 1 would wrap to 0 and give an
  // empty string, which the next check rejects.
  const std::string usage = info.out.substr(0, info.out.find('\n') + 1);
  // rfind from position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(usage.rfind("usage: qzinfo ", 0), 0u) << usage;
  // Reads the options from the usage line itself, so an option added there without a help line of
  // its own fails the test. The ++at moves past the bracket just handled.
  for (std::size_t at = 0; (at = usage.find("[--", at)) != std::string::npos; ++at) {
    // Takes what lies between '[' and the next space or ']': "[--json]" gives "--json", and an
    // option with a value gives its name alone.
    const std::string name = usage.substr(at + 1, usage.find_first_of(" ]", at) - at - 1);
    EXPECT_NE(info.out.find("\n  " + name), std::string::npos) << name;
  }
  // These aren't looked for through the usage line. The two spaces at the end of each keep "--"
  // from matching the start of a longer option.
  for (const char* builtIn : {"\n  -h, --help  ", "\n  --version  ", "\n  --  "})
    EXPECT_NE(info.out.find(builtIn), std::string::npos) << builtIn;
}

TEST(ToolInput, AnExecutablesBlocksAreHeldToTheLimitGiven) {
  // 1024 words in I, 4 KiB of block: the table holds where they lie, not
  // the words, so a limit of 4095 bytes (which the words once passed)
  // holds them, and one of 16 bytes not even the block's runs.
  fixture::Description description;
  description.sections.resize(1);
  description.sections[0].paddr = 0x10;
  description.sections[0].flags = 0x20;
  // 1024 words of 4 bytes are 4096 bytes, one more than the larger limit tested below.
  description.sections[0].contents.words.assign(1024, 0x01020304);
  const Bytes executable = fixture::build(description);
  struct LimitCase {
    std::size_t limit;
    int qzinfoStatus;
    const char* qzinfoErr;
    int qzcmpStatus;
    const char* qzcmpErr;
  };
  // The same shortage is 1 from qzinfo and 2 from qzcmp, following the way each uses its statuses,
  // and the two word it differently.
  const LimitCase cases[] = {
      {4095, 0, "", 0, ""},
      {16, 1, "qzinfo: #0: coff2qz rejects it: out of memory\n", 2, "qzcmp: #0: out of memory\n"},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.limit);
    const ToolRun info = runTool(runQzinfo, "qzinfo", {executable}, {"#0"}, c.limit);
    EXPECT_EQ(info.status, c.qzinfoStatus);
    EXPECT_EQ(info.err, c.qzinfoErr);
    // The one executable is named twice, so without a shortage the comparison finds no difference
    // and returns 0.
    const ToolRun same = runTool(runQzcmp, "qzcmp", {executable}, {"#0", "#0"}, c.limit);
    EXPECT_EQ(same.status, c.qzcmpStatus);
    EXPECT_EQ(same.err, c.qzcmpErr);
  }
}

TEST(ToolInput, AnOperandThatNamesADirectoryIsNotOpened) {
  // Refused at once, not at a first read that some systems let fail only
  // then.
  TempDir directory;
  Operand operand;
  std::string reason;
  EXPECT_FALSE(operand.open(directory.path(), reason));
  EXPECT_EQ(reason, "Is a directory");
  // A refused operand holds no stream, so after a failed open there is nothing to read from.
  EXPECT_EQ(operand.stream(), nullptr);
}

} // namespace
} // namespace coff2qz

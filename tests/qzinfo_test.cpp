// qzinfo run as a user runs it: what the converter makes of an
// executable, the memory maps, the warnings, the JSON document read by a
// strict parser, and memory that does not grow with the image.
#include <gtest/gtest.h>

#include <filesystem>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "fixture/coff_fixture.h"
#include "support/demo.h"
#include "support/test_support.h"

namespace coff2qz {
namespace {

using test::Bytes;
using test::fromHex;
using test::Launch;
using test::qzinfo;
using test::RunResult;
using test::TempDir;
using test::writeFile;

// The first contents stand at 0x0148, or 328: 20 bytes of file header, 28 of optional header and 7
// section headers of 40. Sizes count bytes and addresses count words of 4 bytes, so 0x0010 bytes
// from 0x0040 end at 0x0044. .xconst ends where .xdata starts and goes in front of it, so block 1
// begins at 0x00fe. Other tests replace the name, which has to stay the first 9 characters.
const char kDemoReport[] =
    "demo.coff: COFF executable\n"
    "  big-endian, magic 0xb5b3, flags 0x0002, 7 section headers, optional header 28 bytes\n"
    "  index  name      paddr       size        scnptr      flags       what became of it\n"
    "      0  .text     0x0040      0x0010      0x0148      0x0020      loaded: I 0x0040-0x0044, 4 words, block 0\n"
    "      1  .text2    0x0044      0x0008      0x0158      0x0020      loaded: I 0x0044-0x0046, 2 words, block 0\n"
    "      2  .xdata    0x0100      0x000c      0x0160      0x0200      loaded: X 0x0100-0x0103, 3 words, block 1\n"
    "      3  .xconst   0x00fe      0x0008      0x016c      0x0200      loaded: X 0x00fe-0x0100, 2 words, block 1\n"
    "      4  .ydata    0x0000      0x0008      0x0174      0x0400      loaded: Y 0x0000-0x0002, 2 words, block 2\n"
    "      5  .bss      0x0200      0x0040      0x0000      0x0280      not loaded: BSS\n"
    "      6  .empty    0x0300      0x0000      0x0000      0x0020      not loaded: empty\n"
    "  blocks that coff2qz writes, in this order:\n"
    "  block  space  first       end          words\n"
    "      0  I      0x0040      0x0046           6\n"
    "      1  X      0x00fe      0x0103           5\n"
    "      2  Y      0x0000      0x0002           2\n";

// Describes the executable by name, again after a broken image, and then through a pipe, and
// expects the same report each time but for the name.
TEST(QzinfoExecutable, ShowsTheHeaderWhatBecameOfEachSectionAndTheBlocks) {
  TempDir dir;
  writeFile(dir.file("demo.coff"), test::demoInput());
  const RunResult run = qzinfo({"demo.coff"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kDemoReport);
  EXPECT_EQ(run.err, "");

  // After an image that shows nothing, not even the header of its records.
  writeFile(dir.file("cut.qz"), {'Q', '&', 'Z'});
  // The broken image leaves no trace in the listing, not even a blank line before the next file.
  // It sets the status to 1, and the executable after it is still described in full.
  const RunResult second = qzinfo({"cut.qz", "demo.coff"}, dir.path());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, kDemoReport);
  EXPECT_EQ(second.err, "qzinfo: cut.qz: offset 3: no end record\n");

  // Through a pipe, also one whose first write is a single byte: the
  // magic number is read past the stream's buffer, the rest through the
  // converter's reader.
  if (const std::string why = test::missing(test::Facility::posixFiles); !why.empty()) {
    // The parts above have run by now, so the lack of pipes is noted as one skipped part and the
    // test as a whole still counts.
    test::skipPart("through a pipe", why);
    return;
  }
  for (const std::size_t firstWrite : {0, 1}) {
    SCOPED_TRACE(firstWrite);
    // A pipe gives its bytes once, so each run needs a feed of its own, which lives until the run
    // has ended.
    test::PipeFeed feed(test::demoInput(), false, "", firstWrite);
    Launch fromPipe;
    fromPipe.standardInput = feed.readEnd();
    const RunResult piped = qzinfo({"-"}, dir.path(), fromPipe);
    EXPECT_EQ(piped.status, 0);
    std::string expected = kDemoReport;
    // The 9 characters are "demo.coff"; input that comes without a name is reported under this
    // one.
    expected.replace(0, 9, "(standard input)");
    EXPECT_EQ(piped.out, expected);
    EXPECT_EQ(piped.err, "");
  }
}

// Standard input may stand inside a file, read before: the executable, or
// the image, is what follows.
TEST(QzinfoExecutable, StandardInputFromTheMiddleOfAFile) {
  REQUIRE_FACILITY(test::Facility::posixFiles);
  TempDir dir;
  // Four bytes that belong to neither input: a tool that went back to offset 0 would meet them
  // where the magic number or the signature has to be.
  Bytes padded = {'j', 'u', 'n', 'k'};
  const Bytes input = test::demoInput();
  padded.insert(padded.end(), input.begin(), input.end());
  writeFile(dir.file("padded"), padded);
  writeFile(dir.file("demo.qz"), fromHex(test::kDemoImage));
  // Contents wholly past the end of an input larger than the reader's
  // first buffer: the end is found from beyond it, in the input's own
  // offsets.
  Bytes cut = {'j', 'u', 'n', 'k'};
  // The word placed at 19996 makes this input 20000 bytes long, and the file 20004 with the junk
  // in front. The section's 8 bytes are looked for at 0x100000, far beyond both.
  const Bytes cutInput =
      fixture::buildFromText("section .a scnptr=0x100000 size=8 flags=0x20\nplace 19996 words=0");
  cut.insert(cut.end(), cutInput.begin(), cutInput.end());
  writeFile(dir.file("cut"), cut);
  {
    std::FILE* const file = std::fopen(dir.file("cut").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fseek(file, 4, SEEK_SET), 0);
    Launch fromFile;
    fromFile.standardInput = fileno(file);
    const RunResult run = qzinfo({"-"}, dir.path(), fromFile);
    std::fclose(file);
    EXPECT_EQ(run.status, 0);
    // The warning says 20000 and not 20004 because offsets count from where standard input stood
    // at the start. The section lies wholly past the end, so its 8 bytes all read as 0xFF, which
    // is a warning and leaves the status 0.
    EXPECT_EQ(run.err, "qzinfo: (standard input): warning: (standard input) ends at byte 20000; 8 "
                       "bytes of its contents read as 0xFF\n");
  }
  // qzcmp is held to the same rule. It compares the executable on standard input with its image,
  // and as the two agree it prints nothing and ends with 0.
  for (const char* tool : {"qzinfo", "qzcmp"}) {
    SCOPED_TRACE(tool);
    std::FILE* const file = std::fopen(dir.file("padded").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    // The descriptor that the tool inherits stands where the seek left it.
    ASSERT_EQ(std::fseek(file, 4, SEEK_SET), 0);
    Launch fromFile;
    fromFile.standardInput = fileno(file);
    const RunResult run = std::string(tool) == "qzinfo"
                              ? qzinfo({"-"}, dir.path(), fromFile)
                              : test::qzcmp({"-", "demo.qz"}, dir.path(), fromFile);
    // The file stays open until the tool has ended, since the tool's standard input comes from
    // this descriptor.
    std::fclose(file);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    if (std::string(tool) == "qzinfo") {
      std::string expected = kDemoReport;
      expected.replace(0, 9, "(standard input)");
      EXPECT_EQ(run.out, expected);
    } else {
      EXPECT_EQ(run.out, "");
    }
  }
}

// One input and what qzinfo has to say about it. What the cases have in common, the names of the
// file and of the tool, is added by the loop that runs them.
struct ExecutableCase {
  const char* what;
  // Statements for fixture::buildFromText, one to a line.
  std::string description;
  // 0 even where there are warnings, 1 where the converter rejects the input.
  int status;
  const char* out; // after the name line "in.coff: " and the kind
  const char* err; // each line after "qzinfo: in.coff: "
  // Keeps its default except for the input whose flags lack 0x0002, which is called a COFF file.
  const char* kind = "COFF executable";
};

// In the case that is cut, 4 headers are claimed but 2 are built, so contents begin at 20 + 2 * 40
// = 100 and the third header is read from there. It is cut by the end at 110 and still gets a row.
// The fourth would start at 140, past the end, so it gets no row and is counted in a warning.
TEST(QzinfoExecutable, EachFateTheBlocksAndTheWarnings) {
  // Worked through for the first case: 20 bytes of file header and 5 section headers of 40 put the
  // first contents at 220, 0x00dc. The 3 bytes of .tiny make no whole word, so it ends where it
  // starts. .pre ends at 0x0010, where .t begins, and goes in front of it: block 0 holds the 4
  // words from 0x000e to 0x0012. In the case that wraps, 5 words from 0xfffffffe end at 0x0003
  // modulo 2^32.
  const ExecutableCase cases[] = {
      {"little-endian: a prepended section, 1 to 3 bytes, an empty one with flags, past 0xffff",
       "order little\n"
       "section .t paddr=0x10 flags=0x20 words=1,2\n"
       "section .tiny paddr=0x12 flags=0x20 bytes=AABBCC\n"
       "section .pre paddr=0x0e flags=0x20 words=3,4\n"
       "section .eb paddr=0x40 flags=0xA0\n"
       "section .y paddr=0x1fff0 flags=0x400 words=5\n",
       0,
       "  little-endian, magic 0xb5b3, flags 0x0002, 5 section headers, optional header 0 bytes\n"
       "  index  name      paddr       size        scnptr      flags       what became of it\n"
       "      0  .t        0x0010      0x0008      0x00dc      0x0020      loaded: I 0x0010-0x0012, 2 words, block 0\n"
       "      1  .tiny     0x0012      0x0003      0x00e4      0x0020      loaded: I 0x0012-0x0012, 0 words, block 0\n"
       "      2  .pre      0x000e      0x0008      0x00e7      0x0020      loaded: I 0x000e-0x0010, 2 words, block 0\n"
       "      3  .eb       0x0040      0x0000      0x0000      0x00a0      not loaded: empty\n"
       "      4  .y        0x1fff0     0x0004      0x00ef      0x0400      loaded: Y 0x1fff0-0x1fff1, 1 word, block 1\n"
       "  blocks that coff2qz writes, in this order:\n"
       "  block  space  first       end          words\n"
       "      0  I      0x000e      0x0012           4\n"
       "      1  Y      0x1fff0     0x1fff1          1\n",
       "warning: block 1 (Y 0x1fff0-0x1fff1) passes word address 0xffff: its words load modulo "
       "0x10000\n"},
      {"cut inside the third of four section headers",
       "section .a paddr=0x10 flags=0x200 words=1,2,3,4\n"
       "section .b paddr=0x20 flags=0x200 words=5\nnscns 4\ntruncate 110\n",
       0,
       "  big-endian, magic 0xb5b3, flags 0x0002, 4 section headers, optional header 0 bytes\n"
       "  index  name      paddr       size        scnptr      flags       what became of it\n"
       "      0  .a        0x0010      0x0010      0x0064      0x0200      loaded: X 0x0010-0x0014, 4 words, block 0\n"
       "      1  .b        0x0020      0x0004      0x0074      0x0200      loaded: X 0x0020-0x0021, 1 word, block 1\n"
       // Its name is the first contents, starting with a NUL; the rest of
       // it reads as all ones.
       "      2            0xffffffff  0xffffffff  0xffffffff  0xffffffff  not loaded: BSS\n"
       "  blocks that coff2qz writes, in this order:\n"
       "  block  space  first       end          words\n"
       "      0  X      0x0010      0x0014           4\n"
       "      1  X      0x0020      0x0021           1\n",
       // 30 bytes of the third header, the fourth's 40, 6 of .a and 4 of .b.
       "warning: in.coff ends at byte 110; 80 bytes of its contents read as 0xFF\n"
       "warning: 1 of the 4 section headers lies past the end of the file: read as all ones,"
       " they are BSS\n"},
      {"a section too large, after a loaded one",
       "section .a paddr=0x10 flags=0x20 words=1\nsection .big size=0x80000000 flags=0x20\n"
       "section .c words=1\n",
       1,
       "  big-endian, magic 0xb5b3, flags 0x0002, 3 section headers, optional header 0 bytes\n"
       "  index  name      paddr       size        scnptr      flags       what became of it\n"
       "      0  .a        0x0010      0x0004      0x008c      0x0020      loaded: I 0x0010-0x0011, 1 word, block 0\n"
       "      1  .big      0x0000      0x80000000  0x0000      0x0020      rejected: the conversion stops here\n"
       "  blocks when the conversion stopped (none is written):\n"
       "  block  space  first       end          words\n"
       "      0  I      0x0010      0x0011           1\n"
       "  coff2qz rejects it: bad section size in in.coff\n",
       "coff2qz rejects it: bad section size in in.coff\n"},
      {"not executable", "flags 0x0001\nsection .a words=1\n", 1,
       "  big-endian, magic 0xb5b3, flags 0x0001, 1 section header, optional header 0 bytes\n"
       "  coff2qz rejects it: in.coff not executable\n",
       "coff2qz rejects it: in.coff not executable\n", "COFF file"},
      {"sections joined to the second of three blocks, at its end and at its start",
       "section .a paddr=0x10 flags=0x20 words=1\n"
       "section .b paddr=0x100 flags=0x200 words=2\n"
       "section .c paddr=0x10 flags=0x400 words=3\n"
       "section .d paddr=0x101 flags=0x200 words=4\n"
       "section .e paddr=0xff flags=0x200 words=5\n",
       0,
       "  big-endian, magic 0xb5b3, flags 0x0002, 5 section headers, optional header 0 bytes\n"
       "  index  name      paddr       size        scnptr      flags       what became of it\n"
       "      0  .a        0x0010      0x0004      0x00dc      0x0020      loaded: I 0x0010-0x0011, 1 word, block 0\n"
       "      1  .b        0x0100      0x0004      0x00e0      0x0200      loaded: X 0x0100-0x0101, 1 word, block 1\n"
       "      2  .c        0x0010      0x0004      0x00e4      0x0400      loaded: Y 0x0010-0x0011, 1 word, block 2\n"
       "      3  .d        0x0101      0x0004      0x00e8      0x0200      loaded: X 0x0101-0x0102, 1 word, block 1\n"
       "      4  .e        0x00ff      0x0004      0x00ec      0x0200      loaded: X 0x00ff-0x0100, 1 word, block 1\n"
       "  blocks that coff2qz writes, in this order:\n"
       "  block  space  first       end          words\n"
       "      0  I      0x0010      0x0011           1\n"
       "      1  X      0x00ff      0x0102           3\n"
       "      2  Y      0x0010      0x0011           1\n",
       ""},
      {"a block that wraps past 2^32, and one of no words",
       "section .w paddr=0xfffffffe flags=0x200 words=1,2,3,4,5\n"
       "section .z paddr=0x40 flags=0x20 bytes=0102\n",
       0,
       "  big-endian, magic 0xb5b3, flags 0x0002, 2 section headers, optional header 0 bytes\n"
       "  index  name      paddr       size        scnptr      flags       what became of it\n"
       "      0  .w        0xfffffffe  0x0014      0x0064      0x0200      loaded: X 0xfffffffe-0x0003, 5 words, block 0\n"
       "      1  .z        0x0040      0x0002      0x0078      0x0020      loaded: I 0x0040-0x0040, 0 words, block 1\n"
       "  blocks that coff2qz writes, in this order:\n"
       "  block  space  first       end          words\n"
       "      0  X      0xfffffffe  0x0003           5\n"
       "      1  I      0x0040      0x0040           0  (no record)\n",
       "warning: block 0 (X 0xfffffffe-0x0003) passes word address 0xffff: its words load modulo "
       "0x10000\n"},
      {"a name of all 8 bytes, and the other magic number",
       "magic 0xB5B4\nsection .abcdefg paddr=0x10 flags=0x400 words=1\n", 0,
       "  big-endian, magic 0xb5b4, flags 0x0002, 1 section header, optional header 0 bytes\n"
       "  index  name      paddr       size        scnptr      flags       what became of it\n"
       "      0  .abcdefg  0x0010      0x0004      0x003c      0x0400      loaded: Y 0x0010-0x0011, 1 word, block 0\n"
       "  blocks that coff2qz writes, in this order:\n"
       "  block  space  first       end          words\n"
       "      0  Y      0x0010      0x0011           1\n",
       ""},
  };
  for (const ExecutableCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, so that none can find the file of the one before.
    TempDir dir;
    writeFile(dir.file("in.coff"), fixture::buildFromText(c.description));
    const RunResult run = qzinfo({"in.coff"}, dir.path());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, std::string("in.coff: ") + c.kind + "\n" + c.out);
    std::string err;
    // Takes `err` apart line by line to put the prefix before each. A text that is not empty has
    // to end in a newline: without one, find gives npos, npos + 1 is 0, nothing is erased and the
    // loop does not end.
    for (std::string rest = c.err; !rest.empty(); rest.erase(0, rest.find('\n') + 1))
      err += "qzinfo: in.coff: " + rest.substr(0, rest.find('\n') + 1);
    EXPECT_EQ(run.err, err);
  }
}

// The converter's message, and its warning of an early end, are the ones
// that qzinfo gives: whatever the input, one text from one place.
TEST(QzinfoExecutable, TheConvertersOwnMessages) {
  // One-word sections at 0, 2, 4 and so on: the free word between neighbours keeps them from
  // joining, so each would need a block of its own. The last address is 8000, well below 0xffff.
  fixture::Description tooMany;
  for (std::uint32_t i = 0; i < 4001; ++i) {
    fixture::Section section;
    section.name = ".s";
    section.paddr = 2 * i;
    section.flags = 0x20;
    section.contents.words = {i};
    tooMany.sections.push_back(section);
  }
  // 0xFFFD sets every flag except 0x0002, the one that marks an executable, so no other flag may
  // count in its place. The list mixes inputs that are rejected with inputs that convert with a
  // warning; the loop asks the converter which of the two it has.
  const std::vector<std::pair<const char*, Bytes>> inputs = {
      {"not executable", fixture::buildFromText("order little\nflags 0xFFFD")},
      {"a bad size",
       fixture::buildFromText("section .a words=1\nsection .b size=0xFFFFFFFF flags=0x400")},
      {"too many sections", fixture::build(tooMany)},
      {"a file that ends after its magic", fixture::buildFromText("truncate 2")},
      {"contents past the end",
       fixture::buildFromText("section .a scnptr=0x1000 size=8 flags=0x20")},
  };
  for (const auto& [what, input] : inputs) {
    SCOPED_TRACE(what);
    TempDir dir;
    writeFile(dir.file("in.coff"), input);
    // The converter itself supplies what is expected, so this test holds no copy of its messages
    // and still applies when their wording changes.
    const RunResult converted = test::runConverter({"in.coff", "out.qz"}, dir.path());
    const RunResult run = qzinfo({"in.coff"}, dir.path());
    if (converted.status != 0) {
      EXPECT_EQ(run.status, 1);
      // The converter gives its rejection on standard output, newline included, and that newline
      // also ends the lines built here.
      EXPECT_EQ(run.err, "qzinfo: in.coff: coff2qz rejects it: " + converted.out);
      const std::string line = "  coff2qz rejects it: " + converted.out;
      EXPECT_EQ(test::endOf(run.out, line.size()), line);
    } else {
      EXPECT_EQ(run.status, 0);
      const std::string prefix = "coff2qz: warning: ";
      // An input that converts has to make the converter warn: one that converts in silence would
      // stop the test here.
      ASSERT_EQ(converted.err.compare(0, prefix.size(), prefix), 0) << converted.err;
      // The first line alone is compared, since qzinfo may go on with warnings of its own, such as
      // the one about section headers past the end.
      EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1),
                "qzinfo: in.coff: warning: " + converted.err.substr(prefix.size()));
    }
  }
}

// The system's python3 where there is one, else whichever is on the path,
// reads `file` in `dir` with `script`; empty where there is none.
RunResult parseWithPython(const std::string& script, const std::string& file,
                          const std::string& dir) {
  // Python is a tool of the test and not a program under test, so it is launched on the host.
  Launch onHost;
  onHost.onHost = true;
  // What follows the script on the command line reaches it as sys.argv[1]. It need not name a
  // file; it is whatever the script makes of it.
  if (test::fileExists("/usr/bin/python3"))
    return test::run("/usr/bin/python3", {"python3", "-c", script, file}, dir, onHost);
  return test::run("/usr/bin/env", {"env", "python3", "-c", script, file}, dir, onHost);
}

// Looks in the same two places as parseWithPython, in the same order, so a test that passes this
// check can count on finding an interpreter.
bool havePython() {
  if (!test::missing(test::Facility::hostPrograms).empty())
    return false;
  Launch onHost;
  onHost.onHost = true;
  // The shell's own "command -v" looks the name up on the path without starting Python, and ends
  // with 0 where it finds it.
  return test::fileExists("/usr/bin/python3") ||
         test::run("/bin/sh", {"sh", "-c", "command -v python3"}, "/", onHost).status == 0;
}

// Strict: the bytes must be UTF-8, and nothing but JSON's own values.
const char kStrictLoad[] = R"(
import json, sys
def no_constant(name):
    raise ValueError('not JSON: ' + name)
document = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8', 'strict'),
                      parse_constant=no_constant)
)";

TEST(QzinfoJson, AnExecutableIsDescribedByItsDocumentedNames) {
  if (!havePython())
    GTEST_SKIP() << "python3 is needed to parse the document";
  TempDir dir;
  writeFile(dir.file("demo.coff"), test::demoInput());
  writeFile(
      dir.file("bad.coff"),
      fixture::buildFromText("section .a paddr=0x10 flags=0x20 words=1\n"
                             "section .big size=0x80000000 flags=0x20\nsection .c words=1\n"));
  // The headers end at 20 + 40 = 60, so a cut at 64 leaves one of the two words. The other reads
  // as 0xFF, which gives a warning and no rejection.
  writeFile(dir.file("cut.coff"), fixture::buildFromText("section .a words=1,2\ntruncate 64"));
  const RunResult run =
      qzinfo({"--json", "--map", "demo.coff", "bad.coff", "cut.coff"}, dir.path());
  // The 1 comes from bad.coff alone. The file after it is still described, and its warning would
  // not change the status.
  EXPECT_EQ(run.status, 1);
  // The bytes go to the file just as they came, so that the decoding is left to the strict loader.
  writeFile(dir.file("doc.json"), Bytes(run.out.begin(), run.out.end()));
  // Members are taken with square brackets, so a missing one ends the script with a KeyError on
  // its standard error. "error" is asked for with get, because a file without a fault has no such
  // member.
  const std::string script = std::string(kStrictLoad) + R"(
for f in document:
    print(f['path'], f['kind'], f['byteOrder'], hex(f['magic']), hex(f['flags']),
          f['sectionHeaders'], f['optionalHeaderBytes'], f.get('error'), f['warnings'])
    for s in f['sections']:
        fate = ([s['space'], hex(s['first']), hex(s['end']), s['words'], s['block']]
                if s['loaded'] else [s['reason']])
        print(' ', s['index'], s['name'], hex(s['paddr']), s['size'], s['scnptr'],
              hex(s['flags']), *fate)
    for b in f['blocks']:
        print('  block', b['space'], hex(b['first']), hex(b['end']), b['words'])
    for space in 'IXY':
        m = f['map'][space]
        print('  map', space, m['wordsUsed'], m['used'], m['overlapping'])
)";
  const RunResult parsed = parseWithPython(script, "doc.json", dir.path());
  EXPECT_EQ(parsed.err, "");
  EXPECT_EQ(
      parsed.out,
      "demo.coff executable big 0xb5b3 0x2 7 28 None []\n"
      "  0 .text 0x40 16 328 0x20 I 0x40 0x44 4 0\n"
      "  1 .text2 0x44 8 344 0x20 I 0x44 0x46 2 0\n"
      "  2 .xdata 0x100 12 352 0x200 X 0x100 0x103 3 1\n"
      "  3 .xconst 0xfe 8 364 0x200 X 0xfe 0x100 2 1\n"
      "  4 .ydata 0x0 8 372 0x400 Y 0x0 0x2 2 2\n"
      "  5 .bss 0x200 64 0 0x280 bss\n"
      "  6 .empty 0x300 0 0 0x20 empty\n"
      "  block I 0x40 0x46 6\n"
      "  block X 0xfe 0x103 5\n"
      "  block Y 0x0 0x2 2\n"
      "  map I 6 [[64, 70]] 0\n"
      "  map X 5 [[254, 259]] 0\n"
      "  map Y 2 [[0, 2]] 0\n"
      "bad.coff executable big 0xb5b3 0x2 3 0 {'message': 'bad section size in bad.coff'} []\n"
      "  0 .a 0x10 4 140 0x20 I 0x10 0x11 1 0\n"
      "  1 .big 0x0 2147483648 0 0x20 rejected\n"
      "  block I 0x10 0x11 1\n"
      "  map I 1 [[16, 17]] 0\n"
      "  map X 0 [] 0\n"
      "  map Y 0 [] 0\n"
      "cut.coff executable big 0xb5b3 0x2 1 0 None "
      "['cut.coff ends at byte 64; 4 bytes of its contents read as 0xFF']\n"
      "  0 .a 0x0 8 60 0x0 I 0x0 0x2 2 0\n"
      "  block I 0x0 0x2 2\n"
      "  map I 2 [[0, 2]] 0\n"
      "  map X 0 [] 0\n"
      "  map Y 0 [] 0\n");
}

// Names of files and of sections with every character JSON escapes, and
// bytes that are not UTF-8; a file that cannot be read before a good one.
// The document of the bundled example, whole: each member in its place,
// and none that only the listing has.
TEST(QzinfoJson, TheExampleAsADocument) {
  // Compared as text, this needs no Python and also fixes the order and the layout of the members,
  // which a parser would let pass.
  TempDir dir;
  writeFile(dir.file("demo.coff"), test::demoInput());
  const RunResult run = qzinfo({"--json", "demo.coff"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Numbers are decimal: the magic number 46515 is 0xb5b3. A section that is not loaded has a
  // reason in place of its space, range, words and block. The list of warnings is written even
  // when empty, but there is no map without --map.
  EXPECT_EQ(
      run.out,
      "[\n"
      "  {\n"
      "    \"path\": \"demo.coff\",\n"
      "    \"kind\": \"executable\",\n"
      "    \"byteOrder\": \"big\",\n"
      "    \"magic\": 46515,\n"
      "    \"flags\": 2,\n"
      "    \"sectionHeaders\": 7,\n"
      "    \"optionalHeaderBytes\": 28,\n"
      "    \"sections\": [\n"
      "      {\"index\": 0, \"name\": \".text\", \"paddr\": 64, \"size\": 16, \"scnptr\": 328, \"flags\": 32, \"loaded\": true, \"space\": \"I\", \"first\": 64, \"end\": 68, \"words\": 4, \"block\": 0},\n"
      "      {\"index\": 1, \"name\": \".text2\", \"paddr\": 68, \"size\": 8, \"scnptr\": 344, \"flags\": 32, \"loaded\": true, \"space\": \"I\", \"first\": 68, \"end\": 70, \"words\": 2, \"block\": 0},\n"
      "      {\"index\": 2, \"name\": \".xdata\", \"paddr\": 256, \"size\": 12, \"scnptr\": 352, \"flags\": 512, \"loaded\": true, \"space\": \"X\", \"first\": 256, \"end\": 259, \"words\": 3, \"block\": 1},\n"
      "      {\"index\": 3, \"name\": \".xconst\", \"paddr\": 254, \"size\": 8, \"scnptr\": 364, \"flags\": 512, \"loaded\": true, \"space\": \"X\", \"first\": 254, \"end\": 256, \"words\": 2, \"block\": 1},\n"
      "      {\"index\": 4, \"name\": \".ydata\", \"paddr\": 0, \"size\": 8, \"scnptr\": 372, \"flags\": 1024, \"loaded\": true, \"space\": \"Y\", \"first\": 0, \"end\": 2, \"words\": 2, \"block\": 2},\n"
      "      {\"index\": 5, \"name\": \".bss\", \"paddr\": 512, \"size\": 64, \"scnptr\": 0, \"flags\": 640, \"loaded\": false, \"reason\": \"bss\"},\n"
      "      {\"index\": 6, \"name\": \".empty\", \"paddr\": 768, \"size\": 0, \"scnptr\": 0, \"flags\": 32, \"loaded\": false, \"reason\": \"empty\"}\n"
      "    ],\n"
      "    \"blocks\": [\n"
      "      {\"space\": \"I\", \"first\": 64, \"end\": 70, \"words\": 6},\n"
      "      {\"space\": \"X\", \"first\": 254, \"end\": 259, \"words\": 5},\n"
      "      {\"space\": \"Y\", \"first\": 0, \"end\": 2, \"words\": 2}\n"
      "    ],\n"
      "    \"warnings\": []\n"
      "  }\n"
      "]\n");
}

// Sends odd names through the document and back out of a strict parser. The raw document and the
// listing are then looked at as well, since parsing hides how a character was escaped.
TEST(QzinfoJson, AnyNameMakesValidUtf8) {
  if (!havePython())
    GTEST_SKIP() << "python3 is needed to parse the document";
  TempDir dir;
  fixture::Description odd;
  // Each byte that is no part of valid UTF-8 is one U+FFFD: overlong forms,
  // surrogates, values past U+10FFFF, bytes that start nothing, sequences
  // cut short, the lead bytes C0 and C1 of overlong pairs; valid sequences
  // of 2 and 4 bytes, and C1 controls, stay.
  for (const std::string& name :
       {std::string("a\"\\\n\t\xff\x01z", 8), std::string("\x1f\x7f\xc2\x80ok"),
        std::string("\xe0\x80\x80\xed\xa0\x80"), std::string("\xf0\x80\x80\x80\xf4\x90\x80\x80", 8),
        std::string("\xf5\xbf\xe2\x82"), std::string("\xf0\x9f\x98x"),
        std::string("\xf0\x9f\x98\x80"), std::string("\xc0\x80\xc1\xbf"),
        std::string("\xe0\x9f\xbf"), std::string("\xf5\x80\x80\x80")}) {
    fixture::Section section;
    // The longest of these names fill the 8 bytes of a section's name, which leaves no room for a
    // closing NUL.
    section.name = name;
    section.flags = 0x20;
    section.contents.words = {1};
    odd.sections.push_back(section);
  }
  writeFile(dir.file("odd.coff"), fixture::build(odd));
  // The file that cannot be read comes first, so the document has to go on correctly after an
  // error.
  std::vector<std::string> args = {"--json", "missing.qz", "odd.coff"};
  // These are lines as Python's ascii() prints them, and the doubled backslashes are C++'s
  // spelling of its escapes. The six bytes of the third name come back as six U+FFFD, while F0 9F
  // 98 80 stays one character.
  std::string expected = "'missing.qz' None cannot read: No such file or directory\n"
                         "'odd.coff' executable None ['a\"\\\\\\n\\t\\ufffd\\x01z', "
                         "'\\x1f\\x7f\\x80ok', '\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd', "
                         "'\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd', "
                         "'\\ufffd\\ufffd\\ufffd\\ufffd', '\\ufffd\\ufffd\\ufffdx', '\\U0001f600', "
                         "'\\ufffd\\ufffd\\ufffd\\ufffd', '\\ufffd\\ufffd\\ufffd', "
                         "'\\ufffd\\ufffd\\ufffd\\ufffd']\n";
  if (test::missing(test::Facility::posixFiles).empty()) {
    // Names that only POSIX file systems take.
    const std::string name = "q\"b\\n\nt\t\xfe.qz";
    // A signature and an end record alone: an image without records, which is read without an
    // error.
    writeFile(dir.file(name), fromHex("51 26 5A 03 00 00 00 30 00"));
    args.push_back(name);
    // C3 would begin a sequence of two bytes, but a dot follows it, so it is replaced by itself
    // and the dot stays.
    args.push_back("missing\xC3.qz");
    expected += "'q\"b\\\\n\\nt\\t\\ufffd.qz' image None []\n"
                "'missing\\ufffd.qz' None cannot read: No such file or directory\n";
  } else {
    test::skipPart("names that only POSIX file systems take",
                   test::missing(test::Facility::posixFiles));
  }
  const RunResult run = qzinfo(args, dir.path());
  // Files that cannot be read make the status 2, even though others were described.
  EXPECT_EQ(run.status, 2);
  // Controls, DEL among them, as escapes in the document itself.
  EXPECT_NE(run.out.find("\"name\": \"\\u001f\\u007f\xc2\x80ok\""), std::string::npos) << run.out;
  writeFile(dir.file("doc.json"), Bytes(run.out.begin(), run.out.end()));
  // ascii() keeps the script's output to plain ASCII, so the result does not depend on the
  // encoding in which Python happens to print.
  const std::string script = std::string(kStrictLoad) + R"(
for f in document:
    names = [s['name'] for s in f.get('sections', [])]
    if 'error' in f:
        print(ascii(f['path']), f.get('kind'), f['error']['message'])
    else:
        print(ascii(f['path']), f['kind'], f.get('error'), ascii(names))
)";
  const RunResult parsed = parseWithPython(script, "doc.json", dir.path());
  EXPECT_EQ(parsed.err, "");
  EXPECT_EQ(parsed.out, expected);

  // The text shows the bytes that are no printable UTF-8 as escapes.
  const RunResult text = qzinfo({"odd.coff"}, dir.path());
  // Two backslashes in a row: the first is the name's own, shown as it is, and the second begins
  // the escape of the newline.
  EXPECT_NE(text.out.find("\n      0  a\"\\\\x0a\\x09\\xff\\x01z  0x0000 "), std::string::npos)
      << text.out;
  // DEL among them; a C1 control is valid UTF-8, and stays.
  EXPECT_NE(text.out.find("\n      1  \\x1f\\x7f\xc2\x80ok  0x0000 "), std::string::npos)
      << text.out;
}

// A path whose line in the document takes the whole of the formatter's
// buffer, or one byte more or less: the line whole, and no NUL.
TEST(QzinfoJson, APathAtTheFormattersBufferIsWrittenWhole) {
  const std::string why = test::missing(test::Facility::posixFiles);
  if (!why.empty())
    GTEST_SKIP() << why;
  TempDir dir;
  // Common file systems take at most 255 bytes for one component of a path, so the length is
  // spread over two directories of 200 letters and a file name.
  const std::string folders = std::string(200, 'd') + "/" + std::string(200, 'e');
  std::filesystem::create_directories(dir.file(folders));
  for (const std::size_t length : {493u, 494u, 495u}) {
    SCOPED_TRACE(testing::Message() << "a path of " << length << " bytes");
    // The 4 stands for the second slash and ".qz". A path of 493 bytes thus gets 493 - 401 - 4 =
    // 88 letters f.
    const std::string name = folders + "/" + std::string(length - folders.size() - 4, 'f') + ".qz";
    ASSERT_EQ(name.size(), length);
    writeFile(dir.file(name), fromHex("51 26 5A 03 00 00 00 30 00"));
    const RunResult run = qzinfo({"--json", name}, dir.path());
    EXPECT_EQ(run.status, 0);
    // A NUL is easily missed in a printed message, so it is looked for by itself.
    EXPECT_EQ(run.out.find('\0'), std::string::npos);
    // The search includes the start of the next member, so that the closing quotation mark, the
    // comma and the newline after the path have to be there too.
    EXPECT_NE(run.out.find("[\n  {\n    \"path\": \"" + name + "\",\n    \"kind\": \"image\""),
              std::string::npos);
  }
}

// An image from records given as hex between the signature and the end
// record.
Bytes imageOf(const std::string& records) {
  // 51 26 5A is "Q&Z" in ASCII, so the first record stands at offset 3. The end record carries the
  // execution address, 0x1234. An empty `records` gives an image without any.
  return fromHex("51 26 5A " + records + " 03 00 00 12 34 00");
}

// `count` one-word records of X at `address`, `address` + 1, ...: each one
// overlaps the one before.
std::string overlappingRecords(unsigned count) {
  std::string records;
  for (unsigned i = 0; i < count; ++i) {
    char record[64];
    // The length, 4, counts bytes, and a word of X takes 2, so a record loads the words at i and i
    // + 1 and shares the second with the next record. With 5 bytes before the contents a record
    // takes 9 bytes, the spacing that the test of the warnings counts on.
    std::snprintf(record, sizeof record, "01 00 04 %02X %02X 00 01 00 02 ", (i >> 8) & 0xFF,
                  i & 0xFF);
    records += record;
  }
  return records;
}

TEST(QzinfoMap, EachSpaceAsALoaderFillsIt) {
  TempDir dir;
  // A full cell of X, then words over it; Y past 0xffff, wrapping to 0.
  std::string records = "01 08 00 04 00";
  // 0x0800 bytes at 2 bytes a word are 1024 words, from 0x0400 up to 0x0800: exactly the second of
  // the 64 cells.
  for (int i = 0; i < 1024; ++i)
    records += " 00 01";
  records += " 01 00 08 04 02 00 02 00 02 00 02 00 02"
             " 02 00 08 FF FE 00 03 00 03 00 03 00 03"
             " 00 00 08 00 10 00 00 00 04 00 00 00 04";
  writeFile(dir.file("map.qz"), imageOf(records));
  const RunResult run = qzinfo({"--map", "map.qz"}, dir.path());
  EXPECT_EQ(run.status, 0);
  // The table of records keeps the end as computed, 0x10002, while the map takes addresses modulo
  // 0x10000 and shows the same record as two ranges. 1024 of 65536 words are 1.5625 per cent,
  // written as 1.56.
  EXPECT_EQ(run.out,
            "map.qz:\n"
            "    offset  space  first   end      words   bytes\n"
            "         3  X      0x0400  0x0800    1024    2048\n"
            "      2056  X      0x0402  0x0406       4       8\n"
            "      2069  Y      0xfffe  0x10002       4       8\n"
            "      2082  I      0x0010  0x0012       2       8\n"
            "  execution address 0x1234\n"
            "  I: 1 record, 2 words\n"
            "  X: 2 records, 1028 words\n"
            "  Y: 1 record, 4 words\n"
            "  memory map (word addresses modulo 0x10000; . empty, + partly used, # full, 1024 "
            "words a cell):\n"
            "    I: 2 of 65536 words used (0.00%), 0 overlapping\n"
            "       |+...............................................................|\n"
            "       used: 0x0010-0x0012\n"
            "    X: 1024 of 65536 words used (1.56%), 4 overlapping\n"
            "       |.#..............................................................|\n"
            "       used: 0x0400-0x0800\n"
            "    Y: 4 of 65536 words used (0.01%), 0 overlapping\n"
            "       |+..............................................................+|\n"
            "       used: 0x0000-0x0002, 0xfffe-0x10000\n");
  EXPECT_EQ(run.err,
            "qzinfo: map.qz: warning: records at offsets 3 and 2056 overlap in X (0x0400-0x0800 "
            "and 0x0402-0x0406)\n"
            "qzinfo: map.qz: warning: record at offset 2069 (Y 0xfffe-0x10002) runs past word "
            "address 0xffff\n");
  const RunResult json = qzinfo({"--json", "--map", "map.qz"}, dir.path());
  // The document has the numbers of the map without picture or percentages. The newline straight
  // after the closing braces shows that the map is the file's last member.
  const std::string map =
      "\"map\": {\"I\": {\"wordsUsed\": 2, \"used\": [[16, 18]], \"overlapping\": 0}, "
      "\"X\": {\"wordsUsed\": 1024, \"used\": [[1024, 2048]], \"overlapping\": 4}, "
      "\"Y\": {\"wordsUsed\": 4, \"used\": [[0, 2], [65534, 65536]], \"overlapping\": 0}}\n";
  EXPECT_NE(json.out.find(map), std::string::npos) << json.out;

  // Seven ranges: the seventh starts a line of its own.
  std::string separate;
  // The digit i becomes the upper half of the address's low byte, which gives 0x00, 0x10 and so on
  // to 0x60. The records of one word leave gaps between them, so no two ranges join. A decimal
  // digit serves here as long as i stays below 10.
  for (int i = 0; i < 7; ++i)
    separate += "02 00 02 00 " + std::to_string(i) + "0 00 01 ";
  writeFile(dir.file("ranges.qz"), imageOf(separate));
  const RunResult ranges = qzinfo({"--map", "ranges.qz"}, dir.path());
  const std::string y = "       used: 0x0000-0x0001, 0x0010-0x0011, 0x0020-0x0021, 0x0030-0x0031,"
                        " 0x0040-0x0041, 0x0050-0x0051,\n"
                        "             0x0060-0x0061\n";
  // Y is the last space of the map, so its ranges end the output.
  EXPECT_EQ(test::endOf(ranges.out, y.size()), y);

  // A cell one word short of full, a share to round, a block that goes
  // twice round its memory.
  std::string shortCell = "01 07 FE 00 00";
  // 0x07FE bytes are 1023 words, one fewer than a cell holds, so the picture has to show + and not
  // #.
  for (int i = 0; i < 1023; ++i)
    shortCell += " 00 01";
  // 0x06F0 bytes are 888 words of Y, 1.35498 per cent of 65536, which is given as 1.35.
  shortCell += " 02 06 F0 00 00";
  for (int i = 0; i < 888; ++i)
    shortCell += " 00 02";
  writeFile(dir.file("short.qz"), imageOf(shortCell));
  const RunResult shortRun = qzinfo({"--map", "short.qz"}, dir.path());
  EXPECT_NE(shortRun.out.find(
                "    X: 1023 of 65536 words used (1.56%), 0 overlapping\n"
                "       |+...............................................................|\n"
                "       used: 0x0000-0x03ff\n"
                "    Y: 888 of 65536 words used (1.35%), 0 overlapping\n"),
            std::string::npos)
      << shortRun.out;
  fixture::Description twice;
  twice.sections.resize(1);
  twice.sections[0].flags = 0x200;
  // 131072 words from address 0 fill the 65536 of X twice. An address counts once as used and once
  // as overlapping however often it is loaded, so neither number passes 65536.
  twice.sections[0].contents.words.assign(2 * 65536, 7);
  writeFile(dir.file("twice.coff"), fixture::build(twice));
  const RunResult twiceRun = qzinfo({"--map", "twice.coff"}, dir.path());
  EXPECT_NE(twiceRun.out.find(
                "    X: 65536 of 65536 words used (100.00%), 65536 overlapping\n"
                "       |################################################################|\n"
                "       used: 0x0000-0x10000\n"),
            std::string::npos)
      << twiceRun.out;

  // An executable's map is its image's.
  writeFile(dir.file("demo.coff"), test::demoInput());
  writeFile(dir.file("demo.qz"), fromHex(test::kDemoImage));
  const RunResult fromExecutable = qzinfo({"--map", "demo.coff"}, dir.path());
  const RunResult fromImage = qzinfo({"--map", "demo.qz"}, dir.path());
  const std::string heading = "  memory map";
  // Asserted, since substr throws for a position of npos.
  ASSERT_NE(fromExecutable.out.find(heading), std::string::npos);
  ASSERT_NE(fromImage.out.find(heading), std::string::npos);
  // From the heading on, the two outputs have to agree; above it they describe different kinds of
  // file.
  EXPECT_EQ(fromExecutable.out.substr(fromExecutable.out.find(heading)),
            fromImage.out.substr(fromImage.out.find(heading)));
}

TEST(QzinfoWarnings, TwentyAreShownAndTheRestCounted) {
  TempDir dir;
  // With 20 overlaps nothing is left to count, 21 leaves one and needs the singular "warning", and
  // 25 needs the plural.
  for (const unsigned overlaps : {20u, 21u, 25u}) {
    SCOPED_TRACE(overlaps);
    // One record more than there are overlaps, since the first has none before it.
    writeFile(dir.file("w.qz"), imageOf(overlappingRecords(overlaps + 1)));
    const RunResult run = qzinfo({"w.qz"}, dir.path());
    EXPECT_EQ(run.status, 0);
    // Record i, at offset 3 + 9 i, loads words i and i + 1: each overlaps
    // the one before it, and no other.
    std::string expected, inJson = "\"warnings\": [";
    for (unsigned i = 0; i < 20; ++i) {
      char warning[128];
      // For i = 0 this reads: records at offsets 3 and 12 overlap in X (0x0000-0x0002 and
      // 0x0001-0x0003).
      std::snprintf(warning, sizeof warning,
                    "records at offsets %u and %u overlap in X (0x%04x-0x%04x and 0x%04x-0x%04x)",
                    3 + 9 * i, 12 + 9 * i, i, i + 2, i + 1, i + 3);
      expected += std::string("qzinfo: w.qz: warning: ") + warning + "\n";
      inJson += std::string(i == 0 ? "\"" : ", \"") + warning + "\"";
    }
    inJson += "]";
    if (overlaps > 20) {
      const std::string more = std::to_string(overlaps - 20);
      expected +=
          "qzinfo: w.qz: and " + more + (overlaps == 21 ? " more warning\n" : " more warnings\n");
      // The document has this member only where something was left out, so the comma and the
      // newline before it belong to it here.
      inJson += ",\n    \"warningsOmitted\": " + more;
    }
    EXPECT_EQ(run.err, expected);

    const RunResult json = qzinfo({"--json", "w.qz"}, dir.path());
    EXPECT_EQ(json.err, run.err);
    const std::size_t at = json.out.find("\"warnings\": [");
    ASSERT_NE(at, std::string::npos);
    // Cuts the document from the list of warnings to the brace that ends the file, so that
    // whatever stands after the list is compared as well.
    EXPECT_EQ(json.out.substr(at, json.out.find("\n  }", at) - at), inJson);
  }
}

TEST(QzinfoWarnings, StrictCountsAWarningAsAFault) {
  // The warnings as ever; the status 1 where a file has any, also with
  // other files, and in JSON.
  TempDir dir;
  writeFile(dir.file("demo.coff"), test::demoInput());
  // Two words from 0xffff: the second would be at 0x10000, past the last address.
  writeFile(dir.file("wraps.coff"),
            fixture::buildFromText("section .a paddr=0xffff flags=0x200 words=1,2"));
  writeFile(dir.file("overlap.qz"), imageOf(overlappingRecords(2)));
  Bytes cut = test::demoInput();
  // 20 bytes of file header, 28 of optional header and the first section header end at 88, so 100
  // bytes stop inside the second one.
  cut.resize(100);
  writeFile(dir.file("cut.coff"), cut);
  struct StrictCase {
    std::vector<std::string> args;
    int status;
    // Whether the runs give a warning. It may be true with status 0, as in the case without
    // --strict.
    bool warns;
  };
  // The last case leaves --strict out, so its two runs are the same command and the status stays 0
  // in spite of the warning.
  const StrictCase cases[] = {
      {{"--strict", "demo.coff"}, 0, false},
      {{"--strict", "wraps.coff"}, 1, true},
      {{"--strict", "overlap.qz"}, 1, true},
      {{"--strict", "cut.coff"}, 1, true},
      {{"--strict", "--json", "demo.coff", "cut.coff"}, 1, true},
      {{"cut.coff"}, 0, true},
  };
  for (const StrictCase& c : cases) {
    SCOPED_TRACE(c.args.back() + (c.args.size() > 2 ? " and more" : ""));
    const RunResult strict = qzinfo(c.args, dir.path());
    EXPECT_EQ(strict.status, c.status);
    // The same command without the option serves as the reference: --strict may change the status,
    // but neither the output nor the messages.
    std::vector<std::string> plain;
    for (const std::string& arg : c.args)
      if (arg != "--strict")
        plain.push_back(arg);
    const RunResult run = qzinfo(plain, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(strict.out, run.out);
    EXPECT_EQ(strict.err, run.err);
    EXPECT_EQ(run.err.find(": warning: ") != std::string::npos, c.warns);
  }
}

// Memory that runs out leaves the document whole: whatever the limit, the
// output is one valid document, or nothing.
TEST(QzinfoMemory, MemoryThatRunsOutLeavesTheDocumentWhole) {
  REQUIRE_FACILITY(test::Facility::addressSpaceLimit);
  if (!havePython())
    GTEST_SKIP() << "python3 is needed to parse the documents";
  TempDir dir;
  writeFile(dir.file("demo.coff"), test::demoInput());
  writeFile(dir.file("demo.qz"), fromHex(test::kDemoImage));
  int outOfMemory = 0, whole = 0, documents = 0;
  // 25 limits, from 4 MiB to 16 MiB in steps of 512 KiB. Where in this range the program begins to
  // start or to succeed is left open; the loop merely counts the outcomes.
  for (std::uint64_t limit = 4 << 20; limit <= 16 << 20; limit += 512 << 10) {
    Launch limited;
    limited.addressSpaceLimit = limit;
    RunResult run;
    try {
      run = qzinfo({"--json", "demo.coff", "demo.qz"}, dir.path(), limited);
    } catch (const std::runtime_error&) {
      continue; // too little even to start the program
    }
    SCOPED_TRACE(limit);
    // The converter's own reading may be what runs out: then it is the
    // converter's rejection, as coff2qz would give it in that memory.
    const bool rejected = run.err == "qzinfo: demo.coff: coff2qz rejects it: out of memory\n";
    // Status 1 is let through for the converter's own lack of memory and nothing else, as both
    // files are good.
    ASSERT_TRUE(run.status == 0 || run.status == 2 || (run.status == 1 && rejected)) << run.err;
    if (run.status == 0) {
      ++whole;
      EXPECT_EQ(run.err, "");
    } else if (run.err.find(": out of memory\n") != std::string::npos) {
      ++outOfMemory;
    }
    // Whatever the status, an output that is not empty is kept under a running number, to be
    // parsed later without the limit.
    if (!run.out.empty())
      writeFile(dir.file("doc" + std::to_string(documents++) + ".json"),
                Bytes(run.out.begin(), run.out.end()));
  }
  // If no run had failed for memory, or none had succeeded, the limits would have missed the edge
  // that this test is about.
  EXPECT_NE(outOfMemory, 0);
  EXPECT_NE(whole, 0);
  // Parses each document and prints how many files it describes.
  const std::string script = R"(
import json, sys
for n in range(int(sys.argv[1])):
    text = open('doc%d.json' % n, 'rb').read().decode('utf-8', 'strict')
    print(len(json.loads(text)))
)";
  // The number of documents takes the place of the file name here.
  const RunResult parsed = parseWithPython(script, std::to_string(documents), dir.path());
  EXPECT_EQ(parsed.err, "");
  std::string expected;
  // Each document has two entries: a file for which the memory did not suffice still has its own,
  // and the file after it is not dropped.
  for (int i = 0; i < documents; ++i)
    expected += "2\n";
  EXPECT_EQ(parsed.out, expected);
}

// Memory that runs out just short of what a file needs, in steps of 4 KiB
// below the least that shows it. What an image needs (the reader's room for
// a record, the list of the earlier records that one overlaps, at its
// longest for a record over 16383 others) is had before its description
// begins: its document holds the file's error alone, and is whole. Where
// the memory runs out once the description has begun (the converter's
// reading of an executable took what was left), the tool's frame says so,
// and the document is the one begun, cut short, with no file begun again
// inside it.
TEST(QzinfoMemory, MemoryJustShortOfWhatAFileNeeds) {
  REQUIRE_FACILITY(test::Facility::addressSpaceLimit);
  TempDir dir;
  writeFile(dir.file("end.qz"), imageOf(""));
  // 16383 one-word records of X, then one of 16383 words over them all.
  std::string records;
  for (unsigned i = 0; i < 16383; ++i) {
    char record[32];
    // One word at address i with a length of 2 bytes, so none of these records overlaps another.
    std::snprintf(record, sizeof record, "01 00 02 %02X %02X 00 01 ", i >> 8, i & 0xFF);
    records += record;
  }
  // 0x7FFE is 32766 bytes, or 16383 words from address 0: exactly the words that the records
  // before it loaded.
  records += "01 7F FE 00 00";
  for (unsigned i = 0; i < 16383; ++i)
    records += " 00 02";
  writeFile(dir.file("over.qz"), imageOf(records));
  writeFile(dir.file("demo.coff"), test::demoInput());
  constexpr std::uint64_t kStep = 4 << 10;
  struct ShortCase {
    const char* name;
    bool cutShortSeen = false; // with the frame's message
  };
  ShortCase cases[] = {{"end.qz"}, {"over.qz"}, {"demo.coff"}};
  for (ShortCase& c : cases) {
    const std::string name = c.name;
    SCOPED_TRACE(name);
    // Where the program cannot start, the empty result carries the status -1, which the search
    // takes for one more limit that is too small and the loop after it for its end.
    const auto run = [&](std::uint64_t limit) {
      Launch limited;
      limited.addressSpaceLimit = limit;
      try {
        return qzinfo({"--json", name}, dir.path(), limited);
      } catch (const std::runtime_error&) {
        return RunResult{}; // too little even to start the program
      }
    };
    // The least limit, to a step, that shows the file.
    std::uint64_t fails = 1 << 20, shows = 64 << 20;
    // The search rests on this: `shows` has to be a limit that works from the start, and it
    // remains one at every step.
    ASSERT_EQ(run(shows).status, 0);
    // Halves the gap until it is one step, trying (1 + 64) / 2 = 32.5 MiB first. Both ends stay
    // multiples of the step, so while they are further apart the rounded middle lies strictly
    // between them and the loop comes to an end.
    while (shows - fails > kStep) {
      const std::uint64_t limit = (fails + shows) / 2 / kStep * kStep;
      (run(limit).status == 0 ? shows : fails) = limit;
    }
    // The output once the description of the file has begun. A whole document and one cut short
    // both have to start with it.
    const std::string begun = "[\n  {\n    \"path\": \"" + name + "\",\n";
    const std::string failed = begun + "    \"error\": {\"message\": \"out of memory\"}\n  }\n]\n";
    int checked = 0;
    // At most 128 limits, down to 512 KiB below the least that works. The condition is a sum
    // because the numbers are unsigned and a difference could wrap.
    for (std::uint64_t limit = shows - kStep; limit + (512 << 10) >= shows; limit -= kStep) {
      SCOPED_TRACE(testing::Message() << (shows - limit) / 1024 << " KiB short");
      const RunResult short_ = run(limit);
      // The program no longer starts, and still lower limits would not change that.
      if (short_.status == -1)
        break;
      ++checked;
      std::size_t named = 0;
      // Stepping on by one after a hit keeps find from returning the same place again. A count of
      // 2 would mean that the file was begun a second time inside the document.
      for (std::size_t at = 0; (at = short_.out.find("\"path\"", at)) != std::string::npos; ++at)
        ++named;
      EXPECT_EQ(named, 1u) << test::endOf(short_.out, 200);
      // Searching backwards from position 0 can match at the very start and nowhere else, so this
      // asks whether the output begins with `begun`.
      EXPECT_EQ(short_.out.rfind(begun, 0), 0u) << test::endOf(short_.out, 200);
      // The message names no file, which tells this outcome from the two below, where the file's
      // name is part of it.
      if (short_.err == "qzinfo: out of memory\n") {
        // Cut short where the memory ran out: the file's description
        // begun once, and no end.
        c.cutShortSeen = true;
        EXPECT_EQ(short_.status, 2);
        EXPECT_NE(test::endOf(short_.out, 3), "\n]\n");
      } else if (short_.status == 1) {
        // The converter's reading ran out: its rejection, in a whole
        // document.
        EXPECT_EQ(short_.err, "qzinfo: " + name + ": coff2qz rejects it: out of memory\n");
        EXPECT_EQ(test::endOf(short_.out, 4), "}\n]\n");
      } else {
        EXPECT_EQ(short_.status, 2);
        EXPECT_EQ(short_.err, "qzinfo: " + name + ": out of memory\n");
        // The comparison stands inside EXPECT_TRUE, so that a failure prints the last 200
        // characters and not both texts.
        EXPECT_TRUE(short_.out == failed) << "ends " << test::endOf(short_.out, 200);
      }
      // The first limit that fails tells enough; lower ones would mostly repeat it.
      if (HasFailure())
        break;
    }
    // 0 would mean that the program could not start even one step below the limit that shows the
    // file, so that nothing had been looked at.
    EXPECT_GT(checked, 0);
  }
  // An image's memory is all had before its description begins.
  EXPECT_FALSE(cases[0].cutShortSeen);
  EXPECT_FALSE(cases[1].cutShortSeen);
  // For the executable a cut is possible but not certain, as it depends on how memory is used up
  // on the machine. A run without one is therefore noted as a skipped part and not as a failure.
  if (!cases[2].cutShortSeen)
    test::skipPart("an executable's description cut short",
                   "no limit ran out of memory once it had begun");
}

// Where the descriptor of `file` stands, as a program that shares it left it.
long long descriptorPosition(std::FILE* file) {
#if defined(_WIN32)
  // The 64-bit form, since a long has 32 bits on this platform.
  return _lseeki64(_fileno(file), 0, SEEK_CUR);
#else
  // Moving by 0 from the current place changes nothing and returns the offset. The descriptor is
  // asked because the FILE keeps a position of its own, which takes no notice of what another
  // process reads.
  return lseek(fileno(file), 0, SEEK_CUR);
#endif
}

// 2 million one-word records of X over the same 5000 words.
void writeManyRecords(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  // The length is given, so the closing NUL of the string stays out of the file.
  out.write("Q&Z", 3);
  std::vector<char> records;
  for (std::uint32_t r = 0; r < 2000000; ++r) {
    // 7 and 5000 have no common factor, so any 5000 records in a row load each of the words 0 to
    // 4999 once, and the 2000000 records load each of them 400 times. The products stay below 14
    // million and fit in 32 bits.
    const std::uint32_t address = r * 7 % 5000;
    // The type of X, a length of 2 bytes, the address and one word, high bytes first. That makes 7
    // bytes a record and 14 MB in all.
    const char record[7] = {1,
                            0,
                            2,
                            static_cast<char>(address >> 8),
                            static_cast<char>(address & 0xFF),
                            static_cast<char>(r >> 8 & 0xFF),
                            static_cast<char>(r & 0xFF)};
    records.insert(records.end(), record, record + 7);
  }
  out.write(records.data(), static_cast<std::streamsize>(records.size()));
  // The end record, with the execution address 0x0030: the 48 that the last test finds in the
  // document.
  const char end[6] = {3, 0, 0, 0, 0x30, 0};
  out.write(end, 6);
  // A failed write leaves the stream in its failed state, so a test after the last write also
  // tells of an earlier one.
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

// Once the listing cannot be written, the image is read no further: the
// standard input that qzinfo shares with the test stands near its start.
TEST(QzinfoOutput, AnOutputThatFailsEndsTheReading) {
  REQUIRE_FACILITY(test::Facility::posixFiles);
  TempDir dir;
  std::string why;
  const std::string device = test::ownDevice(dir, test::Device::full, why);
  if (device.empty())
    GTEST_SKIP() << why;
  writeManyRecords(dir.file("many.qz"));
  // The listing and the document come from different printers, so both are made to meet the
  // failing output.
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json);
    std::FILE* const full = std::fopen(device.c_str(), "wb");
    std::FILE* const image = std::fopen(dir.file("many.qz").c_str(), "rb");
    ASSERT_NE(full, nullptr);
    ASSERT_NE(image, nullptr);
    Launch launch;
    // The tool inherits this descriptor and shares its offset with the test, so its reading moves
    // the position that is asked for below. A file that it opened by name would tell the test
    // nothing.
    launch.standardInput = fileno(image);
    launch.standardOutput = fileno(full);
    const RunResult run =
        qzinfo(json ? std::vector<std::string>{"--json", "-"} : std::vector<std::string>{"-"},
               dir.path(), launch);
    EXPECT_EQ(run.status, 2);
    // A single line with the system's reason, however much output was still to come.
    EXPECT_EQ(run.err, "qzinfo: cannot write the output: No space left on device\n");
    const long long read = descriptorPosition(image);
    // -1, the answer to a failed question, would pass the upper bound below, so it is ruled out
    // first.
    EXPECT_GE(read, 0);
    // Less than 1 MiB leaves room for what buffers take in before the first write fails, but not
    // for reading on through the records.
    EXPECT_LT(read, 1 << 20) << "of 14 MB";
    std::fclose(image);
    std::fclose(full);
  }
}

TEST(QzinfoMemory, TwoMillionOverlappingRecordsInSixteenMebibytes) {
  REQUIRE_FACILITY(test::Facility::addressSpaceLimit);
  TempDir dir;
  writeManyRecords(dir.file("many.qz"));
  Launch limited;
  // The image alone is 3 + 14000000 + 6 bytes, about 13.4 MiB, so there is no room to keep it, or
  // a note of each record, beside the program itself.
  limited.addressSpaceLimit = std::uint64_t{16} << 20; // the whole process
  const RunResult text = qzinfo({"--map", "many.qz"}, dir.path(), limited);
  EXPECT_EQ(text.status, 0);
  // Overlapping words are counted by address: each of the 5000 is loaded 400 times and counts
  // once. 5000 words are four full cells of 1024 and 904 words of a fifth, hence #### and a +, and
  // they end at 0x1388.
  const std::string tail =
      "  X: 2000000 records, 2000000 words\n"
      "  Y: 0 records, 0 words\n"
      "  memory map (word addresses modulo 0x10000; . empty, + partly used,"
      " # full, 1024 words a cell):\n"
      "    I: 0 of 65536 words used (0.00%), 0 overlapping\n"
      "       |................................................................|\n"
      "       used: none\n"
      "    X: 5000 of 65536 words used (7.63%), 5000 overlapping\n"
      "       |####+...........................................................|\n"
      "       used: 0x0000-0x1388\n"
      "    Y: 0 of 65536 words used (0.00%), 0 overlapping\n"
      "       |................................................................|\n"
      "       used: none\n";
  EXPECT_EQ(test::endOf(text.out, tail.size()), tail);
  // The search starts before the final newline, so that it finds the start of the last line. The
  // first 5000 records load fresh words and the other 1995000 each overlap earlier ones; 20 of
  // those warnings are shown, which leaves 1994980.
  EXPECT_EQ(text.err.substr(text.err.rfind('\n', text.err.size() - 2) + 1),
            "qzinfo: many.qz: and 1994980 more warnings\n");
  const RunResult json = qzinfo({"--json", "many.qz"}, dir.path(), limited);
  EXPECT_EQ(json.status, 0);
  // Every record on a line of its own, the last one as the file ends.
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 2000000 + 12);
  // The last record, r = 1999999, stands at 3 + 7 * 1999999 = 13999996, and its address is
  // 13999993 modulo 5000, which is 4993.
  EXPECT_NE(json.out.find("\n      {\"offset\": 13999996, \"space\": \"X\", \"first\": 4993, "
                          "\"end\": 4994, \"words\": 1, \"bytes\": 2}\n    ],\n"
                          "    \"executionAddress\": 48,\n"
                          "    \"totals\": {\"I\": {\"records\": 0, \"words\": 0}, \"X\": "
                          "{\"records\": 2000000, \"words\": 2000000}, \"Y\": {\"records\": 0, "
                          "\"words\": 0}},\n    \"warnings\": [\"records at offsets "),
            std::string::npos);
  const std::string end = "\"],\n    \"warningsOmitted\": 1994980\n  }\n]\n";
  EXPECT_EQ(test::endOf(json.out, end.size()), end);
}

} // namespace
} // namespace coff2qz

// Input from sources that cannot seek: a pipe, a FIFO or named pipe, a
// character device. The same bytes give the same image, listing and status
// as a file. (Windows has no /dev/stdin or /dev/zero: there the named pipe
// alone.)
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "fixture/coff_fixture.h"
#include "support/demo.h"
#include "support/test_support.h"

namespace coff2qz {
namespace {

using test::Bytes;
using test::hex;
using test::Launch;
using test::PipeFeed;
using test::RunResult;
using test::runConverter;
using test::TempDir;
using test::writeFile;

struct Outcome {
  int status = -1;
  std::string out, err; // the input's path shown as IN
  std::string image = "(none)";
};

Outcome convert(const TempDir& dir, const std::string& input, const std::string& output,
                const Launch& launch = {}) {
  const RunResult result = runConverter({input, output}, dir.path(), launch);
  Outcome outcome;
  outcome.status = result.status;
  outcome.out = result.out;
  outcome.err = result.err;
  for (std::string* text : {&outcome.out, &outcome.err})
    for (std::size_t at; (at = text->find(input)) != std::string::npos;)
      text->replace(at, input.size(), "IN");
  if (test::fileExists(dir.file(output)))
    outcome.image = hex(test::readFile(dir.file(output)));
  return outcome;
}

// The outcome of `bytes` as a file, through a pipe on standard input
// (/dev/stdin, where there is one), and through a named pipe (a FIFO).
struct Outcomes {
  Outcome file, pipe, fifo;
};

long writeSome(int descriptor, const std::uint8_t* data, std::size_t bytes) {
#if defined(_WIN32)
  return _write(descriptor, data, static_cast<unsigned>(bytes));
#else
  return static_cast<long>(::write(descriptor, data, bytes));
#endif
}

bool haveDevStdin() { return test::missing(test::Facility::posixFiles).empty(); }

Outcomes convertEachWay(const Bytes& bytes, bool endless = false) {
  TempDir dir;
  Outcomes outcomes;
  writeFile(dir.file("in.coff"), bytes);
  outcomes.file = convert(dir, "in.coff", "file.qz");
  if (haveDevStdin()) {
    PipeFeed feed(bytes, endless);
    Launch launch;
    launch.standardInput = feed.readEnd();
    outcomes.pipe = convert(dir, "/dev/stdin", "pipe.qz", launch);
  } else {
    test::skipPart("through a pipe", test::missing(test::Facility::posixFiles));
  }
  const std::string fifo = test::namedPipePath(dir);
  PipeFeed feed(bytes, endless, fifo);
  outcomes.fifo = convert(dir, fifo, "fifo.qz");
  return outcomes;
}

void expectSame(const Outcome& stream, const Outcome& file) {
  EXPECT_EQ(stream.status, file.status);
  EXPECT_EQ(stream.out, file.out);
  EXPECT_EQ(stream.err, file.err);
  EXPECT_EQ(stream.image, file.image);
}

struct StreamCase {
  const char* what;
  Bytes input;
  int status;
  const char* endsAt = nullptr; // the warning's figures, where bytes are missing
};

TEST(StreamInput, APipeOrAFifoGivesWhatTheSameBytesGiveAsAFile) {
  std::string little = test::demoDescription();
  little.replace(little.find("order big"), 9, "order little");
  fixture::Description large;
  large.order = fixture::Order::little;
  large.sections.resize(2);
  large.sections[0].flags = 0x20;
  for (std::uint32_t i = 0; i < 20000; ++i) // enough to be read straight into place
    large.sections[0].contents.words.push_back(i * 0x01020304u);
  large.sections[1].paddr = 0x100;
  large.sections[1].flags = 0x200;
  large.sections[1].contents.words = {0xAAAA1234, 0xBBBB5678};
  // Read straight into place from an offset off the buffers' boundaries,
  // just past the first buffer: the file's own position must be known.
  fixture::Description offBoundary;
  offBoundary.sections.resize(1);
  offBoundary.sections[0].flags = 0x20;
  offBoundary.sections[0].scnptr = 16383;
  for (std::uint32_t i = 0; i < 16384; ++i)
    offBoundary.sections[0].contents.words.push_back(i);
  fixture::Placement placed;
  placed.offset = 16383;
  placed.contents = offBoundary.sections[0].contents;
  offBoundary.placements.push_back(placed);
  offBoundary.sections[0].contents = {};
  offBoundary.sections[0].size = 16384 * 4;
  const std::string text = "just some text\n";

  const StreamCase cases[] = {
      {"the bundled example", test::demoInput(), 0},
      {"the example, little-endian", fixture::buildFromText(little), 0},
      {"contents inside the optional header, before the section table",
       fixture::buildFromText("opthdr 16\nsection .t paddr=0x10 scnptr=20 size=8 flags=0x20\n"
                              "place 20 words=0x11223344,0x55667788"),
       0},
      {"contents far apart and out of order",
       fixture::buildFromText("section .a paddr=0x10 scnptr=0x180000 flags=0x200 words=0xAAAA1111\n"
                              "section .b paddr=0x20 scnptr=0x100 flags=0x400 words=0xBBBB2222\n"
                              "section .c paddr=0x30 scnptr=0x90000 flags=0x20 words=1,2,3\n"
                              "section .d paddr=0x33 scnptr=0x200 flags=0x20 words=4"),
       0},
      {"a stream cut in the middle of a section",
       fixture::buildFromText("section .a paddr=0x10 flags=0x20 words=1,2,3,4,5,6,7,8\n"
                              "section .b paddr=0x40 flags=0x400 words=9\ntruncate 115"),
       0, "115; 21"},
      {"contents beyond the end, past 2^31",
       fixture::buildFromText("section .a paddr=0x10 scnptr=0xFFFFFFF0 size=8 flags=0x20"), 0,
       "60; 8"},
      {"contents that overlap, lie in the section table, or a byte apart across 64 KiB",
       fixture::buildFromText("section .a paddr=0x10 scnptr=0xFFF8 size=16 flags=0x20\n"
                              "section .b paddr=0x100 scnptr=0xFFFC size=8 flags=0x200\n"
                              "section .c paddr=0x200 scnptr=0x10009 size=4 flags=0x400\n"
                              "section .d paddr=0x300 scnptr=24 size=8 flags=0x20\n"
                              "place 0xFFF8 words=1,2,3,4\nplace 0x10009 words=5"),
       0},
      {"large little-endian contents in I, then X", fixture::build(large), 0},
      {"large contents in I at offset 16383", fixture::build(offBoundary), 0},
      {"a file that ends right after the magic", fixture::buildFromText("truncate 2"), 0,
       "2; 2621418"},
      {"text", Bytes(text.begin(), text.end()), 10},
      {"nothing at all", {}, 10},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcomes outcomes = convertEachWay(c.input);
    EXPECT_EQ(outcomes.file.status, c.status);
    EXPECT_EQ(outcomes.file.err, c.endsAt == nullptr
                                     ? std::string()
                                     : std::string("coff2qz: warning: IN ends at byte ") +
                                           c.endsAt + " bytes of its contents read as 0xFF\n");
    if (haveDevStdin()) {
      SCOPED_TRACE("through a pipe");
      expectSame(outcomes.pipe, outcomes.file);
    }
    {
      SCOPED_TRACE("through a FIFO");
      expectSame(outcomes.fifo, outcomes.file);
    }
  }
}

TEST(StreamInput, AnEndlessSourceIsReadOnlyAsFarAsTheContentsReach) {
  if (haveDevStdin()) {
    TempDir dir;
    const Outcome zero = convert(dir, "/dev/zero", "out.qz");
    EXPECT_EQ(zero.status, 10);
    EXPECT_EQ(zero.out, "not a COFF file: IN\n");
    EXPECT_EQ(zero.image, "(none)");
  } else {
    test::skipPart("/dev/zero", test::missing(test::Facility::posixFiles));
  }

  // Zeros follow the file for ever, as `cat prog.coff /dev/zero |` gives:
  // contents past the file's end read as those zeros.
  const std::string description = "section .a paddr=0x10 flags=0x20 words=0x11223344\n"
                                  "section .b paddr=0x20 scnptr=0x200000 size=8 flags=0x400\n";
  const Bytes input = fixture::buildFromText(description);
  const Outcomes endless = convertEachWay(input, true);
  const Outcome padded =
      convertEachWay(fixture::buildFromText(description + "place 0x200000 words=0,0")).file;
  EXPECT_EQ(padded.out, "I: 0x0010-0x0011 In:    9, out:    9\n"
                        "Y: 0x0020-0x0022 In:    9, out:    9\nIn: 18, out: 23\n");
  if (haveDevStdin()) {
    SCOPED_TRACE("through a pipe");
    expectSame(endless.pipe, padded);
  }
  {
    SCOPED_TRACE("through a FIFO");
    expectSame(endless.fifo, padded);
  }
}

TEST(StreamInput, APipeHeldOpenAfterTheContentsIsNotWaitedFor) {
  if (!haveDevStdin())
    GTEST_SKIP() << "no /dev/stdin here";
  // Contents that end at byte 65,537, one past a whole read: nothing
  // beyond them is read, so a writer that keeps the pipe open, as
  // `(cat prog.coff; sleep 60) |` does, is not waited for.
  const Bytes input =
      fixture::buildFromText("section .a paddr=0x10 scnptr=65533 flags=0x20 words=0x11223344");
  ASSERT_EQ(input.size(), 65537u);
  TempDir dir;
  test::Pipe pipe;
  std::mutex mutex;
  std::condition_variable done;
  bool ran = false;
  bool heldToTheEnd = false;
  std::thread writer([&] {
    const std::uint8_t* data = input.data();
    for (std::size_t left = input.size(); left != 0;) {
      const long wrote = writeSome(pipe.writeEnd(), data, left);
      if (wrote <= 0)
        break;
      data += wrote;
      left -= static_cast<std::size_t>(wrote);
    }
    std::unique_lock<std::mutex> lock(mutex);
    heldToTheEnd = done.wait_for(lock, std::chrono::seconds(60), [&] { return ran; });
    pipe.closeWrite();
  });
  Launch launch;
  launch.standardInput = pipe.readEnd();
  const Outcome piped = convert(dir, "/dev/stdin", "out.qz", launch);
  {
    std::lock_guard<std::mutex> lock(mutex);
    ran = true;
  }
  done.notify_one();
  writer.join();
  EXPECT_TRUE(heldToTheEnd) << "the run ended only when the pipe was closed";
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, "I: 0x0010-0x0011 In:    9, out:    9\nIn: 9, out: 14\n");
  EXPECT_EQ(piped.err, "");
}

TEST(StreamInput, OnlyTheBytesThatSectionsReferToAreKept) {
  REQUIRE_FACILITY(test::Facility::addressSpaceLimit);
  struct Case {
    const char* what;
    const char* description;
    int status;
    const char* out;
  };
  // In an endless stream of zeros, in a process limited to 64 MiB: the
  // 256 MiB before a section's contents are passed over, not kept; a
  // section's own 2 GiB are kept as they come, until memory runs out.
  const Case cases[] = {
      {"contents 256 MiB in", "section .a scnptr=0x10000000 size=16 flags=0x20", 0,
       "I: 0x0000-0x0004 In:   21, out:   21\nIn: 21, out: 26\n"},
      {"2 GiB of contents", "section .a scnptr=0x1000 size=0x7FFFFFF0 flags=0x20", 10,
       "out of memory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    writeFile(dir.file("out.qz"), {'k', 'e', 'e', 'p'});
    const std::string fifo = test::namedPipePath(dir);
    PipeFeed feed(fixture::buildFromText(c.description), true, fifo);
    Launch launch;
    launch.addressSpaceLimit = std::uint64_t{64} << 20;
    const RunResult result = runConverter({fifo, "out.qz"}, dir.path(), launch);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    const std::string image = test::readText(dir.file("out.qz"));
    if (c.status == 0)
      // The signature, a record of the 4 words of zeros, the end record.
      EXPECT_EQ(hex(Bytes(image.begin(), image.end())),
                "51 26 5A 00 00 10 00 00 " + hex(Bytes(16, 0)) + " 03 00 00 00 30 00");
    else
      EXPECT_EQ(image, "keep");
  }
}

} // namespace
} // namespace coff2qz

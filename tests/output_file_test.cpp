// The output is whole or absent: the kinds of output path, failures and
// signals while the image is being written, runs killed at random moments,
// and runs writing one output at the same time. Real processes, files and
// signals.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#if !defined(_WIN32)
#include "io/posix/features.h"
#endif
#if defined(__linux__)
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "fixture/coff_fixture.h"
#include "io/output_file.h"
#include "io/platform.h"
#include "support/demo.h"
#include "support/faults.h"
#include "support/test_support.h"

namespace coff2qz {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::hex;
using test::kDemoImage;
using test::kDemoListing;
using test::Launch;
using test::listTree;
using test::Process;
using test::readFile;
using test::readText;
using test::RunResult;
using test::runConverter;
using test::TempDir;
using test::writeFile;

const Bytes kOlderImage = {'a', 'n', ' ', 'o', 'l', 'd', 'e', 'r', ' ', 'i', 'm', 'a', 'g', 'e'};

#if !defined(_WIN32)
struct stat statOf(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0)
    throw std::runtime_error("cannot stat " + path);
  return info;
}
#endif

// The permission bits, where the system keeps them (Windows keeps only a
// read-only flag, which the tests do not use).
void expectMode(const std::string& path, unsigned mode) {
#if defined(_WIN32)
  (void)path, (void)mode;
#else
  EXPECT_EQ(statOf(path).st_mode & 07777, mode) << path;
#endif
}

void setMode(const std::string& path, unsigned mode) {
  fs::permissions(test::pathOf(path), static_cast<fs::perms>(mode));
}

std::string image(const TempDir& dir, const std::string& name) {
  return hex(readFile(dir.file(name)));
}

// As long a name as leaves no room for the temporary's dot and suffix.
const std::string kLongName = std::string(247, 'n') + ".qz";

struct OutputCase {
  const char* what;
  std::function<void(const TempDir&)> setup;
  std::string output;                        // the output argument, in the directory
  int status;                                // 0, or 10 with "could not open OUTPUT for writing"
  std::vector<std::string> tree;             // every name in the directory afterwards
  std::function<void(const TempDir&)> check; // the bytes, modes and links involved
  // Whether the file at the output path must be a new one (a replacement)
  // or the one that was there (written in place).
  enum class Written { unchecked, replaced, inPlace } written = Written::unchecked;
};

// The file that `path` names, where the system numbers files (0 elsewhere,
// and for no file).
std::uint64_t fileNumber(const std::string& path) {
#if defined(_WIN32)
  (void)path;
  return 0;
#else
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_ino) : 0;
#endif
}

// Converts the demo into each case's output, under umask 022 and, with
// `asOtherUser`, without root's power to write against file permissions.
void runOutputCases(const std::vector<OutputCase>& cases, bool asOtherUser) {
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    writeFile(dir.file("in.coff"), test::demoInput());
    if (c.setup)
      c.setup(dir);
    Launch launch;
    launch.umask = 022;
    launch.withoutPermissionOverride = asOtherUser;
    const std::string output = c.output == test::kNullDevice ? c.output : dir.file(c.output);
    const std::uint64_t before = fileNumber(output);
    const RunResult result = runConverter({"in.coff", c.output}, dir.path(), launch);
    EXPECT_EQ(result.status, c.status);
    if (before != 0 && c.written == OutputCase::Written::replaced) {
      EXPECT_NE(fileNumber(output), before) << "written in place, not replaced";
    } else if (before != 0 && c.written == OutputCase::Written::inPlace) {
      EXPECT_EQ(fileNumber(output), before) << "replaced, not written in place";
    }
    EXPECT_EQ(result.out, c.status == 0 ? std::string(kDemoListing)
                                        : "could not open " + c.output + " for writing\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(listTree(dir.path()), c.tree) << "no temporary may be left behind";
    if (c.check)
      c.check(dir);
    // Let the directory be removed, whoever runs the tests.
    for (const std::string& name : listTree(dir.path()))
      if (!fs::is_symlink(dir.file(name)) && fs::is_directory(dir.file(name)))
        setMode(dir.file(name), 0755);
  }
}

// An existing out.qz with `mode`: replaced by the image, the mode kept.
OutputCase existingWithMode(const char* what, unsigned mode) {
  return {what,
          [mode](const TempDir& dir) {
            writeFile(dir.file("out.qz"), kOlderImage);
            setMode(dir.file("out.qz"), mode);
          },
          "out.qz",
          0,
          {"in.coff", "out.qz"},
          [mode](const TempDir& dir) {
            EXPECT_EQ(image(dir, "out.qz"), kDemoImage);
            expectMode(dir.file("out.qz"), mode);
          },
          OutputCase::Written::replaced};
}

TEST(OutputFile, EachKindOfOutputGetsTheWholeImage) {
  std::vector<OutputCase> cases = {
      {"a new file: 0666 less the umask",
       {},
       "out.qz",
       0,
       {"in.coff", "out.qz"},
       [](const TempDir& dir) {
         EXPECT_EQ(image(dir, "out.qz"), kDemoImage);
         expectMode(dir.file("out.qz"), 0644);
       }},
      {"a file with two hard links, longer than the image: written in place, both names see "
       "the image",
       [](const TempDir& dir) {
         writeFile(dir.file("out.qz"), Bytes(1000, 'o'));
         fs::create_hard_link(dir.file("out.qz"), dir.file("other.qz"));
       },
       "out.qz",
       0,
       {"in.coff", "other.qz", "out.qz"},
       [](const TempDir& dir) {
         EXPECT_EQ(image(dir, "out.qz"), kDemoImage);
         EXPECT_EQ(image(dir, "other.qz"), kDemoImage);
         EXPECT_TRUE(
             fs::equivalent(test::pathOf(dir.file("out.qz")), test::pathOf(dir.file("other.qz"))));
         EXPECT_EQ(test::hardLinks(dir.file("out.qz")), 2u);
       },
       OutputCase::Written::inPlace},
      {"a new file with a 250-byte name",
       {},
       kLongName,
       0,
       {"in.coff", kLongName},
       [](const TempDir& dir) { EXPECT_EQ(image(dir, kLongName), kDemoImage); }},
      {"an existing file with a 250-byte name",
       [](const TempDir& dir) { writeFile(dir.file(kLongName), kOlderImage); },
       kLongName,
       0,
       {"in.coff", kLongName},
       [](const TempDir& dir) { EXPECT_EQ(image(dir, kLongName), kDemoImage); },
       OutputCase::Written::replaced},
      existingWithMode("an existing file with mode 0640", 0640),
      existingWithMode("an existing private file (0600)", 0600),
      existingWithMode("an existing file with the set-group-id bit (02755)", 02755),
      {"the input file itself",
       {},
       "in.coff",
       0,
       {"in.coff"},
       [](const TempDir& dir) { EXPECT_EQ(image(dir, "in.coff"), kDemoImage); }},
      {"a missing directory", {}, "no/out.qz", 10, {"in.coff"}, {}},
      {"a directory",
       [](const TempDir& dir) { fs::create_directory(dir.file("out.qz")); },
       "out.qz",
       10,
       {"in.coff", "out.qz"},
       [](const TempDir& dir) { EXPECT_TRUE(fs::is_empty(dir.file("out.qz"))); }},
  };
  // A null device of the test's own, which must stay one.
  std::string why;
  const TempDir probe;
  if (test::ownDevice(probe, test::Device::null, why) == test::kNullDevice) {
    cases.push_back({"the null device", {}, test::kNullDevice, 0, {"in.coff"}, {}});
  } else if (why.empty()) {
    cases.push_back(
        {"the null device",
         [](const TempDir& dir) {
           std::string failed;
           if (test::ownDevice(dir, test::Device::null, failed).empty())
             throw std::runtime_error(failed);
         },
         "null",
         0,
         {"in.coff", "null"},
         [](const TempDir& dir) { EXPECT_TRUE(fs::is_character_file(dir.file("null"))); },
         OutputCase::Written::inPlace});
  } else {
    test::skipPart("the null device", why);
  }
  runOutputCases(cases, false);
}

TEST(OutputFile, ASymlinkIsFollowedToTheFileItNames) {
  REQUIRE_FACILITY(test::Facility::symlinks);
  const std::vector<OutputCase> cases = {
      {"a symlink to an existing file: the link stays, its target is replaced",
       [](const TempDir& dir) {
         writeFile(dir.file("target"), kOlderImage);
         fs::create_symlink("target", dir.file("link"));
       },
       "link",
       0,
       {"in.coff", "link", "target"},
       [](const TempDir& dir) {
         EXPECT_EQ(fs::read_symlink(dir.file("link")), "target");
         EXPECT_EQ(image(dir, "target"), kDemoImage);
       }},
      {"a chain of relative symlinks into another directory",
       [](const TempDir& dir) {
         fs::create_directory(dir.file("sub"));
         writeFile(dir.file("sub/target"), kOlderImage);
         fs::create_symlink("target", dir.file("sub/hop"));
         fs::create_symlink("sub/hop", dir.file("link"));
       },
       "link",
       0,
       {"in.coff", "link", "sub", "sub/hop", "sub/target"},
       [](const TempDir& dir) {
         EXPECT_EQ(fs::read_symlink(dir.file("link")), "sub/hop");
         EXPECT_EQ(fs::read_symlink(dir.file("sub/hop")), "target");
         EXPECT_EQ(image(dir, "sub/target"), kDemoImage);
       }},
      {"repeated slashes and dots, and a link to a directory with a slash at its end",
       [](const TempDir& dir) {
         fs::create_directory(dir.file("sub"));
         fs::create_directory(dir.file("sub2"));
         fs::create_symlink("..//sub2/", dir.file("sub/dl"));
       },
       ".//sub/.//dl//./made.qz",
       0,
       {"in.coff", "sub", "sub/dl", "sub2", "sub2/made.qz"},
       [](const TempDir& dir) { EXPECT_EQ(image(dir, "sub2/made.qz"), kDemoImage); }},
      {"a dangling symlink: its target is created",
       [](const TempDir& dir) { fs::create_symlink("made.qz", dir.file("link")); },
       "link",
       0,
       {"in.coff", "link", "made.qz"},
       [](const TempDir& dir) {
         EXPECT_EQ(fs::read_symlink(dir.file("link")), "made.qz");
         EXPECT_EQ(image(dir, "made.qz"), kDemoImage);
         expectMode(dir.file("made.qz"), 0644);
       }},
  };
  runOutputCases(cases, false);
  // As many links as the system follows itself (40) lead to the file; one
  // more is refused, as a direct open refuses it, and changes nothing.
  for (const int links : {40, 41}) {
    std::vector<std::string> tree = {"in.coff", "target"};
    for (int i = 1; i <= links; ++i)
      tree.push_back("link" + std::to_string(i));
    std::sort(tree.begin(), tree.end());
    const auto setup = [links](const TempDir& dir) {
      writeFile(dir.file("target"), kOlderImage);
      for (int i = 1; i <= links; ++i)
        fs::create_symlink(i == links ? "target" : "link" + std::to_string(i + 1),
                           dir.file("link" + std::to_string(i)));
    };
    const auto check = [links](const TempDir& dir) {
      EXPECT_EQ(image(dir, "target"), links == 40 ? kDemoImage : hex(kOlderImage));
      for (int i = 1; i <= links; ++i)
        EXPECT_TRUE(fs::is_symlink(dir.file("link" + std::to_string(i))));
    };
    const std::string what = "a chain of " + std::to_string(links) + " symlinks";
    runOutputCases({{what.c_str(), setup, "link1", links == 40 ? 0 : 10, tree, check}}, false);
  }
}

TEST(OutputFile, LinksOnTheWayToADirectoryCountTowardTheForty) {
  // The system counts every link of one lookup, those it follows to reach
  // a directory as well as those at the end: 40 in all are followed, 41
  // refused. `d` is a link to its own directory.
  REQUIRE_FACILITY(test::Facility::symlinks);
#if !defined(_WIN32)
  struct Chain {
    const char* what;
    int hops;         // hop1 .. hopN, each to the next one (the last to made.qz)
    bool throughD;    // each hop names the next one as d/hopI+1
    std::string path; // the output argument
    int links;        // as the system counts them
  };
  const Chain chains[] = {
      {"20 hops, each through d", 20, true, "hop1", 40},
      {"21 hops, each through d", 21, true, "hop1", 42},
      {"d, then 39 hops", 39, false, "d/hop1", 40},
      {"d, then 40 hops", 40, false, "d/hop1", 41},
      {"d twice, then 38 hops", 38, false, "d/d/hop1", 40},
      {"d twice, then 39 hops", 39, false, "d/d/hop1", 41},
  };
  for (const Chain& c : chains) {
    const bool followed = c.links <= 40;
    std::vector<std::string> tree = {"d", "in.coff"};
    for (int i = 1; i <= c.hops; ++i)
      tree.push_back("hop" + std::to_string(i));
    if (followed)
      tree.push_back("made.qz");
    std::sort(tree.begin(), tree.end());
    const auto setup = [c](const TempDir& dir) {
      fs::create_symlink(".", dir.file("d"));
      const std::string via = c.throughD ? "d/" : "";
      for (int i = 1; i <= c.hops; ++i)
        fs::create_symlink(via + (i == c.hops ? "made.qz" : "hop" + std::to_string(i + 1)),
                           dir.file("hop" + std::to_string(i)));
    };
    const auto check = [followed](const TempDir& dir) {
      if (followed) {
        EXPECT_EQ(image(dir, "made.qz"), kDemoImage);
      }
    };
    runOutputCases({{c.what, setup, c.path, followed ? 0 : 10, tree, check}}, false);
  }
#endif
}

TEST(OutputFile, PermissionsDecideAsForOpeningThePathDirectly) {
  REQUIRE_FACILITY(test::Facility::permissionsHold);
  const std::vector<OutputCase> cases = {
      {"an existing file that may not be written: nothing changes",
       [](const TempDir& dir) {
         writeFile(dir.file("out.qz"), kOlderImage);
         setMode(dir.file("out.qz"), 0444);
       },
       "out.qz",
       10,
       {"in.coff", "out.qz"},
       [](const TempDir& dir) {
         EXPECT_EQ(readFile(dir.file("out.qz")), kOlderImage);
         expectMode(dir.file("out.qz"), 0444);
       }},
      {"a symlink to a file that may not be written",
       [](const TempDir& dir) {
         writeFile(dir.file("target"), kOlderImage);
         setMode(dir.file("target"), 0444);
         fs::create_symlink("target", dir.file("link"));
       },
       "link",
       10,
       {"in.coff", "link", "target"},
       [](const TempDir& dir) { EXPECT_EQ(readFile(dir.file("target")), kOlderImage); }},
      {"a writable file in a read-only directory: written in place",
       [](const TempDir& dir) {
         fs::create_directory(dir.file("ro"));
         writeFile(dir.file("ro/out.qz"), kOlderImage);
         setMode(dir.file("ro/out.qz"), 0666);
         setMode(dir.file("ro"), 0555);
       },
       "ro/out.qz",
       0,
       {"in.coff", "ro", "ro/out.qz"},
       [](const TempDir& dir) {
         EXPECT_EQ(image(dir, "ro/out.qz"), kDemoImage);
         expectMode(dir.file("ro/out.qz"), 0666);
       },
       OutputCase::Written::inPlace},
      {"a new file in a read-only directory",
       [](const TempDir& dir) {
         fs::create_directory(dir.file("ro"));
         setMode(dir.file("ro"), 0555);
       },
       "ro/out.qz",
       10,
       {"in.coff", "ro"},
       {}},
  };
  runOutputCases(cases, true);
}

TEST(OutputFile, AReplacedFileKeepsItsOwnerAndGroup) {
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  if (geteuid() != 0)
    GTEST_SKIP() << "only root may make a file of another owner to replace";
  const std::vector<OutputCase> cases = {
      {"an existing file of another owner and group",
       [](const TempDir& dir) {
         writeFile(dir.file("out.qz"), kOlderImage);
         if (chown(dir.file("out.qz").c_str(), 1234, 5678) != 0)
           throw std::runtime_error("cannot chown the fixture");
         setMode(dir.file("out.qz"), 0604);
       },
       "out.qz",
       0,
       {"in.coff", "out.qz"},
       [](const TempDir& dir) {
         EXPECT_EQ(image(dir, "out.qz"), kDemoImage);
         EXPECT_EQ(statOf(dir.file("out.qz")).st_uid, 1234u);
         EXPECT_EQ(statOf(dir.file("out.qz")).st_gid, 5678u);
         expectMode(dir.file("out.qz"), 0604);
       },
       OutputCase::Written::replaced},
  };
  runOutputCases(cases, false);
#endif
}

#if !defined(_WIN32)
constexpr uid_t kRunner = 4321;

// Starts programs as user and group kRunner, for a test run as root.
Launch asRunner() {
  Launch launch;
  launch.inChild = [] {
    if (setgroups(0, nullptr) != 0 || setgid(kRunner) != 0 || setuid(kRunner) != 0)
      _exit(125);
  };
  return launch;
}

// The built program where kRunner may start it, also when the build lies
// in a private directory: a copy in a directory of its own.
class RunnersProgram {
public:
  RunnersProgram() {
    path_ = place_.file("coff2qz");
    std::error_code error;
    fs::copy_file(test::pathOf(COFF2QZ_PROGRAM), test::pathOf(path_), error);
    setMode(place_.path(), 0755);
    if (!error)
      setMode(path_, 0755);
  }
  const std::string& path() const { return path_; }

  // Whether it starts as kRunner in `dir`. The usage text proves that it
  // ran: an emulator that cannot read it fails with the same status as -h.
  bool startsIn(const TempDir& dir) const {
    try {
      const RunResult probe = test::run(path_, {"coff2qz", "-h"}, dir.path(), asRunner());
      return probe.status == 1 && probe.err.rfind("Usage: coff2qz ", 0) == 0;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

private:
  TempDir place_;
  std::string path_;
};
#endif

TEST(OutputFile, AnotherUsersFileInAStickyDirectoryIsWrittenInPlace) {
  // Such a file may be written but not renamed over.
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  constexpr uid_t kOwner = 1234;
  if (geteuid() != 0)
    GTEST_SKIP() << "only root may make files of two other users";
  TempDir dir;
  setMode(dir.path(), 01777);
  const RunnersProgram program;
  if (!program.startsIn(dir))
    GTEST_SKIP() << "the built program cannot be started by another user";
  writeFile(dir.file("in.coff"), test::demoInput());
  writeFile(dir.file("out.qz"), kOlderImage);
  if (chown(dir.file("out.qz").c_str(), kOwner, kOwner) != 0)
    throw std::runtime_error("cannot chown the fixture");
  setMode(dir.file("out.qz"), 0666);
  const ino_t inode = statOf(dir.file("out.qz")).st_ino;
  const RunResult result =
      test::run(program.path(), {"coff2qz", "in.coff", "out.qz"}, dir.path(), asRunner());
  // Where the kernel keeps a direct open from writing another user's file
  // in a sticky directory (fs.protected_regular), so does the converter.
  std::ifstream setting("/proc/sys/fs/protected_regular");
  int protectedRegular = 1;
  setting >> protectedRegular;
#if !COFF2QZ_HAVE_PROTECTED_SYSCTLS
  if (protectedRegular != 0)
    GTEST_SKIP() << "this build reads no fs.protected_regular, which is on here";
#endif
  if (protectedRegular != 0) {
    EXPECT_EQ(result.status, 10);
    EXPECT_EQ(result.out, "could not open out.qz for writing\n");
    EXPECT_EQ(readFile(dir.file("out.qz")), kOlderImage);
  } else {
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kDemoListing);
    EXPECT_EQ(image(dir, "out.qz"), kDemoImage);
  }
  EXPECT_EQ(statOf(dir.file("out.qz")).st_ino, inode);
  EXPECT_EQ(statOf(dir.file("out.qz")).st_uid, kOwner);
  EXPECT_EQ(listTree(dir.path()), (std::vector<std::string>{"in.coff", "out.qz"}));
#endif
}

TEST(OutputFile, AnOwnersSetIdFileKeepsItsBits) {
  // Writing clears the bits for a process that is not root.
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  if (geteuid() != 0)
    GTEST_SKIP() << "only root may run the converter as another user";
  TempDir dir;
  setMode(dir.path(), 0777);
  const RunnersProgram program;
  if (!program.startsIn(dir))
    GTEST_SKIP() << "the built program cannot be started by another user";
  writeFile(dir.file("in.coff"), test::demoInput());
  for (const unsigned mode : {04755u, 02775u, 06755u}) {
    for (const bool linked : {false, true}) {
      SCOPED_TRACE(testing::Message() << std::oct << mode << (linked ? ", in place" : ""));
      writeFile(dir.file("out.qz"), kOlderImage);
      if (chown(dir.file("out.qz").c_str(), kRunner, kRunner) != 0)
        throw std::runtime_error("cannot chown the fixture");
      setMode(dir.file("out.qz"), mode);
      if (linked)
        fs::create_hard_link(dir.file("out.qz"), dir.file("other.qz"));
      const RunResult result =
          test::run(program.path(), {"coff2qz", "in.coff", "out.qz"}, dir.path(), asRunner());
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(image(dir, "out.qz"), kDemoImage);
      expectMode(dir.file("out.qz"), mode);
      EXPECT_EQ(listTree(dir.path()).size(), linked ? 3u : 2u);
      fs::remove(dir.file("out.qz"));
      fs::remove(dir.file("other.qz"));
    }
  }
#endif
}

// One section of `words` words in I, each word its own index plus `salt`.
Bytes largeInput(std::uint32_t words, std::uint32_t salt = 0) {
  fixture::Description d;
  d.sections.resize(1);
  d.sections[0].flags = 0x20;
  d.sections[0].contents.words.resize(words);
  for (std::uint32_t i = 0; i < words; ++i)
    d.sections[0].contents.words[i] = i + salt;
  return fixture::build(d);
}

// What a failed write leaves: a replaced output as it was, one written in
// place empty under every name.
struct FailedWriteCase {
  const char* what;
  std::function<void(const TempDir&)> setup;
  std::string output;
  std::vector<std::string> tree;
  std::function<void(const TempDir&, const Bytes& input)> check;
};

TEST(OutputFile, AFailedWriteLeavesTheEarlierOutputOrAnEmptyFile) {
  REQUIRE_FACILITY(test::Facility::fileSizeLimit);
  // 2000 words of I: an image of 8014 bytes under a file-size limit of 4096.
  const Bytes input = largeInput(2000);
  const std::string listing = "I: 0x0000-0x07d0 In: 8005, out: 8005\nIn: 8005, out: 8010\n";
  const auto older = [](const std::string& name) {
    return [name](const TempDir& dir) { writeFile(dir.file(name), kOlderImage); };
  };
  const auto olderIn = [](const std::string& name) {
    return [name](const TempDir& dir, const Bytes&) {
      EXPECT_EQ(test::contentsOf(dir.file(name)), hex(kOlderImage));
    };
  };
  std::vector<FailedWriteCase> cases = {
      {"an existing file", older("out.qz"), "out.qz", {"in.coff", "out.qz"}, olderIn("out.qz")},
      {"a new file", {}, "out.qz", {"in.coff"}, {}},
      {"the input as the output",
       {},
       "in.coff",
       {"in.coff"},
       [](const TempDir& dir, const Bytes& in) {
         EXPECT_EQ(test::contentsOf(dir.file("in.coff")), hex(in));
       }},
      {"an existing file with a 250-byte name",
       older(kLongName),
       kLongName,
       {"in.coff", kLongName},
       olderIn(kLongName)},
  };
  if (test::missing(test::Facility::posixFiles).empty()) {
    const auto linked = [](const TempDir& dir) {
      writeFile(dir.file("out.qz"), kOlderImage);
      fs::create_hard_link(dir.file("out.qz"), dir.file("other.qz"));
    };
    const auto bothEmpty = [](const TempDir& dir, const Bytes&) {
      EXPECT_EQ(test::contentsOf(dir.file("out.qz")), "");
      EXPECT_EQ(test::contentsOf(dir.file("other.qz")), "");
    };
    cases.push_back({"a hard-linked file, written in place: emptied under both names",
                     linked,
                     "out.qz",
                     {"in.coff", "other.qz", "out.qz"},
                     bothEmpty});
    cases.push_back({"a symlink to a hard-linked file: its target emptied",
                     [linked](const TempDir& dir) {
                       linked(dir);
                       fs::create_symlink("out.qz", dir.file("link"));
                     },
                     "link",
                     {"in.coff", "link", "other.qz", "out.qz"},
                     bothEmpty});
  } else {
    test::skipPart("the hard-linked outputs", test::missing(test::Facility::posixFiles));
  }
  for (const FailedWriteCase& c : cases) {
    for (const bool ignored : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << c.what << (ignored ? ", SIGXFSZ ignored" : ", SIGXFSZ at its default"));
      TempDir dir;
      writeFile(dir.file("in.coff"), input);
      if (c.setup)
        c.setup(dir);
      Launch launch;
      launch.fileSizeLimit = 4096;
      launch.fileSizeSignalIgnored = ignored;
      const RunResult result = runConverter({"in.coff", c.output}, dir.path(), launch);
      if (ignored) {
        EXPECT_EQ(result.status, 10);
        EXPECT_EQ(result.out, listing + "could not write " + c.output + "\n");
      } else {
#if !defined(_WIN32)
        EXPECT_EQ(result.status, 128 + SIGXFSZ);
#endif
        EXPECT_EQ(result.out, listing);
      }
      EXPECT_EQ(listTree(dir.path()), c.tree);
      if (c.check)
        c.check(dir, input);
    }
  }
}

// A large image whose listing (over 3000 lines) is more than a pipe holds:
// `codeWords` words of I (16 MiB for 4 Mi words), then 3000 separate words
// of X.
Bytes largeImageWithLongListing(std::uint32_t codeWords = std::uint32_t{4} << 20,
                                std::uint32_t salt = 0) {
  fixture::Description d;
  fixture::Section code;
  code.flags = 0x20;
  code.contents.words.resize(codeWords, 0x12345678 + salt);
  d.sections.push_back(code);
  for (std::uint32_t i = 0; i < 3000; ++i) {
    fixture::Section data;
    data.paddr = 2 * i;
    data.flags = 0x200;
    data.contents.words = {i + salt};
    d.sections.push_back(data);
  }
  return fixture::build(d);
}

// Waits until `count` files in `dir` whose names begin with `prefix` (by
// default the temporaries beside out.qz) each hold at least `bytes`;
// false after a minute.
bool waitForTemporaries(const TempDir& dir, int count, std::uintmax_t bytes,
                        const std::string& prefix = ".out.qz.") {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int found = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      std::error_code error;
      if (entry.path().filename().string().rfind(prefix, 0) == 0 &&
          fs::file_size(entry.path(), error) >= bytes && !error)
        ++found;
    }
    if (found >= count)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

#if defined(__linux__)
// Runs a host program found on PATH; false (for a skip) when it fails.
bool hostCommand(const std::vector<std::string>& args, const std::string& dir,
                 std::string* out = nullptr) {
  Launch launch;
  launch.onHost = true;
  std::string program;
  const char* path = std::getenv("PATH");
  for (std::string rest = path != nullptr ? path : "/usr/bin:/bin"; program.empty();) {
    const std::size_t colon = rest.find(':');
    const std::string candidate = rest.substr(0, colon) + "/" + args.front();
    if (access(candidate.c_str(), X_OK) == 0)
      program = candidate;
    if (colon == std::string::npos)
      break;
    rest.erase(0, colon + 1);
  }
  if (program.empty())
    return false;
  try {
    const RunResult result = test::run(program, args, dir, launch);
    if (out != nullptr)
      *out = result.out;
    return result.status == 0;
  } catch (const std::runtime_error&) {
    return false;
  }
}
#endif

using test::Pipe;

// Waits until a program's writes have filled `pipe` (nobody reads it), so
// that the program is held in its write; false after a minute, or where
// the system cannot tell.
bool waitForFullPipe(Pipe& pipe) {
#if defined(_WIN32)
  (void)pipe;
  return false;
#else
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int held = 0;
    if (ioctl(pipe.readEnd(), FIONREAD, &held) != 0)
      return false;
    if (held >= 65536) // as much as a pipe holds unless made larger
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
#endif
}

// How long a run that is stopped, or whose output is read, may take to
// end: one that hangs (a handler that fails to end the process, say) fails
// its test then, rather than holding the suite until its time-out. Far
// beyond what a run takes under an emulator.
constexpr double kRunDeadlineSeconds = 120;

struct StopCase {
  std::string what;
  test::Facility needs;
  std::function<void(Process&)> stop;
  int status;
};

// The outputs that a stopped run must leave as they were, or empty.
struct StoppedOutput {
  const char* what;
  bool existing; // an older image is there
  bool linked;   // with a second name: written in place
};

TEST(OutputFile, ASignalWhileTheImageIsWrittenEndsTheRunByThatSignal) {
  std::vector<StopCase> cases = {
      {"an interrupt (Ctrl-C)", test::Facility::interrupts, [](Process& p) { p.interrupt(); },
       Process::interruptedStatus()},
  };
#if !defined(_WIN32)
  // Every signal whose default action ends the process, but SIGKILL; those
  // of a crash too, as `timeout -s ABRT` and watchdogs send them.
  std::vector<int> fatal = {
    SIGHUP,
    SIGINT,
    SIGQUIT,
    SIGTERM,
    SIGPIPE,
    SIGALRM,
    SIGUSR1,
    SIGUSR2,
    SIGPROF,
    SIGVTALRM,
    SIGXCPU,
    SIGXFSZ,
    SIGIO,
    SIGABRT,
    SIGSEGV,
    SIGBUS,
    SIGFPE,
    SIGILL,
    SIGTRAP,
    SIGSYS,
#if defined(SIGPWR)
    SIGPWR,
#endif
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
#if defined(SIGRTMIN)
    SIGRTMIN,
    SIGRTMIN + 1
#endif
  };
#if !defined(COFF2QZ_TEST_EMULATOR) && defined(SIGRTMAX)
  // qemu-user keeps the host's last real-time signals for itself and
  // cannot deliver the program's highest.
  fatal.push_back(SIGRTMAX);
#endif
  for (int signalNumber : fatal)
    cases.push_back({strsignal(signalNumber), test::Facility::signals,
                     [signalNumber](Process& p) { p.signal(signalNumber); }, 128 + signalNumber});
#endif
  const StoppedOutput outputs[] = {{"over an older image", true, false},
                                   {"a new output", false, false},
                                   {"a hard-linked output, in place", true, true}};
  std::string skipped;
  int ran = 0;
  const Bytes input = largeImageWithLongListing();
  for (const StopCase& c : cases) {
    if (const std::string why = test::missing(c.needs); !why.empty()) {
      skipped += (skipped.empty() ? "" : "; ") + why;
      continue;
    }
    for (const StoppedOutput& output : outputs) {
      if (output.linked && !test::missing(test::Facility::posixFiles).empty()) {
        skipped += (skipped.empty() ? "" : "; ") + test::missing(test::Facility::posixFiles);
        continue;
      }
      SCOPED_TRACE(c.what + ", " + output.what);
      ++ran;
      TempDir dir;
      writeFile(dir.file("in.coff"), input);
      std::vector<std::string> tree = {"in.coff"};
      if (output.existing) {
        writeFile(dir.file("out.qz"), kOlderImage);
        tree.push_back("out.qz");
      }
      if (output.linked) {
        fs::create_hard_link(dir.file("out.qz"), dir.file("other.qz"));
        tree.insert(tree.begin() + 1, "other.qz");
      }
      // Nobody reads the listing: the run stops as it delivers it, with the
      // image written into the temporary; a file written in place is
      // emptied only once the listing is out, so it still holds its own.
      Pipe listing;
      Launch launch;
      launch.standardOutput = listing.writeEnd();
      Process converter(COFF2QZ_PROGRAM, {"coff2qz", "in.coff", "out.qz"}, dir.path(), launch);
      listing.closeWrite();
      if (output.linked) {
        ASSERT_TRUE(waitForFullPipe(listing));
      } else {
        ASSERT_TRUE(waitForTemporaries(dir, 1, std::uintmax_t{8} << 20));
      }
      c.stop(converter);
      const RunResult result = converter.waitFor(kRunDeadlineSeconds);
#if defined(COFF2QZ_ASAN) && !defined(_WIN32)
      // Before a file written in place is emptied, nothing needs cleaning
      // up and the run's handler is not armed: the sanitizer's own takes a
      // crash's signal, and reports it as a failure of its own.
      if (output.linked &&
          (c.status == 128 + SIGSEGV || c.status == 128 + SIGBUS || c.status == 128 + SIGFPE)) {
        EXPECT_EQ(result.status, 1);
      } else {
        EXPECT_EQ(result.status, c.status);
      }
#else
      EXPECT_EQ(result.status, c.status);
#endif
      if (output.linked) {
        EXPECT_EQ(readFile(dir.file("out.qz")), kOlderImage);
        EXPECT_EQ(readFile(dir.file("other.qz")), kOlderImage);
      } else if (output.existing) {
        EXPECT_EQ(readFile(dir.file("out.qz")), kOlderImage);
      }
      EXPECT_EQ(listTree(dir.path()), tree);
    }
  }
  if (ran == 0)
    GTEST_SKIP() << skipped;
  if (!skipped.empty())
    test::skipPart("some stops", skipped);
}

TEST(OutputFile, TheConsoleHandlerRemovesTheTemporary) {
#if !defined(_WIN32)
  GTEST_SKIP() << "Windows only: POSIX signals are tested with whole runs above";
#else
  // What Ctrl-C, Ctrl-Break and closing the console do, called directly
  // (wine sends no console events).
  TempDir dir;
  {
    platform::OutputEntry entry;
    ASSERT_TRUE(platform::resolveOutput(dir.file("out.qz"), entry));
    platform::Temporary temporary;
    ASSERT_EQ(platform::createTemporary(entry, false, temporary), platform::CreateOutcome::created);
    ASSERT_EQ(std::fputs("part of an image", temporary.stream), 0);
    ASSERT_EQ(std::fflush(temporary.stream), 0);
    EXPECT_EQ(listTree(dir.path()).size(), 1u);
    EXPECT_EQ(platform::onConsoleControl(CTRL_C_EVENT), 0) << "the process must still end";
    // As the process's end does: its handles on the temporary close.
    std::fclose(temporary.stream);
    temporary.stream = nullptr;
    temporary.kept.reset();
    EXPECT_EQ(listTree(dir.path()), std::vector<std::string>{});
    platform::removeTemporary(entry, temporary);
  }
  {
    // Once put in place, the file is no temporary any more.
    platform::OutputEntry entry;
    ASSERT_TRUE(platform::resolveOutput(dir.file("out.qz"), entry));
    platform::Temporary temporary;
    ASSERT_EQ(platform::createTemporary(entry, false, temporary), platform::CreateOutcome::created);
    ASSERT_EQ(std::fputs("an image", temporary.stream), 0);
    ASSERT_EQ(std::fclose(temporary.stream), 0);
    temporary.stream = nullptr;
    ASSERT_EQ(platform::replaceWithTemporary(entry, temporary), platform::ReplaceOutcome::replaced);
    platform::onConsoleControl(CTRL_BREAK_EVENT);
    EXPECT_EQ(test::readText(dir.file("out.qz")), "an image");
  }
  {
    // Written in place, the file is emptied.
    platform::OutputEntry entry;
    ASSERT_TRUE(platform::resolveOutput(dir.file("out.qz"), entry));
    platform::InPlaceFile inPlace;
    std::FILE* const stream = platform::openInPlace(entry, inPlace);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(platform::emptyInPlace(entry, inPlace));
    ASSERT_EQ(std::fputs("part of an image", stream), 0);
    ASSERT_EQ(std::fflush(stream), 0);
    platform::onConsoleControl(CTRL_C_EVENT);
    std::fclose(stream);
    platform::finishInPlace(entry, inPlace, true);
  }
  EXPECT_EQ(readFile(dir.file("out.qz")), Bytes{});
  EXPECT_EQ(listTree(dir.path()), std::vector<std::string>{"out.qz"});
#endif
}

TEST(OutputFile, AListingIntoAClosedPipeEndsTheRunBySigpipe) {
  REQUIRE_FACILITY(test::Facility::signals);
#if !defined(_WIN32)
  TempDir dir;
  writeFile(dir.file("in.coff"), largeImageWithLongListing());
  writeFile(dir.file("out.qz"), kOlderImage);
  Pipe listing;
  listing.closeRead(); // as `| head -1` does after its line
  Launch launch;
  launch.standardOutput = listing.writeEnd();
  const RunResult result = runConverter({"in.coff", "out.qz"}, dir.path(), launch);
  EXPECT_EQ(result.status, 128 + SIGPIPE);
  EXPECT_EQ(readFile(dir.file("out.qz")), kOlderImage);
  EXPECT_EQ(listTree(dir.path()), (std::vector<std::string>{"in.coff", "out.qz"}));
#endif
}

TEST(OutputFile, AListingThatCannotBeWrittenFailsTheRun) {
  // Before the image is put in place, and before a file written in place
  // is emptied: the earlier output stays, under every name.
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  struct ListingCase {
    const char* what;
    const char* reason;
  };
  enum class Earlier { none, replaced, inPlace };
  std::string skipped;
  for (const ListingCase& c : {ListingCase{"a full disk", "No space left on device"},
                               ListingCase{"a closed pipe, SIGPIPE ignored", "Broken pipe"}}) {
    for (const Earlier earlier : {Earlier::none, Earlier::replaced, Earlier::inPlace}) {
      SCOPED_TRACE(testing::Message()
                   << c.what << ", earlier output " << static_cast<int>(earlier));
      const bool full = std::string(c.what) == "a full disk";
      TempDir dir;
      std::vector<std::string> tree = {"in.coff"};
      std::FILE* device = nullptr;
      if (full) {
        std::string why;
        const std::string node = test::ownDevice(dir, test::Device::full, why);
        if (node.empty()) {
          skipped = why;
          continue;
        }
        device = std::fopen(node.c_str(), "wb");
        ASSERT_NE(device, nullptr);
        tree.push_back("full");
      }
      writeFile(dir.file("in.coff"), test::demoInput());
      if (earlier != Earlier::none) {
        writeFile(dir.file("out.qz"), kOlderImage);
        tree.push_back("out.qz");
      }
      if (earlier == Earlier::inPlace) {
        fs::create_hard_link(dir.file("out.qz"), dir.file("other.qz"));
        tree.push_back("other.qz");
      }
      Pipe closed;
      closed.closeRead();
      Launch launch;
      launch.standardOutput = full ? fileno(device) : closed.writeEnd();
      launch.brokenPipeIgnored = true;
      const RunResult result = runConverter({"in.coff", "out.qz"}, dir.path(), launch);
      if (device != nullptr)
        std::fclose(device);
      EXPECT_EQ(result.status, 10);
      EXPECT_EQ(result.err, std::string("coff2qz: cannot write the listing: ") + c.reason + "\n");
      if (earlier != Earlier::none) {
        EXPECT_EQ(readFile(dir.file("out.qz")), kOlderImage);
      }
      if (earlier == Earlier::inPlace) {
        EXPECT_EQ(readFile(dir.file("other.qz")), kOlderImage);
      }
      std::sort(tree.begin(), tree.end());
      EXPECT_EQ(listTree(dir.path()), tree);
    }
  }
  if (!skipped.empty())
    test::skipPart("a full disk", skipped);
#endif
}

TEST(OutputFile, KilledAtAnyMomentTheOutputHoldsTheOldImageOrTheNew) {
  TempDir dir;
  writeFile(dir.file("in.coff"), largeInput(std::uint32_t{8} << 20, 7)); // a 32 MiB image
  auto runTime = std::chrono::steady_clock::duration::max();
  for (int run = 0; run < 3; ++run) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(runConverter({"in.coff", "new.qz"}, dir.path()).status, 0);
    runTime = std::min(runTime, std::chrono::steady_clock::now() - started);
  }
  const Bytes newImage = readFile(dir.file("new.qz"));
  const long long wholeRun = std::chrono::duration_cast<std::chrono::microseconds>(runTime).count();
  std::mt19937 random(12345);
  int sawOld = 0, sawNew = 0;
  // Fifty runs at moments spread over one and a half whole runs; should a
  // busy machine have kept every kill on one side of the rename, more runs
  // aim at the side not seen yet.
  for (int run = 0; run < 50 || ((sawOld == 0 || sawNew == 0) && run < 200); ++run) {
    SCOPED_TRACE(testing::Message() << "run " << run);
    long long latest = 3 * wholeRun / 2;
    if (run >= 50)
      latest = sawNew == 0 ? 4 * wholeRun : wholeRun / 2;
    std::uniform_int_distribution<long long> moment(0, latest);
    writeFile(dir.file("out.qz"), kOlderImage);
    Process converter(COFF2QZ_PROGRAM, {"coff2qz", "in.coff", "out.qz"}, dir.path());
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    converter.kill();
    converter.waitFor(kRunDeadlineSeconds);
    const Bytes output = readFile(dir.file("out.qz"));
    if (output == kOlderImage)
      ++sawOld;
    else if (output == newImage)
      ++sawNew;
    else
      ADD_FAILURE() << "the output holds " << output.size() << " bytes of neither image";
    // Only SIGKILL may leave the hidden temporary behind.
    for (const std::string& name : listTree(dir.path()))
      if (name.rfind(".out.qz.", 0) == 0)
        fs::remove(dir.file(name));
  }
  RecordProperty("old", sawOld);
  RecordProperty("new", sawNew);
  EXPECT_GT(sawOld, 0) << "no run was killed before it finished";
  EXPECT_GT(sawNew, 0) << "no run finished before it was killed";
}

// Reads every pipe to its end, each in a thread of its own.
void drain(std::vector<Pipe>& pipes) {
  std::vector<std::thread> readers;
  for (Pipe& pipe : pipes)
    readers.emplace_back([&pipe] { pipe.readAll(); });
  for (std::thread& reader : readers)
    reader.join();
}

TEST(OutputFile, RunsWritingOneOutputTogetherLeaveOneWholeImage) {
  struct Together {
    const char* what;
    std::string name;
    bool linked; // with a second name: written in place, the runs take turns
  };
  std::vector<Together> kinds = {{"a file replaced", "out.qz", false},
                                 {"a file with a 250-byte name", kLongName, false}};
  if (const std::string why = test::missing(test::Facility::posixFiles); why.empty())
    kinds.push_back({"a hard-linked file, in place", "out.qz", true});
  else
    test::skipPart("a hard-linked file", why);
  constexpr int kRuns = 8;
  TempDir dir;
  std::vector<Bytes> expected;
  for (int i = 0; i < kRuns; ++i) {
    const std::string input = "in" + std::to_string(i) + ".coff";
    writeFile(dir.file(input),
              largeImageWithLongListing(std::uint32_t{1} << 20, static_cast<std::uint32_t>(i)));
    ASSERT_EQ(runConverter({input, "alone.qz"}, dir.path()).status, 0);
    expected.push_back(readFile(dir.file("alone.qz")));
  }
  fs::remove(dir.file("alone.qz"));
  for (const Together& kind : kinds) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(testing::Message() << kind.what << ", round " << round);
      writeFile(dir.file(kind.name), kOlderImage);
      if (kind.linked)
        fs::create_hard_link(dir.file(kind.name), dir.file("other.qz"));
      // Each run stops in the middle of its image until its listing is
      // read, so that all of them are writing at once, or (in place) the
      // first one writes and the others wait for it.
      std::vector<Pipe> listings(kRuns);
      std::vector<std::unique_ptr<Process>> runs;
      for (int i = 0; i < kRuns; ++i) {
        Launch launch;
        launch.standardOutput = listings[i].writeEnd();
        runs.push_back(std::make_unique<Process>(
            COFF2QZ_PROGRAM,
            std::vector<std::string>{"coff2qz", "in" + std::to_string(i) + ".coff", kind.name},
            dir.path(), launch));
        listings[i].closeWrite();
      }
      if (kind.linked) {
        // The first to lock the file holds it as it delivers its listing.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      } else {
        ASSERT_TRUE(
            waitForTemporaries(dir, kRuns, std::uintmax_t{1} << 20, "." + kind.name.substr(0, 6)));
      }
      drain(listings);
      for (auto& run : runs) {
        const RunResult result = run->waitFor(kRunDeadlineSeconds);
        EXPECT_EQ(result.status, 0);
        // A run that found the file locked says so, and waits its turn; the
        // image's first block runs past word address 0xffff.
        const std::string wraps = "coff2qz: warning: block 0 (I 0x0000-0x100000) passes word "
                                  "address 0xffff: its words load modulo 0x10000\n";
        if (result.err != wraps) {
          EXPECT_TRUE(kind.linked);
          EXPECT_EQ(result.err, "coff2qz: waiting for another process's lock on out.qz\n" + wraps);
        }
      }
      const Bytes output = readFile(dir.file(kind.name));
      EXPECT_NE(std::find(expected.begin(), expected.end(), output), expected.end())
          << "the output is none of the images";
      if (kind.linked) {
        EXPECT_EQ(readFile(dir.file("other.qz")), output);
        fs::remove(dir.file("other.qz"));
      }
      EXPECT_EQ(listTree(dir.path()).size(), kRuns + 1u) << "no temporary may be left behind";
      fs::remove(dir.file(kind.name));
    }
  }
}

TEST(OutputFile, AnImageOnStandardOutputIsTheWholeOfIt) {
  // The names that lead to standard output (/dev/stdout and its kin) are
  // written in place, and nothing else of the run goes into that file: the
  // listing goes to standard error, or nowhere where that is the same file.
  // The tests' own links stand for /dev/stdout and /dev/fd, so that no
  // name of the machine's own devices reaches the program.
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  enum class Out { pipe, file, closed };
  struct StdoutCase {
    const char* what;
    Out out;
    bool errorsToo; // 2>&1
    const char* path;
    int status;
    const char* err;         // what standard error (when its own) receives
    bool errorsFull = false; // 2>/dev/full: the listing cannot be written
  };
  const std::string listing = kDemoListing;
  // This process's descriptors: /proc/self/fd where there is one, else
  // /dev/fd (macOS, the BSDs).
  const std::string own = fs::exists("/proc/self/fd") ? "/proc/self/fd" : "/dev/fd";
  const std::string ownStdout = own + "/1";
  const StdoutCase cases[] = {
      {"a pipe, through a link like /dev/stdout", Out::pipe, false, "stdout", 0, kDemoListing},
      {"a regular file, through a link like /dev/fd", Out::file, false, "fd/1", 0, kDemoListing},
      {"a regular file that standard error shares (>x.qz 2>&1)", Out::file, true, "stdout", 0, ""},
      {"a pipe that standard error shares (2>&1 | prog)", Out::pipe, true, ownStdout.c_str(), 0,
       ""},
      {"standard output closed (>&-): as a direct open, no such file", Out::closed, false, "stdout",
       10, ""},
      // Standard error is unbuffered: only its error flag tells.
      {"the listing's standard error a full device (2>/dev/full): nothing written", Out::file,
       false, "stdout", 10, "", true},
  };
  for (const StdoutCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string full;
    if (c.errorsFull) {
      std::string why;
      full = test::ownDevice(dir, test::Device::full, why);
      if (full.empty()) {
        test::skipPart(c.what, why);
        continue;
      }
    }
    writeFile(dir.file("in.coff"), test::demoInput());
    fs::create_symlink(ownStdout, dir.file("stdout"));
    fs::create_symlink(own, dir.file("fd"));
    writeFile(dir.file("o.qz"), kOlderImage);
    Pipe out;
    const int file = open(dir.file("o.qz").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(file, 0);
    Launch launch;
    if (c.out != Out::closed)
      launch.standardOutput = c.out == Out::pipe ? out.writeEnd() : file;
    const Out kind = c.out;
    const bool errorsToo = c.errorsToo;
    launch.inChild = [kind, errorsToo, full] {
      if (kind == Out::closed)
        close(1);
      if (errorsToo)
        dup2(1, 2);
      if (!full.empty()) {
        const int device = open(full.c_str(), O_WRONLY);
        if (device < 0 || dup2(device, 2) < 0)
          _exit(99);
      }
    };
    Process converter(COFF2QZ_PROGRAM, {"coff2qz", "in.coff", c.path}, dir.path(), launch);
    out.closeWrite();
    close(file);
    const std::string received = out.readAll();
    const RunResult result = converter.waitFor(kRunDeadlineSeconds);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    if (c.out == Out::pipe) {
      EXPECT_EQ(hex(Bytes(received.begin(), received.end())), kDemoImage);
    } else if (c.errorsFull) {
      EXPECT_EQ(readFile(dir.file("o.qz")), Bytes{}); // as the harness emptied it
    } else if (c.out == Out::file) {
      EXPECT_EQ(image(dir, "o.qz"), kDemoImage);
    } else {
      EXPECT_EQ(result.out, ""); // the message went to the closed output
      EXPECT_EQ(readFile(dir.file("o.qz")), Bytes{});
    }
    if (!full.empty())
      fs::remove(full);
    EXPECT_EQ(listTree(dir.path()), (std::vector<std::string>{"fd", "in.coff", "o.qz", "stdout"}));
  }
#endif
}

TEST(OutputFile, ClosedStandardDescriptorsTakeNoFileOfTheRun) {
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  struct Closed {
    const char* what;
    std::vector<int> descriptors;
  };
  const Closed cases[] = {{"standard input", {0}},
                          {"standard output", {1}},
                          {"standard error", {2}},
                          {"all three", {0, 1, 2}}};
  for (const Closed& c : cases) {
    for (const bool linked : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (linked ? ", a hard-linked output" : ""));
      TempDir dir;
      writeFile(dir.file("in.coff"), test::demoInput());
      std::vector<std::string> tree = {"in.coff", "out.qz"};
      if (linked) {
        writeFile(dir.file("out.qz"), kOlderImage);
        fs::create_hard_link(dir.file("out.qz"), dir.file("other.qz"));
        tree.insert(tree.begin() + 1, "other.qz");
      }
      Launch launch;
      const std::vector<int> descriptors = c.descriptors;
      launch.inChild = [descriptors] {
        for (int descriptor : descriptors)
          close(descriptor);
      };
      const RunResult result = runConverter({"in.coff", "out.qz"}, dir.path(), launch);
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, c.descriptors.back() == 1 || c.descriptors.size() == 3
                                ? std::string()
                                : std::string(kDemoListing));
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(image(dir, "out.qz"), kDemoImage);
      if (linked) {
        EXPECT_EQ(image(dir, "other.qz"), kDemoImage);
      }
      EXPECT_EQ(listTree(dir.path()), tree);
    }
  }
#endif
}

TEST(OutputFile, AReplacedFileKeepsItsAclAndAttributes) {
#if !defined(__linux__)
  GTEST_SKIP() << "ACLs and extended attributes are tested on Linux";
#else
  REQUIRE_FACILITY(test::Facility::hostPrograms);
  TempDir dir;
  writeFile(dir.file("in.coff"), test::demoInput());
  writeFile(dir.file("out.qz"), kOlderImage);
  setMode(dir.file("out.qz"), 0640);
  if (setxattr(dir.file("out.qz").c_str(), "user.coff2qz", "kept", 4, 0) != 0)
    GTEST_SKIP() << "the file system keeps no user attributes here";
  if (!hostCommand({"setfacl", "-m", "u:nobody:rw-,g::r--,m::rw-", "out.qz"}, dir.path()))
    GTEST_SKIP() << "setfacl (Debian package acl) does not work here";
  std::string before, after;
  ASSERT_TRUE(hostCommand({"getfacl", "-cp", "out.qz"}, dir.path(), &before));
  const ino_t inode = statOf(dir.file("out.qz")).st_ino;
  const RunResult result = runConverter({"in.coff", "out.qz"}, dir.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(image(dir, "out.qz"), kDemoImage);
  EXPECT_NE(statOf(dir.file("out.qz")).st_ino, inode) << "written in place, not replaced";
  ASSERT_TRUE(hostCommand({"getfacl", "-cp", "out.qz"}, dir.path(), &after));
  EXPECT_EQ(after, before);
  EXPECT_NE(after.find("user:nobody:rw-"), std::string::npos) << after;
  expectMode(dir.file("out.qz"), 0660); // the group bits are the ACL's mask
  // A build without Linux's attribute calls carries the ACL over through
  // libacl, and no other attribute.
  constexpr bool kUserAttributes = COFF2QZ_HAVE_LINUX_XATTR;
  if (!kUserAttributes)
    test::skipPart("the user attribute", "this build has no extended attribute calls; its ACLs "
                                         "go through libacl");
  char value[16] = {};
  EXPECT_EQ(getxattr(dir.file("out.qz").c_str(), "user.coff2qz", value, sizeof value),
            kUserAttributes ? 4 : -1);
  EXPECT_STREQ(value, kUserAttributes ? "kept" : "");
  EXPECT_EQ(listTree(dir.path()), (std::vector<std::string>{"in.coff", "out.qz"}));

  // A file without an ACL in a directory with a default ACL gets none from
  // its replacement's creation there, whether or not it has other
  // attributes.
  for (const bool attributed : {false, true}) {
    SCOPED_TRACE(attributed ? "with a user attribute" : "without attributes");
    TempDir inherits;
    writeFile(inherits.file("in.coff"), test::demoInput());
    writeFile(inherits.file("out.qz"), kOlderImage);
    if (attributed) {
      ASSERT_EQ(setxattr(inherits.file("out.qz").c_str(), "user.coff2qz", "kept", 4, 0), 0);
    }
    ASSERT_TRUE(hostCommand({"setfacl", "-d", "-m", "u:nobody:rw-", "."}, inherits.path()));
    ASSERT_TRUE(hostCommand({"getfacl", "-cp", "out.qz"}, inherits.path(), &before));
    const ino_t replaced = statOf(inherits.file("out.qz")).st_ino;
    EXPECT_EQ(runConverter({"in.coff", "out.qz"}, inherits.path()).status, 0);
    EXPECT_NE(statOf(inherits.file("out.qz")).st_ino, replaced) << "written in place";
    ASSERT_TRUE(hostCommand({"getfacl", "-cp", "out.qz"}, inherits.path(), &after));
    EXPECT_EQ(after, before);
    EXPECT_EQ(after.find("nobody"), std::string::npos) << after;
    std::memset(value, 0, sizeof value);
    EXPECT_EQ(getxattr(inherits.file("out.qz").c_str(), "user.coff2qz", value, sizeof value),
              attributed && kUserAttributes ? 4 : -1);
    EXPECT_STREQ(value, attributed && kUserAttributes ? "kept" : "");
  }
#endif
}

TEST(OutputFile, AppendOnlyFilesAndDirectories) {
#if !defined(__linux__)
  GTEST_SKIP() << "file attributes (chattr) are tested on Linux";
#else
  REQUIRE_FACILITY(test::Facility::hostPrograms);
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "hard-linked" : "one name");
    TempDir dir;
    writeFile(dir.file("in.coff"), test::demoInput());
    writeFile(dir.file("out.qz"), kOlderImage);
    if (linked)
      fs::create_hard_link(dir.file("out.qz"), dir.file("other.qz"));
    if (!hostCommand({"chattr", "+a", "out.qz"}, dir.path()))
      GTEST_SKIP() << "chattr +a needs root and a file system that has the flag";
    const RunResult result = runConverter({"in.coff", "out.qz"}, dir.path());
    hostCommand({"chattr", "-a", "out.qz"}, dir.path());
    // As for opening it directly: it may be appended to, not written over.
    EXPECT_EQ(result.status, 10);
    EXPECT_EQ(result.out, "could not open out.qz for writing\n");
    EXPECT_EQ(readFile(dir.file("out.qz")), kOlderImage);
    EXPECT_EQ(listTree(dir.path()).size(), linked ? 3u : 2u);
  }
  // A directory that keeps every entry: no temporary could go again, so
  // the file is written in place.
#if !COFF2QZ_HAVE_FS_IOC_GETFLAGS && !COFF2QZ_HAVE_ST_FLAGS
  test::skipPart("an append-only directory", "this build cannot read a directory's append-only "
                                             "flag (neither FS_IOC_GETFLAGS nor st_flags)");
  return;
#endif
  TempDir dir;
  writeFile(dir.file("in.coff"), test::demoInput());
  fs::create_directory(dir.file("kept"));
  writeFile(dir.file("kept/out.qz"), kOlderImage);
  const ino_t inode = statOf(dir.file("kept/out.qz")).st_ino;
  if (!hostCommand({"chattr", "+a", "kept"}, dir.path()))
    GTEST_SKIP() << "chattr +a needs root and a file system that has the flag";
  const RunResult result = runConverter({"in.coff", "kept/out.qz"}, dir.path());
  const std::vector<std::string> tree = listTree(dir.path());
  hostCommand({"chattr", "-a", "kept"}, dir.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, kDemoListing);
  EXPECT_EQ(image(dir, "kept/out.qz"), kDemoImage);
  EXPECT_EQ(statOf(dir.file("kept/out.qz")).st_ino, inode);
  EXPECT_EQ(tree, (std::vector<std::string>{"in.coff", "kept", "kept/out.qz"}));
#endif
}

TEST(OutputFile, ABindMountedFileIsWrittenInPlace) {
#if !defined(__linux__)
  GTEST_SKIP() << "bind mounts are tested on Linux";
#else
  TempDir dir;
  writeFile(dir.file("in.coff"), test::demoInput());
  writeFile(dir.file("source.qz"), kOlderImage);
  writeFile(dir.file("out.qz"), Bytes{'u', 'n', 'd', 'e', 'r'});
  if (mount(dir.file("source.qz").c_str(), dir.file("out.qz").c_str(), nullptr, MS_BIND, nullptr) !=
      0)
    GTEST_SKIP() << "bind mounts need root: " << std::strerror(errno);
  const RunResult result = runConverter({"in.coff", "out.qz"}, dir.path());
  const Bytes seen = readFile(dir.file("out.qz"));
  const std::vector<std::string> tree = listTree(dir.path());
  ASSERT_EQ(umount2(dir.file("out.qz").c_str(), 0), 0);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, kDemoListing);
  EXPECT_EQ(hex(seen), kDemoImage);
  EXPECT_EQ(image(dir, "source.qz"), kDemoImage);
  EXPECT_EQ(readFile(dir.file("out.qz")), (Bytes{'u', 'n', 'd', 'e', 'r'}));
  EXPECT_EQ(tree, (std::vector<std::string>{"in.coff", "out.qz", "source.qz"}));
#endif
}

#if !defined(_WIN32)
// The next line that a program writes into `pipe`, read as it comes; what
// has come after 30 seconds (a program that never writes it fails its
// test, rather than holding it).
std::string lineFrom(Pipe& pipe) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (char c = 0; c != '\n' && std::chrono::steady_clock::now() < deadline;) {
    pollfd ready{pipe.readEnd(), POLLIN, 0};
    if (poll(&ready, 1, 100) != 1)
      continue;
    if (::read(pipe.readEnd(), &c, 1) != 1)
      break;
    line += c;
  }
  return line;
}
#endif

#if !defined(_WIN32)
// Whether the part of a test that injects `rule` (none where empty) is
// skipped, and recorded as such, for want of the fault library.
bool skippedWithoutFaults(const char* rule, const char* part) {
  if (*rule == '\0' || test::faultsMissing().empty())
    return false;
  test::skipPart(part, test::faultsMissing());
  return true;
}
#endif

TEST(OutputFile, ALockHeldElsewhereIsNamedAndWaitedFor) {
  // In place, the file is locked; a run that finds another process's lock
  // says so at once and waits for it, as long as it is held; also where a
  // signal cuts its first try short.
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  for (const char* rule : {"", "flock:out.qz:errno=EINTR"}) {
    SCOPED_TRACE(rule);
    if (skippedWithoutFaults(rule, "a signal during the first try"))
      continue;
    TempDir dir;
    writeFile(dir.file("in.coff"), test::demoInput());
    writeFile(dir.file("out.qz"), kOlderImage);
    fs::create_hard_link(dir.file("out.qz"), dir.file("other.qz"));
    const int held = open(dir.file("other.qz").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_SH), 0); // as `flock -s other.qz ...` holds it
    Pipe errors;
    Launch launch;
    const int errorEnd = errors.writeEnd();
    launch.inChild = [errorEnd] { dup2(errorEnd, 2); };
    TempDir logDir;
    if (*rule != '\0')
      test::injectFault(launch, {rule, logDir.file("faults.log")});
    Process converter(COFF2QZ_PROGRAM, {"coff2qz", "in.coff", "out.qz"}, dir.path(), launch);
    errors.closeWrite();
    // The notice comes before any wait.
    EXPECT_EQ(lineFrom(errors), "coff2qz: waiting for another process's lock on out.qz\n");
    // Still waiting, the file untouched.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(readFile(dir.file("other.qz")), kOlderImage);
    close(held); // the lock goes
    const RunResult result = converter.waitFor(kRunDeadlineSeconds);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kDemoListing);
    EXPECT_EQ(errors.readAll(), "");
    EXPECT_EQ(image(dir, "other.qz"), kDemoImage);
    if (*rule != '\0') {
      EXPECT_EQ(test::faultLog(logDir.file("faults.log")).size(), 1u);
    }
  }
#endif
}

TEST(OutputFile, AFifoWhoseReaderComesLaterGetsTheWholeImage) {
  // A FIFO is opened as a direct open opens it: the run waits for a reader
  // that comes later, then writes it the whole image; also where a signal
  // cuts the wait short.
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  for (const char* rule : {"", "open@2:out.fifo:errno=EINTR"}) {
    SCOPED_TRACE(rule);
    if (skippedWithoutFaults(rule, "a signal during the wait"))
      continue;
    TempDir dir;
    writeFile(dir.file("in.coff"), test::demoInput());
    ASSERT_EQ(mkfifo(dir.file("out.fifo").c_str(), 0600), 0);
    Launch launch;
    TempDir logDir;
    if (*rule != '\0')
      test::injectFault(launch, {rule, logDir.file("faults.log")});
    Process converter(COFF2QZ_PROGRAM, {"coff2qz", "in.coff", "out.fifo"}, dir.path(), launch);
    // Time for the run to find no reader there.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Opened without waiting for a writer, so that a run that gave up holds
    // no test; what the run wrote stays in the FIFO until this end closes.
    const int reader = open(dir.file("out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const RunResult result = converter.waitFor(kRunDeadlineSeconds);
    Bytes received;
    std::uint8_t chunk[4096];
    for (ssize_t got; (got = ::read(reader, chunk, sizeof chunk)) > 0;)
      received.insert(received.end(), chunk, chunk + got);
    close(reader);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kDemoListing);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(hex(received), kDemoImage);
    EXPECT_EQ(listTree(dir.path()), (std::vector<std::string>{"in.coff", "out.fifo"}));
    if (*rule != '\0') {
      EXPECT_EQ(test::faultLog(logDir.file("faults.log")).size(), 1u);
    }
  }
#endif
}

TEST(OutputFile, AFifoGetsAnImageLargerThanItHolds) {
  // Opened without waiting, where its reader is there already, a FIFO is
  // written as a direct open writes it: the run waits while it is full.
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  TempDir dir;
  writeFile(dir.file("in.coff"), largeInput(60000));
  ASSERT_EQ(runConverter({"in.coff", "file.qz"}, dir.path()).status, 0);
  const Bytes expected = readFile(dir.file("file.qz"));
  ASSERT_GT(expected.size(), 65536u) << "more than a FIFO holds";
  ASSERT_EQ(mkfifo(dir.file("out.fifo").c_str(), 0600), 0);
  const int reader = open(dir.file("out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Process converter(COFF2QZ_PROGRAM, {"coff2qz", "in.coff", "out.fifo"}, dir.path());
  // Nothing is read until the FIFO is full (or the run has ended).
  bool full = false;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !full && std::chrono::steady_clock::now() < deadline;) {
    int held = 0;
    full = ioctl(reader, FIONREAD, &held) == 0 && held >= 65536;
    if (!full)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(full);
  ASSERT_EQ(fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) & ~O_NONBLOCK), 0);
  Bytes received;
  std::uint8_t chunk[4096];
  for (ssize_t got; (got = ::read(reader, chunk, sizeof chunk)) > 0;)
    received.insert(received.end(), chunk, chunk + got);
  close(reader);
  const RunResult result = converter.waitFor(kRunDeadlineSeconds);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "not the image a file gets";
#endif
}

TEST(OutputFile, AFileThatChangesHandsWhileARunWaitsGetsNoSetIdBitsBack) {
  // Written in place, a file gets back the set-id bits that writing takes,
  // but as it was when emptied: a set-user-id file of another user's that
  // root takes over while the run waits for its lock (the chown clears the
  // bit) must not come out set-user-id root.
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  if (geteuid() != 0)
    GTEST_SKIP() << "only root may give a file to another user";
  TempDir dir;
  writeFile(dir.file("in.coff"), test::demoInput());
  writeFile(dir.file("su"), kOlderImage);
  ASSERT_EQ(chown(dir.file("su").c_str(), kRunner, kRunner), 0);
  setMode(dir.file("su"), 04755);
  fs::create_hard_link(dir.file("su"), dir.file("su2"));
  const int held = open(dir.file("su").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  Pipe errors;
  Launch launch;
  const int errorEnd = errors.writeEnd();
  launch.inChild = [errorEnd] {
    dup2(errorEnd, 2);
#if defined(__linux__)
    prctl(PR_CAPBSET_DROP, CAP_FSETID, 0, 0, 0); // writes clear the bits, as most users' do
#endif
  };
  Process converter(COFF2QZ_PROGRAM, {"coff2qz", "in.coff", "su"}, dir.path(), launch);
  errors.closeWrite();
  EXPECT_EQ(lineFrom(errors), "coff2qz: waiting for another process's lock on su\n");
  ASSERT_EQ(chown(dir.file("su").c_str(), 0, 0), 0);
  close(held);
  const RunResult result = converter.waitFor(kRunDeadlineSeconds);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(image(dir, "su"), kDemoImage);
  EXPECT_EQ(statOf(dir.file("su")).st_uid, 0u);
  expectMode(dir.file("su"), 0755);
#endif
}

TEST(OutputFile, APathAsLongAsADirectOpenTakesConverts) {
  // 4,094 bytes: the temporary's own path would be longer than the system
  // takes, but it is made and renamed relative to the directory held.
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  TempDir dir;
  writeFile(dir.file("in.coff"), test::demoInput());
  // An absolute path of 4,094 bytes to a short name, in directories of
  // 255-byte names and one to make up the length.
  const std::string name = "out.qz";
  std::string path = dir.path();
  while (path.size() + 1 + 255 + 1 + name.size() <= 4094) {
    path += "/" + std::string(255, 'd');
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << std::strerror(errno);
  }
  if (path.size() + 1 + name.size() < 4094) {
    path += "/" + std::string(4094 - path.size() - 2 - name.size(), 'e');
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << std::strerror(errno);
  }
  path += "/" + name;
  ASSERT_EQ(path.size(), 4094u);
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over an older image" : "a new file");
    const RunResult result = runConverter({"in.coff", path}, dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kDemoListing);
    EXPECT_EQ(hex(readFile(path)), kDemoImage);
    EXPECT_EQ(listTree(path.substr(0, path.rfind('/'))).size(), 1u)
        << "no temporary may be left behind";
  }
#endif
}

TEST(OutputFile, ALinkTheKernelWouldNotFollowIsNotFollowed) {
  // In a sticky directory that anyone may write, the kernel follows a link
  // only for its owner or where the directory's owner owns it
  // (fs.protected_symlinks); the resolution, which follows links itself,
  // keeps to that. Root makes the link another user's.
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  if (geteuid() != 0)
    GTEST_SKIP() << "only root may make another user's link";
  TempDir dir;
  setMode(dir.path(), 01777);
  writeFile(dir.file("in.coff"), test::demoInput());
  TempDir elsewhere;
  writeFile(elsewhere.file("target"), kOlderImage);
  fs::create_symlink(elsewhere.file("target"), dir.file("out.qz"));
  ASSERT_EQ(lchown(dir.file("out.qz").c_str(), kRunner, kRunner), 0);
  std::ifstream setting("/proc/sys/fs/protected_symlinks");
  int protectedSymlinks = 1;
  setting >> protectedSymlinks;
#if !COFF2QZ_HAVE_PROTECTED_SYSCTLS
  if (protectedSymlinks != 0)
    GTEST_SKIP() << "this build reads no fs.protected_symlinks, which is on here";
#endif
  const RunResult result = runConverter({"in.coff", "out.qz"}, dir.path());
  if (protectedSymlinks != 0) {
    EXPECT_EQ(result.status, 10);
    EXPECT_EQ(result.out, "could not open out.qz for writing\n");
    EXPECT_EQ(readFile(elsewhere.file("target")), kOlderImage);
  } else {
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(image(elsewhere, "target"), kDemoImage);
  }
  EXPECT_TRUE(fs::is_symlink(dir.file("out.qz")));
#endif
}

TEST(OutputFile, ALinkFlippedDuringTheRunsGivesNoFileAnotherOwner) {
  // Root converts into a directory of another user's, who keeps turning
  // the output's name from a link to a 0666 file of their own into a link
  // to a root file in a directory of root's alone. Whichever each run
  // meets, no file may change its owner, group or mode: not the root file
  // outside the user's directory, nor the user's own.
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  if (geteuid() != 0)
    GTEST_SKIP() << "the race matters where root writes into another user's directory; "
                    "only root can set it up";
#if !defined(RENAME_EXCHANGE)
  GTEST_SKIP() << "the other user flips the link with renameat2's RENAME_EXCHANGE, which this "
                  "system lacks";
#else
  TempDir base;
  setMode(base.path(), 0755);
  writeFile(base.file("in.coff"), test::demoInput());
  ASSERT_EQ(mkdir(base.file("user").c_str(), 0755), 0);
  ASSERT_EQ(chown(base.file("user").c_str(), kRunner, kRunner), 0);
  writeFile(base.file("user/mine"), kOlderImage);
  ASSERT_EQ(chown(base.file("user/mine").c_str(), kRunner, kRunner), 0);
  setMode(base.file("user/mine"), 0666);
  ASSERT_EQ(mkdir(base.file("rootonly").c_str(), 0700), 0);
  writeFile(base.file("rootonly/secret"), kOlderImage);
  setMode(base.file("rootonly/secret"), 0644);
  fs::create_symlink("mine", base.file("user/out.qz"));
  ASSERT_EQ(lchown(base.file("user/out.qz").c_str(), kRunner, kRunner), 0);

  // The other user, flipping the link by renaming prepared ones over it.
  const std::string toSecret = base.file("user/.secret");
  const std::string output = base.file("user/out.qz"), secret = base.file("rootonly/secret");
  const pid_t flipper = fork();
  ASSERT_GE(flipper, 0);
  if (flipper == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kRunner) != 0 || setuid(kRunner) != 0)
      _exit(125);
    // One call a flip: the two links change places.
    if (symlink(secret.c_str(), toSecret.c_str()) != 0)
      _exit(124);
    for (;;)
      if (renameat2(AT_FDCWD, toSecret.c_str(), AT_FDCWD, output.c_str(), RENAME_EXCHANGE) != 0)
        _exit(124);
  }
  int failed = 0, ran = 0;
  for (; ran < 300 && failed == 0; ++ran) {
    const RunResult result = runConverter({"in.coff", "user/out.qz"}, base.path());
    failed += result.status != 0;
    // Whichever file a run replaced, it has that file's own owner and mode.
    const struct stat root = statOf(secret), users = statOf(base.file("user/mine"));
    if (root.st_uid != 0 || root.st_gid != 0 || (root.st_mode & 07777) != 0644 ||
        users.st_uid != kRunner || users.st_gid != kRunner || (users.st_mode & 07777) != 0666) {
      ADD_FAILURE() << "run " << ran << ": the root file is now " << root.st_uid << ":"
                    << root.st_gid << " " << std::oct << (root.st_mode & 07777) << ", the user's "
                    << std::dec << users.st_uid << ":" << users.st_gid << " " << std::oct
                    << (users.st_mode & 07777);
      break;
    }
  }
  kill(flipper, SIGKILL);
  int status = 0;
  waitpid(flipper, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the other user's flipping stopped early";
  EXPECT_EQ(failed, 0);
  RecordProperty("runs", ran);
  EXPECT_EQ(listTree(base.file("rootonly")), std::vector<std::string>{"secret"});
  const Bytes kept = readFile(secret);
  EXPECT_TRUE(kept == kOlderImage || hex(kept) == kDemoImage);
#endif
#endif
}

TEST(OutputFile, NamesExchangedWithTheOutputMeanwhileLeaveEveryFileFindable) {
  // Another process keeps exchanging the output's name with a directory's
  // and with a file's, while runs replace the output. Whatever each run
  // meets, every file and the directory stay whole, and no file is
  // emptied: a run that succeeds has put the new image under one of the
  // names in the place of one file (the old one, or the other file where
  // that had taken the output's place), and nothing stays under a hidden
  // name; one that fails has removed nothing, and leaves something under
  // the temporary's name only where the other process took the new image
  // itself away from the output's name.
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  const Bytes others = {'a', ' ', 'u', 's', 'e', 'r', '\'', 's', ' ', 'f', 'i', 'l', 'e'};
  const Bytes inside = {'k', 'e', 'p', 't'};
  TempDir dir;
  writeFile(dir.file("in.coff"), test::demoInput());
  const std::string output = dir.file("out.qz"), other = dir.file("user"), folder = dir.file("d");
  const std::vector<std::string> names = {"out.qz", "user", "d"};
  // The names each run leaves, and what they hold.
  int runs = 0, failures = 0, leftovers = 0, imageMoved = 0, violations = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  for (; runs < 200 && (runs < 20 || std::chrono::steady_clock::now() < deadline); ++runs) {
    for (const std::string& name : names)
      fs::remove_all(dir.file(name));
    writeFile(output, kOlderImage);
    writeFile(other, others);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    writeFile(folder + "/keep", inside);
    const pid_t racer = fork();
    ASSERT_GE(racer, 0);
    if (racer == 0)
      for (;;) {
        renameat2(AT_FDCWD, output.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE);
        renameat2(AT_FDCWD, output.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
      }
    const RunResult result = runConverter({"in.coff", "out.qz"}, dir.path());
    kill(racer, SIGKILL);
    int racerStatus = 0;
    ASSERT_EQ(waitpid(racer, &racerStatus, 0), racer);
    ASSERT_TRUE(WIFSIGNALED(racerStatus)) << "the racer stopped by itself";
    failures += result.status != 0;
    // What a name holds: "dir", or a file's contents.
    std::string wrong;
    const auto heldAt = [&](const std::string& path) -> std::string {
      if (fs::is_directory(path)) {
        if (listTree(path) != std::vector<std::string>{"keep"} ||
            readFile(path + "/keep") != inside)
          wrong += "the directory lost its file; ";
        return "dir";
      }
      const Bytes bytes = readFile(path);
      return bytes == kOlderImage       ? "old"
             : bytes == others          ? "other"
             : hex(bytes) == kDemoImage ? "new"
                                        : "bytes:" + hex(bytes);
    };
    std::vector<std::string> held;
    for (const std::string& name : names)
      held.push_back(heldAt(dir.file(name)));
    std::sort(held.begin(), held.end());
    const std::vector<std::string> tree = listTree(dir.path());
    std::vector<std::string> hiddenHeld;
    std::size_t hiddenEntries = 0;
    for (const std::string& name : tree)
      if (name.rfind(".out.qz.", 0) == 0) {
        ++hiddenEntries;
        if (name.find('/') == std::string::npos)
          hiddenHeld.push_back(heldAt(dir.file(name)));
      }
    if (result.status == 0) {
      // The new image took the place of one of the two files.
      const std::vector<std::string> oldGone = {"dir", "new", "other"};
      const std::vector<std::string> otherGone = {"dir", "new", "old"};
      if (held != oldGone && held != otherGone)
        wrong += "a run that succeeded left the wrong files; ";
      if (!hiddenHeld.empty())
        wrong += "a hidden name is left; ";
    } else {
      EXPECT_EQ(result.status, 10) << result.out;
      // Where the other process moved the new image itself away from the
      // output's name, what the exchange brought has no name of its own to
      // go back to (the output's holds another's file by then): it stays,
      // whole, under the temporary's, the one entry there, and every other
      // is where the other process put it.
      std::vector<std::string> all = held;
      all.insert(all.end(), hiddenHeld.begin(), hiddenHeld.end());
      std::sort(all.begin(), all.end());
      const bool moved =
          hiddenHeld.size() == 1 && all == std::vector<std::string>{"dir", "new", "old", "other"};
      imageMoved += moved;
      if (!moved && held != std::vector<std::string>{"dir", "old", "other"})
        wrong += "a run that failed left the wrong files; ";
      if (!moved && !hiddenHeld.empty())
        wrong += "a hidden name is left; ";
    }
    leftovers += !hiddenHeld.empty();
    // The input, the three names, the directory's file where it is not
    // hidden, and what is under hidden names.
    const bool directoryHidden =
        std::find(hiddenHeld.begin(), hiddenHeld.end(), "dir") != hiddenHeld.end();
    if (tree.size() != 1 + names.size() + (directoryHidden ? 0 : 1) + hiddenEntries)
      wrong += "other entries in the directory; ";
    if (!wrong.empty()) {
      ++violations;
      std::string found;
      for (const std::string& name : held)
        found += " " + name;
      if (violations <= 3)
        ADD_FAILURE() << "run " << runs << ", status " << result.status << ": " << wrong
                      << "the names hold" << found << "; " << tree.size() << " entries";
    }
    for (const std::string& name : tree)
      if (name.rfind(".out.qz.", 0) == 0)
        fs::remove_all(dir.file(name));
  }
  RecordProperty("runs", runs);
  RecordProperty("failures", failures);
  RecordProperty("leftovers", leftovers);
  RecordProperty("imageMoved", imageMoved);
  std::printf("%d runs, %d failed (status 10), %d left a hidden name (%d with the image moved "
              "away), %d broke the rules\n",
              runs, failures, leftovers, imageMoved, violations);
  EXPECT_EQ(violations, 0);
#else
  GTEST_SKIP() << "no exchange of names here";
#endif
}

#if !defined(_WIN32)
// The name of slot `slot` of `output`'s temporaries as another machine
// would give it: this machine's tag with its first letter changed.
std::string slotElsewhere(const std::string& output, unsigned slot) {
  std::string name = platform::temporarySlotName(output, slot);
  const std::size_t tag = output.size() + 2; // past "." NAME "."
  name[tag] = name[tag] == 'a' ? 'b' : 'a';
  return name;
}
#endif

TEST(OutputFile, WhatARunThatIsGoneLeftInATemporarysSlotIsRemovedByTheNext) {
  // The first slots' names of the output's temporaries, as a run that
  // SIGKILL ended leaves them: the next run removes a regular file of its
  // own user's that no process holds locked (a run under way holds its
  // temporary locked), and nothing else; where both slots are held, its
  // temporary takes a random name.
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  const std::string slot0 = platform::temporarySlotName("out.qz", 0),
                    slot1 = platform::temporarySlotName("out.qz", 1);
  if (slot0.empty())
    GTEST_SKIP() << "this machine has no name: temporaries take no slots";
  const bool root = geteuid() == 0;
  enum class Kind { ended, live, othersFile, symlink, directory, fifo, hardLink };
  struct Planted {
    std::string name;
    Kind kind;
  };
  struct Case {
    const char* what;
    std::vector<Planted> planted;
    std::vector<std::string> removed;
    // Root replaces another user's output (whose temporary that user's
    // from the start), in a directory that is sticky or not.
    bool othersOutput = false;
    bool sticky = false;
  };
  const Case cases[] = {
      {"an ended run's temporary in the first slot", {{slot0, Kind::ended}}, {slot0}},
      {"in the second slot", {{slot1, Kind::ended}}, {slot1}},
      {"in both", {{slot0, Kind::ended}, {slot1, Kind::ended}}, {slot0, slot1}},
      {"a live run's in the first slot, an ended one's in the second",
       {{slot0, Kind::live}, {slot1, Kind::ended}},
       {slot1}},
      {"live runs' in both slots", {{slot0, Kind::live}, {slot1, Kind::live}}, {}},
      {"another user's", {{slot0, Kind::othersFile}}, {}},
      {"a symlink", {{slot0, Kind::symlink}}, {}},
      {"a directory", {{slot0, Kind::directory}}, {}},
      {"a FIFO", {{slot1, Kind::fifo}}, {}},
      {"another name of a file of the user's", {{slot0, Kind::hardLink}}, {}},
      {"another machine's", {{slotElsewhere("out.qz", 0), Kind::ended}}, {}},
      {"another output's", {{platform::temporarySlotName("other.qz", 0), Kind::ended}}, {}},
      {"a random name's", {{".out.qz.k3x9zq", Kind::ended}}, {}},
      {"root's ended run's, for another user's output, that user's",
       {{slot0, Kind::othersFile}},
       {slot0},
       true},
      {"the same in a sticky directory", {{slot0, Kind::othersFile}}, {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!root && std::any_of(c.planted.begin(), c.planted.end(),
                             [](const Planted& p) { return p.kind == Kind::othersFile; })) {
      test::skipPart(c.what, "only root can give a file to another user");
      continue;
    }
    TempDir dir;
    writeFile(dir.file("in.coff"), test::demoInput());
    writeFile(dir.file("target"), kOlderImage);
    writeFile(dir.file("out.qz"), kOlderImage);
    if (c.othersOutput) {
      ASSERT_EQ(chown(dir.file("out.qz").c_str(), kRunner, kRunner), 0);
    }
    if (c.sticky) {
      ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    }
    std::vector<std::string> expected = {"in.coff", "out.qz", "target"};
    std::vector<int> locks;
    for (const Planted& planted : c.planted) {
      const std::string path = dir.file(planted.name);
      switch (planted.kind) {
      case Kind::symlink:
        fs::create_symlink("target", path);
        break;
      case Kind::directory:
        fs::create_directory(path);
        writeFile(path + "/keep", kOlderImage);
        expected.push_back(planted.name + "/keep");
        break;
      case Kind::fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
      case Kind::hardLink:
        fs::create_hard_link(dir.file("target"), path);
        break;
      default:
        writeFile(path, kOlderImage);
        break;
      }
      if (planted.kind == Kind::othersFile) {
        ASSERT_EQ(chown(path.c_str(), kRunner, kRunner), 0);
      }
      if (planted.kind == Kind::live) {
        // As a run under way holds its temporary.
        const int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        locks.push_back(held);
      }
      if (std::find(c.removed.begin(), c.removed.end(), planted.name) == c.removed.end())
        expected.push_back(planted.name);
    }
    std::sort(expected.begin(), expected.end());
    const RunResult result = runConverter({"in.coff", "out.qz"}, dir.path());
    for (const int held : locks)
      close(held);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kDemoListing);
    EXPECT_EQ(hex(readFile(dir.file("out.qz"))), kDemoImage);
    EXPECT_EQ(listTree(dir.path()), expected);
    // What stays is as it was.
    for (const std::string& name : expected)
      if (name != "out.qz" && name != "in.coff" && fs::is_regular_file(dir.file(name))) {
        EXPECT_EQ(readFile(dir.file(name)), kOlderImage) << name;
      }
  }
#else
  GTEST_SKIP() << "what a killed run leaves is removed on POSIX systems";
#endif
}

TEST(OutputFile, RunsIntoOneOutputAtOnceEachWriteItWholeAndLeaveNothingBehind) {
  // Eight runs at a time into the same output, three times over: they
  // contend for the temporary's slots (and for a slot's name while one
  // takes it for what an ended run left), and each replaces the output
  // whole; no hidden name stays.
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  TempDir dir;
  writeFile(dir.file("in.coff"), test::demoInput());
  writeFile(dir.file("out.qz"), kOlderImage);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<Process>> runs;
    for (int i = 0; i < 8; ++i)
      runs.push_back(std::make_unique<Process>(
          COFF2QZ_PROGRAM, std::vector<std::string>{"coff2qz", "in.coff", "out.qz"}, dir.path()));
    for (auto& run : runs) {
      const RunResult result = run->waitFor(kRunDeadlineSeconds);
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, kDemoListing);
    }
    EXPECT_EQ(hex(readFile(dir.file("out.qz"))), kDemoImage);
    EXPECT_EQ(listTree(dir.path()), (std::vector<std::string>{"in.coff", "out.qz"}));
  }
#else
  GTEST_SKIP() << "the slots of temporaries are POSIX systems'";
#endif
}

TEST(OutputFile, TheCallsOfARunNameTheOutputOnlyThroughItsDirectory) {
  // Every system call of a run that names the output or its temporary, as
  // strace shows them: each relative to the directory held open, and the
  // temporary only made, renamed and removed by its name; a replacement's
  // temporary is made private (0600) until it has the replaced file's
  // attributes, a new file's as creating the output directly would make it.
  REQUIRE_FACILITY(test::Facility::hostPrograms);
#if defined(__linux__) && !defined(COFF2QZ_TEST_EMULATOR)
  std::string version;
  if (!hostCommand({"strace", "-V"}, ".", &version))
    GTEST_SKIP() << "strace (Debian package strace) is not here";
  struct CallCase {
    const char* what;
    std::function<void(const TempDir&)> setup;
    const char* temporaryMode; // as the temporary is created; null for none
  };
  const CallCase cases[] = {
      {"a new file", {}, "0666"},
      {"a replaced file", [](const TempDir& dir) { writeFile(dir.file("out.qz"), kOlderImage); },
       "0600"},
      {"a file written in place",
       [](const TempDir& dir) {
         writeFile(dir.file("out.qz"), kOlderImage);
         fs::create_hard_link(dir.file("out.qz"), dir.file("other.qz"));
       },
       nullptr},
      {"a symlink to a file elsewhere",
       [](const TempDir& dir) {
         fs::create_directory(dir.file("sub"));
         writeFile(dir.file("sub/out.qz"), kOlderImage);
         fs::create_symlink("sub/out.qz", dir.file("link.qz"));
       },
       "0600"},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir, logDir;
    writeFile(dir.file("in.coff"), test::demoInput());
    if (c.setup)
      c.setup(dir);
    const std::string output = fs::exists(dir.file("link.qz")) ? "link.qz" : "out.qz";
    const std::string log = logDir.file("calls");
    std::string ignored;
    // The leak checker of a sanitized build cannot work under a tracer.
    if (!hostCommand({"strace", "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", log,
                      COFF2QZ_PROGRAM, "in.coff", output},
                     dir.path(), &ignored))
      GTEST_SKIP() << "strace cannot trace here (ptrace refused?)";
    EXPECT_EQ(readFile(dir.file(output)), test::fromHex(kDemoImage));
    std::ifstream in(log);
    int named = 0;
    std::vector<std::string> temporaryModes;
    for (std::string line; std::getline(in, line);) {
      if (line.find("out.qz") == std::string::npos && line.find("link.qz") == std::string::npos)
        continue;
      if (line.find("execve(") != std::string::npos)
        continue; // the command line
      ++named;
      SCOPED_TRACE(line);
      // "PID  CALL(ARGUMENTS) = RESULT", the process id padded with blanks.
      const std::size_t start = line.find_first_not_of("0123456789 ");
      const std::string call = line.substr(start, line.find('(') - start);
      EXPECT_EQ(line.find("AT_FDCWD"), std::string::npos) << "named from the working directory";
      EXPECT_TRUE(call == "openat" || call == "newfstatat" || call == "fstatat64" ||
                  call == "renameat" || call == "renameat2" || call == "unlinkat" ||
                  call == "readlinkat")
          << "a call that takes the name where a descriptor serves";
      if (line.find("\".out.qz.") != std::string::npos && call == "openat") {
        EXPECT_NE(line.find("O_CREAT|O_EXCL"), std::string::npos) << "opened again by its name";
        // "openat(DIR, NAME, FLAGS, MODE) = DESCRIPTOR"
        const std::size_t result = line.rfind(") = ");
        const std::size_t comma = line.rfind(", ", result);
        if (result != std::string::npos && comma != std::string::npos)
          temporaryModes.push_back(line.substr(comma + 2, result - comma - 2));
      }
    }
    EXPECT_GT(named, 0) << "strace saw no call naming the output";
    EXPECT_EQ(temporaryModes, c.temporaryMode == nullptr
                                  ? std::vector<std::string>{}
                                  : std::vector<std::string>{c.temporaryMode});
  }
#else
  GTEST_SKIP() << "strace traces Linux programs run natively";
#endif
}

#if !defined(_WIN32)
extern "C" void ignoreSignal(int) {}
#endif

// How many descriptors this process has open, where the system lists
// them (/proc/self/fd); -1 elsewhere.
long openDescriptors() {
#if defined(_WIN32)
  return -1;
#else
  std::error_code error;
  fs::directory_iterator entries("/proc/self/fd", error);
  if (error)
    return -1;
  long count = 0;
  for (; entries != fs::directory_iterator(); entries.increment(error))
    ++count;
  return error ? -1 : count;
#endif
}

TEST(OutputFileInProcess, OneOutputAfterAnotherEachCleansUpAfterItself) {
  // A signal handler of the program's own is back once an output is done,
  // and no descriptor of an output (its directory, its file, the
  // temporary's) stays open.
#if !defined(_WIN32)
  struct sigaction own {
  }, previous{}, seen{};
  own.sa_handler = ignoreSignal;
  sigemptyset(&own.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &own, &previous), 0);
#endif
  TempDir dir;
  const long descriptorsBefore = openDescriptors();
  // A new file, the same file replaced, then written in place (it has a
  // second name by then).
  for (const char* contents : {"first", "second", "third"}) {
    SCOPED_TRACE(contents);
    if (std::string(contents) == "third")
      fs::create_hard_link(dir.file("out.qz"), dir.file("other.qz"));
    OutputFile output;
    ASSERT_TRUE(output.open(dir.file("out.qz"), nullptr));
    EXPECT_EQ(output.writesInPlace(), std::string(contents) == "third");
    ASSERT_TRUE(output.begin());
    ASSERT_GE(std::fputs(contents, output.stream()), 0);
    EXPECT_TRUE(output.commit());
    EXPECT_EQ(test::readText(dir.file("out.qz")), contents);
  }
  EXPECT_EQ(test::readText(dir.file("other.qz")), "third");
  EXPECT_EQ(listTree(dir.path()), (std::vector<std::string>{"other.qz", "out.qz"}));
  if (descriptorsBefore < 0) {
    test::skipPart("the descriptors left open", "the system lists no descriptors in /proc/self/fd");
  } else {
    EXPECT_EQ(openDescriptors(), descriptorsBefore) << "an output left a descriptor open";
  }
#if !defined(_WIN32)
  ASSERT_EQ(sigaction(SIGUSR1, &previous, &seen), 0);
  EXPECT_EQ(seen.sa_handler, &ignoreSignal);
#endif
}

TEST(OutputFileInProcess, ASecondOutputWhileOneIsArmedFails) {
  // One output at a time: while the first has a temporary that a signal
  // would take away, a second, replaced or written in place, is refused,
  // and changes nothing; the first is then put in place as usual.
  struct SecondCase {
    const char* what;
    bool linked; // a second name: written in place
  };
  for (const SecondCase& c : {SecondCase{"a new file", false}, SecondCase{"in place", true}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<std::string> tree = {"first.qz"};
    if (c.linked) {
      writeFile(dir.file("second.qz"), kOlderImage);
      fs::create_hard_link(dir.file("second.qz"), dir.file("other.qz"));
      tree = {"first.qz", "other.qz", "second.qz"};
    }
    OutputFile first;
    ASSERT_TRUE(first.open(dir.file("first.qz"), nullptr));
    ASSERT_FALSE(first.writesInPlace());
    ASSERT_TRUE(first.begin());
    ASSERT_GE(std::fputs("first", first.stream()), 0);
    {
      OutputFile second;
      EXPECT_FALSE(second.open(dir.file("second.qz"), nullptr));
      EXPECT_FALSE(second.begin());
    }
    EXPECT_EQ(listTree(dir.path()).size(), c.linked ? 3u : 1u) << "only the first's temporary";
    EXPECT_TRUE(first.commit());
    EXPECT_EQ(test::readText(dir.file("first.qz")), "first");
    if (c.linked) {
      EXPECT_EQ(readFile(dir.file("second.qz")), kOlderImage);
    }
    EXPECT_EQ(listTree(dir.path()), tree);
  }
}

TEST(OutputFileInProcess, ALongNameGetsTheLongestTemporaryNameThatFits) {
  // 255 bytes at most, cut at a character's start: ".NAME." and then, on
  // POSIX systems, the first slot's tag, "MACHINE.0" (see
  // temporarySlotName), elsewhere six random letters or digits.
  std::string tail;
#if !defined(_WIN32)
  const std::string slot = platform::temporarySlotName("n", 0);
  if (!slot.empty())
    tail = slot.substr(3); // past ".n."
#endif
  const std::size_t tailBytes = tail.empty() ? 6 : tail.size();
  struct NameCase {
    std::string name;
    std::size_t leafBytes; // of the temporary's name
  };
  std::string accented;
  for (int i = 0; i < 127; ++i)
    accented += "\xC3\xA9"; // e with an acute accent
  // The accented name keeps as many whole characters as fit.
  const NameCase cases[] = {{kLongName, 255},
                            {accented, 2 + tailBytes + (255 - 2 - tailBytes) / 2 * 2},
                            {"out.qz", 2 + tailBytes + 6}};
  TempDir dir;
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name.size());
    platform::OutputEntry entry;
    ASSERT_TRUE(platform::resolveOutput(dir.file(c.name), entry));
    platform::Temporary temporary;
    ASSERT_EQ(platform::createTemporary(entry, false, temporary), platform::CreateOutcome::created);
    const std::string leaf = temporary.name;
    EXPECT_EQ(leaf.size(), c.leafBytes);
    EXPECT_EQ(listTree(dir.path()), std::vector<std::string>{leaf});
    // NAME the start of the name.
    const std::string kept = leaf.substr(1, leaf.size() - tailBytes - 2);
    EXPECT_EQ(c.name.compare(0, kept.size(), kept), 0) << leaf;
    EXPECT_EQ(leaf[leaf.size() - tailBytes - 1], '.');
    if (!tail.empty()) {
      EXPECT_EQ(leaf.substr(leaf.size() - tailBytes), tail);
    }
    platform::removeTemporary(entry, temporary);
  }
  EXPECT_EQ(listTree(dir.path()), std::vector<std::string>{});
}

TEST(OutputFileInProcess, ATemporaryUnderWayIsNoLeftoverToAnotherRun) {
  // This process's temporary takes the first slot; a run into the same
  // output meanwhile leaves it alone and writes the image through the
  // second, which it removes.
#if !defined(_WIN32)
  const std::string slot0 = platform::temporarySlotName("out.qz", 0);
  if (slot0.empty())
    GTEST_SKIP() << "this machine has no name: temporaries take no slots";
  TempDir dir;
  writeFile(dir.file("in.coff"), test::demoInput());
  writeFile(dir.file("out.qz"), kOlderImage);
  platform::OutputEntry entry;
  ASSERT_TRUE(platform::resolveOutput(dir.file("out.qz"), entry));
  platform::Temporary temporary;
  ASSERT_EQ(platform::createTemporary(entry, true, temporary), platform::CreateOutcome::created);
  EXPECT_EQ(temporary.name, slot0);
  const RunResult result = runConverter({"in.coff", "out.qz"}, dir.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(hex(readFile(dir.file("out.qz"))), kDemoImage);
  EXPECT_EQ(listTree(dir.path()), (std::vector<std::string>{slot0, "in.coff", "out.qz"}));
  platform::removeTemporary(entry, temporary);
  EXPECT_EQ(listTree(dir.path()), (std::vector<std::string>{"in.coff", "out.qz"}));
#else
  GTEST_SKIP() << "the slots of temporaries are POSIX systems'";
#endif
}

TEST(OutputFileInProcess, StickyDirectoriesKeepTheKernelsRules) {
  // The rules that the resolution applies where it does the kernel's work
  // itself, for each setting: 0 off, 1 on, 2 also for group-writable
  // directories (creating).
  constexpr long long kDirectoryOwner = 10, kMe = 20, kOther = 30;
  struct FollowCase {
    unsigned mode;
    long long linkOwner;
    int setting;
    bool refused;
  };
  const FollowCase follows[] = {
      {01777, kOther, 1, true},           // /tmp, another user's link
      {01777, kOther, 0, false},          // the rule off
      {01777, kMe, 1, false},             // one's own link
      {01777, kDirectoryOwner, 1, false}, // the directory owner's
      {00777, kOther, 1, false},          // not sticky
      {01775, kOther, 1, false},          // sticky, but not world-writable
  };
  for (const FollowCase& c : follows) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << std::dec << ", owner " << c.linkOwner
                                    << ", setting " << c.setting);
    EXPECT_EQ(platform::followRefused({c.mode, kDirectoryOwner}, c.linkOwner, kMe, c.setting),
              c.refused);
  }
  struct CreateCase {
    unsigned mode;
    long long fileOwner;
    int setting;
    bool refused;
  };
  const CreateCase creates[] = {
      {01777, kOther, 1, true},           // another user's file in /tmp
      {01777, kOther, 0, false},          // the rule off
      {01777, kMe, 1, false},             // one's own
      {01777, kDirectoryOwner, 1, false}, // the directory owner's
      {00777, kOther, 2, false},          // not sticky
      {01770, kOther, 1, false},          // group-writable only: setting 2 alone
      {01770, kOther, 2, true},
      {01750, kOther, 2, false}, // nobody else may write it
  };
  for (const CreateCase& c : creates) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << std::dec << ", owner " << c.fileOwner
                                    << ", setting " << c.setting);
    EXPECT_EQ(platform::createRefused({c.mode, kDirectoryOwner}, c.fileOwner, kMe, c.setting),
              c.refused);
  }
}

#if !defined(_WIN32)
// The sticky directories of the tests below, in a directory of root's:
// s (01777) and g (01770, kRunner's group), holding another user's links,
// files and FIFOs; o (0777), where the links lead; lp (0777), where d is a
// link to lp itself and hopI a link to d/hopI+1 (hop21 to d/made).
constexpr uid_t kStickyOwner = 1234;

void makeStickyTree(const TempDir& dir) {
  const auto own = [&dir](const std::string& name) {
    if (lchown(dir.file(name).c_str(), kStickyOwner, kStickyOwner) != 0)
      throw std::runtime_error("cannot chown " + name);
  };
  for (const auto& [name, mode] :
       {std::pair<const char*, unsigned>{"s", 01777}, {"g", 01770}, {"o", 0777}, {"lp", 0777}}) {
    fs::create_directory(dir.file(name));
    setMode(dir.file(name), mode);
  }
  if (chown(dir.file("g").c_str(), 0, kRunner) != 0)
    throw std::runtime_error("cannot chown g");
  fs::create_symlink(".", dir.file("lp/d"));
  for (int i = 1; i <= 21; ++i)
    fs::create_symlink(i == 21 ? "d/made" : "d/hop" + std::to_string(i + 1),
                       dir.file("lp/hop" + std::to_string(i)));
  writeFile(dir.file("o/target"), kOlderImage);
  setMode(dir.file("o/target"), 0666);
  fs::create_symlink("../o/target", dir.file("s/link"));
  own("s/link");
  fs::create_symlink("../o", dir.file("s/dl"));
  own("s/dl");
  fs::create_symlink("dl", dir.file("s/dl2")); // root's, to another user's
  fs::create_symlink("s", dir.file("x"));
  for (const char* name : {"s/file", "g/file", "s/roots", "lp/made"}) {
    writeFile(dir.file(name), kOlderImage);
    setMode(dir.file(name), 0666);
  }
  own("s/file");
  own("g/file");
  for (const char* name : {"s/fifo", "g/fifo"}) {
    if (mkfifo(dir.file(name).c_str(), 0666) != 0)
      throw std::runtime_error("cannot make a FIFO");
    setMode(dir.file(name), 0666);
    own(name);
  }
}

// What a direct open of each path of makeStickyTree does, for each round
// of settings (0: all off; 1: all on; 2: fs.protected_symlinks on,
// fs.protected_regular and fs.protected_fifos at 2).
enum class Opens { yes, refused, waits, loops, waitsThenFails };
struct StickyCase {
  const char* path;
  const char* reaches; // the file opened
  Opens rounds[3];
};
const StickyCase kStickyCases[] = {
    // fs.protected_symlinks: a link at the end of the path alone.
    {"s/link", "o/target", {Opens::yes, Opens::refused, Opens::refused}},
    // x, on the way, is root's link to s.
    {"x/link", "o/target", {Opens::yes, Opens::refused, Opens::refused}},
    {"s/dl/target", "o/target", {Opens::yes, Opens::yes, Opens::yes}},
    {"s/dl2/target", "o/target", {Opens::yes, Opens::yes, Opens::yes}}, // dl at the end of dl2
    // fs.protected_regular and fs.protected_fifos.
    {"s/file", "s/file", {Opens::yes, Opens::refused, Opens::refused}},
    {"g/file", "g/file", {Opens::yes, Opens::yes, Opens::refused}},
    {"s/fifo", "s/fifo", {Opens::waits, Opens::refused, Opens::refused}},
    {"g/fifo", "g/fifo", {Opens::waits, Opens::waits, Opens::refused}},
    {"s/roots", "s/roots", {Opens::yes, Opens::yes, Opens::yes}}, // the directory owner's
    // 40 links in all, counting each d; 42.
    {"lp/hop2", "lp/made", {Opens::yes, Opens::yes, Opens::yes}},
    {"lp/hop1", "lp/made", {Opens::loops, Opens::loops, Opens::loops}},
};
const char* const kOpensText[] = {"opened", "refused (EACCES)", "waits for a reader",
                                  "too many links (ELOOP)", "waits for a reader, then fails"};

// Runs `attempt` (which opens `fifo`, or another file) and gives its
// result, with `waited`: whether it was still waiting after a moment (a
// few seconds where no wait is expected), when a reader comes (a FIFO's
// open with none waits; a refused one does not).
int attemptOpen(const std::function<int()>& attempt, const std::string& fifo, bool waitExpected,
                bool& waited) {
  std::future<int> done = std::async(std::launch::async, attempt);
  const auto grace = waitExpected ? std::chrono::milliseconds(500) : std::chrono::seconds(10);
  waited = done.wait_for(grace) != std::future_status::ready;
  if (!waited)
    return done.get();
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int result = done.get();
  if (reader >= 0)
    close(reader);
  return result;
}

// The outcome of an open that gave `error` (0 for none), after a wait for
// a reader or at once: a refusal that comes only once a reader has come
// is no direct open's.
Opens outcomeOf(int error, bool waited) {
  EXPECT_TRUE(error == 0 || error == EACCES || error == ELOOP) << std::strerror(error);
  if (waited)
    return error == 0 ? Opens::waits : Opens::waitsThenFails;
  return error == EACCES ? Opens::refused : error == ELOOP ? Opens::loops : Opens::yes;
}
#endif

TEST(OutputFileInProcess, EntriesThatNameTheProcesssDescriptorsAreLeftToTheSystem) {
  // An entry of the directory of this process's descriptors names the file
  // that the descriptor has open, whatever its text says (on Linux a path
  // that may name another file by now, on macOS no link at all): the
  // system alone resolves it, and the output is written in place. So
  // reached directly, through /dev/fd and through a link of the test's
  // own; a number that no descriptor has is no file to write.
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  TempDir dir;
  writeFile(dir.file("held.qz"), kOlderImage);
  const int held = open(dir.file("held.qz").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The file moves away from the name that a link's text may give.
  fs::rename(dir.file("held.qz"), dir.file("moved.qz"));
  const std::string own = COFF2QZ_DESCRIPTOR_DIRECTORY;
  const std::string number = std::to_string(held);
  fs::create_symlink(own + "/" + number, dir.file("link"));
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {
      {"in the descriptors' own directory", own + "/" + number},
      {"through /dev/fd", "/dev/fd/" + number},
      {"through a link to it", dir.file("link")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (access(c.path.c_str(), F_OK) != 0) {
      test::skipPart(c.what, c.path + " is not there");
      continue;
    }
    platform::OutputEntry entry;
    ASSERT_TRUE(platform::resolveOutput(c.path, entry)) << std::strerror(errno);
    EXPECT_TRUE(entry.resolvedBySystem) << "to be written in place";
    EXPECT_EQ(static_cast<int>(entry.status.kind), static_cast<int>(platform::PathKind::regular));
    ASSERT_TRUE(entry.file.valid());
    struct stat opened {};
    ASSERT_EQ(fstat(static_cast<int>(entry.file.get()), &opened), 0);
    EXPECT_EQ(opened.st_ino, statOf(dir.file("moved.qz")).st_ino);
  }
  // A number that no descriptor of the run has: no such file, and nothing
  // is made.
  writeFile(dir.file("in.coff"), test::demoInput());
  const std::string closed = own + "/200";
  const RunResult result = runConverter({"in.coff", closed}, dir.path());
  EXPECT_EQ(result.status, 10);
  EXPECT_EQ(result.out, "could not open " + closed + " for writing\n");
  close(held);
  EXPECT_EQ(readFile(dir.file("moved.qz")), kOlderImage) << "resolving writes nothing";
  EXPECT_EQ(listTree(dir.path()), (std::vector<std::string>{"in.coff", "link", "moved.qz"}));
#endif
}

TEST(OutputFileInProcess, TheStickyRulesGoByTheSettingsGiven) {
  // Each rule with each setting, whatever the host's: a link is refused at
  // the end of the path alone, a file or FIFO of another user's where the
  // setting covers its directory, a FIFO before its open waits.
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  if (geteuid() != 0)
    GTEST_SKIP() << "only root may make another user's links and files";
  const platform::StickySettings rounds[3] = {{0, 0, 0}, {1, 1, 1}, {1, 2, 2}};
  TempDir dir;
  makeStickyTree(dir);
  for (int round = 0; round < 3; ++round)
    for (const StickyCase& c : kStickyCases) {
      SCOPED_TRACE(testing::Message() << c.path << ", round " << round);
      const Opens expected = c.rounds[round];
      platform::OutputEntry entry;
      bool waited = false;
      const int error = attemptOpen(
          [&] {
            return platform::resolveOutput(dir.file(c.path), entry, rounds[round]) ? 0 : errno;
          },
          dir.file(c.reaches), expected == Opens::waits, waited);
      const Opens opens = outcomeOf(error, waited);
      EXPECT_EQ(kOpensText[static_cast<int>(opens)],
                std::string(kOpensText[static_cast<int>(expected)]));
      if (opens == Opens::refused || opens == Opens::loops) {
        EXPECT_FALSE(entry.file.valid());
      } else {
        ASSERT_TRUE(entry.file.valid());
        struct stat opened {};
        ASSERT_EQ(fstat(static_cast<int>(entry.file.get()), &opened), 0);
        EXPECT_EQ(opened.st_ino, statOf(dir.file(c.reaches)).st_ino);
      }
    }
  EXPECT_EQ(readFile(dir.file("o/target")), kOlderImage) << "resolving writes nothing";
#if defined(__linux__)
  // The rules are for files and FIFOs alone: another user's device node (a
  // null device of the test's own) opens under every setting.
  ASSERT_EQ(mknod(dir.file("s/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(lchown(dir.file("s/null").c_str(), kStickyOwner, kStickyOwner), 0);
  for (const platform::StickySettings& settings : rounds) {
    platform::OutputEntry entry;
    EXPECT_TRUE(platform::resolveOutput(dir.file("s/null"), entry, settings))
        << std::strerror(errno);
    EXPECT_TRUE(entry.file.valid());
  }
#endif
#endif
}

#if !defined(_WIN32)
// A setting of /proc/sys/fs, changed for as long as it lives, then given
// its value back (also when a check fails on the way).
// One of the kernel's settings under /proc/sys/fs: read, and set only
// where a test is asked to (see below), the old value put back.
class KernelSetting {
public:
  explicit KernelSetting(const char* name) : path_(std::string("/proc/sys/fs/") + name) {
    std::ifstream file(path_);
    file >> old_;
    if (!file)
      old_ = -1;
  }
  ~KernelSetting() {
    if (changed_)
      (void)write(old_);
  }
  KernelSetting(const KernelSetting&) = delete;
  KernelSetting& operator=(const KernelSetting&) = delete;
  int value() const { return old_; } // -1 where it cannot be read
  void set(int value) {
    changed_ = true;
    if (!write(value))
      throw std::runtime_error("cannot write " + path_);
  }

private:
  bool write(int value) const {
    const int file = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (file < 0)
      return false;
    const std::string text = std::to_string(value) + "\n";
    const bool written =
        ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(file) == 0 && written;
  }
  std::string path_;
  int old_ = -1;
  bool changed_ = false;
};

// A direct open, as kRunner: 0, or its errno.
int openDirectly(const std::string& path) {
  int result[2];
  if (pipe(result) != 0)
    return errno;
  const pid_t child = fork();
  if (child == 0) {
    int error = 0;
    if (setgroups(0, nullptr) != 0 || setgid(kRunner) != 0 || setuid(kRunner) != 0)
      error = -1;
    else if (const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666); file < 0)
      error = errno;
    else
      close(file);
    _exit(::write(result[1], &error, sizeof error) == sizeof error ? 0 : 1);
  }
  close(result[1]);
  int error = -1;
  if (child < 0 || ::read(result[0], &error, sizeof error) != sizeof error)
    error = -1;
  close(result[0]);
  int status = 0;
  if (child > 0)
    waitpid(child, &status, 0);
  return error;
}
#endif

TEST(KernelSettings, ARunOpensTheOutputAsADirectOpenDoes) {
  // With the system's own settings: the run as kRunner opens, refuses or
  // waits for each path wherever a direct open by kRunner does, and the
  // direct open does as the table says.
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  if (geteuid() != 0)
    GTEST_SKIP() << "only root may set the kernel's settings and make another user's files";
  KernelSetting symlinks("protected_symlinks"), regular("protected_regular"),
      fifos("protected_fifos");
  // The settings are the whole machine's: the test takes them as they are,
  // and runs the round that they make, unless asked to set each round's in
  // turn (and put them back), which every other process sees meanwhile.
  const char* const setting = std::getenv("COFF2QZ_TEST_SETS_KERNEL_SETTINGS");
  const bool setsThem = setting != nullptr && std::string(setting) == "1";
  const auto roundOfTheSystem = [&] {
    for (int round = 0; round < 3; ++round)
      if (symlinks.value() == (round == 0 ? 0 : 1) && regular.value() == round &&
          fifos.value() == round)
        return round;
    return -1;
  };
  const int only = setsThem ? -1 : roundOfTheSystem();
  if (!setsThem && only < 0)
    GTEST_SKIP() << "the system's protected_symlinks, _regular and _fifos (" << symlinks.value()
                 << ", " << regular.value() << ", " << fifos.value()
                 << ") make none of the test's rounds; COFF2QZ_TEST_SETS_KERNEL_SETTINGS=1 "
                    "has it set each round's in turn";
  TempDir dir;
  setMode(dir.path(), 0755);
  const RunnersProgram program;
  if (!program.startsIn(dir))
    GTEST_SKIP() << "the built program cannot be started by another user";
  writeFile(dir.file("in.coff"), test::demoInput());
  setMode(dir.file("in.coff"), 0644);
  makeStickyTree(dir);
  for (int round = 0; round < 3; ++round) {
    if (!setsThem && round != only)
      continue;
#if !COFF2QZ_HAVE_PROTECTED_SYSCTLS
    // Such a build applies the rules that the settings make only where a
    // caller gives them (OutputFileInProcess.TheStickyRulesGoByTheSettingsGiven).
    if (round != 0) {
      test::skipPart("round " + std::to_string(round),
                     "this build reads no fs.protected_* and applies none of those rules");
      continue;
    }
#endif
    if (setsThem) {
      symlinks.set(round == 0 ? 0 : 1);
      regular.set(round);
      fifos.set(round);
    }
    for (const StickyCase& c : kStickyCases) {
      SCOPED_TRACE(testing::Message() << c.path << ", round " << round);
      const Opens expected = c.rounds[round];
      const std::string reaches = dir.file(c.reaches);
      bool waited = false;
      const int error = attemptOpen([&] { return openDirectly(dir.file(c.path)); }, reaches,
                                    expected == Opens::waits, waited);
      EXPECT_EQ(kOpensText[static_cast<int>(outcomeOf(error, waited))],
                std::string(kOpensText[static_cast<int>(expected)]))
          << "a direct open";
      const bool fifo = S_ISFIFO(statOf(reaches).st_mode);
      const Bytes before = fifo ? Bytes() : readFile(reaches);
      RunResult result;
      const int status = attemptOpen(
          [&] {
            Process converter(program.path(), {"coff2qz", "in.coff", c.path}, dir.path(),
                              asRunner());
            result = converter.waitFor(kRunDeadlineSeconds);
            return result.status;
          },
          reaches, expected == Opens::waits, waited);
      const bool opened = expected == Opens::yes || expected == Opens::waits;
      EXPECT_EQ(status, opened ? 0 : 10) << result.err;
      EXPECT_EQ(waited, expected == Opens::waits) << "the run waited for a reader";
      EXPECT_EQ(result.out, opened ? std::string(kDemoListing)
                                   : "could not open " + std::string(c.path) + " for writing\n");
      if (expected == Opens::yes) {
        EXPECT_EQ(image(dir, c.reaches), kDemoImage);
      } else if (!opened && !fifo) {
        EXPECT_EQ(readFile(reaches), before);
      }
    }
  }
#endif
}

} // namespace
} // namespace coff2qz

// The fault-injection library at work in the built converter, on outcomes
// that do not depend on how the converter writes its output.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#if !defined(_WIN32)
#include "io/posix/features.h"
#endif
#if defined(__linux__)
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fixture/coff_fixture.h"
#include "io/platform.h"
#include "support/demo.h"
#include "support/faults.h"
#include "support/test_support.h"

namespace coff2qz {
namespace {

const test::Bytes kOlder = {'a', 'n', ' ', 'o', 'l', 'd', 'e', 'r', ' ', 'i', 'm', 'a', 'g', 'e'};

struct Row {
  const char* rule;
  int status;
  const char* out;
  const char* logged; // the log's one line starts so; "" for no line at all
  const char* err;    // part of standard error; "" for none at all
};

const Row kRows[] = {
    // The input cannot be opened.
    {"open:in.coff:errno=EACCES", 10, "could not open in.coff\n", "open ", ""},
    // A pattern, and another errno: the same failure.
    {"open:*.coff:errno=EMFILE", 10, "could not open in.coff\n", "open ", ""},
    // No file of that name: a conversion as usual.
    {"open:nothing-here:errno=EIO", 0, nullptr, "", ""},
    // A rule set up wrongly never lets the program run.
    {"open:in.coff:errno=NOSUCHERROR", 99, "", "", "COFF2QZ_FAULT"},
};

TEST(FaultInjection, ReachesTheConverter) {
  REQUIRE_FAULTS();
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.rule);
    test::TempDir dir;
    test::writeFile(dir.file("in.coff"), test::demoInput());
    test::TempDir logDir; // outside the converter's directory
    const std::string log = logDir.file("faults.log");
    test::Launch launch;
    test::injectFault(launch, {row.rule, log});
    const test::RunResult result = test::runConverter({"in.coff", "out.qz"}, dir.path(), launch);
    EXPECT_EQ(result.status, row.status);
    if (row.out != nullptr) {
      EXPECT_EQ(result.out, row.out);
    } else {
      EXPECT_EQ(result.out, test::kDemoListing);
      EXPECT_EQ(test::hex(test::readFile(dir.file("out.qz"))), test::kDemoImage);
    }
    if (*row.err == '\0')
      EXPECT_EQ(result.err, "");
    else
      EXPECT_NE(result.err.find(row.err), std::string::npos) << result.err;
    const std::vector<std::string> lines = test::faultLog(log);
    if (*row.logged == '\0') {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind(row.logged, 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find("in.coff"), std::string::npos) << lines[0];
      const std::string rule = row.rule;
      const std::string action = " " + rule.substr(rule.rfind(':') + 1);
      EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), action.size())),
                action);
    }
  }
}

// What a run said on standard output.
enum class Said {
  listing,
  listingThenNotWritten,
  notOpenedForWriting,
  notRead,
  nothing,
  listingNotWritten, // nothing on standard output, why on standard error
};

// What the output path holds afterwards.
enum class Left { oldImage, newImage, empty, nothing };

enum class Output {
  existing,    // out.qz with an older image
  absent,      // no out.qz yet
  linked,      // out.qz with a second name, other.qz: written in place
  attributed,  // out.qz with a user attribute
  withAcl,     // out.qz with an ACL (user nobody may write it)
  linkedSetId, // as linked, mode 04755
};

struct FaultCase {
  std::string rule;
  Output output;
  int status;
  Said said;
  Left left;
  bool inPlace = false;          // the same file as before, not a replacement
  std::string input = "in.coff"; // "/dev/stdin": the input through a pipe
  std::size_t faults = 1;        // how many calls the rule fails
  bool emptiedLeft = false;      // the temporary stays, emptied
};

#if !defined(_WIN32)
std::uint64_t inodeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_ino) : 0;
}
#endif

#if !defined(_WIN32)
// The calls of a run that named the output or a temporary beside it
// (COFF2QZ_WATCH lines): each went through the directory held open, none
// by a name from the working directory; no temporary was opened again
// once made (a mount point's copy comes from its descriptor), though its
// name may be once the temporary has been renamed away from it (to lock
// what another process put there, before it goes); nothing was truncated
// by name, and no attribute read or set by name.
// The looks at hidden names beside out.qz (fstatat) of a run that replaces
// it, before the exchange: the temporary's name, just before it takes the
// output's place, and where the temporary took a slot, twice more when it
// was made (its own name, once locked, and the next slot's).
std::size_t hiddenLooksBeforeTheExchange() {
  return coff2qz::platform::temporarySlotName("out.qz", 0).empty() ? 1 : 3;
}

void expectNamedThroughTheDirectory(const std::vector<std::string>& calls) {
  std::map<std::string, int> opened;
  std::set<std::string> moved; // names the temporary was renamed away from
  for (const std::string& line : calls) {
    SCOPED_TRACE(line);
    const std::size_t first = line.find(' '), second = line.find(' ', first + 1);
    ASSERT_NE(second, std::string::npos);
    const std::string call = line.substr(0, first);
    const std::string how = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    EXPECT_EQ(how, "dir") << "named from the working directory";
    EXPECT_TRUE(call == "open" || call == "stat" || call == "rename" || call == "unlink")
        << "a call that takes the name where a descriptor serves";
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.rfind(".out.qz.", 0) != 0)
      continue;
    if (call == "open" && moved.count(name) == 0) {
      EXPECT_EQ(++opened[name], 1) << "a temporary opened again by its name";
    } else if (call == "rename") {
      moved.insert(name);
    }
  }
}
#endif

// The demo through each fault: every outcome is the old output, the whole
// new image, or (written in place) an empty file, with a status that tells,
// and nothing else left in the directory.
TEST(FaultInjection, EveryFaultLeavesTheOldOutputTheNewImageOrAnEmptyFile) {
  REQUIRE_FAULTS();
#if !defined(_WIN32)
  const std::string temporary = ".out.qz.*";
  std::vector<FaultCase> cases;
  // The temporary cannot be created: only the directory's refusal means
  // writing in place; every other reason is a failure that changes nothing.
  for (const char* error : {"ENOSPC", "EDQUOT", "EMFILE", "EIO"})
    for (const Output output : {Output::existing, Output::absent})
      cases.push_back({"open:" + temporary + ":errno=" + error, output, 10,
                       Said::notOpenedForWriting,
                       output == Output::existing ? Left::oldImage : Left::nothing});
  for (const char* error : {"EACCES", "EPERM", "EROFS"})
    cases.push_back({"open:" + temporary + ":errno=" + error, Output::existing, 0, Said::listing,
                     Left::newImage, true});
  // No second descriptor for the temporary's stream: a failure that
  // changes nothing.
  for (const Output output : {Output::existing, Output::absent})
    cases.push_back({"dup:" + temporary + ":errno=EMFILE", output, 10, Said::notOpenedForWriting,
                     output == Output::existing ? Left::oldImage : Left::nothing});
  // A name too long for the system: a shorter one.
  cases.push_back({"open:" + temporary + ":errno=ENAMETOOLONG", Output::existing, 0, Said::listing,
                   Left::newImage});
  // Writing, flushing or closing fails (NFS reports at the close).
  for (const char* call : {"write", "fflush", "fclose"}) {
    const Said said = Said::listingThenNotWritten;
    cases.push_back({std::string(call) + ":" + temporary + ":errno=EIO", Output::existing, 10, said,
                     Left::oldImage});
    cases.push_back({std::string(call) + ":" + temporary + ":errno=EIO", Output::absent, 10, said,
                     Left::nothing});
    cases.push_back(
        {std::string(call) + ":out.qz:errno=EIO", Output::linked, 10, said, Left::empty, true});
  }
  // A later write of the image fails, after the signature's: the records,
  // gathered into one write, the end record's header, its last byte.
  for (const char* call : {"write@2", "write@3", "write@4"})
    cases.push_back({std::string(call) + ":" + temporary + ":errno=EIO", Output::existing, 10,
                     Said::listingThenNotWritten, Left::oldImage});
  // The owner, the group or the mode cannot be given: in place.
  for (const char* call : {"fchown", "fchmod"})
    cases.push_back({std::string(call) + ":" + temporary + ":errno=EPERM", Output::existing, 0,
                     Said::listing, Left::newImage, true});
  // A user attribute is kept where it can be; an ACL must be.
  cases.push_back({"fsetxattr:" + temporary + ":errno=EPERM", Output::attributed, 0, Said::listing,
                   Left::newImage});
  cases.push_back({"fsetxattr:" + temporary + ":errno=EPERM", Output::withAcl, 0, Said::listing,
                   Left::newImage, true});
  // ... and so for one that cannot be read, or attributes that cannot be
  // listed; a file system without them has none to keep, and a list or a
  // value that grew between two looks is read again.
  cases.push_back(
      {"fgetxattr:out.qz:errno=EIO", Output::attributed, 0, Said::listing, Left::newImage});
  cases.push_back(
      {"fgetxattr:out.qz:errno=EIO", Output::withAcl, 0, Said::listing, Left::newImage, true});
  cases.push_back(
      {"fgetxattr@2:out.qz:errno=ERANGE", Output::withAcl, 0, Said::listing, Left::newImage});
  // ... or whose value, its size known, cannot be read after all.
  cases.push_back(
      {"fgetxattr@2:out.qz:errno=EIO", Output::attributed, 0, Said::listing, Left::newImage});
  for (const char* call : {"flistxattr", "flistxattr@2"})
    cases.push_back({std::string(call) + ":out.qz:errno=EIO", Output::existing, 0, Said::listing,
                     Left::newImage, true});
  cases.push_back(
      {"flistxattr:out.qz:errno=ENOTSUP", Output::existing, 0, Said::listing, Left::newImage});
  cases.push_back(
      {"flistxattr@2:out.qz:errno=ERANGE", Output::withAcl, 0, Said::listing, Left::newImage});
  // An access ACL that the temporary may have from its directory is taken
  // away where the replaced file has none: one that is not there, or a
  // file system without ACLs, needs nothing taken; one that cannot be
  // taken away leaves the file to be written in place.
  for (const char* error : {"ENODATA", "ENOTSUP"})
    cases.push_back({"fremovexattr:" + temporary + ":errno=" + error, Output::existing, 0,
                     Said::listing, Left::newImage});
  cases.push_back({"fremovexattr:" + temporary + ":errno=EIO", Output::existing, 0, Said::listing,
                   Left::newImage, true});
  // In place: a signal that cuts the open short, a file that this run
  // created (removed again), and set-id bits that cannot be set again
  // (as opening the file directly would leave them).
  cases.push_back(
      {"open:out.qz:errno=EINTR", Output::linked, 0, Said::listing, Left::newImage, true});
  cases.push_back({"open+write:" + temporary + "+out.qz:errno=EACCES+EIO", Output::absent, 10,
                   Said::listingThenNotWritten, Left::nothing, false, "in.coff", 2});
  cases.push_back(
      {"fchmod:out.qz:errno=EPERM", Output::linkedSetId, 0, Said::listing, Left::newImage, true});
  // In place, no lock to be had (a file system without locks): written
  // all the same.
  cases.push_back(
      {"flock:out.qz:errno=ENOLCK", Output::linked, 0, Said::listing, Left::newImage, true});
  // The file cannot be emptied: it keeps what it held.
  cases.push_back({"ftruncate:out.qz:errno=EIO", Output::linked, 10, Said::listingThenNotWritten,
                   Left::oldImage, true});
  // No descriptor of its own to lock the file and tell it by: an existing
  // file is left as it was; one that this run created stays, empty.
  cases.push_back({"dup@2:out.qz:errno=EMFILE", Output::linked, 10, Said::notOpenedForWriting,
                   Left::oldImage, true});
  cases.push_back({"open+dup:" + temporary + "+out.qz:errno=EACCES+EMFILE", Output::absent, 10,
                   Said::notOpenedForWriting, Left::empty, false, "in.coff", 2});
  // A mount point takes no rename: the image is copied in. A new output,
  // with nothing to exchange, meets the refusal at its one rename.
  for (const char* error : {"EBUSY", "EXDEV"}) {
    cases.push_back({std::string("rename:out.qz:errno=") + error, Output::existing, 0,
                     Said::listing, Left::newImage, true});
    cases.push_back({std::string("rename:out.qz:errno=") + error, Output::absent, 0, Said::listing,
                     Left::newImage});
  }
  // ... and a copy whose reading of the temporary fails leaves the file
  // empty, and says so.
  cases.push_back({"rename+read:out.qz+" + temporary + ":errno=EXDEV+EIO", Output::existing, 10,
                   Said::listingThenNotWritten, Left::empty, true, "in.coff", 2});
  // ... as does a copy whose writing, flushing or closing fails; a file
  // that cannot be emptied for the copy keeps what it held.
  for (const char* call : {"write", "fflush", "fclose"})
    cases.push_back({std::string("rename+") + call + ":out.qz:errno=EXDEV+EIO", Output::existing,
                     10, Said::listingThenNotWritten, Left::empty, true, "in.coff", 2});
  cases.push_back({"rename+ftruncate:out.qz:errno=EXDEV+EIO", Output::existing, 10,
                   Said::listingThenNotWritten, Left::oldImage, true, "in.coff", 2});
  cases.push_back({"rename:out.qz:errno=EPERM", Output::existing, 10, Said::listingThenNotWritten,
                   Left::oldImage});
  // The names exchanged cannot be, here (the file system has no exchange),
  // or the replaced file, then under the temporary's name, cannot be
  // removed: a rename over the output instead.
  for (const char* error : {"EINVAL", "ENOSYS", "EOPNOTSUPP"})
    cases.push_back({std::string("rename:out.qz:errno=") + error, Output::existing, 0,
                     Said::listing, Left::newImage});
  // The output went just before (the exchange finds nothing): a rename.
  cases.push_back(
      {"rename:out.qz:errno=ENOENT", Output::existing, 0, Said::listing, Left::newImage});
  cases.push_back(
      {"unlink:" + temporary + ":errno=EIO", Output::existing, 0, Said::listing, Left::newImage});
  // Nor can the exchange be undone then: the replaced file, under the
  // temporary's name, goes back by a rename over the new image, whole,
  // and the run fails.
  cases.push_back({"rename@2+unlink:out.qz+" + temporary + ":errno=EIO+EIO", Output::existing, 10,
                   Said::listingThenNotWritten, Left::oldImage, false, "in.coff", 2});
  // Neither renamed nor removed: the temporary stays, but empty, emptied
  // through its own descriptor.
  cases.push_back({"rename+unlink:*out.qz*:errno=EIO+EACCES", Output::existing, 10,
                   Said::listingThenNotWritten, Left::oldImage, false, "in.coff", 2, true});
  // ... and so after a listing that cannot be written, with the whole image
  // still in the temporary's buffer: nothing of it goes into the file once
  // emptied.
  for (const Output output : {Output::existing, Output::absent})
    cases.push_back({"write+unlink:(stdout)+" + temporary + ":errno=EIO+EACCES", output, 10,
                     Said::listingNotWritten,
                     output == Output::existing ? Left::oldImage : Left::nothing, false, "in.coff",
                     2, true});
  // A read error is no end of the file.
  for (const char* action : {"errno=EIO", "eio-at=0", "eio-at=100"})
    cases.push_back({std::string("read:in.coff:") + action, Output::existing, 10, Said::notRead,
                     Left::oldImage});
  cases.push_back({"read:stdin:eio-at=100", Output::existing, 10, Said::notRead, Left::oldImage,
                   false, "/dev/stdin"});
  // ... nor is a read that a signal cut short.
  cases.push_back({"read:stdin:errno=EINTR", Output::existing, 0, Said::listing, Left::newImage,
                   false, "/dev/stdin"});
  // A signal as soon as the temporary exists, while signals are blocked.
  for (const int signalNumber : {
         SIGINT, SIGTERM, SIGQUIT, SIGUSR1,
#if defined(SIGRTMIN)
             SIGRTMIN
#else
                                 SIGUSR2
#endif
       })
    for (const Output output : {Output::existing, Output::absent})
      cases.push_back({"open:" + temporary + ":raise=" + std::to_string(signalNumber), output,
                       128 + signalNumber, Said::nothing,
                       output == Output::existing ? Left::oldImage : Left::nothing});
  // A signal of a crash while the image is written: the temporary goes, a
  // file written in place (its listing out first) is emptied.
  std::vector<int> crashes = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
#if defined(SIGSTKFLT)
  crashes.push_back(SIGSTKFLT);
#endif
  for (const int signalNumber : crashes) {
    cases.push_back({"write:" + temporary + ":raise=" + std::to_string(signalNumber),
                     Output::existing, 128 + signalNumber, Said::nothing, Left::oldImage});
    cases.push_back({"write:out.qz:raise=" + std::to_string(signalNumber), Output::linked,
                     128 + signalNumber, Said::listing, Left::empty, true});
  }
  // ... and a file that the run made for the image (no temporary may be
  // made there) goes again.
  cases.push_back({"open+write:" + temporary + "+out.qz:errno=EACCES+raise=SIGTERM", Output::absent,
                   128 + SIGTERM, Said::listing, Left::nothing, false, "in.coff", 2});
  // A real crash takes the same path; a stack that overflows too.
  for (const char* kind : {"segv", "overflow"}) {
    cases.push_back({"write:" + temporary + ":crash=" + kind, Output::absent, 128 + SIGSEGV,
                     Said::nothing, Left::nothing});
    cases.push_back({"write:out.qz:crash=" + std::string(kind), Output::linked, 128 + SIGSEGV,
                     Said::listing, Left::empty, true});
  }
  // A symlink planted where the temporary is about to be made: another name.
  cases.push_back(
      {"open:" + temporary + ":plant=victim", Output::existing, 0, Said::listing, Left::newImage});

  int ran = 0;
  std::string skipped;
  for (const FaultCase& c : cases) {
    const char* outputName[] = {"existing",   "absent",  "linked",
                                "attributed", "withAcl", "linkedSetId"};
    SCOPED_TRACE(c.rule + ", " + outputName[static_cast<int>(c.output)] + " output");
#if !COFF2QZ_HAVE_RENAME_EXCHANGE
    // What becomes of an exchange that fails, or of the file it brings
    // under the temporary's name: a build with renames alone has neither.
    if (c.output == Output::existing &&
        (c.rule == "rename:out.qz:errno=EINVAL" || c.rule == "rename:out.qz:errno=ENOSYS" ||
         c.rule == "rename:out.qz:errno=EOPNOTSUPP" || c.rule == "rename:out.qz:errno=ENOENT" ||
         c.rule == "unlink:" + temporary + ":errno=EIO" ||
         c.rule == "rename@2+unlink:out.qz+" + temporary + ":errno=EIO+EIO")) {
      const std::string why = "this build replaces a file by a rename, with no exchange; ";
      if (skipped.find(why) == std::string::npos)
        skipped += why;
      continue;
    }
#endif
    test::TempDir dir;
    test::writeFile(dir.file("in.coff"), test::demoInput());
    test::writeFile(dir.file("victim"), kOlder);
    std::vector<std::string> tree = {"in.coff", "victim"};
    if (c.output != Output::absent) {
      test::writeFile(dir.file("out.qz"), kOlder);
      tree.push_back("out.qz");
    } else if (c.left != Left::nothing) {
      tree.push_back("out.qz");
    }
    if (c.output == Output::linked || c.output == Output::linkedSetId) {
      std::filesystem::create_hard_link(dir.file("out.qz"), dir.file("other.qz"));
      tree.insert(tree.begin() + 1, "other.qz");
    }
    if (c.output == Output::linkedSetId)
      chmod(dir.file("out.qz").c_str(), 04755);
#if !COFF2QZ_HAVE_LINUX_XATTR
    // The attribute calls that these rows fail are Linux's; a build
    // without them reads ACLs through libacl, whose own calls they are.
    if (c.rule.find("xattr") != std::string::npos || c.output == Output::attributed) {
      const std::string why = "Linux's attribute calls are not this build's; ";
      if (skipped.find(why) == std::string::npos)
        skipped += why;
      continue;
    }
#else
    if (c.output == Output::attributed &&
        setxattr(dir.file("out.qz").c_str(), "user.coff2qz", "x", 1, 0) != 0) {
      skipped += "no user attributes here; ";
      continue;
    }
#endif
    if (c.output == Output::withAcl &&
        system(("setfacl -m u:nobody:rw- '" + dir.file("out.qz") + "' 2>/dev/null").c_str()) != 0) {
      skipped += "setfacl does not work here; ";
      continue;
    }
    const std::uint64_t inode = inodeOf(dir.file("out.qz"));
    test::TempDir logDir;
    const std::string log = logDir.file("faults.log");
    const std::string watchLog = logDir.file("calls.log");
    std::unique_ptr<test::PipeFeed> feed;
    test::Launch launch;
    if (c.input == "/dev/stdin") {
      feed = std::make_unique<test::PipeFeed>(test::demoInput());
      launch.standardInput = feed->readEnd();
    }
#if defined(__linux__)
    // Root's writes keep set-id bits; without that right, they clear them
    // as any other user's do, and the bits have to be given back.
    if (c.output == Output::linkedSetId)
      launch.inChild = [] { prctl(PR_CAPBSET_DROP, CAP_FSETID, 0, 0, 0); };
#endif
    test::injectFault(launch, {c.rule, log, "*out.qz*", watchLog});
    const test::RunResult result = test::runConverter({c.input, "out.qz"}, dir.path(), launch);
    ++ran;
    const std::vector<std::string> calls = test::faultLog(watchLog);
    if (c.said != Said::notRead) {
      EXPECT_FALSE(calls.empty()) << "no call of the run was watched";
    }
    expectNamedThroughTheDirectory(calls);
    EXPECT_EQ(result.status, c.status);
    const std::string listing = test::kDemoListing;
    const std::string said[] = {listing,
                                listing + "could not write out.qz\n",
                                "could not open out.qz for writing\n",
                                "could not read " + c.input + "\n",
                                "",
                                ""};
    EXPECT_EQ(result.out, said[static_cast<int>(c.said)]);
    EXPECT_EQ(result.err, c.said == Said::listingNotWritten
                              ? "coff2qz: cannot write the listing: Input/output error\n"
                              : "");
    EXPECT_EQ(test::faultLog(log).size(), c.faults) << "the fault was not injected";
    const std::string left[] = {test::hex(kOlder), test::kDemoImage, "", "(no file)"};
    EXPECT_EQ(test::contentsOf(dir.file("out.qz")), left[static_cast<int>(c.left)]);
    if (c.output == Output::linked || c.output == Output::linkedSetId) {
      EXPECT_EQ(test::contentsOf(dir.file("other.qz")), left[static_cast<int>(c.left)]);
    }
    if (c.inPlace) {
      EXPECT_EQ(inodeOf(dir.file("out.qz")), inode) << "not written in place";
    } else if (c.left == Left::newImage && inode != 0) {
      EXPECT_NE(inodeOf(dir.file("out.qz")), inode) << "written in place, not replaced";
    }
    EXPECT_EQ(test::contentsOf(dir.file("victim")), test::hex(kOlder));
    std::vector<std::string> found = test::listTree(dir.path());
    if (c.rule.find("plant=") != std::string::npos) {
      // The planted link is left as it was; the temporary took another name.
      const auto planted = std::find_if(found.begin(), found.end(), [](const std::string& name) {
        return name.rfind(".out.qz.", 0) == 0;
      });
      EXPECT_NE(planted, found.end()) << "the planted link has gone";
      if (planted != found.end()) {
        EXPECT_EQ(std::filesystem::read_symlink(dir.file(*planted)), "victim");
        found.erase(planted);
      }
    }
    if (c.emptiedLeft) {
      // Not removed: emptied, and left.
      const auto kept = std::find_if(found.begin(), found.end(), [](const std::string& name) {
        return name.rfind(".out.qz.", 0) == 0;
      });
      EXPECT_NE(kept, found.end()) << "the temporary could not be removed";
      if (kept != found.end()) {
        EXPECT_EQ(test::contentsOf(dir.file(*kept)), "") << "no part of an image may stay";
        found.erase(kept);
      }
    }
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(found, tree);
  }
  if (!skipped.empty())
    test::skipPart("outputs with attributes", skipped);
  EXPECT_GT(ran, 0);
#endif
}

#if !defined(_WIN32)
// The demo converted in `dir` over an older out.qz, with `rule` in force
// (which must fire once) and the calls that name the temporary counted.
struct WatchedRun {
  test::RunResult result;
  std::size_t renames = 0, unlinks = 0;
};

// The demo's input, and an older output to replace.
void writeInputAndOlderOutput(const test::TempDir& dir) {
  test::writeFile(dir.file("in.coff"), test::demoInput());
  test::writeFile(dir.file("out.qz"), kOlder);
}

// A run into out.qz with `rule`, which must act `faults` times, and the
// renames and removals of hidden names beside it.
WatchedRun convertWatched(const test::TempDir& dir, const std::string& rule,
                          std::size_t faults = 1) {
  test::TempDir logDir;
  test::Launch launch;
  test::injectFault(launch,
                    {rule, logDir.file("faults.log"), ".out.qz.*", logDir.file("calls.log")});
  WatchedRun run;
  run.result = test::runConverter({"in.coff", "out.qz"}, dir.path(), launch);
  EXPECT_EQ(test::faultLog(logDir.file("faults.log")).size(), faults)
      << "the fault was not injected as often as asked";
  for (const std::string& call : test::faultLog(logDir.file("calls.log"))) {
    run.renames += call.rfind("rename ", 0) == 0;
    run.unlinks += call.rfind("unlink ", 0) == 0;
  }
  return run;
}

WatchedRun convertOverAnOlderOutput(const test::TempDir& dir, const std::string& rule) {
  writeInputAndOlderOutput(dir);
  return convertWatched(dir, rule);
}
#endif

// Another file that takes the output's place at the last moment goes, as a
// rename over it would remove it: one exchange and the removal, no more.
TEST(FaultInjection, AFileThatTakesTheOutputsPlaceAtTheLastMomentIsReplaced) {
  REQUIRE_FAULTS();
#if !defined(_WIN32)
  test::TempDir dir;
  const WatchedRun run = convertOverAnOlderOutput(dir, "rename:out.qz:swap=file:out.qz");
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.out, test::kDemoListing);
  EXPECT_EQ(test::contentsOf(dir.file("out.qz")), test::kDemoImage);
  const std::vector<std::string> expected = {"in.coff", "out.qz"};
  EXPECT_EQ(test::listTree(dir.path()), expected);
  EXPECT_EQ(run.renames, 1u);
  // A rename removes the file itself, where there is no exchange.
  EXPECT_EQ(run.unlinks, COFF2QZ_HAVE_RENAME_EXCHANGE ? 1u : 0u);
#endif
}

// A directory that takes the output's place while the image is written,
// or at the last moment, just before the image takes its place, is left
// where it was put, whole: the run fails, as a rename over it fails, and
// leaves nothing else behind. Taken early, the directory is never moved:
// the image goes by one rename, which fails.
TEST(FaultInjection, ADirectoryThatTakesTheOutputsPlaceStaysThere) {
  REQUIRE_FAULTS();
#if !defined(_WIN32)
  for (const bool early : {true, false}) {
    SCOPED_TRACE(early ? "while the image is written" : "at the last moment");
    test::TempDir dir;
    const WatchedRun run = convertOverAnOlderOutput(dir, early ? "write:.out.qz.*:swap=dir:out.qz"
                                                               : "rename:out.qz:swap=dir:out.qz");
    EXPECT_EQ(run.result.status, 10);
    EXPECT_EQ(run.result.out, std::string(test::kDemoListing) + "could not write out.qz\n");
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("out.qz")));
    EXPECT_EQ(test::contentsOf(dir.file("out.qz/keep")), "");
    const std::vector<std::string> expected = {"in.coff", "out.qz", "out.qz/keep"};
    EXPECT_EQ(test::listTree(dir.path()), expected);
    // The exchange, the exchange back and the rename, where there is an
    // exchange; else the rename alone.
    EXPECT_EQ(run.renames, early || !COFF2QZ_HAVE_RENAME_EXCHANGE ? 1u : 3u)
        << "renames of the temporary";
  }
#endif
}

// Another process that puts a directory, or a new empty file, in the
// output's place (removing what was there) just before each call of the
// replacement in turn: the check that the output is still the file
// opened, the exchange, the look at what the exchange brought under the
// temporary's name, its removal, and the exchange back. Whatever it meets,
// the run removes only what a rename over the output would have removed,
// empties nothing, and its status tells whether the new image took the
// output's place; what another process made is never the run's to remove.
TEST(FaultInjection, WhatTakesTheOutputsPlaceAtEachStepOfTheReplacement) {
  REQUIRE_FAULTS();
#if !defined(_WIN32)
#if !COFF2QZ_HAVE_RENAME_EXCHANGE
  GTEST_SKIP() << "the steps are those of an exchange (renameat2, RENAME_EXCHANGE), which this "
                  "build does not make: it replaces a file by a rename alone";
#endif
  struct Step {
    std::string rule;
    int status;
    const char* out; // what out.qz holds: "dir" (with its "keep"), or its contents in hex
    std::vector<std::string> tree;
    std::size_t faults = 1;
  };
  const std::string old = test::hex(kOlder), image = test::kDemoImage;
  const std::vector<std::string> withDirectory = {"in.coff", "out.qz", "out.qz/keep"};
  const std::vector<std::string> withFile = {"in.coff", "out.qz"};
  const std::string afterExchange =
      "stat@" + std::to_string(hiddenLooksBeforeTheExchange() + 1) + ":";
  std::vector<Step> steps = {
      // Before the check: the output is no longer the file opened, and a
      // rename serves, over the file, refused by the directory.
      {"stat:out.qz:swap=dir:out.qz", 10, "dir", withDirectory},
      {"stat:out.qz:swap=file:out.qz", 0, image.c_str(), withFile},
      // Before the exchange: what it brings is removed as a rename would
      // remove it, a file, or goes back, a directory.
      {"rename:out.qz:swap=dir:out.qz", 10, "dir", withDirectory},
      {"rename:out.qz:swap=file:out.qz", 0, image.c_str(), withFile},
      // Once exchanged, the new image has taken the output's place, and the
      // old file goes: whatever replaces the new image after that is
      // another process's doing.
      {afterExchange + ".out.qz.*:swap=dir:out.qz", 0, "dir", withDirectory},
      {afterExchange + ".out.qz.*:swap=file:out.qz", 0, "", withFile},
      {"unlink:.out.qz.*:swap=dir:out.qz", 0, "dir", withDirectory},
      {"unlink:.out.qz.*:swap=file:out.qz", 0, "", withFile},
      // The old file is gone when the run would remove it (and would be
      // by the time of an exchange back): the new image has taken the
      // output's place all the same.
      {"unlink+rename@2:.out.qz.*+out.qz:errno=ENOENT+errno=ENOENT", 0, image.c_str(), withFile},
      // The old file cannot be removed, and before it is exchanged back the
      // new image goes for another process's directory or file: the old
      // file goes back to its name, whole, and what the other process made
      // stays under the name that the exchange back gave it.
      {"unlink+rename@2:.out.qz.*+out.qz:errno=EIO+swap=dir:out.qz",
       10,
       old.c_str(),
       {".out.qz.*", ".out.qz.*/keep", "in.coff", "out.qz"},
       2},
      {"unlink+rename@2:.out.qz.*+out.qz:errno=EIO+swap=file:out.qz",
       10,
       old.c_str(),
       {".out.qz.*", "in.coff", "out.qz"},
       2},
      // The new image gone from the output's name just after the exchange
      // (another run's renamed over it, say), and the old file from the
      // temporary's as the run looks: the image took the output's place.
      {"rename+" + afterExchange + "out.qz+.out.qz.*:vanish+vanish",
       0,
       "(no file)",
       {"in.coff"},
       2},
      // A file at the output's name just before the exchange, which its
      // maker still holds locked for a moment under the temporary's name
      // (the temporary's own lock is the first): it goes once let go.
      {"rename+flock@2..3:out.qz+.out.qz.*:swap=file:out.qz+errno=EAGAIN", 0, image.c_str(),
       withFile, 3},
  };
  // Another file takes the temporary's name (a slot's, which can be
  // foreseen) just before the temporary takes the output's place: the run
  // fails, and moves neither.
  const std::string slot = coff2qz::platform::temporarySlotName("out.qz", 0);
  if (!slot.empty()) {
    steps.push_back(
        {"stat@" + std::to_string(hiddenLooksBeforeTheExchange()) + ":.out.qz.*:swap=file:" + slot,
         10,
         old.c_str(),
         {".out.qz.*", "in.coff", "out.qz"}});
    // What the exchange brings under a slot's name is locked by no one
    // where another file took the output's place just before: another run
    // may take it for a leftover and remove it, and a third make its
    // temporary under the name, which this run leaves be, locked or not
    // locked yet (the old file replaced as the run looks, and that one
    // just as the run makes sure it still has the name).
    steps.push_back(
        {"rename+" + afterExchange + "out.qz+.out.qz.*:swap=file:out.qz+swap=held:" + slot,
         0,
         image.c_str(),
         {".out.qz.*", "in.coff", "out.qz"},
         2});
    // ... and while another holds what is under the name, the new image is
    // replaced at the output's name by another run's: it has taken the
    // output's place all the same.
    steps.push_back(
        {"flock@2+" + afterExchange + ".out.qz.*+.out.qz.*:swap=file:out.qz+swap=held:" + slot,
         0,
         "",
         {".out.qz.*", "in.coff", "out.qz"},
         2});
    steps.push_back({"stat@" + std::to_string(hiddenLooksBeforeTheExchange() + 1) + ".." +
                         std::to_string(hiddenLooksBeforeTheExchange() + 2) +
                         ":.out.qz.*:swap=file:" + slot,
                     0,
                     image.c_str(),
                     {".out.qz.*", "in.coff", "out.qz"},
                     2});
  }
  for (const Step& step : steps) {
    SCOPED_TRACE(step.rule);
    test::TempDir dir;
    test::writeFile(dir.file("in.coff"), test::demoInput());
    test::writeFile(dir.file("out.qz"), kOlder);
    test::TempDir logDir;
    test::Launch launch;
    test::injectFault(launch,
                      {step.rule, logDir.file("faults.log"), "*out.qz*", logDir.file("calls.log")});
    const test::RunResult result = test::runConverter({"in.coff", "out.qz"}, dir.path(), launch);
    EXPECT_EQ(test::faultLog(logDir.file("faults.log")).size(), step.faults)
        << "the fault was not injected";
    expectNamedThroughTheDirectory(test::faultLog(logDir.file("calls.log")));
    EXPECT_EQ(result.status, step.status);
    EXPECT_EQ(result.out, std::string(test::kDemoListing) +
                              (step.status == 0 ? "" : "could not write out.qz\n"));
    EXPECT_EQ(result.err, "");
    if (std::string(step.out) == "dir") {
      EXPECT_TRUE(std::filesystem::is_directory(dir.file("out.qz")));
      EXPECT_EQ(test::contentsOf(dir.file("out.qz/keep")), "");
    } else {
      EXPECT_EQ(test::contentsOf(dir.file("out.qz")), step.out);
    }
    // Hidden names as a pattern: the temporary's suffix is random.
    std::vector<std::string> tree;
    for (std::string name : test::listTree(dir.path())) {
      if (name.rfind(".out.qz.", 0) == 0) {
        if (!std::filesystem::is_directory(dir.file(name))) {
          EXPECT_EQ(test::contentsOf(dir.file(name)), "")
              << "only what the other process made may stay under a hidden name";
        }
        name = ".out.qz.*" + name.substr(std::min(name.find('/'), name.size()));
      }
      tree.push_back(name);
    }
    EXPECT_EQ(tree, step.tree);
  }
#endif
}

// An output that another process removes (or renames another file over)
// just as the run opens it is not the output any more: the run looks at
// the name again and makes the output anew, rather than writing the image
// into a file that no name reaches and saying it succeeded.
TEST(FaultInjection, AnOutputRemovedJustAsItIsOpenedIsMadeAnew) {
  REQUIRE_FAULTS();
#if !defined(_WIN32)
  test::TempDir dir;
  const test::RunResult run = convertOverAnOlderOutput(dir, "open:out.qz:vanish").result;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, test::kDemoListing);
  EXPECT_EQ(test::contentsOf(dir.file("out.qz")), test::kDemoImage);
  EXPECT_EQ(test::listTree(dir.path()), (std::vector<std::string>{"in.coff", "out.qz"}));
#endif
}

// An output that another process holds locked is not exchanged with the
// temporary, which would put it under the temporary's name for a moment
// while that process may let go of it (and so leave it for another run to
// take for a leftover): the image is renamed over it.
TEST(FaultInjection, AnOutputLockedElsewhereIsRenamedOver) {
  REQUIRE_FAULTS();
#if !defined(_WIN32)
  test::TempDir dir;
  writeInputAndOlderOutput(dir);
  const int held = open(dir.file("out.qz").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_SH), 0);
  const WatchedRun run = convertWatched(dir, "", 0);
  close(held);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(test::contentsOf(dir.file("out.qz")), test::kDemoImage);
  EXPECT_EQ(test::listTree(dir.path()), (std::vector<std::string>{"in.coff", "out.qz"}));
  EXPECT_EQ(run.renames, 1u);
  EXPECT_EQ(run.unlinks, 0u) << "exchanged, and the old file removed under the temporary's name";
#endif
}

// A file that another process holds locked, put in the output's place
// just before the exchange, comes under the temporary's name, where no
// later run would remove it once let go: under a random name (both slots
// held by runs under way), which no other run takes, it goes as a rename
// over the output would have removed it. The slots' files stay as they
// were.
TEST(FaultInjection, ALockedFileThatTakesTheOutputsPlaceLeavesNoHiddenName) {
  REQUIRE_FAULTS();
#if !defined(_WIN32)
  test::TempDir dir;
  writeInputAndOlderOutput(dir);
  std::vector<std::string> expected = {"in.coff", "out.qz"};
  std::vector<int> locks;
  for (unsigned slot = 0; slot < 2; ++slot) {
    const std::string name = coff2qz::platform::temporarySlotName("out.qz", slot);
    if (name.empty())
      continue; // random names alone
    const int held = open(dir.file(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    locks.push_back(held);
    expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  const test::RunResult run = convertWatched(dir, "rename:out.qz:swap=held:out.qz").result;
  for (const int held : locks)
    close(held);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, test::kDemoListing);
  EXPECT_EQ(test::contentsOf(dir.file("out.qz")), test::kDemoImage);
  EXPECT_EQ(test::listTree(dir.path()), expected);
  for (const std::string& name : expected)
    if (name[0] == '.') {
      EXPECT_EQ(test::contentsOf(dir.file(name)), "") << name;
    }
#endif
}

// Where the file system refuses the longest names, the temporary's is cut
// to 14 bytes, at a character's start, however little of the output's
// name that leaves.
TEST(FaultInjection, TheShortestTemporaryNamesAreWholeCharacters) {
  REQUIRE_FAULTS();
#if !defined(_WIN32)
  const std::string output = "\xF0\x9F\x98\x80.qz"; // a four-byte character first
  test::TempDir dir;
  test::writeFile(dir.file("in.coff"), test::demoInput());
  test::TempDir logDir;
  test::Launch launch;
  // The first try's name: "." and the output's, whole.
  test::injectFault(launch, {"open:." + output + "*:errno=ENAMETOOLONG", logDir.file("faults.log"),
                             ".?*", logDir.file("calls.log")});
  const test::RunResult run = test::runConverter({"in.coff", output}, dir.path(), launch);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(test::faultLog(logDir.file("faults.log")).size(), 1u) << "the fault was not injected";
  EXPECT_EQ(test::contentsOf(dir.file(output)), test::kDemoImage);
  std::size_t shortened = 0;
  for (const std::string& call : test::faultLog(logDir.file("calls.log"))) {
    if (call.rfind("open ", 0) != 0)
      continue;
    const std::string name = call.substr(call.rfind('/') + 1);
    SCOPED_TRACE(name);
    if (name.size() > 14)
      continue; // the first try
    ++shortened;
    // No byte of a character without its lead byte, and no lead byte
    // without all of its character.
    for (std::size_t i = 0; i < name.size();) {
      const auto lead = static_cast<unsigned char>(name[i]);
      const std::size_t bytes = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      ASSERT_NE(lead & 0xC0, 0x80) << "a character cut at " << i;
      ASSERT_LE(i + bytes, name.size()) << "a character cut at its end";
      for (std::size_t k = 1; k < bytes; ++k)
        ASSERT_EQ(static_cast<unsigned char>(name[i + k]) & 0xC0, 0x80)
            << "a character cut at " << i + k;
      i += bytes;
    }
  }
  EXPECT_NE(shortened, 0u) << "no temporary was made with a shorter name";
#endif
}

// What a run meets at the first slot's name while it takes a slot for its
// temporary: a leftover that it may only open for writing is removed all
// the same, one that it cannot open at all stays; another file made at the
// name once the leftover is gone, and another file put in the place of the
// run's own temporary just after it was made, each stay where they are; and
// locks that cannot be had. Each time the run writes through the second
// slot, the first, or a random name, and succeeds.
TEST(FaultInjection, WhatARunMeetsAtATemporarysSlot) {
  REQUIRE_FAULTS();
#if !defined(_WIN32)
  const std::string slot0 = coff2qz::platform::temporarySlotName("out.qz", 0),
                    slot1 = coff2qz::platform::temporarySlotName("out.qz", 1);
  if (slot0.empty())
    GTEST_SKIP() << "this machine has no name: temporaries take no slots";
  struct Met {
    const char* what;
    bool leftover; // a file of an ended run's in the first slot
    std::string rule;
    const char* stays; // what is at the first slot's name in the end: "" nothing
    std::size_t faults = 1;
  };
  const std::string older = test::hex(kOlder);
  // Calls on the first slot's name: open 1 the run's try to make it, stat 1
  // and open 2 the look at a leftover there, open 3 the next try.
  const Met cases[] = {
      {"a leftover that opens for writing alone", true, "open@2:" + slot0 + ":errno=EACCES", ""},
      {"a leftover that does not open", true, "open@2..3:" + slot0 + ":errno=EACCES", older.c_str(),
       2},
      {"another file where a leftover was", true, "open@3:" + slot0 + ":swap=file:" + slot0,
       "(empty)"},
      {"another file where the run's temporary was", false, "stat:" + slot0 + ":swap=file:" + slot0,
       "(empty)"},
      // A leftover that another file takes the place of just before the
      // look that it is still there (the leftover held open meanwhile).
      {"a leftover whose place another file takes", true, "stat@2:" + slot0 + ":swap=file:" + slot0,
       "(empty)"},
      // Locks: a file system that has none leaves the slots to none, and
      // the run's temporary goes again; a lock that another run took first
      // (EAGAIN, which is EWOULDBLOCK) is that run's, which removes the
      // file; a leftover that cannot be locked is no leftover; an output
      // that cannot be locked is still exchanged.
      {"no lock for the run's temporary (nor for any, the next slot untried)", false,
       "flock@1..2:.out.qz.*:errno=ENOLCK", "", 2},
      {"the run's temporary locked by another run first", false, "flock:" + slot0 + ":errno=EAGAIN",
       "(empty)"},
      {"a leftover that cannot be locked", true, "flock:" + slot0 + ":errno=ENOLCK", older.c_str()},
      {"an output that cannot be locked", false, "flock:out.qz:errno=ENOLCK", ""},
  };
  for (const Met& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    test::writeFile(dir.file("in.coff"), test::demoInput());
    test::writeFile(dir.file("out.qz"), kOlder);
    if (c.leftover)
      test::writeFile(dir.file(slot0), kOlder);
    test::TempDir logDir;
    test::Launch launch;
    test::injectFault(launch, {c.rule, logDir.file("faults.log")});
    const test::RunResult run = test::runConverter({"in.coff", "out.qz"}, dir.path(), launch);
    EXPECT_EQ(test::faultLog(logDir.file("faults.log")).size(), c.faults)
        << "the fault was not injected";
    // No fault reached the second slot: where the first cannot be locked
    // for want of locks, no other is tried.
    for (const std::string& fault : test::faultLog(logDir.file("faults.log")))
      EXPECT_EQ(fault.find(slot1), std::string::npos) << fault;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, test::kDemoListing);
    EXPECT_EQ(test::contentsOf(dir.file("out.qz")), test::kDemoImage);
    std::vector<std::string> expected = {"in.coff", "out.qz"};
    if (*c.stays != '\0')
      expected.insert(expected.begin(), slot0);
    EXPECT_EQ(test::listTree(dir.path()), expected);
    if (*c.stays != '\0') {
      EXPECT_EQ(test::contentsOf(dir.file(slot0)),
                std::string(c.stays) == "(empty)" ? "" : c.stays);
    }
  }
#endif
}

// A run that SIGKILL ends leaves its temporary, or just after the exchange
// the old file under the temporary's name; the next run into the
// directory, with the first one gone, removes it. So for a name so long
// that the temporary's is cut short.
TEST(FaultInjection, WhatAKilledRunLeftTheNextRunRemoves) {
  REQUIRE_FAULTS();
#if !defined(_WIN32)
  if (coff2qz::platform::temporarySlotName("out.qz", 0).empty())
    GTEST_SKIP() << "this machine has no name: temporaries take no slots";
  const std::string longName = std::string(247, 'n') + ".qz";
  struct Killed {
    std::string output;
    std::string rule;
    const char* left; // what the killed run left under the hidden name
  };
  const std::string image = test::kDemoImage, older = test::hex(kOlder);
  std::vector<Killed> cases = {
      {"out.qz", "write:.out.qz.*:raise=SIGKILL", ""},
      {longName, "write:.nnnnnnnn*:raise=SIGKILL", ""},
  };
  // Just after the exchange (a rename over the output leaves nothing).
  if (COFF2QZ_HAVE_RENAME_EXCHANGE) {
    cases.push_back({"out.qz", "rename:out.qz:raise=SIGKILL", older.c_str()});
    cases.push_back({longName, "rename:" + longName + ":raise=SIGKILL", older.c_str()});
  }
  for (const Killed& c : cases) {
    SCOPED_TRACE(c.rule);
    test::TempDir dir;
    test::writeFile(dir.file("in.coff"), test::demoInput());
    test::writeFile(dir.file(c.output), kOlder);
    test::TempDir logDir;
    test::Launch launch;
    test::injectFault(launch, {c.rule, logDir.file("faults.log")});
    const test::RunResult killed = test::runConverter({"in.coff", c.output}, dir.path(), launch);
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    EXPECT_EQ(test::faultLog(logDir.file("faults.log")).size(), 1u) << "the fault was not injected";
    std::vector<std::string> tree = test::listTree(dir.path());
    ASSERT_EQ(tree.size(), 3u) << "the killed run left no temporary";
    const std::string hidden = tree[0];
    EXPECT_EQ(hidden.rfind("." + c.output.substr(0, 8), 0), 0u) << hidden;
    EXPECT_LE(hidden.size(), 255u);
    // Empty (the image still in its buffer), or the old file.
    EXPECT_EQ(test::contentsOf(dir.file(hidden)), c.left);
    const test::RunResult next = test::runConverter({"in.coff", c.output}, dir.path());
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(test::contentsOf(dir.file(c.output)), image);
    tree = test::listTree(dir.path());
    EXPECT_EQ(tree, (std::vector<std::string>{"in.coff", c.output})) << "the leftover stays";
  }
#endif
}

// Where neither the temporary's name nor the output's is seen to hold the
// new image once they are exchanged (each look finds nothing), the run
// cannot tell where the image went: it fails, and removes nothing that it
// cannot see.
TEST(FaultInjection, ARunThatLosesSightOfItsImageSaysSo) {
  REQUIRE_FAULTS();
#if !defined(_WIN32)
  if (!COFF2QZ_HAVE_RENAME_EXCHANGE)
    GTEST_SKIP() << "no exchange of names here";
  test::TempDir dir;
  test::writeFile(dir.file("in.coff"), test::demoInput());
  test::writeFile(dir.file("out.qz"), kOlder);
  test::TempDir logDir;
  test::Launch launch;
  // After the looks at hidden names before the exchange, the first look is
  // the check that the output is still the file opened.
  const std::size_t before = hiddenLooksBeforeTheExchange();
  test::injectFault(launch, {"stat@" + std::to_string(before + 2) + ".." +
                                 std::to_string(before + 3) + ":*out.qz*:errno=ENOENT",
                             logDir.file("faults.log")});
  const test::RunResult result = test::runConverter({"in.coff", "out.qz"}, dir.path(), launch);
  EXPECT_EQ(test::faultLog(logDir.file("faults.log")).size(), 2u);
  EXPECT_EQ(result.status, 10);
  EXPECT_EQ(result.out, std::string(test::kDemoListing) + "could not write out.qz\n");
  EXPECT_EQ(result.err, "");
  // Both as the exchange left them.
  EXPECT_EQ(test::contentsOf(dir.file("out.qz")), test::kDemoImage);
  const std::vector<std::string> tree = test::listTree(dir.path());
  ASSERT_EQ(tree.size(), 3u);
  EXPECT_EQ(tree[0].rfind(".out.qz.", 0), 0u) << tree[0];
  EXPECT_EQ(test::contentsOf(dir.file(tree[0])), test::hex(kOlder));
#endif
}

// Another process that moves what is at the temporary's name away (to a
// name of its own) and puts a directory in its place: just before the
// temporary would take the output's place, the run fails, the earlier
// output stays, and the image is left whole where it was taken, not
// emptied, as it might be at the output's name by then; at every look the
// replacement takes once the names are exchanged, the run exchanges back a
// few dozen times, then gives up and fails, the earlier output and the new
// image each whole under the names they were moved to, and only
// directories left at the names the run used.
TEST(FaultInjection, WhatAnotherProcessTakesAwayIsLeftWhereItWasTaken) {
  REQUIRE_FAULTS();
#if !defined(_WIN32)
  struct Taken {
    const char* what;
    std::string rule;
    std::size_t fewestLooks, mostLooks; // the calls that the rule acted on
    bool outputStays;                   // else a directory is at the output's name
    bool needsExchange;
  };
  const std::size_t before = hiddenLooksBeforeTheExchange();
  const Taken cases[] = {
      {"just before the image takes its place",
       "stat@" + std::to_string(before) + ":.out.qz.*:stash", 1, 1, true, false},
      // A run that never gives up would exchange the two directories for ever.
      {"at every look once the names are exchanged",
       "stat@" + std::to_string(before + 1) + "..1000:.out.qz.*:stash", 2, 999, false, true},
  };
  for (const Taken& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsExchange && !COFF2QZ_HAVE_RENAME_EXCHANGE) {
      test::skipPart(c.what, "no exchange of names here");
      continue;
    }
    test::TempDir dir;
    test::writeFile(dir.file("in.coff"), test::demoInput());
    test::writeFile(dir.file("out.qz"), kOlder);
    test::TempDir logDir;
    test::Launch launch;
    test::injectFault(launch, {c.rule, logDir.file("faults.log")});
    test::Process converter(COFF2QZ_PROGRAM, {"coff2qz", "in.coff", "out.qz"}, dir.path(), launch);
    const test::RunResult result = converter.waitFor(120);
    const std::size_t looks = test::faultLog(logDir.file("faults.log")).size();
    EXPECT_GE(looks, c.fewestLooks) << "the fault was not injected";
    EXPECT_LE(looks, c.mostLooks) << "not given up while the renaming went on";
    EXPECT_EQ(result.status, 10);
    EXPECT_EQ(result.out, std::string(test::kDemoListing) + "could not write out.qz\n");
    EXPECT_EQ(result.err, "");
    if (c.outputStays) {
      EXPECT_EQ(test::contentsOf(dir.file("out.qz")), test::hex(kOlder));
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(dir.file("out.qz")));
    }
    // Besides the input, each file whole, and the rest directories.
    std::size_t older = 0, images = 0, directories = 0;
    for (const std::string& name : test::listTree(dir.path())) {
      if (name == "in.coff")
        continue;
      SCOPED_TRACE(name);
      if (std::filesystem::is_directory(dir.file(name))) {
        ++directories;
        continue;
      }
      const std::string contents = test::contentsOf(dir.file(name));
      older += contents == test::hex(kOlder);
      images += contents == test::kDemoImage;
      EXPECT_TRUE(contents == test::hex(kOlder) || contents == test::kDemoImage);
    }
    EXPECT_EQ(older, 1u) << "the earlier output, whole";
    EXPECT_EQ(images, 1u) << "the new image, whole";
    EXPECT_NE(directories, 0u) << "the other process's directory";
  }
#endif
}

// Another process that keeps changing a name the run looks at: a link
// that is a file by the next look, a directory that would not open as one,
// a link gone by the time its text is read, a temporary's name taken each
// time, a name too long. A few such changes and the run goes on, as a
// direct open would have; a name that keeps changing is given up after a
// few looks, and the run fails without touching the output. A link that
// was none at one look counts once toward the 40, whatever the looks.
TEST(FaultInjection, ANameThatKeepsChangingIsLookedAtAFewTimesThenGivenUp) {
  REQUIRE_FAULTS();
#if !defined(_WIN32)
  struct ChangeCase {
    const char* output;
    std::string rule;
    int status;        // 0: the image is at `reaches`
    std::size_t looks; // the calls the rule changed
    const char* reaches = "sub/target.qz";
    bool renewed = false; // a failed run leaves the last file renewed, empty
  };
  const std::string temporary = ".target.qz.*";
  const ChangeCase cases[] = {
      // The output, a link when opened, a file by the next look.
      {"sub/target.qz", "open@1..3:target.qz:errno=ELOOP", 0, 3},
      {"sub/target.qz", "open@1..30:target.qz:errno=ELOOP", 10, 9},
      // ... or a link gone by the next look: a new output.
      {"sub/new.qz", "open@1..3:new.qz:errno=ELOOP", 0, 3, "sub/new.qz"},
      // A directory on the way, a link (or no directory) when opened.
      {"sub/target.qz", "open@1..3:sub:errno=ENOTDIR", 0, 3},
      {"sub/target.qz", "open@1..30:sub:errno=ELOOP", 10, 9},
      // ... or a signal that cuts its open short.
      {"sub/target.qz", "open:sub:errno=EINTR", 0, 1},
      // The output replaced by another file each time just after it is
      // opened, which leaves the file opened with no name.
      {"sub/target.qz", "open@1..3:target.qz:renew", 0, 3},
      {"sub/target.qz", "open@1..30:target.qz:renew", 10, 9, "sub/target.qz", true},
      // A link at the end, and one on the way, gone when read.
      {"link.qz", "readlink@1..3:link.qz:errno=EINVAL", 0, 3},
      {"link.qz", "readlink@1..30:link.qz:errno=EINVAL", 10, 9},
      {"way/target.qz", "readlink@1..3:way:errno=ENOENT", 0, 3},
      {"way/target.qz", "readlink@1..30:way:errno=ENOENT", 10, 9},
      {"link.qz", "readlink@1..3:link.qz:errno=ENOENT", 0, 3},
      {"way/target.qz", "readlink@1..3:way:errno=EINVAL", 0, 3},
      // A link whose text cannot be read for another reason fails the run.
      {"link.qz", "readlink:link.qz:errno=EIO", 10, 1},
      {"way/target.qz", "readlink:way:errno=EACCES", 10, 1},
      // 40 links at the end, and 40 on the way, one of them looked at twice.
      {"c1", "readlink:c1:errno=EINVAL", 0, 1},
      {"d1/target.qz", "readlink:d1:errno=ENOENT", 0, 1},
      // The temporary's name taken by another file each time.
      {"sub/target.qz", "open@1..5:" + temporary + ":errno=EEXIST", 0, 5},
      {"sub/target.qz", "open@1..150:" + temporary + ":errno=EEXIST", 10, 100},
      // Too long, and too long again when shortened.
      // (the shorter name keeps less of the output's: ".targ.XXXXXX").
      {"sub/target.qz", "open@1..2:.t*:errno=ENAMETOOLONG", 10, 2},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.rule);
    test::TempDir dir;
    test::writeFile(dir.file("in.coff"), test::demoInput());
    std::filesystem::create_directory(dir.file("sub"));
    test::writeFile(dir.file("sub/target.qz"), kOlder);
    std::filesystem::create_directory_symlink("sub", dir.file("way"));
    std::filesystem::create_symlink("sub/target.qz", dir.file("link.qz"));
    for (int i = 1; i <= 40; ++i) {
      const std::string next = std::to_string(i + 1);
      std::filesystem::create_symlink(i == 40 ? "sub/target.qz" : "c" + next,
                                      dir.file("c" + std::to_string(i)));
      std::filesystem::create_directory_symlink(i == 40 ? "sub" : "d" + next,
                                                dir.file("d" + std::to_string(i)));
    }
    test::TempDir logDir;
    test::Launch launch;
    test::injectFault(launch, {c.rule, logDir.file("faults.log")});
    const test::RunResult result = test::runConverter({"in.coff", c.output}, dir.path(), launch);
    EXPECT_EQ(test::faultLog(logDir.file("faults.log")).size(), c.looks);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.status == 0
                              ? std::string(test::kDemoListing)
                              : "could not open " + std::string(c.output) + " for writing\n");
    EXPECT_EQ(result.err, "");
    const bool elsewhere = std::string(c.reaches) != "sub/target.qz";
    EXPECT_EQ(test::contentsOf(dir.file(c.reaches)), c.status == 0 ? test::kDemoImage
                                                     : elsewhere   ? "(no file)"
                                                     : c.renewed   ? ""
                                                                   : test::hex(kOlder));
    std::vector<std::string> tree = {"target.qz"};
    if (elsewhere) {
      EXPECT_EQ(test::contentsOf(dir.file("sub/target.qz")), test::hex(kOlder));
      if (c.status == 0)
        tree.insert(tree.begin(), std::string(c.reaches).substr(4));
    }
    EXPECT_EQ(test::listTree(dir.file("sub")), tree);
  }
#endif
}

// In a directory that keeps every entry (chattr +a) no temporary could go
// again, so a new output is made and written in place; a file that
// another process makes at its name just before gets the image, as a
// direct open would give it to that file.
TEST(FaultInjection, AFileMadeAtTheOutputsNameMeanwhileGetsTheImage) {
  REQUIRE_FAULTS();
#if !defined(_WIN32)
  test::TempDir dir;
  test::writeFile(dir.file("in.coff"), test::demoInput());
  std::filesystem::create_directory(test::pathOf(dir.file("kept")));
  const std::string kept = "'" + dir.file("kept") + "'";
#if !COFF2QZ_HAVE_FS_IOC_GETFLAGS && !COFF2QZ_HAVE_ST_FLAGS
  GTEST_SKIP() << "this build cannot read a directory's append-only flag (neither FS_IOC_GETFLAGS "
                  "nor st_flags)";
#endif
  if (system(("chattr +a " + kept + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "chattr +a needs root and a file system that has the flag";
  test::TempDir logDir;
  test::Launch launch;
  // The first open of the name finds nothing there; the second would make it.
  test::injectFault(launch, {"open@2:out.qz:swap=file:out.qz", logDir.file("faults.log"),
                             "*out.qz*", logDir.file("calls.log")});
  const test::RunResult result = test::runConverter({"in.coff", "kept/out.qz"}, dir.path(), launch);
  const std::vector<std::string> tree = test::listTree(dir.path());
  // Before any check, so that the directory can be removed.
  EXPECT_EQ(system(("chattr -a " + kept).c_str()), 0);
  EXPECT_EQ(test::faultLog(logDir.file("faults.log")),
            std::vector<std::string>{"open@2 kept/out.qz swap=file:out.qz"})
      << "no file was made meanwhile";
  expectNamedThroughTheDirectory(test::faultLog(logDir.file("calls.log")));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, test::kDemoListing);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(test::contentsOf(dir.file("kept/out.qz")), test::kDemoImage);
  EXPECT_EQ(tree, (std::vector<std::string>{"in.coff", "kept", "kept/out.qz"}));
#endif
}

// The companions read with the converter's code: a read error is a
// failure there too, never a shorter file.
// A read that fails just where the next section header would begin, at
// the edge of the reader's first buffer, is no end of the file.
TEST(FaultInjection, AReadErrorWhereTheNextHeaderBeginsIsNoEnd) {
  REQUIRE_FAULTS();
  test::TempDir dir;
  // The header of section 0 ends at byte 16384; header 1 would follow.
  test::writeFile(
      dir.file("in.coff"),
      fixture::buildFromText("opthdr 16324\nnscns 2\nsection .a scnptr=20 size=4 flags=0x20\n"
                             "place 16484 bytes=00"));
  struct Run {
    const char* program;
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
  };
  const Run runs[] = {
      {COFF2QZ_PROGRAM, {"coff2qz", "in.coff", "out.qz"}, 10, "could not read in.coff\n", ""},
      {QZINFO_PROGRAM,
       {"qzinfo", "in.coff"},
       2,
       "",
       "qzinfo: in.coff: cannot read: Input/output error\n"},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.args[0]);
    test::TempDir logDir;
    test::Launch launch;
    test::injectFault(launch, {"read:in.coff:eio-at=16384", logDir.file("faults.log")});
    const test::RunResult result = test::run(run.program, run.args, dir.path(), launch);
    EXPECT_EQ(result.status, run.status);
    EXPECT_EQ(result.out, run.out);
    EXPECT_EQ(result.err, run.err);
    EXPECT_FALSE(test::fileExists(dir.file("out.qz")));
    EXPECT_EQ(test::faultLog(logDir.file("faults.log")).size(), 1u);
  }
}

// An executable of one section of 20,000 words: more than one read of
// the input's buffers, and three records.
test::Bytes largeInput() {
  fixture::Description large;
  large.sections.resize(1);
  large.sections[0].contents.words.resize(20000, 0x12345678);
  return fixture::build(large);
}

// The words of a large section are read as the image is written: the
// first read takes the section table, the second looks at where the file
// ends, the third is the words'. A read error then, or an input that has
// changed, fails the run and leaves the output as it was; a file written
// in place gets the image only once every word has been read, and one that
// the run made for it (where no temporary may be made) goes again.
TEST(FaultInjection, AReadWhileTheImageIsWrittenFailsTheRun) {
  REQUIRE_FAULTS();
  const test::Bytes input = largeInput();
  struct Case {
    const char* action; // of the third read
    const char* out;
  };
  const Case cases[] = {
      {"errno=EIO", "could not read in.coff\n"},
      {"touch", "in.coff changed while it was converted\n"},
  };
  for (const Case& c : cases)
    for (const char* output : {"existing", "absent", "linked", "made in place"}) {
      const bool made = std::string(output) == "made in place";
      const std::string rule =
          made ? std::string("read@3+open:in.coff+.out.qz.*:") + c.action + "+errno=EACCES"
               : std::string("read@3:in.coff:") + c.action;
      SCOPED_TRACE(testing::Message() << rule << ", " << output << " output");
      test::TempDir dir;
      test::writeFile(dir.file("in.coff"), input);
      if (std::string(output) != "absent" && !made)
        test::writeFile(dir.file("out.qz"), kOlder);
      if (std::string(output) == "linked")
        std::filesystem::create_hard_link(test::pathOf(dir.file("out.qz")),
                                          test::pathOf(dir.file("other.qz")));
      test::TempDir logDir;
      test::Launch launch;
      test::injectFault(launch, {rule, logDir.file("faults.log")});
      const test::RunResult result = test::runConverter({"in.coff", "out.qz"}, dir.path(), launch);
      EXPECT_EQ(result.status, 10);
      EXPECT_EQ(result.out, c.out);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(test::faultLog(logDir.file("faults.log")).size(), made ? 2u : 1u)
          << "the fault was not injected";
      const bool none = std::string(output) == "absent" || made;
      EXPECT_EQ(test::contentsOf(dir.file("out.qz")), none ? "(no file)" : test::hex(kOlder));
      std::vector<std::string> expected = {"in.coff"};
      if (!none)
        expected.push_back("out.qz");
      if (std::string(output) == "linked")
        expected.push_back("other.qz");
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(test::listTree(dir.path()), expected) << "no temporary is left";
    }
}

TEST(FaultInjection, EachReadOfTheInputInTurnFailsTheRunAndNoImageIsPartial) {
  REQUIRE_FAULTS();
  // A file written in place (a second hard link) gets the image only once
  // the input has been read through; a read that fails after that, as the
  // image is read again, leaves it empty. A replaced file keeps its old
  // contents whichever read fails.
  const test::Bytes input = largeInput();
  const std::string listing = "I: 0x0000-0x1fff In:32769, out:32769\n"
                              "I: 0x1fff-0x3ffe In:32769, out:32769\n"
                              "I: 0x3ffe-0x4e20 In:14477, out:14477\nIn: 80015, out: 80020\n";
  for (const char* output : {"existing", "linked"}) {
    const bool linked = std::string(output) == "linked";
    bool failedInTheSecondPass = false;
    int read = 1;
    for (;; ++read) {
      SCOPED_TRACE(testing::Message() << output << " output, read " << read << " fails");
      ASSERT_LT(read, 100) << "the runs never stopped reading";
      test::TempDir dir;
      test::writeFile(dir.file("in.coff"), input);
      test::writeFile(dir.file("out.qz"), kOlder);
      if (linked)
        std::filesystem::create_hard_link(test::pathOf(dir.file("out.qz")),
                                          test::pathOf(dir.file("other.qz")));
      test::TempDir logDir;
      test::Launch launch;
      test::injectFault(launch, {"read@" + std::to_string(read) + ":in.coff:errno=EIO",
                                 logDir.file("faults.log")});
      const test::RunResult result = test::runConverter({"in.coff", "out.qz"}, dir.path(), launch);
      if (test::faultLog(logDir.file("faults.log")).empty()) {
        // Past the last read: the whole image.
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, listing);
        EXPECT_EQ(test::readFile(dir.file("out.qz")).size(), 3 + 80000 + 3 * 5 + 6u);
        break;
      }
      EXPECT_EQ(result.status, 10);
      const std::string left = test::contentsOf(dir.file("out.qz"));
      if (linked && left.empty()) {
        // The listing went out before the file gave up its old contents.
        failedInTheSecondPass = true;
        EXPECT_EQ(result.out, listing + "could not read in.coff\n");
      } else {
        EXPECT_EQ(result.out, "could not read in.coff\n");
        EXPECT_EQ(left, test::hex(kOlder));
      }
    }
    EXPECT_GT(read, 3) << "too few reads to have tried each pass";
    EXPECT_EQ(failedInTheSecondPass, linked);
  }
}

TEST(FaultInjection, TheCompanionsReportAReadError) {
  REQUIRE_FAULTS();
  struct ToolCase {
    const char* program;
    std::vector<std::string> args;
    const char* rule;
    const char* err;
    const char* out = ""; // what was read before the failure
  };
  const char* const demoRecords = "demo.qz:\n"
                                  "    offset  space  first   end      words   bytes\n"
                                  "         3  I      0x0040  0x0046       6      24\n"
                                  "        32  X      0x00fe  0x0103       5      10\n"
                                  "        47  Y      0x0000  0x0002       2       4\n";
  const ToolCase cases[] = {
      // The first read fails, those after it would succeed: nothing after
      // the failure is taken for the image's next bytes.
      {QZINFO_PROGRAM,
       {"qzinfo", "demo.qz"},
       "read:demo.qz:errno=EIO",
       "qzinfo: demo.qz: cannot read: Input/output error\n"},
      {QZINFO_PROGRAM,
       {"qzinfo", "demo.qz"},
       "read:demo.qz:eio-at=20",
       "qzinfo: demo.qz: cannot read: Input/output error\n"},
      // Where the image ends: every record was read and shown, the end was not.
      {QZINFO_PROGRAM,
       {"qzinfo", "demo.qz"},
       "read:demo.qz:eio-at=62",
       "qzinfo: demo.qz: cannot read: Input/output error\n",
       demoRecords},
      // An executable: the converter's reader meets the failure.
      {QZINFO_PROGRAM,
       {"qzinfo", "in.coff"},
       "read:in.coff:eio-at=30",
       "qzinfo: in.coff: cannot read: Input/output error\n"},
      // The document names the failure, not a fault of the image.
      {QZINFO_PROGRAM,
       {"qzinfo", "--json", "demo.qz"},
       "read:demo.qz:eio-at=62",
       "qzinfo: demo.qz: cannot read: Input/output error\n",
       "[\n  {\n    \"path\": \"demo.qz\",\n    \"kind\": \"image\",\n    \"records\": [\n"
       "      {\"offset\": 3, \"space\": \"I\", \"first\": 64, \"end\": 70, \"words\": 6, "
       "\"bytes\": 24},\n"
       "      {\"offset\": 32, \"space\": \"X\", \"first\": 254, \"end\": 259, \"words\": 5, "
       "\"bytes\": 10},\n"
       "      {\"offset\": 47, \"space\": \"Y\", \"first\": 0, \"end\": 2, \"words\": 2, "
       "\"bytes\": 4}\n"
       "    ],\n    \"error\": {\"message\": \"cannot read: Input/output error\"}\n  }\n]\n"},
      {QZINFO_PROGRAM,
       {"qzinfo", "--json", "in.coff"},
       "read:in.coff:eio-at=30",
       "qzinfo: in.coff: cannot read: Input/output error\n",
       "[\n  {\n    \"path\": \"in.coff\",\n    \"kind\": \"executable\",\n"
       "    \"error\": {\"message\": \"cannot read: Input/output error\"}\n  }\n]\n"},
      // The first read fails, those after it succeed: still a failure.
      {QZCMP_PROGRAM,
       {"qzcmp", "in.coff", "demo.qz"},
       "read:demo.qz:errno=EIO",
       "qzcmp: demo.qz: cannot read: Input/output error\n"},
      {QZCMP_PROGRAM,
       {"qzcmp", "in.coff", "demo.qz"},
       "read:in.coff:eio-at=30",
       "qzcmp: in.coff: cannot read: Input/output error\n"},
      // The whole image read, and the read after its end record fails:
      // the file may hold more than was read.
      {QZCMP_PROGRAM,
       {"qzcmp", "in.coff", "demo.qz"},
       "read:demo.qz:eio-at=62",
       "qzcmp: demo.qz: cannot read: Input/output error\n"},
      {QZCMP_PROGRAM,
       {"qzcmp", "demo.qz", "in.coff"},
       "read:demo.qz:eio-at=62",
       "qzcmp: demo.qz: cannot read: Input/output error\n"},
  };
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.rule);
    test::TempDir dir;
    test::writeFile(dir.file("in.coff"), test::demoInput());
    test::writeFile(dir.file("demo.qz"), test::fromHex(test::kDemoImage));
    test::TempDir logDir;
    test::Launch launch;
    test::injectFault(launch, {c.rule, logDir.file("faults.log")});
    const test::RunResult result = test::run(c.program, c.args, dir.path(), launch);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(test::faultLog(logDir.file("faults.log")).size(), 1u);
  }
}

// Standard output that fails only at its close (a file system that
// reports a deferred write error then): whatever was written stays
// written, and the run fails, saying why, as a failed write would make it.
TEST(FaultInjection, TheCompanionsReportAFailedCloseOfTheirOutput) {
  REQUIRE_FAULTS();
  struct CloseCase {
    const char* program;
    std::vector<std::string> args;
    int status; // without the fault
  };
  const CloseCase cases[] = {
      {QZINFO_PROGRAM, {"qzinfo", "demo.qz"}, 0},
      {QZINFO_PROGRAM, {"qzinfo", "--version"}, 0},
      // Nothing written: the close fails all the same.
      {QZCMP_PROGRAM, {"qzcmp", "in.coff", "demo.qz"}, 0},
      {QZCMP_PROGRAM, {"qzcmp", "demo.qz", "other.qz"}, 1},
  };
  test::TempDir dir;
  test::writeFile(dir.file("in.coff"), test::demoInput());
  test::writeFile(dir.file("demo.qz"), test::fromHex(test::kDemoImage));
  test::Bytes other = test::fromHex(test::kDemoImage);
  other[8] ^= 0xFF; // a word of I differs
  test::writeFile(dir.file("other.qz"), other);
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const test::RunResult plain = test::run(c.program, c.args, dir.path());
    EXPECT_EQ(plain.status, c.status);
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.out.empty(), c.args[0] == "qzcmp" && c.status == 0);
    // The close alone failing; and a flush failing before it too, which
    // is reported once: the close that fails after it adds nothing.
    const std::pair<const char*, std::size_t> faults[] = {
        {"fclose:(stdout):errno=EIO", 1}, {"fflush+fclose:(stdout):errno=EIO+EIO", 2}};
    for (const auto& [rule, injected] : faults) {
      SCOPED_TRACE(rule);
      test::TempDir logDir;
      test::Launch launch;
      test::injectFault(launch, {rule, logDir.file("faults.log")});
      const test::RunResult result = test::run(c.program, c.args, dir.path(), launch);
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.out, plain.out);
      EXPECT_EQ(result.err, c.args[0] + ": cannot write the output: Input/output error\n");
      EXPECT_EQ(test::faultLog(logDir.file("faults.log")).size(), injected)
          << "the faults were not injected";
    }
  }
  const std::vector<std::string> tree = {"demo.qz", "in.coff", "other.qz"};
  EXPECT_EQ(test::listTree(dir.path()), tree);
}

// A standard stream closed when the run began takes the null device, so
// that no file the run opens becomes it; where the null device cannot be
// opened, the run ends at once, having opened, read and written nothing.
TEST(FaultInjection, WithoutTheNullDeviceAClosedStandardStreamEndsTheRun) {
  REQUIRE_FAULTS();
#if !defined(_WIN32)
  struct Program {
    const char* program;
    std::vector<std::string> args;
    int status;
  };
  const Program programs[] = {
      {COFF2QZ_PROGRAM, {"coff2qz", "in.coff", "out.qz"}, 10},
      {QZINFO_PROGRAM, {"qzinfo", "in.coff"}, 2},
      {QZCMP_PROGRAM, {"qzcmp", "in.coff", "in.coff"}, 2},
  };
  for (const Program& p : programs) {
    for (const int closed : {0, 1, 2}) {
      SCOPED_TRACE(p.args[0] + ", descriptor " + std::to_string(closed) + " closed");
      test::TempDir dir;
      test::writeFile(dir.file("in.coff"), test::demoInput());
      test::TempDir logDir;
      test::Launch launch;
      launch.inChild = [closed] { close(closed); };
      test::injectFault(launch, {"open:null:errno=ENFILE", logDir.file("faults.log"), "*",
                                 logDir.file("calls.log")});
      const test::RunResult result = test::run(p.program, p.args, dir.path(), launch);
      EXPECT_EQ(result.status, p.status);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "");
      const std::vector<std::string> faults = test::faultLog(logDir.file("faults.log"));
      ASSERT_EQ(faults.size(), 1u) << "the fault was not injected";
      EXPECT_EQ(faults[0], "open /dev/null errno=ENFILE");
      // Nothing in the run's directory was named, by its own name or by
      // the working directory's.
      const std::vector<std::string> calls = test::faultLog(logDir.file("calls.log"));
      EXPECT_NE(std::find(calls.begin(), calls.end(), "open name /dev/null"), calls.end());
      for (const std::string& call : calls) {
        const std::string path = call.substr(call.find(' ', call.find(' ') + 1) + 1);
        EXPECT_EQ(path[0], '/') << call;
        EXPECT_NE(path.rfind(dir.path(), 0), 0u) << call;
      }
      const std::vector<std::string> tree = {"in.coff"};
      EXPECT_EQ(test::listTree(dir.path()), tree);
    }
  }
#endif
}

} // namespace
} // namespace coff2qz

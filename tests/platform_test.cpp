// The platform calls on their own, in this process: the output's name
// resolved as a direct open would resolve it, where it cannot be, and
// positions in streams that have none, or none that fits.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io/byte_source.h"
#include "io/output_file.h"
#include "io/platform.h"
#include "io/platform_shared.h"
#include "support/test_support.h"

namespace coff2qz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

#if !defined(_WIN32)
// The errno of a direct open of `path` for writing, as the output's would
// be opened by a program that takes the path as it is; 0 where it opens
// (and the file it opened or made is left).
int directOpenError(const std::string& path) {
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  if (file < 0)
    return errno;
  close(file);
  return 0;
}

// A socket bound at `path`, open while it lives; invalid where none can be.
class BoundSocket {
public:
  explicit BoundSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
      return;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    socket_ = socket(AF_UNIX, SOCK_STREAM, 0); // SOCK_CLOEXEC is not everywhere
    if (socket_ >= 0 && fcntl(socket_, F_SETFD, FD_CLOEXEC) != 0) {
      close(socket_);
      socket_ = -1;
    }
    if (socket_ >= 0 && bind(socket_, reinterpret_cast<const sockaddr*>(&address),
                             static_cast<socklen_t>(sizeof address)) != 0) {
      close(socket_);
      socket_ = -1;
    }
  }
  ~BoundSocket() {
    if (socket_ >= 0)
      close(socket_);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  bool valid() const { return socket_ >= 0; }

private:
  int socket_ = -1;
};
#endif

TEST(PlatformPaths, AnOutputThatADirectOpenRefusesIsRefusedWithItsError) {
  // Each path fails to resolve with the errno that a direct open of it
  // gives, and holds nothing open; what a direct open opens resolves.
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  TempDir dir;
  fs::create_directory(dir.file("sub"));
  fs::create_directory(dir.file("locked"));
  test::writeFile(dir.file("file"), {'x'});
  fs::create_directory_symlink("sub/", dir.file("slashed"));
  fs::create_directory_symlink("nowhere", dir.file("gone"));
  // 41 links on the way to sub: one more than a lookup follows.
  for (int i = 1; i <= 41; ++i)
    fs::create_directory_symlink(i == 41 ? "sub" : "hop" + std::to_string(i + 1),
                                 dir.file("hop" + std::to_string(i)));
  ASSERT_EQ(chmod(dir.file("locked").c_str(), 0), 0);
  struct PathCase {
    std::string path;
    int error; // what a direct open gives (0: it opens)
  };
  std::vector<PathCase> cases = {
      {"", ENOENT},
      {dir.file("sub/"), EISDIR},
      {dir.file("sub/."), EISDIR},
      {dir.file("sub/.."), EISDIR},
      {dir.file("sub"), EISDIR},
      {"/.", EISDIR},
      {dir.file("slashed"), EISDIR}, // a link whose text ends in a slash
      {dir.file("file/out.qz"), ENOTDIR},
      {dir.file("missing/out.qz"), ENOENT},
      {dir.file("gone/out.qz"), ENOENT},
      {dir.file("hop1/out.qz"), ELOOP},
      {dir.file("hop2/out.qz"), 0}, // 40
      // Refused to other users, not to root.
      {dir.file("locked/out.qz"), geteuid() == 0 ? 0 : EACCES},
  };
  std::string missing;
#if defined(COFF2QZ_TEST_EMULATOR)
  // The emulator takes "/" for its own system's root, where the test's
  // directory is not; every other path here names its own.
  missing += "an entry of the root directory (under the emulator, / is another); ";
#else
  // An entry of the root directory: the first component of the test's own.
  const std::string absolute = fs::absolute(dir.path()).string();
  cases.push_back({"/" + absolute.substr(1, absolute.find('/', 1) - 1), EISDIR});
#endif
  const BoundSocket socket(dir.file("sock"));
  if (socket.valid()) {
    cases.push_back({dir.file("sock"), ENXIO});
  } else {
    missing += "a socket (its path is too long, or none can be bound here); ";
  }
#if defined(__linux__)
  // An entry of /proc/self/fd that names a file, not a directory.
  const platform::FilePtr held(std::fopen(dir.file("file").c_str(), "rb"));
  ASSERT_TRUE(held);
  // ... and one that names a directory.
  const int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  if (fs::is_directory("/proc/self/fd")) {
    cases.push_back({"/proc/self/fd/" + std::to_string(fileno(held.get())) + "/out.qz", ENOTDIR});
    cases.push_back({"/proc/self/fd/" + std::to_string(directory), EISDIR});
  } else {
    missing += "/proc/self/fd; ";
  }
#endif
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.path);
    platform::OutputEntry entry;
    errno = 0;
    const bool resolved = platform::resolveOutput(c.path, entry);
    const int error = resolved ? 0 : errno;
    EXPECT_EQ(std::strerror(error), std::string(std::strerror(c.error)));
    EXPECT_EQ(resolved, entry.directory.valid());
    EXPECT_FALSE(entry.file.valid()) << "nothing here is a file that exists";
    entry = platform::OutputEntry();
    EXPECT_EQ(std::strerror(directOpenError(c.path)), std::string(std::strerror(c.error)))
        << "a direct open";
  }
  chmod(dir.file("locked").c_str(), 0755);
#if defined(__linux__)
  close(directory);
#endif
  if (!missing.empty())
    test::skipPart("some kinds of path", missing);
#endif
}

#if !defined(_WIN32)
extern "C" void noteSignal(int) {}
#endif

TEST(PlatformSignals, AnIgnoredSignalStaysIgnoredWhileAnOutputIsWritten) {
  // As a run started with SIGHUP ignored (nohup) keeps it so: the clean-up
  // that a signal does while the image is written is for signals that
  // would end the run, and the program's own handlers are back after.
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  struct sigaction ignored {
  }, handled{}, previousUsr1{}, previousUsr2{};
  ignored.sa_handler = SIG_IGN;
  sigemptyset(&ignored.sa_mask);
  handled.sa_handler = noteSignal;
  sigemptyset(&handled.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &ignored, &previousUsr1), 0);
  ASSERT_EQ(sigaction(SIGUSR2, &handled, &previousUsr2), 0);
  const auto handlerOf = [](int signalNumber) {
    struct sigaction now {};
    sigaction(signalNumber, nullptr, &now);
    return now.sa_handler;
  };
  TempDir dir;
  {
    OutputFile output;
    ASSERT_TRUE(output.open(dir.file("out.qz"), nullptr));
    ASSERT_TRUE(output.begin());
    EXPECT_EQ(handlerOf(SIGUSR1), SIG_IGN) << "an ignored signal is handled while armed";
    EXPECT_NE(handlerOf(SIGUSR2), &noteSignal) << "the clean-up is not armed";
    ASSERT_GE(std::fputs("image", output.stream()), 0);
    EXPECT_TRUE(output.commit());
  }
  EXPECT_EQ(handlerOf(SIGUSR1), SIG_IGN);
  EXPECT_EQ(handlerOf(SIGUSR2), &noteSignal);
  EXPECT_EQ(test::readFile(dir.file("out.qz")), (test::Bytes{'i', 'm', 'a', 'g', 'e'}));
  sigaction(SIGUSR1, &previousUsr1, nullptr);
  sigaction(SIGUSR2, &previousUsr2, nullptr);
#endif
}

TEST(PlatformStreams, APositionOutOfReachOrNoneFails) {
  // A seek past what the system's offsets hold fails, and leaves the stream
  // where it was; a pipe has no position and cannot seek.
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  TempDir dir;
  test::writeFile(dir.file("in"), {1, 2, 3, 4});
  const platform::FilePtr file(std::fopen(dir.file("in").c_str(), "rb"));
  ASSERT_TRUE(file);
  EXPECT_TRUE(platform::isSeekable(file.get()));
  ASSERT_TRUE(platform::seekTo(file.get(), 2));
  EXPECT_FALSE(platform::seekTo(file.get(), std::numeric_limits<std::uint64_t>::max()));
  std::uint64_t position = 0;
  ASSERT_TRUE(platform::positionOf(file.get(), position));
  EXPECT_EQ(position, 2u);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[1]);
  const platform::FilePtr pipe(fdopen(ends[0], "rb"));
  ASSERT_TRUE(pipe);
  EXPECT_FALSE(platform::isSeekable(pipe.get()));
  position = 7;
  EXPECT_FALSE(platform::positionOf(pipe.get(), position));
  EXPECT_EQ(position, 7u) << "no position is given where none can be had";
#endif
}

TEST(PlatformNames, ATemporaryNameKeepsAsMuchOfTheNameAsFitsInWholeCharacters) {
  // "." NAME "." and six letters or digits, in `nameBytes` at most: the
  // name's start, cut before a character that would not fit whole; at
  // least one byte of it however few fit.
  struct NameCase {
    std::string name;
    std::size_t nameBytes;
    std::string kept;
  };
  const std::string e = "\xC3\xA9"; // e with an acute accent
  const NameCase cases[] = {
      {"out.qz", 255, "out.qz"},  {"out.qz", 14, "out.qz"},     {"out.qz", 13, "out.q"},
      {"out.qz", 5, "o"},         {e + e, 12, e + e},           {e + e + e, 12, e + e},
      {"a" + e + e, 12, "a" + e}, {"ab" + e + e, 12, "ab" + e},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " in " << c.nameBytes);
    const std::string made = platform::shared::temporaryName(c.name, 42, c.nameBytes);
    ASSERT_EQ(made.size(), c.kept.size() + 8) << made;
    EXPECT_EQ(made.substr(0, c.kept.size() + 2), "." + c.kept + ".");
    EXPECT_EQ(made.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789", c.kept.size() + 2),
              std::string::npos)
        << made;
  }
}

TEST(PlatformNames, OnlyTheStandardDescriptorsAreNotedAsClosedAtStart) {
  platform::shared::noteClosedAtStart(-1);
  platform::shared::noteClosedAtStart(3);
  for (const int descriptor : {-1, 3, 4})
    EXPECT_FALSE(platform::closedAtStart(descriptor)) << descriptor;
}

TEST(PlatformStreams, AFileReadFromWhereItStandsEndsAtItsEndWhateverTheOffset) {
  // An input that starts inside its file (standard input, read from
  // before): no offset, however large, reaches past the file's end or
  // wraps to its start.
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  TempDir dir;
  test::writeFile(dir.file("in"), {1, 2, 3, 4, 5, 6, 7, 8});
  const platform::FilePtr file(std::fopen(dir.file("in").c_str(), "rb"));
  ASSERT_TRUE(file);
  ASSERT_EQ(std::fseek(file.get(), 3, SEEK_SET), 0);
  const std::unique_ptr<ByteSource> source = makeFileSource(file.get());
  ASSERT_TRUE(source);
  for (const std::uint64_t offset :
       {std::numeric_limits<std::uint64_t>::max() - 1,
        std::numeric_limits<std::uint64_t>::max() - 3, std::uint64_t{5}}) {
    SCOPED_TRACE(offset);
    std::uint8_t into[2] = {9, 9};
    EXPECT_EQ(source->copy(offset, into, sizeof into), 0u);
    std::size_t available = 1;
    EXPECT_EQ(source->bytesAt(offset, available), nullptr);
    EXPECT_EQ(available, 0u);
  }
  std::uint8_t into[5] = {};
  EXPECT_EQ(source->copy(0, into, sizeof into), 5u);
  EXPECT_EQ(test::Bytes(into, into + 5), (test::Bytes{4, 5, 6, 7, 8}));
  EXPECT_EQ(source->endOffset(), 5u);
  EXPECT_FALSE(source->readFailed());
#endif
}

TEST(OutputFileInProcess, AnOutputAskedOutOfTurnRefuses) {
  // Nothing is committed before it is begun (nor left once discarded), nor
  // twice, nor begun again once done; an output that could not be opened
  // begins nothing, and is the file of no stream.
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  TempDir dir;
  {
    OutputFile output;
    ASSERT_TRUE(output.open(dir.file("out.qz"), nullptr));
    EXPECT_FALSE(output.commit()) << "committed before it was begun";
  }
  EXPECT_FALSE(fs::exists(dir.file("out.qz")));
  {
    OutputFile output;
    ASSERT_TRUE(output.open(dir.file("out.qz"), nullptr));
    ASSERT_TRUE(output.begin());
    ASSERT_GE(std::fputs("image", output.stream()), 0);
    EXPECT_TRUE(output.commit());
    EXPECT_FALSE(output.commit()) << "committed twice";
    EXPECT_FALSE(output.begin()) << "begun once committed";
  }
  EXPECT_EQ(test::readFile(dir.file("out.qz")), (test::Bytes{'i', 'm', 'a', 'g', 'e'}));
  {
    OutputFile output;
    EXPECT_FALSE(output.open(dir.file("missing/out.qz"), nullptr));
    EXPECT_FALSE(output.begin());
    EXPECT_FALSE(output.commit());
    EXPECT_FALSE(output.isFileOf(stderr));
  }
#endif
}

TEST(OutputFileInProcess, AWaitForALockIsNamedNowhereInTheOutput) {
  // Where the notices would go nowhere, or into the output itself, the
  // wait for another's lock is not named; the output is written once the
  // lock goes.
  REQUIRE_FACILITY(test::Facility::posixFiles);
#if !defined(_WIN32)
  for (const bool intoTheOutput : {false, true}) {
    SCOPED_TRACE(intoTheOutput ? "notices into the output" : "no notices");
    TempDir dir;
    test::writeFile(dir.file("out.qz"), {'o', 'l', 'd'});
    fs::create_hard_link(dir.file("out.qz"), dir.file("other.qz"));
    const int held = open(dir.file("other.qz").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const platform::FilePtr notices(intoTheOutput ? std::fopen(dir.file("out.qz").c_str(), "ab")
                                                  : nullptr);
    ASSERT_EQ(static_cast<bool>(notices), intoTheOutput);
    // The lock goes a moment after, whenever the output waits for it.
    std::thread release([held] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      close(held);
    });
    OutputFile output;
    const bool opened = output.open(dir.file("out.qz"), notices.get());
    release.join();
    ASSERT_TRUE(opened);
    EXPECT_EQ(test::readFile(dir.file("other.qz")), (test::Bytes{'o', 'l', 'd'}))
        << "the wait named in the output";
    EXPECT_TRUE(output.writesInPlace());
    ASSERT_TRUE(output.begin());
    ASSERT_GE(std::fputs("image", output.stream()), 0);
    EXPECT_TRUE(output.commit());
    EXPECT_EQ(test::readFile(dir.file("other.qz")), (test::Bytes{'i', 'm', 'a', 'g', 'e'}));
  }
#endif
}

} // namespace
} // namespace coff2qz

// The platform calls for POSIX systems.
#include "io/platform.h"
#include "io/platform_shared.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif
#if !defined(COFF2QZ_PORTABLE)
#include <sys/mman.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <system_error>

namespace coff2qz::platform {

namespace fs = std::filesystem;

std::vector<std::string> shared::arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

fs::path shared::pathOf(const std::string& text) { return fs::path(text); }
std::string shared::textOf(const fs::path& path) { return path.string(); }

std::FILE* openFile(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

std::FILE* openScratchFile() { return std::tmpfile(); }

void useBinaryMode(std::FILE*) {} // text and binary are the same here

std::string writeErrorText(int errorNumber) { return std::strerror(errorNumber); }

PathStatus statusOf(const std::string& path) {
  PathStatus status;
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    status.kind = errno == ENOENT ? PathKind::missing : PathKind::unreachable;
    return status;
  }
  status.kind = S_ISREG(info.st_mode) ? PathKind::regular : PathKind::other;
  status.links = info.st_nlink;
  status.permissions = info.st_mode & 07777;
  status.owner = info.st_uid;
  status.group = info.st_gid;
  return status;
}

// The entries of /proc (and /dev/fd, which leads there) name open
// descriptors, whose text may be no path at all ("pipe:[1234]") or one that
// another file has taken since.
bool shared::resolvedBySystem(const fs::path& link) {
#if defined(__linux__)
  constexpr long kProcSuperMagic = 0x9fa0;
  const fs::path directory = link.has_parent_path() ? link.parent_path() : fs::path(".");
  struct statfs info;
  return statfs(directory.c_str(), &info) == 0 && info.f_type == kProcSuperMagic;
#else
  (void)link;
  return false;
#endif
}

bool mayWrite(const std::string& path) {
  return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

bool mayReplace(const std::string& path) {
  const fs::path file(path);
  const fs::path directory = file.has_parent_path() ? file.parent_path() : fs::path(".");
  struct stat fileInfo, directoryInfo;
  if (lstat(path.c_str(), &fileInfo) != 0 || stat(directory.c_str(), &directoryInfo) != 0 ||
      (directoryInfo.st_mode & S_ISVTX) == 0)
    return true;
  const uid_t self = geteuid();
  return self == 0 || fileInfo.st_uid == self || directoryInfo.st_uid == self;
}

namespace {

// Clean-up of the one temporary when a fatal signal arrives. The handler
// only reads what was set while the signals were blocked, and calls only
// async-signal-safe functions.
constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};
constexpr int kFatalSignalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];

volatile sig_atomic_t cleanupArmed = 0;
std::unique_ptr<char[]> cleanupPath; // the temporary's path, ready before it exists
struct sigaction previousActions[kFatalSignalCount];
bool handlerInstalled[kFatalSignalCount];

sigset_t fatalSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signalNumber : kFatalSignals)
    sigaddset(&set, signalNumber);
  return set;
}

extern "C" void removeTemporaryAndDie(int signalNumber) {
  if (cleanupArmed)
    unlink(cleanupPath.get());
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(signalNumber, &standard, nullptr);
  raise(signalNumber);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signalNumber);
  sigprocmask(SIG_UNBLOCK, &only, nullptr); // the signal's own action ends the process here
}

// With the fatal signals blocked.
void armCleanup() {
  struct sigaction handler {};
  handler.sa_handler = removeTemporaryAndDie;
  handler.sa_mask = fatalSignalSet();
  for (int i = 0; i < kFatalSignalCount; ++i) {
    handlerInstalled[i] = false;
    if (sigaction(kFatalSignals[i], nullptr, &previousActions[i]) != 0 ||
        previousActions[i].sa_handler == SIG_IGN)
      continue; // an ignored signal stays ignored
    handlerInstalled[i] = sigaction(kFatalSignals[i], &handler, nullptr) == 0;
  }
  cleanupArmed = 1;
}

// With the fatal signals blocked.
void disarmCleanup() {
  if (!cleanupArmed)
    return;
  cleanupArmed = 0;
  for (int i = 0; i < kFatalSignalCount; ++i)
    if (handlerInstalled[i])
      sigaction(kFatalSignals[i], &previousActions[i], nullptr);
}

class SignalsBlocked {
public:
  SignalsBlocked() {
    const sigset_t set = fatalSignalSet();
    sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
  sigset_t previous_;
};

} // namespace

std::FILE* createTemporary(const std::string& finalPath, std::string& temporaryPath) {
  if (cleanupArmed)
    return nullptr;
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string candidate = shared::textOf(
        shared::temporaryBeside(shared::pathOf(finalPath), static_cast<std::uint64_t>(getpid())));
    if (candidate.empty())
      return nullptr;
    std::unique_ptr<char[]> pathCopy(new (std::nothrow) char[candidate.size() + 1]);
    if (!pathCopy)
      return nullptr;
    candidate.copy(pathCopy.get(), candidate.size());
    pathCopy[candidate.size()] = '\0';
    int descriptor = -1;
    {
      const SignalsBlocked blocked;
      // 0666 less the umask, as for a file created directly.
      descriptor = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
      if (descriptor >= 0) {
        cleanupPath = std::move(pathCopy);
        armCleanup();
      }
    }
    if (descriptor < 0) {
      if (errno == EEXIST)
        continue;
      return nullptr;
    }
    temporaryPath = candidate;
    std::FILE* stream = fdopen(descriptor, "wb");
    if (stream == nullptr) {
      close(descriptor);
      removeTemporary(temporaryPath);
    }
    return stream;
  }
  return nullptr;
}

bool copyModeAndOwner(std::FILE* stream, const PathStatus& status) {
  const int descriptor = fileno(stream);
  // The owner where this process may give it; else at least the group.
  if (fchown(descriptor, static_cast<uid_t>(status.owner), static_cast<gid_t>(status.group)) != 0)
    (void)!fchown(descriptor, static_cast<uid_t>(-1), static_cast<gid_t>(status.group));
  // After the owner: changing it may clear the set-id bits.
  return fchmod(descriptor, static_cast<mode_t>(status.permissions)) == 0;
}

bool replaceWithTemporary(std::string& temporaryPath, const std::string& finalPath) {
  const SignalsBlocked blocked;
  std::error_code error;
  fs::rename(temporaryPath, finalPath, error);
  if (error)
    return false;
  disarmCleanup();
  temporaryPath.clear();
  return true;
}

void removeTemporary(std::string& temporaryPath) {
  if (temporaryPath.empty())
    return;
  const SignalsBlocked blocked;
  unlink(temporaryPath.c_str());
  disarmCleanup();
  temporaryPath.clear();
}

FileIdentity identify(std::FILE* stream) {
  FileIdentity identity;
  struct stat info;
  if (fstat(fileno(stream), &info) == 0 && S_ISREG(info.st_mode)) {
    identity.regular = true;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
  }
  return identity;
}

void removeIfSame(const std::string& path, const FileIdentity& identity) {
  struct stat info;
  if (identity.regular && lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
      info.st_dev == identity.device && info.st_ino == identity.inode)
    unlink(path.c_str());
}

#if !defined(COFF2QZ_PORTABLE)
namespace {
// Huge pages pay from a few megabytes on.
void adviseHugePages(void* pages, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
  if (bytes >= (std::size_t{4} << 20))
    madvise(pages, bytes, MADV_HUGEPAGE); // only advice: failure is harmless
#else
  (void)pages;
  (void)bytes;
#endif
}
} // namespace

void* mapPages(std::size_t bytes) {
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED)
    return nullptr;
  adviseHugePages(pages, bytes);
  return pages;
}

void* remapPages(void* pages, std::size_t oldBytes, std::size_t newBytes) {
#if defined(__linux__)
  void* moved = mremap(pages, oldBytes, newBytes, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED)
    return nullptr;
  adviseHugePages(moved, newBytes);
  return moved;
#else
  void* moved = mapPages(newBytes);
  if (moved != nullptr) {
    std::memcpy(moved, pages, oldBytes < newBytes ? oldBytes : newBytes);
    munmap(pages, oldBytes);
  }
  return moved;
#endif
}

void unmapPages(void* pages, std::size_t bytes) { munmap(pages, bytes); }
#else
void* mapPages(std::size_t) { return nullptr; }
void* remapPages(void*, std::size_t, std::size_t) { return nullptr; }
void unmapPages(void*, std::size_t) {}
#endif

bool seekTo(std::FILE* stream, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return false;
  return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool isSeekable(std::FILE* stream) {
  struct stat info;
  return fstat(fileno(stream), &info) == 0 && (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode));
}

std::size_t readAvailable(std::FILE* stream, void* destination, std::size_t bytes) {
  const std::size_t most = std::numeric_limits<ssize_t>::max();
  for (;;) {
    const ssize_t got = read(fileno(stream), destination, bytes < most ? bytes : most);
    if (got >= 0)
      return static_cast<std::size_t>(got);
    if (errno != EINTR)
      return 0; // a read error counts as the end
  }
}

} // namespace coff2qz::platform

// The platform calls for POSIX systems.
#include "io/platform.h"
#include "io/platform_shared.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#endif
#if !defined(COFF2QZ_PORTABLE)
#include <sys/mman.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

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

std::FILE* openToRead(const std::string& path) {
  std::FILE* const stream = std::fopen(path.c_str(), "rb");
  if (stream == nullptr)
    return nullptr;
  // Asked of the file that was opened, so that no rename in between can
  // pass a directory off as a file.
  struct stat info;
  if (fstat(fileno(stream), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::fclose(stream);
    errno = EISDIR;
    return nullptr;
  }
  return stream;
}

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

bool openStandardStreams(ClosedOutput closedOutput) {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
      continue;
    const bool readOnly =
        descriptor == 0 || (descriptor == 1 && closedOutput == ClosedOutput::refused);
    // The lowest free descriptor: this one, as those below it are open.
    const int opened = open("/dev/null", readOnly ? O_RDONLY : O_WRONLY);
    if (opened != descriptor) {
      if (opened >= 0)
        close(opened);
      return false;
    }
  }
  return true;
}

namespace {

// Clean-up when a signal ends the process while an output is being
// written: the temporary is removed, or a file written in place is emptied
// (and removed where this run created it). What the handler reads is set
// with the signals blocked, and it calls only async-signal-safe functions.
volatile sig_atomic_t cleanupArmed = 0;
const char* cleanupPath = nullptr; // to remove: the temporary, or a file created in place
int cleanupDescriptor = -1;        // to empty: a file written in place
std::unique_ptr<char[]> cleanupPathStorage;

// Every asynchronous signal whose default action ends the process, and
// the real-time signals.
struct HandledSignals {
  int numbers[96];
  int count = 0;
  HandledSignals() {
    for (int signalNumber : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1,
                             SIGUSR2, SIGPROF, SIGVTALRM, SIGXCPU, SIGXFSZ,
#if defined(SIGIO)
                             SIGIO,
#elif defined(SIGPOLL)
                             SIGPOLL,
#endif
#if defined(SIGPWR)
                             SIGPWR,
#endif
                             0})
      if (signalNumber != 0)
        numbers[count++] = signalNumber;
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX && count < 96; ++signalNumber)
      numbers[count++] = signalNumber;
#endif
  }
};

const HandledSignals& handledSignals() {
  static const HandledSignals signals;
  return signals;
}

struct sigaction previousActions[96];
bool handlerInstalled[96];

sigset_t handledSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  const HandledSignals& signals = handledSignals();
  for (int i = 0; i < signals.count; ++i)
    sigaddset(&set, signals.numbers[i]);
  return set;
}

extern "C" void cleanUpAndDie(int signalNumber) {
  if (cleanupArmed) {
    const int descriptor = cleanupDescriptor;
    const char* path = cleanupPath;
    if (descriptor >= 0) {
      (void)!ftruncate(descriptor, 0);
      // A file that this run created goes, if its name still names it.
      struct stat opened, named;
      if (path != nullptr && fstat(descriptor, &opened) == 0 && lstat(path, &named) == 0 &&
          opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
        unlink(path);
    } else if (path != nullptr) {
      unlink(path);
    }
  }
  // Then the signal's own action: blocked while this handler runs, it is
  // delivered once unblocked.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(signalNumber, &standard, nullptr);
  raise(signalNumber);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signalNumber);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

// With the handled signals blocked. `path` (or null) and `descriptor` (or
// -1) as for cleanupPath and cleanupDescriptor; false when the path cannot
// be kept.
bool armCleanup(const std::string* path, int descriptor) {
  std::unique_ptr<char[]> storage;
  if (path != nullptr) {
    storage.reset(new (std::nothrow) char[path->size() + 1]);
    if (!storage)
      return false;
    path->copy(storage.get(), path->size());
    storage[path->size()] = '\0';
  }
  cleanupPathStorage = std::move(storage);
  cleanupPath = cleanupPathStorage.get();
  cleanupDescriptor = descriptor;
  std::atomic_signal_fence(std::memory_order_seq_cst); // all of it set before armed
  struct sigaction handler {};
  handler.sa_handler = cleanUpAndDie;
  handler.sa_mask = handledSignalSet();
  const HandledSignals& signals = handledSignals();
  for (int i = 0; i < signals.count; ++i) {
    handlerInstalled[i] = false;
    if (sigaction(signals.numbers[i], nullptr, &previousActions[i]) != 0 ||
        previousActions[i].sa_handler == SIG_IGN)
      continue; // an ignored signal stays ignored
    handlerInstalled[i] = sigaction(signals.numbers[i], &handler, nullptr) == 0;
  }
  cleanupArmed = 1;
  return true;
}

// With the handled signals blocked.
void disarmCleanup() {
  if (!cleanupArmed)
    return;
  cleanupArmed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const HandledSignals& signals = handledSignals();
  for (int i = 0; i < signals.count; ++i)
    if (handlerInstalled[i])
      sigaction(signals.numbers[i], &previousActions[i], nullptr);
  cleanupPath = nullptr;
  cleanupDescriptor = -1;
  cleanupPathStorage.reset();
}

class SignalsBlocked {
public:
  SignalsBlocked() {
    const sigset_t set = handledSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
  sigset_t previous_;
};

// Whether `path` has the append-only flag (chattr +a); false where it
// cannot be told.
bool appendOnly(const fs::path& path) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS) && defined(FS_APPEND_FL)
  const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0)
    return false;
  int flags = 0;
  const bool kept = ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
  close(descriptor);
  return kept;
#else
  (void)path;
  return false;
#endif
}

// Whether a temporary for `finalPath` could never take its place: an
// append-only directory lets no entry go again, and an append-only file
// cannot be renamed over (nor be opened to be written over).
bool noTemporaryCanServe(const std::string& finalPath, bool replacesFile) {
  const fs::path file(finalPath);
  return appendOnly(file.has_parent_path() ? file.parent_path() : fs::path(".")) ||
         (replacesFile && appendOnly(file));
}

std::FILE* streamOn(int descriptor) {
  std::FILE* stream = fdopen(descriptor, "wb");
  if (stream == nullptr)
    close(descriptor);
  return stream;
}

} // namespace

CreateOutcome createTemporary(const std::string& finalPath, bool replacesFile,
                              std::string& temporaryPath, std::FILE*& stream) {
  stream = nullptr;
  if (cleanupArmed)
    return CreateOutcome::failed;
  if (noTemporaryCanServe(finalPath, replacesFile))
    return CreateOutcome::refused;
  // A file that replaces another is private until it has that file's
  // attributes; a new one is made as creating the path directly would.
  const mode_t mode = replacesFile ? 0600 : 0666;
  std::size_t nameBytes = shared::kLongestName;
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string candidate = shared::textOf(shared::temporaryBeside(
        shared::pathOf(finalPath), static_cast<std::uint64_t>(getpid()), nameBytes));
    if (candidate.empty())
      return CreateOutcome::failed;
    int descriptor = -1;
    int openError = 0;
    {
      const SignalsBlocked blocked;
      descriptor = open(candidate.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
      openError = errno;
      if (descriptor >= 0 && !armCleanup(&candidate, -1)) {
        unlink(candidate.c_str());
        close(descriptor);
        return CreateOutcome::failed;
      }
    }
    if (descriptor < 0) {
      if (openError == EEXIST)
        continue;
      if (openError == ENAMETOOLONG && nameBytes > shared::kShortestName) {
        nameBytes = shared::kShortestName;
        continue;
      }
      return openError == EACCES || openError == EPERM || openError == EROFS
                 ? CreateOutcome::refused
                 : CreateOutcome::failed;
    }
    temporaryPath = candidate;
    stream = streamOn(descriptor);
    if (stream == nullptr) {
      removeTemporary(temporaryPath);
      return CreateOutcome::failed;
    }
    return CreateOutcome::created;
  }
  return CreateOutcome::failed;
}

namespace {

#if defined(__linux__)
constexpr const char* kAccessAcl = "system.posix_acl_access";

// The names of the extended attributes of `path`; false when they cannot
// be listed.
bool attributeNames(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = listxattr(path.c_str(), nullptr, 0);
    if (size < 0)
      return errno == ENOTSUP; // a file system without them: none
    std::vector<char> list(static_cast<std::size_t>(size) + 1);
    const ssize_t got = listxattr(path.c_str(), list.data(), list.size());
    if (got < 0 && errno == ERANGE)
      continue; // grown meanwhile
    if (got < 0)
      return false;
    for (ssize_t at = 0; at < got;) {
      const std::string name(list.data() + at);
      at += static_cast<ssize_t>(name.size()) + 1;
      if (!name.empty())
        names.push_back(name);
    }
    return true;
  }
  return false;
}

// The value of the attribute `name` of `path` (or of `descriptor`, where
// it is not -1); false when it cannot be read.
bool attributeValue(const std::string& path, int descriptor, const std::string& name,
                    std::vector<char>& value) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = descriptor >= 0 ? fgetxattr(descriptor, name.c_str(), nullptr, 0)
                                         : getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0)
      return false;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got =
        descriptor >= 0 ? fgetxattr(descriptor, name.c_str(), value.data(), value.size())
                        : getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) // else grown meanwhile
      return false;
  }
  return false;
}

bool mustCarryOver(const std::string& name) {
  // Access decided by these must not change; the rest (user.*, trusted.*)
  // is kept as far as this process may set it.
  return name.rfind("system.", 0) == 0 || name.rfind("security.", 0) == 0;
}

// Copies the extended attributes of `path` to `descriptor`, and removes
// an access ACL that the new file got from its directory and `path` does
// not have. False where an attribute that decides access is not carried
// over.
bool copyAttributes(const std::string& path, int descriptor) {
  std::vector<std::string> names;
  if (!attributeNames(path, names))
    return false;
  bool hasAcl = false;
  for (const std::string& name : names) {
    hasAcl = hasAcl || name == kAccessAcl;
    std::vector<char> value, own;
    if (!attributeValue(path, -1, name, value)) {
      if (mustCarryOver(name))
        return false;
      continue;
    }
    // A label that the new file has already (its directory's, say) needs
    // no right to set it.
    if (attributeValue(path, descriptor, name, own) && own == value)
      continue;
    const bool copied = fsetxattr(descriptor, name.c_str(), value.data(), value.size(), 0) == 0;
    if (!copied && mustCarryOver(name))
      return false;
  }
  if (!hasAcl && fremovexattr(descriptor, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP)
    return false;
  return true;
}
#else
bool copyAttributes(const std::string&, int) { return true; }
#endif

} // namespace

bool carryOverAttributes(std::FILE* stream, const std::string& replacedPath,
                         const PathStatus& status) {
  const int descriptor = fileno(stream);
  const auto owner = static_cast<uid_t>(status.owner);
  const auto group = static_cast<gid_t>(status.group);
  if (fchown(descriptor, owner, group) != 0)
    return false;
  if (!copyAttributes(replacedPath, descriptor))
    return false;
  // Last: changing the owner may clear the set-id bits, and an ACL sets
  // the group bits.
  const auto mode = static_cast<mode_t>(status.permissions);
  struct stat info;
  return fchmod(descriptor, mode) == 0 && fstat(descriptor, &info) == 0 &&
         info.st_uid == owner && info.st_gid == group && (info.st_mode & 07777) == mode;
}

ReplaceOutcome replaceWithTemporary(std::string& temporaryPath, const std::string& finalPath) {
  const SignalsBlocked blocked;
  if (rename(temporaryPath.c_str(), finalPath.c_str()) != 0) {
    // EBUSY: a mount point; EXDEV: one whose file comes from elsewhere.
    const int renameError = errno;
    return renameError == EBUSY || renameError == EXDEV ? ReplaceOutcome::mountPoint
                                                        : ReplaceOutcome::failed;
  }
  disarmCleanup();
  temporaryPath.clear();
  return ReplaceOutcome::replaced;
}

void removeTemporary(std::string& temporaryPath) {
  if (temporaryPath.empty())
    return;
  const SignalsBlocked blocked;
  // Where the directory will not let it go, at least no part of an image
  // stays in it.
  if (unlink(temporaryPath.c_str()) != 0 && errno != ENOENT)
    (void)!truncate(temporaryPath.c_str(), 0);
  disarmCleanup();
  temporaryPath.clear();
}

bool restoreSetIdBits(std::FILE* stream, unsigned permissions) {
  if ((permissions & 06000) == 0)
    return true;
  const int descriptor = fileno(stream);
  struct stat info;
  return fchmod(descriptor, static_cast<mode_t>(permissions)) == 0 &&
         fstat(descriptor, &info) == 0 && (info.st_mode & 07777) == permissions;
}

std::FILE* openInPlace(const std::string& path, InPlaceFile& file) {
  file = InPlaceFile();
  file.path = path;
  if (cleanupArmed)
    return nullptr;
  int descriptor = -1;
  for (int attempt = 0; attempt < 100 && descriptor < 0; ++attempt) {
    // Opening a FIFO waits for its reader, and a signal may cut that short.
    do
      descriptor = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0 && errno == ENOENT) {
      descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
      file.created = descriptor >= 0;
      if (descriptor < 0 && errno == EEXIST)
        continue; // made by another meanwhile: open that one
    }
    if (descriptor < 0)
      return nullptr;
  }
  if (descriptor < 0)
    return nullptr;
  struct stat info;
  const bool regular = fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode);
  // The stream first: nothing may fail once the file has been emptied.
  std::FILE* stream = streamOn(descriptor);
  const int kept = stream != nullptr && regular ? fcntl(descriptor, F_DUPFD_CLOEXEC, 3) : -1;
  if (stream != nullptr && regular) {
    // Runs writing one file take turns; a file system without locks still
    // gets the file written.
    int locked;
    do
      locked = flock(descriptor, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    bool ready = kept >= 0 && ftruncate(descriptor, 0) == 0;
    if (ready) {
      const SignalsBlocked blocked;
      ready = armCleanup(file.created ? &path : nullptr, kept);
    }
    if (ready) {
      file.descriptor = kept;
      return stream;
    }
    if (kept >= 0)
      close(kept);
    std::fclose(stream);
    stream = nullptr;
  }
  if (stream == nullptr && file.created)
    unlink(path.c_str());
  return stream;
}

void finishInPlace(InPlaceFile& file, bool whole) {
  if (file.descriptor < 0)
    return;
  const int descriptor = static_cast<int>(file.descriptor);
  {
    const SignalsBlocked blocked;
    disarmCleanup();
  }
  if (!whole) {
    (void)!ftruncate(descriptor, 0);
    struct stat opened, named;
    if (file.created && fstat(descriptor, &opened) == 0 && lstat(file.path.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
      unlink(file.path.c_str());
  }
  close(descriptor); // the last descriptor of the file: the lock goes
  file.descriptor = -1;
}

bool sameFile(std::FILE* one, std::FILE* other) {
  struct stat first, second;
  return fstat(fileno(one), &first) == 0 && fstat(fileno(other), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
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

bool positionOf(std::FILE* stream, std::uint64_t& offset) {
  const off_t position = ftello(stream);
  if (position < 0)
    return false;
  offset = static_cast<std::uint64_t>(position);
  return true;
}

bool isSeekable(std::FILE* stream) {
  struct stat info;
  return fstat(fileno(stream), &info) == 0 && (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode));
}

long long readAvailable(std::FILE* stream, void* destination, std::size_t bytes) {
  const std::size_t most = std::numeric_limits<ssize_t>::max();
  for (;;) {
    const ssize_t got = read(fileno(stream), destination, bytes < most ? bytes : most);
    if (got >= 0 || errno != EINTR)
      return got;
  }
}

} // namespace coff2qz::platform

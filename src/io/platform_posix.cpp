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
#include <sys/random.h>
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

bool shared::systemRandom(void* bytes, std::size_t count) {
#if defined(__linux__)
  return getrandom(bytes, count, GRND_NONBLOCK) == static_cast<ssize_t>(count);
#else
  (void)bytes;
  (void)count;
  return false;
#endif
}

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

void Descriptor::reset(long long value) {
  if (value_ >= 0)
    close(static_cast<int>(value_));
  value_ = value;
}

bool openStandardStreams(ClosedOutput closedOutput) {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
      continue;
    shared::noteClosedAtStart(descriptor);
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

int number(const Descriptor& descriptor) { return static_cast<int>(descriptor.get()); }

// ---------------------------------------------------------------------------
// Resolving the output's name, once.

// Directories are held for the *at calls alone.
#if defined(O_PATH)
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

constexpr int kMaxLinks = 40; // as many as the system follows itself

// `path` as the directory that holds its last component, and that
// component. False (errno set) where the last component cannot name a
// file: an empty path, ".", "..", a trailing slash.
bool splitPath(const std::string& path, std::string& directory, std::string& name) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    directory = ".";
    name = path;
  } else {
    directory = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  if (name.empty() || name == "." || name == "..") {
    errno = path.empty() ? ENOENT : EISDIR;
    return false;
  }
  return true;
}

int openDirectory(int base, const std::string& path) {
  int opened;
  do
    opened = openat(base, path.c_str(), kDirectoryFlags);
  while (opened < 0 && errno == EINTR);
  return opened;
}

// Opens the entry `name` of `directory` for writing, as a direct open
// would but not truncated, and without following a link at its end
// unless `follow`. A FIFO waits for its reader, as a direct open does.
int openEntry(int directory, const std::string& name, bool follow) {
  const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int opened;
  do
    opened = openat(directory, name.c_str(), flags | O_NONBLOCK);
  while (opened < 0 && errno == EINTR);
  if (opened < 0 && errno == ENXIO) {
    struct stat info;
    if (fstatat(directory, name.c_str(), &info, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISFIFO(info.st_mode)) {
      errno = ENXIO; // a socket, or a device without its driver
      return -1;
    }
    do
      opened = openat(directory, name.c_str(), flags);
    while (opened < 0 && errno == EINTR);
  }
  return opened;
}

// fs.protected_symlinks and the like: 0 (off) only where the system says
// so, and 1 (on) where that cannot be read.
int kernelSetting(const char* path) {
  const int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0)
    return 1;
  char text[8] = {};
  const ssize_t got = read(file, text, sizeof text - 1);
  close(file);
  return got > 0 && text[0] >= '0' && text[0] <= '9' ? text[0] - '0' : 1;
}

StickyDirectory stickyDirectory(int directory) {
  struct stat info;
  if (fstat(directory, &info) != 0)
    return StickyDirectory{07777, -1}; // the strictest case
  return StickyDirectory{static_cast<unsigned>(info.st_mode & 07777),
                         static_cast<long long>(info.st_uid)};
}

// Whether the kernel itself would refuse to follow the link described by
// `link` in `directory` (fs.protected_symlinks).
bool followRefusedHere(int directory, const struct stat& link) {
  const StickyDirectory holder = stickyDirectory(directory);
  if (!followRefused(holder, link.st_uid, geteuid(), 1))
    return false; // the setting needs no reading
  return followRefused(holder, link.st_uid, geteuid(),
                       kernelSetting("/proc/sys/fs/protected_symlinks"));
}

// Whether the kernel would refuse a direct open (which creates) of the
// existing file described by `file` in `directory` (fs.protected_regular,
// fs.protected_fifos).
bool createRefusedHere(int directory, const struct stat& file) {
  if (!S_ISREG(file.st_mode) && !S_ISFIFO(file.st_mode))
    return false;
  const StickyDirectory holder = stickyDirectory(directory);
  const bool fifo = S_ISFIFO(file.st_mode);
  if (!createRefused(holder, file.st_uid, geteuid(), 2))
    return false;
  return createRefused(holder, file.st_uid, geteuid(),
                       kernelSetting(fifo ? "/proc/sys/fs/protected_fifos"
                                          : "/proc/sys/fs/protected_regular"));
}

// The entries of /proc (and /dev/fd, which leads there) name open
// descriptors: their text may be no path at all ("pipe:[1234]"), or one
// that another file has taken since, so the system alone follows them.
bool onProcFs(int directory) {
#if defined(__linux__)
  constexpr long kProcSuperMagic = 0x9fa0;
  struct statfs info;
  return fstatfs(directory, &info) == 0 && info.f_type == kProcSuperMagic;
#else
  (void)directory;
  return false;
#endif
}

// Whether `name` in the /proc directory `directory` is this process's
// standard input, output or error, closed when it started: opening it
// directly would have failed then, for want of the descriptor.
bool namesClosedStandardDescriptor(int directory, const std::string& name) {
  if (name.size() != 1 || name[0] < '0' || name[0] > '2' || !closedAtStart(name[0] - '0'))
    return false;
  struct stat held, own;
  if (fstat(directory, &held) != 0)
    return false;
  for (const char* mine : {"/proc/self/fd", "/proc/thread-self/fd"})
    if (stat(mine, &own) == 0 && own.st_dev == held.st_dev && own.st_ino == held.st_ino)
      return true;
  return false;
}

// The text of the symlink `name` in `directory`.
bool readLink(int directory, const std::string& name, std::size_t sizeHint, std::string& target) {
  std::size_t size = sizeHint + 1 > 256 ? sizeHint + 1 : 256;
  for (int attempt = 0; attempt < 8; ++attempt, size *= 2) {
    target.resize(size);
    const ssize_t got = readlinkat(directory, name.c_str(), &target[0], size);
    if (got < 0)
      return false;
    if (static_cast<std::size_t>(got) < size) {
      target.resize(static_cast<std::size_t>(got));
      return true;
    }
  }
  errno = ENAMETOOLONG;
  return false;
}

// Takes `opened` as the entry's file, with its status.
bool adoptEntry(OutputEntry& entry, int opened) {
  entry.file = Descriptor(opened);
  struct stat info;
  if (fstat(opened, &info) != 0)
    return false;
  if (!entry.resolvedBySystem && createRefusedHere(number(entry.directory), info)) {
    entry.file.reset();
    errno = EACCES;
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    // Opened without waiting; written as a direct open would write it.
    const int flags = fcntl(opened, F_GETFL);
    if (flags == -1 || fcntl(opened, F_SETFL, flags & ~O_NONBLOCK) == -1)
      return false;
  }
  entry.status.kind = S_ISREG(info.st_mode) ? PathKind::regular : PathKind::other;
  entry.status.links = info.st_nlink;
  entry.status.permissions = info.st_mode & 07777;
  entry.status.owner = info.st_uid;
  entry.status.group = info.st_gid;
  return true;
}

} // namespace

bool resolveOutput(const std::string& path, OutputEntry& entry) {
  entry = OutputEntry();
  std::string directoryPath, name;
  if (!splitPath(path, directoryPath, name))
    return false;
  Descriptor directory(openDirectory(AT_FDCWD, directoryPath));
  // Someone who shares the directory may turn a link into a file, or back,
  // between two looks at it: the entry is then looked at again, a few times.
  int changes = 0;
  constexpr int kMostChanges = 8;
  for (int links = 0;;) {
    if (!directory.valid())
      return false;
    const int opened = openEntry(number(directory), name, false);
    if (opened >= 0 || errno == ENOENT) {
      entry.directory = std::move(directory);
      entry.name = name;
      return opened < 0 || adoptEntry(entry, opened);
    }
    if (errno != ELOOP)
      return false;
    // O_NOFOLLOW met a symlink.
    struct stat link;
    if (fstatat(number(directory), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(link.st_mode)) {
      if (++changes <= kMostChanges)
        continue; // gone, or no link any more
      errno = ELOOP;
      return false;
    }
    if (followRefusedHere(number(directory), link)) {
      errno = EACCES;
      return false;
    }
    if (onProcFs(number(directory))) {
      if (namesClosedStandardDescriptor(number(directory), name)) {
        errno = ENOENT;
        return false;
      }
      const int reached = openEntry(number(directory), name, true);
      if (reached < 0)
        return false;
      entry.directory = std::move(directory);
      entry.name = name;
      entry.resolvedBySystem = true;
      return adoptEntry(entry, reached);
    }
    if (links++ == kMaxLinks) {
      errno = ELOOP;
      return false;
    }
    std::string target;
    if (!readLink(number(directory), name, static_cast<std::size_t>(link.st_size), target)) {
      if ((errno == EINVAL || errno == ENOENT) && ++changes <= kMostChanges) {
        --links;
        continue; // no link any more
      }
      return false;
    }
    if (!splitPath(target, directoryPath, name))
      return false;
    // A relative target lies below the link's own directory.
    directory = Descriptor(
        openDirectory(target[0] == '/' ? AT_FDCWD : number(directory), directoryPath));
  }
}

namespace {

// ---------------------------------------------------------------------------
// Clean-up when a signal ends the process while an output is being
// written: the temporary is removed, or a file written in place is emptied
// (and removed where this run created it). What the handler reads is set
// with the signals blocked, and it calls only async-signal-safe functions.

volatile sig_atomic_t cleanupArmed = 0;
int cleanupDirectory = -1;  // holds cleanupName
const char* cleanupName = nullptr; // to remove, if it still names the file
int cleanupDescriptor = -1; // the file's own
bool cleanupEmptyFirst = false; // a file written in place: emptied first
char* cleanupNameStorage = nullptr; // owned; no static object to construct or destroy

// Whether `name` in `directory` is still the file open as `descriptor`.
bool stillNames(int directory, const char* name, int descriptor) {
  struct stat opened, named;
  return fstat(descriptor, &opened) == 0 &&
         fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Takes a file's contents away: removes `name` (if not null) where it
// still names the file open as `descriptor`, and empties the file first
// with `emptyFirst`, or where it cannot be removed. Async-signal-safe.
void discardFile(int directory, const char* name, int descriptor, bool emptyFirst) {
  if (emptyFirst)
    (void)!ftruncate(descriptor, 0);
  if (name != nullptr && stillNames(directory, name, descriptor) &&
      unlinkat(directory, name, 0) == 0)
    return;
  if (!emptyFirst)
    (void)!ftruncate(descriptor, 0); // at least no part of an image stays
}

// Every signal whose default action ends the process, SIGKILL and SIGSTOP
// aside: those that come from elsewhere, those of a crash, and the
// real-time signals.
struct HandledSignals {
  int numbers[96];
  int count = 0;
  HandledSignals() {
    for (int signalNumber : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1,
                             SIGUSR2, SIGPROF, SIGVTALRM, SIGXCPU, SIGXFSZ, SIGABRT, SIGSEGV,
                             SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS,
#if defined(SIGIO)
                             SIGIO,
#elif defined(SIGPOLL)
                             SIGPOLL,
#endif
#if defined(SIGPWR)
                             SIGPWR,
#endif
#if defined(SIGSTKFLT)
                             SIGSTKFLT,
#endif
#if defined(SIGEMT)
                             SIGEMT,
#endif
#if defined(SIGLOST) && (!defined(SIGPWR) || SIGLOST != SIGPWR)
                             SIGLOST,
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

// The handler's own stack, for a crash that a stack overflow caused.
alignas(16) char alternateStack[64 * 1024];

void useAlternateStack() {
  stack_t current;
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0)
    return; // the program's own, if any, serves
  stack_t own{};
  own.ss_sp = alternateStack;
  own.ss_size = sizeof alternateStack;
  sigaltstack(&own, nullptr);
}

extern "C" void cleanUpAndDie(int signalNumber) {
  if (cleanupArmed)
    discardFile(cleanupDirectory, cleanupName, cleanupDescriptor, cleanupEmptyFirst);
  // Then the signal's own action: blocked while this handler runs, it is
  // delivered once unblocked. A crash's signal comes again when the
  // faulting instruction runs again, with its default action then.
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

// With the handled signals blocked: from here, a signal discards the file
// open as `descriptor` (see discardFile). False when the name cannot be
// kept.
bool armCleanup(int directory, const std::string* name, int descriptor, bool emptyFirst) {
  char* storage = nullptr;
  if (name != nullptr) {
    storage = new (std::nothrow) char[name->size() + 1];
    if (storage == nullptr)
      return false;
    name->copy(storage, name->size());
    storage[name->size()] = '\0';
  }
  delete[] cleanupNameStorage;
  cleanupNameStorage = storage;
  cleanupName = cleanupNameStorage;
  cleanupDirectory = directory;
  cleanupDescriptor = descriptor;
  cleanupEmptyFirst = emptyFirst;
  std::atomic_signal_fence(std::memory_order_seq_cst); // all of it set before armed
  useAlternateStack();
  struct sigaction handler {};
  handler.sa_handler = cleanUpAndDie;
  handler.sa_mask = handledSignalSet();
  handler.sa_flags = SA_ONSTACK;
  const HandledSignals& signals = handledSignals();
  // One call a signal, which installs the handler and reads what it
  // replaced. An ignored signal gets its SIG_IGN back at once: the signals
  // are blocked meanwhile, and setting SIG_IGN drops any that came.
  for (int i = 0; i < signals.count; ++i) {
    handlerInstalled[i] = sigaction(signals.numbers[i], &handler, &previousActions[i]) == 0;
    if (handlerInstalled[i] && previousActions[i].sa_handler == SIG_IGN) {
      sigaction(signals.numbers[i], &previousActions[i], nullptr);
      handlerInstalled[i] = false; // an ignored signal stays ignored
    }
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
  cleanupName = nullptr;
  cleanupDirectory = -1;
  cleanupDescriptor = -1;
  delete[] cleanupNameStorage;
  cleanupNameStorage = nullptr;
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

// ---------------------------------------------------------------------------
// Temporaries and files written in place.

// Whether the directory has the append-only flag (chattr +a), which lets
// no entry go again; false where it cannot be told.
bool appendOnlyDirectory(int directory) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS) && defined(FS_APPEND_FL)
  const int readable = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (readable < 0)
    return false;
  int flags = 0;
  const bool kept = ioctl(readable, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
  close(readable);
  return kept;
#else
  (void)directory;
  return false;
#endif
}

// A copy of `descriptor` above the standard ones.
int duplicate(int descriptor) { return fcntl(descriptor, F_DUPFD_CLOEXEC, 3); }

std::FILE* streamOn(int descriptor, const char* mode) {
  if (descriptor < 0)
    return nullptr;
  std::FILE* stream = fdopen(descriptor, mode);
  if (stream == nullptr)
    close(descriptor);
  return stream;
}

} // namespace

CreateOutcome createTemporary(const OutputEntry& entry, bool replacesFile, Temporary& temporary) {
  temporary = Temporary();
  if (cleanupArmed)
    return CreateOutcome::failed;
  const int directory = number(entry.directory);
  if (appendOnlyDirectory(directory))
    return CreateOutcome::refused;
  // A file that replaces another is private until it has that file's
  // attributes; a new one is made as creating the entry directly would.
  const mode_t mode = replacesFile ? 0600 : 0666;
  std::size_t nameBytes = shared::kLongestName;
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string candidate =
        shared::temporaryName(entry.name, static_cast<std::uint64_t>(getpid()), nameBytes);
    int descriptor = -1;
    int openError = 0;
    {
      const SignalsBlocked blocked;
      // Read and write: a mount point's image is copied from it.
      descriptor = openat(directory, candidate.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
      openError = errno;
      if (descriptor >= 0 && !armCleanup(directory, &candidate, descriptor, false)) {
        unlinkat(directory, candidate.c_str(), 0);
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
    temporary.name = candidate;
    temporary.kept = Descriptor(descriptor);
    temporary.stream = streamOn(duplicate(descriptor), "wb");
    if (temporary.stream == nullptr) {
      removeTemporary(entry, temporary);
      return CreateOutcome::failed;
    }
    return CreateOutcome::created;
  }
  return CreateOutcome::failed;
}

namespace {

#if defined(__linux__)
constexpr const char* kAccessAcl = "system.posix_acl_access";

// The names of the extended attributes of the file open as `descriptor`;
// false when they cannot be listed.
bool attributeNames(int descriptor, std::vector<std::string>& names) {
  names.clear();
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = flistxattr(descriptor, nullptr, 0);
    if (size < 0)
      return errno == ENOTSUP; // a file system without them: none
    std::vector<char> list(static_cast<std::size_t>(size) + 1);
    const ssize_t got = flistxattr(descriptor, list.data(), list.size());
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

// The value of the attribute `name` of the file open as `descriptor`;
// false when it cannot be read.
bool attributeValue(int descriptor, const std::string& name, std::vector<char>& value) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = fgetxattr(descriptor, name.c_str(), nullptr, 0);
    if (size < 0)
      return false;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = fgetxattr(descriptor, name.c_str(), value.data(), value.size());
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

// Copies the extended attributes of `source` to `target`, and removes an
// access ACL that the new file got from its directory and `source` does
// not have. False where an attribute that decides access is not carried
// over.
bool copyAttributes(int source, int target) {
  std::vector<std::string> names;
  if (!attributeNames(source, names))
    return false;
  bool hasAcl = false;
  for (const std::string& name : names) {
    hasAcl = hasAcl || name == kAccessAcl;
    std::vector<char> value, own;
    if (!attributeValue(source, name, value)) {
      if (mustCarryOver(name))
        return false;
      continue;
    }
    // A label that the new file has already (its directory's, say) needs
    // no right to set it.
    if (attributeValue(target, name, own) && own == value)
      continue;
    const bool copied = fsetxattr(target, name.c_str(), value.data(), value.size(), 0) == 0;
    if (!copied && mustCarryOver(name))
      return false;
  }
  if (!hasAcl && fremovexattr(target, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP)
    return false;
  return true;
}
#else
bool copyAttributes(int, int) { return true; }
#endif

} // namespace

bool carryOverAttributes(OutputEntry& entry, Temporary& temporary) {
  const int descriptor = number(temporary.kept);
  const auto owner = static_cast<uid_t>(entry.status.owner);
  const auto group = static_cast<gid_t>(entry.status.group);
  if (!entry.file.valid() || fchown(descriptor, owner, group) != 0)
    return false;
  if (!copyAttributes(number(entry.file), descriptor))
    return false;
  // Last: changing the owner may clear the set-id bits, and an ACL sets
  // the group bits.
  const auto mode = static_cast<mode_t>(entry.status.permissions);
  struct stat info;
  return fchmod(descriptor, mode) == 0 && fstat(descriptor, &info) == 0 &&
         info.st_uid == owner && info.st_gid == group && (info.st_mode & 07777) == mode;
}

namespace {

// Puts the temporary in the replaced file's place by exchanging the two
// names and then removing the replaced file under the temporary's name:
// the output's name names the old file or the new one at every moment, as
// with a rename over it. On ext4 a rename over a file first starts writing
// the new one out (its heuristic for programs that write no fsync), which
// costs more than the whole conversion of a typical program; an exchange
// does not.
//
// Only the file that was opened is exchanged; whatever has taken its place
// since is left to a rename, which replaces a file and refuses a
// directory, as before. Returns `exchanged` when done, `notExchanged` with
// every name as it was (a rename should serve), `mountPoint` where the
// output is one (EBUSY, or EXDEV for a file from elsewhere), `refused` for
// any other failure of the exchange (as a rename would fail), or
// `stranded` with the new image at the output's name but something else
// that the exchange moved under the temporary's name (the temporary is
// then no longer one).
enum class Exchange { exchanged, notExchanged, mountPoint, refused, stranded };

Exchange exchangeWithTemporary(int directory, const OutputEntry& entry,
                               const Temporary& temporary) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  if (!entry.file.valid())
    return Exchange::notExchanged; // a new file: nothing to exchange with
  const int replaced = number(entry.file);
  const char* const from = temporary.name.c_str();
  const char* const to = entry.name.c_str();
  if (!stillNames(directory, to, replaced))
    return Exchange::notExchanged; // the output has changed
  if (renameat2(directory, from, directory, to, RENAME_EXCHANGE) != 0) {
    const int error = errno;
    // Not there for this system or file system, or the output went meanwhile.
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOENT)
      return Exchange::notExchanged;
    return error == EBUSY || error == EXDEV ? Exchange::mountPoint : Exchange::refused;
  }
  // The temporary's name now names what was at the output's name: the file
  // opened, unless another took its place at that very moment.
  struct stat swapped;
  const bool isReplaced = stillNames(directory, from, replaced);
  const bool isFile = isReplaced || (fstatat(directory, from, &swapped, AT_SYMLINK_NOFOLLOW) == 0 &&
                                     !S_ISDIR(swapped.st_mode));
  // A rename would have removed any file there; a directory goes back.
  if (isFile && unlinkat(directory, from, 0) == 0)
    return Exchange::exchanged;
  if (renameat2(directory, from, directory, to, RENAME_EXCHANGE) == 0)
    return Exchange::notExchanged;
  // Neither removed nor put back. The replaced file, with no other name,
  // keeps no part of its image; anything else is left whole, and the run
  // fails.
  if (isReplaced) {
    struct stat info;
    if (fstat(replaced, &info) == 0 && info.st_nlink == 1)
      (void)!ftruncate(replaced, 0);
    return Exchange::exchanged;
  }
  return Exchange::stranded;
#else
  (void)directory;
  (void)entry;
  (void)temporary;
  return Exchange::notExchanged;
#endif
}

} // namespace

ReplaceOutcome replaceWithTemporary(OutputEntry& entry, Temporary& temporary) {
  const SignalsBlocked blocked;
  const int directory = number(entry.directory);
  switch (exchangeWithTemporary(directory, entry, temporary)) {
  case Exchange::exchanged:
    break;
  case Exchange::mountPoint:
    return ReplaceOutcome::mountPoint;
  case Exchange::refused:
    return ReplaceOutcome::failed;
  case Exchange::stranded:
    // The temporary's name holds something else now, and its descriptor
    // the output's file: neither is the run's to remove or to empty.
    disarmCleanup();
    temporary.name.clear();
    temporary.kept.reset();
    return ReplaceOutcome::failed;
  case Exchange::notExchanged:
    if (renameat(directory, temporary.name.c_str(), directory, entry.name.c_str()) != 0) {
      // EBUSY: a mount point; EXDEV: one whose file comes from elsewhere.
      const int renameError = errno;
      return renameError == EBUSY || renameError == EXDEV ? ReplaceOutcome::mountPoint
                                                          : ReplaceOutcome::failed;
    }
    break;
  }
  disarmCleanup();
  temporary.name.clear();
  temporary.kept.reset();
  return ReplaceOutcome::replaced;
}

std::FILE* readTemporary(const Temporary& temporary) {
  std::FILE* const stream = streamOn(duplicate(number(temporary.kept)), "rb");
  if (stream != nullptr && fseeko(stream, 0, SEEK_SET) != 0) {
    std::fclose(stream);
    return nullptr;
  }
  return stream;
}

void removeTemporary(const OutputEntry& entry, Temporary& temporary) {
  // Whatever its buffer holds goes to the file before the file goes.
  if (temporary.stream != nullptr) {
    std::fclose(temporary.stream);
    temporary.stream = nullptr;
  }
  if (!temporary.kept.valid())
    return;
  {
    const SignalsBlocked blocked;
    discardFile(number(entry.directory), temporary.name.c_str(), number(temporary.kept), false);
    disarmCleanup();
  }
  temporary.name.clear();
  temporary.kept.reset();
}

bool restoreSetIdBits(std::FILE* stream, const PathStatus& expected) {
  const unsigned permissions = expected.permissions;
  if ((permissions & 06000) == 0)
    return true;
  const int descriptor = fileno(stream);
  struct stat info;
  if (fstat(descriptor, &info) != 0)
    return false;
  const unsigned now = info.st_mode & 07777;
  if (now == permissions)
    return true;
  // Only what writing takes away comes back, and only to the file as it
  // was: never the bits to a file that has changed hands meanwhile.
  if (static_cast<long long>(info.st_uid) != expected.owner ||
      static_cast<long long>(info.st_gid) != expected.group || (now & ~06000u) != (permissions & ~06000u))
    return false;
  return fchmod(descriptor, static_cast<mode_t>(permissions)) == 0 &&
         fstat(descriptor, &info) == 0 && (info.st_mode & 07777) == permissions;
}

std::FILE* openInPlace(OutputEntry& entry, InPlaceFile& file) {
  file = InPlaceFile();
  if (cleanupArmed)
    return nullptr;
  const int directory = number(entry.directory);
  int descriptor = -1;
  if (entry.file.valid()) {
    descriptor = duplicate(number(entry.file));
  } else {
    descriptor = openat(directory, entry.name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    file.created = descriptor >= 0;
    // Made by another meanwhile: that one, in the same directory (a link
    // there is not followed).
    if (descriptor < 0 && errno == EEXIST)
      descriptor = openEntry(directory, entry.name, false);
  }
  if (descriptor < 0)
    return nullptr;
  struct stat info;
  if (fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode)) {
    file.kept = Descriptor(duplicate(descriptor));
    if (!file.kept.valid()) {
      close(descriptor);
      return nullptr; // a file this run created has no descriptor to tell it by: it stays, empty
    }
  }
  std::FILE* const stream = streamOn(descriptor, "wb");
  if (stream == nullptr) {
    if (file.created)
      discardFile(directory, entry.name.c_str(), number(file.kept), true);
    file.kept.reset();
  }
  return stream;
}

LockOutcome lockInPlace(InPlaceFile& file, bool wait) {
  if (!file.kept.valid())
    return LockOutcome::locked;
  int locked;
  do
    locked = flock(number(file.kept), LOCK_EX | (wait ? 0 : LOCK_NB));
  while (locked != 0 && errno == EINTR);
  // A file system without locks still gets the file written.
  return locked != 0 && errno == EWOULDBLOCK ? LockOutcome::heldElsewhere : LockOutcome::locked;
}

bool emptyInPlace(const OutputEntry& entry, InPlaceFile& file) {
  if (!file.kept.valid())
    return true;
  const SignalsBlocked blocked;
  struct stat info;
  if (fstat(number(file.kept), &info) != 0 || ftruncate(number(file.kept), 0) != 0)
    return false;
  file.emptied = true;
  file.emptiedAs.kind = PathKind::regular;
  file.emptiedAs.links = info.st_nlink;
  file.emptiedAs.permissions = info.st_mode & 07777;
  file.emptiedAs.owner = info.st_uid;
  file.emptiedAs.group = info.st_gid;
  return armCleanup(number(entry.directory), file.created ? &entry.name : nullptr,
                    number(file.kept), true);
}

void finishInPlace(const OutputEntry& entry, InPlaceFile& file, bool whole) {
  if (!file.kept.valid())
    return;
  const int descriptor = number(file.kept);
  {
    // Discarded before the signals are let go: a signal meanwhile would
    // find a part of an image and nothing armed to take it away.
    const SignalsBlocked blocked;
    // Not emptied yet, a file keeps what it held; one this run created goes.
    if (!whole && (file.emptied || file.created))
      discardFile(number(entry.directory), file.created ? entry.name.c_str() : nullptr,
                  descriptor, true);
    disarmCleanup();
  }
  flock(descriptor, LOCK_UN);
  file.kept.reset();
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

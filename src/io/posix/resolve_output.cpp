// Resolving the output's name, once, on POSIX systems.
#include "io/platform.h"
#include "io/posix/internal.h"

#include "io/posix/features.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if COFF2QZ_HAVE_MAXSYMLINKS
#include <sys/param.h>
#endif
#if COFF2QZ_HAVE_PROC_FS_MAGIC
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <string>
#include <vector>

namespace coff2qz::platform {

namespace {

// Directories are held for the *at calls alone.
#if COFF2QZ_HAVE_O_PATH
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif COFF2QZ_HAVE_O_SEARCH
constexpr int kDirectoryFlags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// As many links as the system follows in one lookup: those on the way to
// a directory count as much as those at the end of a path.
#if COFF2QZ_HAVE_MAXSYMLINKS
constexpr int kMaxLinks = MAXSYMLINKS;
#else
constexpr int kMaxLinks = 40;
#endif

// Someone who shares a directory may turn a link into a file, or back,
// between two looks at it: the entry is then looked at again, a few times.
constexpr int kMostChanges = 8;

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

int openDirectory(int base, const std::string& path, int moreFlags = 0) {
  int opened;
  do
    opened = openat(base, path.c_str(), kDirectoryFlags | moreFlags);
  while (opened < 0 && errno == EINTR);
  return opened;
}

// fs.protected_symlinks and the like: `given`, unless that is to be read
// from the system; there 0 (off) only where the system says so, and 1
// (on) where that cannot be read.
int kernelSetting(int given, const char* path) {
  if (given != StickySettings::kFromSystem)
    return given;
#if COFF2QZ_HAVE_PROTECTED_SYSCTLS
  const int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0)
    return 1;
  char text[8] = {};
  const ssize_t got = read(file, text, sizeof text - 1);
  close(file);
  return got > 0 && text[0] >= '0' && text[0] <= '9' ? text[0] - '0' : 1;
#else
  (void)path;
  return 0; // a system without such rules: a direct open applies none
#endif
}

StickyDirectory stickyDirectory(int directory) {
  struct stat info;
  if (fstat(directory, &info) != 0)
    return StickyDirectory{07777, -1}; // the strictest case
  return StickyDirectory{static_cast<unsigned>(info.st_mode & 07777),
                         static_cast<long long>(info.st_uid)};
}

// Whether the kernel itself would refuse to follow the link described by
// `link` in `directory`, met at the end of a path (fs.protected_symlinks).
bool followRefusedHere(int directory, const struct stat& link, const StickySettings& settings) {
  const StickyDirectory holder = stickyDirectory(directory);
  if (!followRefused(holder, link.st_uid, geteuid(), 1))
    return false; // the setting needs no reading
  return followRefused(
      holder, link.st_uid, geteuid(),
      kernelSetting(settings.protectedSymlinks, "/proc/sys/fs/protected_symlinks"));
}

// Whether the kernel would refuse a direct open (which creates) of the
// existing file described by `file` in `directory` (fs.protected_regular,
// fs.protected_fifos).
bool createRefusedHere(int directory, const struct stat& file, const StickySettings& settings) {
  if (!S_ISREG(file.st_mode) && !S_ISFIFO(file.st_mode))
    return false;
  const StickyDirectory holder = stickyDirectory(directory);
  if (!createRefused(holder, file.st_uid, geteuid(), 2))
    return false;
  return createRefused(
      holder, file.st_uid, geteuid(),
      S_ISFIFO(file.st_mode)
          ? kernelSetting(settings.protectedFifos, "/proc/sys/fs/protected_fifos")
          : kernelSetting(settings.protectedRegular, "/proc/sys/fs/protected_regular"));
}

} // namespace

int openEntry(int directory, const std::string& name, bool follow, const StickySettings& settings) {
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
    // A direct open, which may create the entry, is refused before it
    // would wait for a reader.
    if (!follow && createRefusedHere(directory, info, settings)) {
      errno = EACCES;
      return -1;
    }
    do
      opened = openat(directory, name.c_str(), flags);
    while (opened < 0 && errno == EINTR);
  }
  struct stat info;
  if (opened >= 0 && !follow && fstat(opened, &info) == 0 &&
      createRefusedHere(directory, info, settings)) {
    close(opened);
    errno = EACCES;
    return -1;
  }
  return opened;
}

namespace {

// Whether `directory` is the one held as `path` names it now.
bool isDirectory(int directory, const char* path) {
  struct stat held, named;
  return fstat(directory, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// The entries of /proc (and /dev/fd, which leads there) name open
// descriptors: their text may be no path at all ("pipe:[1234]"), or one
// that another file has taken since, so the system alone follows them.
// Where /proc cannot be told by its file system, the directory of this
// process's descriptors alone is (/dev/fd, whose entries on macOS and the
// BSDs are no links at all, but open the descriptor they name).
bool systemResolves(int directory) {
#if COFF2QZ_HAVE_PROC_FS_MAGIC
  struct statfs info;
  return fstatfs(directory, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
#else
  return isDirectory(directory, COFF2QZ_DESCRIPTOR_DIRECTORY);
#endif
}

// Whether `name` in the directory `directory`, which the system resolves,
// is this process's standard input, output or error, closed when it
// started: opening it directly would have failed then, for want of the
// descriptor.
bool namesClosedStandardDescriptor(int directory, const std::string& name) {
  if (name.size() != 1 || name[0] < '0' || name[0] > '2' || !closedAtStart(name[0] - '0'))
    return false;
#if COFF2QZ_HAVE_PROC_FS_MAGIC
  for (const char* mine : {"/proc/self/fd", "/proc/thread-self/fd"})
    if (isDirectory(directory, mine))
      return true;
  return false;
#else
  return isDirectory(directory, COFF2QZ_DESCRIPTOR_DIRECTORY);
#endif
}

// Resolves `name` in `directory`, which the system resolves, into the
// entry: written in place, never replaced.
bool resolvedBySystem(OutputEntry& entry, Descriptor& directory, const std::string& name,
                      const StickySettings& settings);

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

// The directory `path` names, relative to `base` unless absolute, reached
// one component at a time as a lookup reaches it: a link met on the way
// is followed as the kernel follows one in the middle of a path, whoever
// owns it, and counted in `links`. Invalid (errno set) where a direct
// open would fail on the way.
Descriptor walkDirectory(int base, const std::string& path, int& links) {
  // None until the first component is open: `base`, or the root.
  Descriptor directory;
  bool fromRoot = path[0] == '/';
  const auto start = [&] { return fromRoot ? AT_FDCWD : base; };
  const auto here = [&] { return directory.valid() ? number(directory) : start(); };
  // The first component is opened with the root in front, so that the
  // directory's path reads as it was given.
  const auto nameOf = [&](const std::string& part) {
    return directory.valid() || !fromRoot ? part : "/" + part;
  };
  const auto startHere = [&] {
    if (!directory.valid())
      directory = Descriptor(openDirectory(start(), fromRoot ? "/" : "."));
    return directory.valid();
  };
  // What is left to walk, the next component last.
  std::vector<std::string> pending;
  const auto push = [&pending](const std::string& text) {
    for (std::size_t end = text.size(); end > 0;) {
      const std::size_t slash = text.rfind('/', end - 1);
      const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
      if (begin < end)
        pending.push_back(text.substr(begin, end - begin));
      end = slash == std::string::npos ? 0 : slash;
    }
  };
  push(path);
  int changes = 0;
  while (!pending.empty()) {
    const std::string part = pending.back();
    const int opened = openDirectory(here(), nameOf(part), O_NOFOLLOW);
    if (opened >= 0) {
      directory = Descriptor(opened);
      pending.pop_back();
      continue;
    }
    const int error = errno;
    struct stat link;
    const bool looked = fstatat(here(), nameOf(part).c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0;
    if (!looked || !S_ISLNK(link.st_mode)) {
      if (looked && S_ISDIR(link.st_mode) && (error == ELOOP || error == ENOTDIR) &&
          ++changes <= kMostChanges)
        continue; // a link when opened, a directory now
      errno = error;
      return Descriptor();
    }
    if (++links > kMaxLinks) {
      errno = ELOOP;
      return Descriptor();
    }
    if (!startHere())
      return Descriptor();
    if (systemResolves(number(directory))) {
      directory = Descriptor(openDirectory(number(directory), part));
      if (!directory.valid())
        return Descriptor();
      pending.pop_back();
      continue;
    }
    std::string target;
    if (!readLink(number(directory), part, static_cast<std::size_t>(link.st_size), target)) {
      if ((errno == EINVAL || errno == ENOENT) && ++changes <= kMostChanges) {
        --links;
        continue; // no link any more
      }
      return Descriptor();
    }
    if (target.empty()) {
      errno = ENOENT;
      return Descriptor();
    }
    pending.pop_back();
    push(target);
    if (target[0] == '/') {
      directory.reset();
      fromRoot = true;
    }
  }
  startHere();
  return directory;
}

// Takes `opened` as the entry's file, with its status.
bool adoptEntry(OutputEntry& entry, int opened) {
  entry.file = Descriptor(opened);
  struct stat info;
  if (fstat(opened, &info) != 0)
    return false;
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

bool resolvedBySystem(OutputEntry& entry, Descriptor& directory, const std::string& name,
                      const StickySettings& settings) {
  if (namesClosedStandardDescriptor(number(directory), name)) {
    errno = ENOENT;
    return false;
  }
  const int reached = openEntry(number(directory), name, true, settings);
  if (reached < 0)
    return false;
  entry.directory = std::move(directory);
  entry.name = name;
  entry.resolvedBySystem = true;
  return adoptEntry(entry, reached);
}

} // namespace

bool resolveOutput(const std::string& path, OutputEntry& entry, const StickySettings& settings) {
  entry = OutputEntry();
  entry.settings = settings;
  std::string directoryPath, name;
  if (!splitPath(path, directoryPath, name))
    return false;
  // Every link of the lookup, the trailing ones and those on the way.
  int links = 0;
  Descriptor directory = walkDirectory(AT_FDCWD, directoryPath, links);
  int changes = 0;
  for (;;) {
    if (!directory.valid())
      return false;
#if !COFF2QZ_HAVE_PROC_FS_MAGIC
    // Entries that are no links, and open the descriptor they name.
    if (systemResolves(number(directory)))
      return resolvedBySystem(entry, directory, name, settings);
#endif
    const int opened = openEntry(number(directory), name, false, settings);
    if (opened >= 0 || errno == ENOENT) {
      entry.directory = std::move(directory);
      entry.name = name;
      if (opened < 0)
        return true;
      if (!adoptEntry(entry, opened))
        return false;
      // Removed between the lookup and the open (another run's image
      // renamed over it, say): the name names another file by now, or none.
      // A file of no name would take the image where nothing reaches it.
      if (entry.status.kind == PathKind::regular && entry.status.links == 0) {
        if (++changes > kMostChanges) {
          errno = ENOENT;
          return false;
        }
        entry.file.reset();
        entry.status = PathStatus();
        directory = std::move(entry.directory);
        continue;
      }
      return true;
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
    if (followRefusedHere(number(directory), link, settings)) {
      errno = EACCES;
      return false;
    }
    if (++links > kMaxLinks) {
      errno = ELOOP;
      return false;
    }
    if (systemResolves(number(directory)))
      return resolvedBySystem(entry, directory, name, settings);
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
    directory = walkDirectory(number(directory), directoryPath, links);
  }
}

} // namespace coff2qz::platform

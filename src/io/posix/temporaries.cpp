// Temporaries on POSIX systems: created beside the output, put in its
// place, read back and removed.
#include "io/platform.h"
#include "io/platform_shared.h"
#include "io/posix/internal.h"

#include "io/posix/features.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if COFF2QZ_HAVE_FS_IOC_GETFLAGS
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#if COFF2QZ_HAVE_GETRANDOM
#include <sys/random.h>
#endif
#if COFF2QZ_HAVE_ARC4RANDOM_BUF
#include <stdlib.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

namespace coff2qz::platform {

bool shared::systemRandom(void* bytes, std::size_t count) {
#if COFF2QZ_HAVE_GETRANDOM
  return getrandom(bytes, count, GRND_NONBLOCK) == static_cast<ssize_t>(count);
#elif COFF2QZ_HAVE_ARC4RANDOM_BUF
  arc4random_buf(bytes, count); // never fails, never blocks
  return true;
#else
  (void)bytes;
  (void)count;
  return false;
#endif
}

namespace {

// Whether the directory has the append-only flag (chattr +a; chflags
// uappend or sappend on the BSDs and macOS), which lets no entry go again,
// or there the immutable one (uchg, schg), which lets none come or go;
// false where it cannot be told.
bool appendOnlyDirectory(int directory) {
#if COFF2QZ_HAVE_FS_IOC_GETFLAGS
  const int readable = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (readable < 0)
    return false;
  int flags = 0;
  const bool kept = ioctl(readable, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
  close(readable);
  return kept;
#elif COFF2QZ_HAVE_ST_FLAGS
  // Read from the directory held, whatever its descriptor was opened for.
  struct stat info;
  constexpr unsigned kKeepsEntries = UF_APPEND | SF_APPEND | UF_IMMUTABLE | SF_IMMUTABLE;
  return fstat(directory, &info) == 0 && (info.st_flags & kKeepsEntries) != 0;
#else
  (void)directory;
  return false;
#endif
}

} // namespace

namespace {

// The slots that a run tries for its temporary (see shared::slotName);
// where each is held by a run under way, it keeps the random name.
constexpr unsigned kSlots = 2;

// This machine's tag, or empty where its name cannot be had.
const std::string& thisMachine() {
  static const std::string tag = [] {
    char name[256] = {};
    return gethostname(name, sizeof name - 1) == 0 ? shared::machineTag(name) : std::string();
  }();
  return tag;
}

bool sameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

enum class Removal {
  removed,
  gone, // another file at the name by now, or none
  held, // another process holds it locked
  failed
};

// Removes the regular file `seen` at `name`, unless another process holds
// it locked: opened without following links as that very file, locked,
// and still under the name when it goes. A run removes nothing under a
// name in any other way but its own temporary, which it holds locked
// itself, so that no name is taken from under another that holds it:
// whoever has the lock removes the file, and only then can the name be
// made anew. Where the file system has no locks, `lockless` says whether
// the file goes all the same.
Removal removeUnlocked(int directory, const char* name, const struct stat& seen, bool lockless) {
  int descriptor =
      openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0 && errno == EACCES)
    descriptor = openat(directory, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0)
    return errno == ENOENT || errno == ELOOP ? Removal::gone : Removal::failed;
  Removal outcome = Removal::gone;
  struct stat opened;
  if (fstat(descriptor, &opened) != 0) {
    outcome = Removal::failed;
  } else if (sameFile(opened, seen)) {
    const bool locked = flock(descriptor, LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno == EWOULDBLOCK)
      outcome = Removal::held;
    else if (!locked && !lockless)
      outcome = Removal::failed;
    else if (stillNames(directory, name, descriptor))
      outcome = unlinkat(directory, name, 0) == 0 ? Removal::removed
                : errno == ENOENT                 ? Removal::gone
                                                  : Removal::failed;
  }
  close(descriptor);
  return outcome;
}

// Removes what is at `name` where a run that has ended left it there: a
// regular file of this user's (or of `alsoOwner`'s, unless that is -1 or
// the directory is sticky), of no other name, that no process holds
// locked. A run holds its temporary locked from before the temporary
// takes a slot's name, and the file that it replaces while that is under
// the temporary's name; a process's locks go when it ends. True where
// removed.
bool removeLeftover(int directory, const std::string& name, long long alsoOwner) {
  struct stat named;
  if (fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(named.st_mode) || named.st_nlink != 1)
    return false;
  struct stat held;
  if (named.st_uid != geteuid() &&
      (alsoOwner < 0 || static_cast<long long>(named.st_uid) != alsoOwner ||
       fstat(directory, &held) != 0 || (held.st_mode & S_ISVTX) != 0))
    return false;
  return removeUnlocked(directory, name.c_str(), named, false) == Removal::removed;
}

} // namespace

std::string temporarySlotName(const std::string& name, unsigned slot) {
  const std::string& machine = thisMachine();
  return machine.empty() ? std::string()
                         : shared::slotName(name, machine, slot, shared::kLongestName);
}

CreateOutcome createTemporary(const OutputEntry& entry, bool replacesFile, Temporary& temporary) {
  temporary = Temporary();
  // A guard no run reaches: each run writes one output, and an earlier
  // one is disarmed before it ends.
  if (cleanupArmed)
    return CreateOutcome::failed;
  const int directory = number(entry.directory);
  if (appendOnlyDirectory(directory))
    return CreateOutcome::refused;
  // A file that replaces another is private until it has that file's
  // attributes; a new one is made as creating the entry directly would.
  const mode_t mode = replacesFile ? 0600 : 0666;
  const std::string& machine = thisMachine();
  // Root's temporary of another user's file is that user's from the start
  // (see carryOverAttributes): what a killed run of root's left is too.
  const long long alsoOwner =
      replacesFile && geteuid() == 0 && entry.status.owner > 0 ? entry.status.owner : -1;
  std::size_t nameBytes = shared::kLongestName;
  // The slots first, each once more where what an ended run left in it
  // was removed; then random names.
  unsigned slot = machine.empty() ? kSlots : 0;
  bool cleared = false;
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const bool slotted = slot < kSlots;
    const std::string candidate =
        slotted
            ? shared::slotName(entry.name, machine, slot, nameBytes)
            : shared::temporaryName(entry.name, static_cast<std::uint64_t>(getpid()), nameBytes);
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
      if (openError == EEXIST) {
        if (slotted && !cleared && removeLeftover(directory, candidate, alsoOwner)) {
          cleared = true;
        } else if (slotted) {
          ++slot;
          cleared = false;
        }
        continue;
      }
      if (openError == ENAMETOOLONG && nameBytes > shared::kShortestName) {
        nameBytes = shared::kShortestName;
        slot = machine.empty() ? kSlots : 0;
        cleared = false;
        continue;
      }
      return openError == EACCES || openError == EPERM || openError == EROFS
                 ? CreateOutcome::refused
                 : CreateOutcome::failed;
    }
    // Locked, the temporary is no leftover to another run. Between its
    // creation and the lock another run may have taken it for one, and
    // removed it, and made its own under the name: then the slot is that
    // run's, and this file goes with the descriptor.
    // A file system that locks nothing leaves the slots to none.
    const bool locked = flock(descriptor, LOCK_EX | LOCK_NB) == 0;
    const bool taken = !locked && errno == EWOULDBLOCK;
    if (slotted && (!locked || !stillNames(directory, candidate.c_str(), descriptor))) {
      {
        const SignalsBlocked blocked;
        if (!taken)
          discardFile(directory, candidate.c_str(), descriptor, false);
        disarmCleanup();
      }
      close(descriptor);
      slot = locked || taken ? slot + 1 : kSlots;
      cleared = false;
      continue;
    }
    if (slotted)
      for (unsigned later = slot + 1; later < kSlots; ++later)
        removeLeftover(directory, shared::slotName(entry.name, machine, later, nameBytes),
                       alsoOwner);
    temporary.name = candidate;
    temporary.slotted = slotted;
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
// directory, as before. Another process may rename anything into the
// output's place, and the new image out of it, at any moment: what the
// exchange brought under the temporary's name is removed only as a rename
// over it would have removed it (a file, not a directory, while the new
// image is seen at the output's name), and anything else goes back to the
// output's name, exchanged again until the temporary's name holds the
// temporary once more. Nothing is ever emptied. Returns `exchanged` when
// done, `notExchanged` with the temporary under its name again (a rename
// should serve), `mountPoint` where the output is one (EBUSY, or EXDEV
// for a file from elsewhere), `refused` for any other failure of the
// exchange (as a rename would fail), `putBack` where what the exchange
// moved could go back only by a rename over the new image (which is then
// gone), or `stranded` with something else than the temporary left under
// its name, or the temporary taken elsewhere: neither is the run's to
// remove or to empty any more.
enum class Exchange { exchanged, notExchanged, mountPoint, refused, putBack, stranded };

#if COFF2QZ_HAVE_RENAME_EXCHANGE
// Where the exchange has put the new image at the output's name, and what
// it brought under the temporary's name has gone since: `exchanged` where
// the image is at the output's name still, or has no name any more
// (replaced by another run's image, as it would have been after a rename
// over the output); `stranded` where it is under another name.
Exchange settledAt(int directory, const char* to, int image) {
  struct stat now;
  return stillNames(directory, to, image) || (fstat(image, &now) == 0 && now.st_nlink == 0)
             ? Exchange::exchanged
             : Exchange::stranded;
}
#endif

Exchange exchangeWithTemporary(int directory, const OutputEntry& entry,
                               const Temporary& temporary) {
#if COFF2QZ_HAVE_RENAME_EXCHANGE
  if (!entry.file.valid())
    return Exchange::notExchanged; // a new file: nothing to exchange with
  const int replaced = number(entry.file);
  const int image = number(temporary.kept);
  const char* const from = temporary.name.c_str();
  const char* const to = entry.name.c_str();
  if (!stillNames(directory, to, replaced))
    return Exchange::notExchanged; // the output has changed
  // Under the temporary's name the replaced file is no leftover of an
  // ended run to another (see removeLeftover). Where another process holds
  // it locked, that lock would be let go whenever that process pleases:
  // a rename over it serves, which never puts it under the temporary's
  // name.
  if (flock(replaced, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return Exchange::notExchanged;
  if (renameat2(directory, from, directory, to, RENAME_EXCHANGE) != 0) {
    const int error = errno;
    // Not there for this system or file system, or the output went meanwhile.
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOENT)
      return Exchange::notExchanged;
    return error == EBUSY || error == EXDEV ? Exchange::mountPoint : Exchange::refused;
  }
  // The temporary's name now names what was at the output's name: the file
  // opened, unless another took its place at that very moment (the image
  // of another run, say, renamed over it). That one is locked by nobody,
  // and another run may take it for a leftover and remove it, and then
  // make a temporary of its own under the name: from then on nothing under
  // the name is this run's.
  struct stat own;
  if (fstat(image, &own) != 0)
    own = {};
  struct stat opened;
  if (fstat(replaced, &opened) != 0)
    opened = {};
  constexpr int kRounds = 64; // against another process that keeps renaming
  constexpr int kHeldLooks = 16;
  bool exchangedBack = false;
  bool afterExchange = true; // the next look sees what an exchange brought
  struct stat brought {};
  int heldLooks = 0;
  for (int round = 0; round < kRounds; ++round) {
    struct stat there;
    if (fstatat(directory, from, &there, AT_SYMLINK_NOFOLLOW) != 0)
      return settledAt(directory, to, image);
    if (sameFile(there, own))
      return Exchange::notExchanged; // every name as it was
    if (afterExchange) {
      brought = there;
      afterExchange = false;
    } else if (!sameFile(there, brought)) {
      return settledAt(directory, to, image); // removed by another, and the name made anew
    }
    // The first exchange put the new image in the place of what it moved
    // here, as a rename would have: a file goes, a directory goes back. An
    // exchange back moved here what had taken the output's place since,
    // which the new image replaces only where it is at the output's name
    // again.
    if (!S_ISDIR(there.st_mode) && (!exchangedBack || stillNames(directory, to, image))) {
      Removal removal = Removal::failed;
      if (sameFile(there, opened) || !S_ISREG(there.st_mode) || !temporary.slotted) {
        // The replaced file is locked by this run; what is no regular file
        // is no other run's; and no run makes its temporary under this
        // run's random name, where what is there came from the output's
        // name, locked or not, and goes as a rename over it would remove it.
        removal = unlinkat(directory, from, 0) == 0 ? Removal::removed
                  : errno == ENOENT                 ? Removal::gone
                                                    : Removal::failed;
      } else {
        removal = removeUnlocked(directory, from, there, true);
      }
      if (removal == Removal::removed)
        return Exchange::exchanged;
      if (removal == Removal::gone)
        continue; // look again
      if (removal == Removal::held) {
        // Its maker lets it go at once, or another that removes it. That
        // may be a run whose exchange has caught the new image in turn, as
        // this one caught that run's replaced file: the new image is under
        // no name of this run's, and its lock goes, so that neither run
        // waits for the other.
        if (heldLooks == 0)
          (void)flock(image, LOCK_UN);
        if (++heldLooks >= kHeldLooks)
          return settledAt(directory, to, image);
        sched_yield();
        continue;
      }
    }
    struct stat now;
    if (fstat(image, &now) != 0 || now.st_nlink == 0)
      break; // the new image has no name: no exchange brings it back
    if (renameat2(directory, from, directory, to, RENAME_EXCHANGE) != 0)
      break;
    exchangedBack = true;
    afterExchange = true;
  }
  if (stillNames(directory, from, image))
    return Exchange::notExchanged;
  // Neither removed nor exchanged back: what the exchange moved goes back
  // over the new image, where that is still at the output's name.
  if (stillNames(directory, to, image) && renameat(directory, from, directory, to) == 0)
    return Exchange::putBack;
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
  // Only the temporary goes in the output's place: where its name names
  // another file by now (a slot that another run took it from, where locks
  // do not reach that run), the run fails.
  if (!stillNames(directory, temporary.name.c_str(), number(temporary.kept)))
    return ReplaceOutcome::failed;
  const Exchange exchange = exchangeWithTemporary(directory, entry, temporary);
  if (entry.file.valid())
    (void)flock(number(entry.file), LOCK_UN);
  switch (exchange) {
  case Exchange::exchanged:
    break;
  case Exchange::mountPoint:
    return ReplaceOutcome::mountPoint;
  case Exchange::refused:
    return ReplaceOutcome::failed;
  case Exchange::putBack:
  case Exchange::stranded:
    // The temporary has no name of its own any more (or one that another
    // process gave it, whole): nothing is the run's to remove or to empty.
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
  (void)flock(number(temporary.kept), LOCK_UN); // no temporary's any more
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

} // namespace coff2qz::platform

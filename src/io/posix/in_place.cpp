// Files written in place on POSIX systems: opened, locked, emptied, and
// finished or discarded.
#include "io/platform.h"
#include "io/posix/internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace coff2qz::platform {

std::FILE* openInPlace(OutputEntry& entry, InPlaceFile& file) {
  file = InPlaceFile();
  // A guard no run reaches: each run writes one output, and an earlier
  // one is disarmed before it ends.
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
      descriptor = openEntry(directory, entry.name, false, entry.settings);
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
      discardFile(number(entry.directory), file.created ? entry.name.c_str() : nullptr, descriptor,
                  true);
    disarmCleanup();
  }
  flock(descriptor, LOCK_UN);
  file.kept.reset();
}

} // namespace coff2qz::platform

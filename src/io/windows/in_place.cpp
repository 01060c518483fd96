// Files written in place on Windows: opened, locked, emptied, and finished
// or discarded.
#include "io/platform.h"
#include "io/windows/internal.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace coff2qz::platform {

std::FILE* openInPlace(OutputEntry& entry, InPlaceFile& file) {
  file = InPlaceFile();
  {
    const std::lock_guard<std::mutex> held(cleanupLock);
    if (cleanupArmed)
      return nullptr;
  }
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (entry.file.valid()) {
    handle = duplicate(handleOf(entry.file));
  } else if (stillTheDirectory(entry)) {
    const std::wstring path = pathIn(entry, entry.name);
    // DELETE: a file this run made is removed again by its handle.
    handle = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, kShareAll, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    file.created = handle != INVALID_HANDLE_VALUE;
    // Made by another meanwhile: that one.
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS)
      handle = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE)
    return nullptr;
  BY_HANDLE_FILE_INFORMATION info;
  if (regularFileInfo(handle, info)) {
    file.kept = descriptorOf(duplicate(handle));
    if (!file.kept.valid()) {
      if (file.created)
        removeByHandle(handle);
      CloseHandle(handle);
      return nullptr;
    }
  }
  std::FILE* const stream = streamOf(handle, _O_WRONLY | _O_BINARY, "wb");
  if (stream == nullptr) {
    if (file.created)
      discardFile(handleOf(file.kept), true, true);
    file.kept.reset();
  }
  return stream;
}

LockOutcome lockInPlace(InPlaceFile& file, bool wait) {
  if (!file.kept.valid())
    return LockOutcome::locked;
  // The lock is the open file's, which the stream's handle shares: its
  // writes pass, those of every other open are refused.
  OVERLAPPED whole{};
  const bool locked = LockFileEx(handleOf(file.kept),
                                 LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY),
                                 0, MAXDWORD, MAXDWORD, &whole) != 0;
  // A file system without locks still gets the file written.
  return !locked && GetLastError() == ERROR_LOCK_VIOLATION ? LockOutcome::heldElsewhere
                                                           : LockOutcome::locked;
}

bool emptyInPlace(const OutputEntry&, InPlaceFile& file) {
  if (!file.kept.valid())
    return true;
  const std::lock_guard<std::mutex> held(cleanupLock);
  if (cleanupArmed || !empty(handleOf(file.kept)))
    return false;
  file.emptied = true;
  armCleanup(handleOf(file.kept), file.created, true);
  return true;
}

void finishInPlace(const OutputEntry&, InPlaceFile& file, bool whole) {
  if (!file.kept.valid())
    return;
  const HANDLE kept = handleOf(file.kept);
  {
    const std::lock_guard<std::mutex> held(cleanupLock);
    if (cleanupArmed && cleanupHandle == kept)
      disarmCleanup();
  }
  // Not emptied yet, a file keeps what it held; one this run created goes.
  if (!whole && (file.emptied || file.created))
    discardFile(kept, file.created, true);
  // The entry's handle shares the open file, and with it the lock.
  OVERLAPPED range{};
  UnlockFileEx(kept, 0, MAXDWORD, MAXDWORD, &range);
  file.kept.reset();
}

} // namespace coff2qz::platform

// What the Windows platform files share: text in UTF-8 and UTF-16, handles
// and the streams on them, file identity, the entry's held directory, and
// the clean-up that the console handler does while an output is being
// written (see signals.cpp). Only those files include this.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "io/platform.h"

namespace coff2qz::platform {

// In files.cpp.

// UTF-16 from the system's wide calls as UTF-8.
std::string utf8(const std::wstring& text);

// The handle under a stream, and under a Descriptor.
HANDLE handleOf(std::FILE* stream);
HANDLE handleOf(const Descriptor& descriptor);

// A Descriptor that owns `handle` (none for an invalid one).
Descriptor descriptorOf(HANDLE handle);

// A second handle on the same open file (the same position, the same
// locks), with `access` or, for 0, the same access as `handle`.
HANDLE duplicate(HANDLE handle, DWORD access = 0);

// A stream on `handle`, which it takes over (as a descriptor with
// `flags`): closed where no stream can be had. Null for an invalid handle.
std::FILE* streamOf(HANDLE handle, int flags, const char* mode);

// Which file a handle names: a volume and a file on it.
struct FileIdentity {
  bool known = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

FileIdentity identityOf(const BY_HANDLE_FILE_INFORMATION& info);
bool sameIdentity(const FileIdentity& one, const FileIdentity& other);

// What a handle names, where that is a regular file on a disk (not a
// device such as NUL, a pipe or a directory).
bool regularFileInfo(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info);
// Its identity, for a regular file; unknown for anything else.
FileIdentity regularIdentityOf(HANDLE handle);

// In resolve_output.cpp.

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The path of `name` in the entry's directory.
std::wstring pathIn(const OutputEntry& entry, const std::string& name);

// Whether the entry's directory path still leads to the directory held.
bool stillTheDirectory(const OutputEntry& entry);

// In signals.cpp.

// Held while the clean-up below is set or acted on, or the file it names
// is put in place or given up.
extern std::mutex cleanupLock;
extern bool cleanupArmed;
extern HANDLE cleanupHandle; // the file's own

// Empties the file open as `handle`.
bool empty(HANDLE handle);

// Marks the file open as `handle` (which has DELETE access) for removal:
// its name goes once its last handle is closed, when the process ends at
// the latest (wine does the same; it lacks FileDispositionInfoEx, whose
// POSIX semantics would take the name at once). Being the handle's own
// file, it is the file meant, whatever its name names by now.
bool removeByHandle(HANDLE handle);

// Takes a file's contents away: removes it (with `remove`), and empties it
// first with `emptyFirst`, or where it cannot be removed.
void discardFile(HANDLE handle, bool remove, bool emptyFirst);

// With cleanupLock held: from here, the console handler discards the file
// open as `handle` (see discardFile).
void armCleanup(HANDLE handle, bool remove, bool emptyFirst);

// With cleanupLock held.
void disarmCleanup();

} // namespace coff2qz::platform

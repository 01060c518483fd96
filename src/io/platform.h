// The calls that differ between operating systems, behind one small
// interface: what a path names, file identity, a temporary file created
// beside its final file and removed again when a fatal signal arrives,
// mode and owner, replacing a file, and reads that take what a stream has.
//
// Everything else in the program is standard C++ and the C library. Each
// system has a platform file of its own (platform_posix.cpp,
// platform_windows.cpp); what they share is in platform_shared.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace coff2qz::platform {

enum class PathKind {
  missing,     // nothing there (the directory may be missing too)
  regular,     // a regular file
  other,       // a directory, a device, a FIFO, a socket
  unreachable, // cannot be looked at: no search permission, a loop, ...
};

struct PathStatus {
  PathKind kind = PathKind::missing;
  std::uint64_t links = 0;  // hard links of a regular file
  unsigned permissions = 0; // the mode's permission bits (07777)
  long long owner = -1;     // user and group ids
  long long group = -1;
};

// The program's arguments as UTF-8 strings (on Windows, from the wide
// command line, so that any name reaches the program unchanged), with
// argc/argv views for the command-line scanners.
class CommandLine {
public:
  CommandLine(int argc, char** argv);
  int argc() const { return static_cast<int>(words_.size()); }
  const char* const* argv() const { return pointers_.data(); }

private:
  std::vector<std::string> words_;
  std::vector<const char*> pointers_;
};

// std::fopen for a UTF-8 path, on every system.
std::FILE* openFile(const std::string& path, const char* mode);

// openFile(path, "rb") for a file that is to be read, but null with errno
// EISDIR for a directory on every system: POSIX systems open one and fail
// only at the first read, Windows refuses it as a denied access.
std::FILE* openToRead(const std::string& path);

// A stream that is closed when it goes.
struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

// Standard input or output carrying image bytes: binary mode, where the
// system tells text from binary.
void useBinaryMode(std::FILE* stream);

// The reason a write failed with `errorNumber`, as strerror gives it; on
// Windows a pipe whose reader has gone is a broken pipe too (its C library
// says "Invalid argument").
std::string writeErrorText(int errorNumber);

// What `path` names, symlinks followed.
PathStatus statusOf(const std::string& path);

// The path of the file that writing to `path` would write: `path` with
// every symlink at its end followed to what it names (also when that does
// not exist yet). False when the chain does not end at a plain path: a
// loop, an unreadable link, or a link that the system resolves itself
// (such as a process's open descriptors, which name no path).
bool followLinks(const std::string& path, std::string& finalPath);

// Whether this process may open the existing file at `path` for writing.
bool mayWrite(const std::string& path);

// What openStandardStreams makes of a standard output that is closed.
enum class ClosedOutput {
  discarded, // the null device: what is written is lost
  refused,   // the null device, read-only: every write fails (EBADF), as it
             // would have on the closed descriptor, and a run that writes
             // nothing ends as if it had been open
};

// Makes sure that standard input, output and error are open: any that is
// closed is opened on the null device, so that no file that the program
// opens later can take its place (and receive what is meant for it).
// False when that cannot be done.
bool openStandardStreams(ClosedOutput closedOutput = ClosedOutput::discarded);

// How creating a temporary went.
enum class CreateOutcome {
  created, // the temporary exists, open for writing
  refused, // the directory takes no new entry (EACCES, EPERM, EROFS), or no
           // temporary could take the file's place (an append-only
           // directory or file): write in place
  failed,  // anything else (no space, no inode, a quota, no descriptor, EIO, ...)
};

// Creates a hidden temporary in the directory of `finalPath`, exclusively
// (never through a symlink), named after it (".NAME." and a random
// suffix; shorter where the name leaves no room), and opens it for
// writing, with its path in `temporaryPath`. Where it `replacesFile` it
// is created private (0600) and gets the replaced file's attributes from
// carryOverAttributes; a new file is created as creating `finalPath`
// directly would create it (0666 less the umask, or a directory's default
// ACL).
//
// One at a time: from its creation until replaceWithTemporary or
// removeTemporary, every asynchronous signal whose default action ends the
// process (those not ignored) removes it and then ends the process by that
// same signal; on Windows, Ctrl-C, Ctrl-Break and closing the console
// remove it before the process ends as it would have.
CreateOutcome createTemporary(const std::string& finalPath, bool replacesFile,
                              std::string& temporaryPath, std::FILE*& stream);

#if defined(_WIN32)
// UTF-8 to the UTF-16 of the system's wide calls.
std::wstring widen(const std::string& text);

// What createTemporary's console handler does when the console reports
// `event` (CTRL_C_EVENT, ...): removes the temporary, then lets the
// process end as it would have (false). Called by the tests directly.
int onConsoleControl(unsigned long event);
#endif

// Gives the temporary open as `stream` what the file at `replacedPath`
// has (`status`): its owner and group, extended attributes (access ACL,
// security labels, user attributes) and permission bits, set-id bits
// included. False when the owner, the group, the mode or an ACL cannot be
// carried over exactly: the replacement would give someone access or
// ownership that the replaced file did not, so the file is to be written
// in place instead.
bool carryOverAttributes(std::FILE* stream, const std::string& replacedPath,
                         const PathStatus& status);

enum class ReplaceOutcome {
  replaced,   // the temporary is in place; `temporaryPath` is cleared
  mountPoint, // the file is a mount point (a bind-mounted file), which no
              // rename can replace: write it in place
  failed,     // the temporary is still there
};

// Puts the temporary, written and closed, in place of `finalPath` in one
// step.
ReplaceOutcome replaceWithTemporary(std::string& temporaryPath, const std::string& finalPath);

// Removes the temporary (its stream closed or not), or empties it where
// the directory will not let it go, and clears the path.
void removeTemporary(std::string& temporaryPath);

// Writing to a file clears its set-user-id and set-group-id bits, unless
// the process may keep them: gives an open stream's file `permissions`
// again once its last byte is written. False when its mode is not
// `permissions` then.
bool restoreSetIdBits(std::FILE* stream, unsigned permissions);

// A file written in place, as opening it directly would, between
// openInPlace and finishInPlace.
struct InPlaceFile {
  std::string path;
  bool created = false; // by this run: removed on failure
  // A regular file's, kept for the lock and the truncation (a handle on
  // Windows); -1 for any other file.
  long long descriptor = -1;
};

// Opens `path` for writing in place, without truncating it. A regular file
// is then locked exclusively (waiting for any other run that writes it) and
// only then truncated; from here until finishInPlace, the asynchronous
// signals that end the process empty it first (and remove it where this
// run created it). Null when it cannot be opened for writing.
std::FILE* openInPlace(const std::string& path, InPlaceFile& file);

// After the stream of `file` is closed: with `whole` false, empties a
// regular file again so that no name keeps a part of an image, and
// removes it where this run created it (and the path still names it).
// Releases the lock either way.
void finishInPlace(InPlaceFile& file, bool whole);

// Whether two streams are one file: a regular file, and on POSIX systems
// also a pipe, a terminal or a device.
bool sameFile(std::FILE* one, std::FILE* other);

// Pages of their own for a large buffer, which can grow without a copy and
// take huge pages (filled much faster than a 4 KiB page fault at a time).
// Null where none can be had, and always in the portable build.
void* mapPages(std::size_t bytes);
// Gives pages from mapPages a new size, keeping their contents, moved
// without a copy where the system can; null, with the old pages kept, when
// it cannot.
void* remapPages(void* pages, std::size_t oldBytes, std::size_t newBytes);
void unmapPages(void* pages, std::size_t bytes);

// Sets the read position of `stream` to `offset` bytes from its start,
// also past 2^31 and past the end. False when it cannot.
bool seekTo(std::FILE* stream, std::uint64_t offset);

// Sets `offset` to where `stream` stands, in bytes from its start. False
// when it cannot tell.
bool positionOf(std::FILE* stream, std::uint64_t& offset);

// Whether positions in `stream` can be set freely (a regular file or a
// block device), as against a pipe, FIFO, terminal or character device.
bool isSeekable(std::FILE* stream);

// Reads at least one byte and up to `bytes` bytes from a stream that has
// not been read through its buffer, taking only what the stream has at
// hand rather than waiting for all of them. 0 at the end of the stream,
// -1 on a read error (errno tells why).
long long readAvailable(std::FILE* stream, void* destination, std::size_t bytes);

} // namespace coff2qz::platform

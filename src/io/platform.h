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

// Which file an open stream or a path is, to tell whether a path still
// names the file that was opened.
struct FileIdentity {
  bool regular = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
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

// A stream that is closed when it goes.
struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

// A file to write and read back, removed when it is closed (std::tmpfile,
// which on Windows would want to create it in the root of the drive).
std::FILE* openScratchFile();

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

// Whether this process may rename another file over the existing file at
// `path`: in a directory with the sticky bit set (such as /tmp), only the
// file's owner, the directory's owner and root may.
bool mayReplace(const std::string& path);

// Creates a hidden, exclusively created temporary in the directory of
// `finalPath`, named after it (".NAME." and a random suffix), with the
// mode that creating `finalPath` would give, and returns it open for
// writing with its path in `temporaryPath`; null when none can be created.
// One at a time: from its creation until replaceWithTemporary or
// removeTemporary, SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGXFSZ (those not
// ignored) remove it and then end the process by that same signal; on
// Windows, Ctrl-C, Ctrl-Break and closing the console remove it before the
// process ends as it would have.
std::FILE* createTemporary(const std::string& finalPath, std::string& temporaryPath);

#if defined(_WIN32)
// UTF-8 to the UTF-16 of the system's wide calls.
std::wstring widen(const std::string& text);

// What createTemporary's console handler does when the console reports
// `event` (CTRL_C_EVENT, ...): removes the temporary, then lets the
// process end as it would have (false). Called by the tests directly.
int onConsoleControl(unsigned long event);
#endif

// Gives an open stream the permission bits of `status`, and its owner and
// group where this process may set them. False when the permission bits
// cannot be set.
bool copyModeAndOwner(std::FILE* stream, const PathStatus& status);

// Puts the temporary, written and closed, in place of `finalPath` in one
// step, and clears `temporaryPath`. False when that fails; the temporary
// is then still there.
bool replaceWithTemporary(std::string& temporaryPath, const std::string& finalPath);

// Removes the temporary (its stream closed or not) and clears the path.
void removeTemporary(std::string& temporaryPath);

FileIdentity identify(std::FILE* stream);

// Removes the regular file at `path` if it is still the one identified,
// never a device, nor a file that has taken its place.
void removeIfSame(const std::string& path, const FileIdentity& identity);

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

// Whether positions in `stream` can be set freely (a regular file or a
// block device), as against a pipe, FIFO, terminal or character device.
bool isSeekable(std::FILE* stream);

// Reads at least one byte and up to `bytes` bytes from a stream that has
// not been read through its buffer, taking only what the stream has at
// hand rather than waiting for all of them. 0 at the end of the stream or
// on a read error.
std::size_t readAvailable(std::FILE* stream, void* destination, std::size_t bytes);

} // namespace coff2qz::platform

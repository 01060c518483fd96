// The calls that differ between operating systems, behind one small
// interface: the output's name resolved once into a directory and an entry
// held open, a temporary file created beside it and removed again when a
// fatal signal arrives, mode, owner and attributes carried over through
// descriptors, replacing a file, writing one in place, file identity, and
// reads that take what a stream has.
//
// Everything else in the program is standard C++ and the C library. Each
// system has a folder of its own (posix/, windows/) with a file for each
// concern, named alike in both: files, standard_streams, resolve_output,
// signals, temporaries, attributes, in_place and seeks; what they
// share is in platform_shared.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace coff2qz::platform {

enum class PathKind {
  missing, // no such entry (its directory exists)
  regular, // a regular file
  other,   // a device, a FIFO, a terminal, a pipe
};

struct PathStatus {
  PathKind kind = PathKind::missing;
  std::uint64_t links = 0;  // hard links of a regular file
  unsigned permissions = 0; // the mode's permission bits (07777)
  long long owner = -1;     // user and group ids
  long long group = -1;
};

// A descriptor (a handle on Windows), closed when it goes; -1 for none.
class Descriptor {
public:
  Descriptor() = default;
  explicit Descriptor(long long value) : value_(value) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : value_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  bool valid() const { return value_ >= 0; }
  long long get() const { return value_; }
  long long release() {
    const long long value = value_;
    value_ = -1;
    return value;
  }
  void reset(long long value = -1);

private:
  long long value_ = -1;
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

// Whether standard input, output or error (0, 1, 2) was closed when the
// program started, and given the null device by openStandardStreams.
bool closedAtStart(int descriptor);

// The kernel's rules for sticky directories, which resolveOutput applies
// where it does a step that the kernel would otherwise do: following a
// link at the end of a path (fs.protected_symlinks; a link in the middle
// of a path is followed whoever owns it) and opening, to write it, a file
// that a direct open could have created (fs.protected_regular and
// fs.protected_fifos). `setting` is the rule's value (0 is off); `mode`
// the directory's permission bits.
struct StickyDirectory {
  unsigned mode = 0;
  long long owner = -1;
};
bool followRefused(const StickyDirectory& directory, long long linkOwner, long long follower,
                   int setting);
bool createRefused(const StickyDirectory& directory, long long fileOwner, long long opener,
                   int setting);

// The settings that resolveOutput applies those rules with: each as the
// system has it (read from /proc/sys/fs where a rule could refuse), or
// the value given, for tests that try each one whatever the host says.
struct StickySettings {
  static constexpr int kFromSystem = -1;
  int protectedSymlinks = kFromSystem;
  int protectedRegular = kFromSystem;
  int protectedFifos = kFromSystem;
};

// The output's entry, resolved once as opening its path for writing
// resolves it (through every symlink): the directory that holds it, held
// open, and its name there. Every later step goes through that directory
// and the descriptors below, never through the path again, so that no one
// who shares a directory on the way can send a step elsewhere.
struct OutputEntry {
  Descriptor directory;
  std::string name;          // the entry's name in `directory`
  std::string directoryPath; // Windows alone: the directory's path
  // The entry, open for writing and not truncated, where it exists; its
  // status is taken from this descriptor.
  Descriptor file;
  PathStatus status;
  // Reached through a link that the system resolves itself (the entries
  // of /proc that name open descriptors, as /dev/stdout does): the file
  // is written in place, never replaced.
  bool resolvedBySystem = false;
  // What the entry was resolved with, for the steps that open it again.
  StickySettings settings;
};

// Resolves `path` into `entry`, opening an existing entry for writing as
// opening the path directly would: the same permissions decide, the same
// links are followed (and refused as the kernel refuses them in sticky
// directories), a FIFO waits for its reader (unless the kernel would
// refuse it). False, with errno, wherever a direct open would fail: a
// directory, a missing directory, a file that may not be written, a
// descriptor that was closed at start (/dev/stdout with standard output
// closed), more than 40 links in the whole lookup (those met on the way
// to a directory counted too).
bool resolveOutput(const std::string& path, OutputEntry& entry,
                   const StickySettings& settings = StickySettings());

// A hidden temporary beside the entry, named after it (".NAME." and a
// random suffix; shorter where the name leaves no room).
struct Temporary {
  std::string name;            // in the entry's directory; empty: none
  Descriptor kept;             // its own, for reading it back and clean-up
  std::FILE* stream = nullptr; // for writing, on a descriptor of its own
  bool slotted = false;        // under a slot's name (see temporarySlotName)
};

// How creating a temporary went.
enum class CreateOutcome {
  created, // the temporary exists, open for writing
  refused, // the directory takes no new entry (EACCES, EPERM, EROFS), or no
           // temporary could take the file's place (an append-only
           // directory): write in place
  failed,  // anything else (no space, no inode, a quota, no descriptor, EIO, ...)
};

// Creates the temporary exclusively (never through a symlink) in the
// entry's directory. Where it `replacesFile` it is created private (0600)
// until carryOverAttributes gives it the replaced file's attributes; a new
// file is created as creating the entry directly would create it (0666
// less the umask, or a directory's default ACL).
//
// One at a time: from its creation until replaceWithTemporary or
// removeTemporary, every signal whose default action ends the process
// (those not ignored; a crash's too) removes it and then ends the process
// by that same signal; on Windows, Ctrl-C, Ctrl-Break and closing the
// console remove it before the process ends as it would have.
CreateOutcome createTemporary(const OutputEntry& entry, bool replacesFile, Temporary& temporary);

#if !defined(_WIN32)
// The name that temporary slot `slot` of an entry named `name` has on this
// machine, where no shorter name is needed; empty where the machine's name
// cannot be had (no temporary then takes a slot).
std::string temporarySlotName(const std::string& name, unsigned slot);
#endif

#if defined(_WIN32)
// UTF-8 to the UTF-16 of the system's wide calls.
std::wstring widen(const std::string& text);

// What createTemporary's console handler does when the console reports
// `event` (CTRL_C_EVENT, ...): removes the temporary, then lets the
// process end as it would have (false). Called by the tests directly.
int onConsoleControl(unsigned long event);
#endif

// Gives the temporary what the entry's file has, read from its open
// descriptor: its owner and group, extended attributes (access ACL,
// security labels, user attributes) and permission bits, set-id bits
// included. False when the owner, the group, the mode or an ACL cannot be
// carried over exactly: the replacement would give someone access or
// ownership that the replaced file did not, so the file is to be written
// in place instead. May let go of `entry.file` (on Windows, where an open
// file cannot be renamed over), once that is read.
bool carryOverAttributes(OutputEntry& entry, Temporary& temporary);

enum class ReplaceOutcome {
  replaced,   // the temporary is in place and no temporary any more
  mountPoint, // the file is a mount point (a bind-mounted file), which no
              // rename can replace: write it in place
  failed,     // the temporary is still there
};

// Puts the temporary, written and its stream closed, in the entry's place
// in one step. May let go of `entry.file`, as carryOverAttributes.
ReplaceOutcome replaceWithTemporary(OutputEntry& entry, Temporary& temporary);

// The temporary's contents from its start, on a stream of their own (for
// a mount point, copied into it in place). Null when they cannot be had.
std::FILE* readTemporary(const Temporary& temporary);

// Removes the temporary (its stream closed or not), if its name still
// names it, or empties it where the directory will not let it go.
void removeTemporary(const OutputEntry& entry, Temporary& temporary);

// Writing to a file clears its set-user-id and set-group-id bits, unless
// the process may keep them: gives an open stream's file the bits of
// `expected` again once its last byte is written, where writing alone
// took them (its owner, group and other bits are still `expected`'s; a
// change that someone else made meanwhile stands). False when its mode is
// not `expected`'s then.
bool restoreSetIdBits(std::FILE* stream, const PathStatus& expected);

// A file written in place, as opening it directly would, between
// openInPlace and finishInPlace.
struct InPlaceFile {
  bool created = false; // by this run: removed on failure
  bool emptied = false; // its old contents are gone
  PathStatus emptiedAs; // its owner, group and mode as it was emptied
  // A regular file's own, kept for the lock, the emptying and clean-up;
  // none for any other file.
  Descriptor kept;
};

// Opens the entry for writing in place: its file where it exists, else a
// new file made in its directory (exclusively, never through a symlink).
// Nothing is emptied yet. Null when it cannot be opened.
std::FILE* openInPlace(OutputEntry& entry, InPlaceFile& file);

enum class LockOutcome {
  locked,       // this run's alone (or the file system has no locks)
  heldElsewhere // another process holds a lock on it: try again, waiting
};

// Locks a regular file written in place exclusively, so that runs
// writing one file take turns; with `wait`, until the lock is had.
LockOutcome lockInPlace(InPlaceFile& file, bool wait);

// Empties a regular file written in place; from here until finishInPlace
// the signals that end the process empty it first (and remove it where
// this run created it). False when it cannot be emptied.
bool emptyInPlace(const OutputEntry& entry, InPlaceFile& file);

// After the stream is closed: with `whole` false, empties a regular file
// again so that no name keeps a part of an image, and removes it where
// this run created it (and its name still names it). Releases the lock
// either way.
void finishInPlace(const OutputEntry& entry, InPlaceFile& file, bool whole);

// Whether two streams are one file: a regular file, and on POSIX systems
// also a pipe, a terminal or a device.
bool sameFile(std::FILE* one, std::FILE* other);

// Whether a file that this process holds open keeps its name from being
// replaced (Windows, where it was opened without FILE_SHARE_DELETE): the
// converter then closes its input before it writes an output, which may
// be the input itself.
#if defined(_WIN32)
constexpr bool kOpenFilesKeepTheirNames = true;
#else
constexpr bool kOpenFilesKeepTheirNames = false;
#endif

// What tells that a file changed: its size, and when its contents and
// its status last changed (in the system's own units).
struct FileVersion {
  std::uint64_t size = 0;
  long long modified[2] = {0, 0};
  long long changed[2] = {0, 0};
  bool operator==(const FileVersion& other) const {
    return size == other.size && modified[0] == other.modified[0] &&
           modified[1] == other.modified[1] && changed[0] == other.changed[0] &&
           changed[1] == other.changed[1];
  }
};

// The version of the file that `stream` reads; false when it cannot be had.
bool fileVersion(std::FILE* stream, FileVersion& version);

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

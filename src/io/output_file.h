// The output file, whole or absent.
//
// The output's name is resolved once, as opening it directly would resolve
// it, into a directory held open and an entry there (see OutputEntry);
// every later step works through descriptors, so that no one who shares a
// directory on the way can send a step to another file.
//
// A regular file (new, or existing with one link) is written as a hidden
// temporary beside it and renamed over it only once complete, so the entry
// holds either what it held before or the whole new file; a signal that
// ends the process removes the temporary. The temporary gets the replaced
// file's owner, group, mode and extended attributes (ACLs included).
//
// Where a rename cannot serve, the file is written in place: a device,
// FIFO or other non-regular file; a file reached through a link that the
// system resolves itself (/dev/stdout); a regular file with more than one
// hard link (all of its names see the new contents); a file whose owner,
// group, mode or ACL the temporary cannot be given (another user's file,
// such as one in a sticky directory); a mount point (a bind-mounted file);
// and a directory that takes no new entry. In place, a regular file is
// locked from the opening on, so that runs take turns, and emptied only by
// begin(); from then on any failure (or a signal) leaves it empty.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "io/platform.h"

namespace coff2qz {

class OutputFile {
public:
  OutputFile() = default;
  // Without a successful commit, whatever was written is taken away again:
  // the temporary is removed, or a file written in place is emptied (and
  // removed where this run created it); one not begun keeps what it held.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Prepares `path` for writing. False, with nothing changed, wherever
  // opening `path` for writing directly would fail (an existing file this
  // process may not write, a directory, a missing directory), and where a
  // temporary cannot be created for a reason other than the directory's
  // refusal (no space, no inode, a quota, ...). A lock that another
  // process holds on a file written in place is named on `notices` (null
  // for none), and waited for.
  bool open(const std::string& path, std::FILE* notices);

  // Whether the file is written in place: its old contents last until
  // begin().
  bool writesInPlace() const { return temporary_.stream == nullptr; }

  // Gives up the old contents of a file written in place (a no-op for a
  // temporary). False when they cannot be given up.
  bool begin();

  // The stream to write to, fully buffered, between begin and commit.
  std::FILE* stream() const { return stream_; }

  // Whether the output is the file that `other` writes to (/dev/stdout
  // for standard output, say).
  bool isFileOf(std::FILE* other) const;

  // Flushes and closes the stream and puts the file in place. False when
  // any of that failed; the new contents are then taken away as by the
  // destructor.
  bool commit();

private:
  bool openInPlace();
  void useBuffer();
  // A mount point's temporary, complete, copied into it in place.
  bool copyTemporaryInPlace();
  void discard();

  std::string path_; // as given, for the notices
  std::FILE* notices_ = nullptr;
  platform::OutputEntry entry_;
  platform::Temporary temporary_;
  platform::InPlaceFile inPlace_;
  std::FILE* stream_ = nullptr;
  bool begun_ = false;
  bool done_ = false; // committed or discarded
  std::unique_ptr<char[]> buffer_;
};

} // namespace coff2qz

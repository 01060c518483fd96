// The output file, whole or absent.
//
// A regular file (new, or existing with one link) is written as a hidden
// temporary beside it and renamed over it only once complete, so the path
// holds either what it held before or the whole new file; a signal that
// ends the process removes the temporary. The temporary gets the replaced
// file's owner, group, mode and extended attributes (ACLs included).
//
// Where a rename cannot serve, the file is written in place: a device,
// FIFO or other non-regular file; a regular file with more than one hard
// link (all of its names see the new contents); a file whose owner, group,
// mode or ACL the temporary cannot be given (another user's file, such as
// one in a sticky directory); a mount point (a bind-mounted file); and a
// directory that takes no new entry. In place, a regular file is locked
// while it is written, so that runs take turns; its old contents are gone
// once writing begins, and any failure (or a signal) leaves it empty.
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
  // removed where this run created it).
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Prepares `path` for writing. False, with nothing changed, wherever
  // opening `path` for writing directly would fail (an existing file this
  // process may not write, a directory, a missing directory), and where a
  // temporary cannot be created for a reason other than the directory's
  // refusal (no space, no inode, a quota, ...).
  bool open(const std::string& path);

  // The stream to write to, fully buffered, between open and commit.
  std::FILE* stream() const { return stream_; }

  // Whether the output is the file that `other` writes to (/dev/stdout
  // for standard output, say).
  bool isFileOf(std::FILE* other) const;

  // Flushes and closes the stream and puts the file in place. False when
  // any of that failed; the new contents are then taken away as by the
  // destructor.
  bool commit();

private:
  bool openInPlace(const std::string& path);
  void useBuffer();
  // A mount point's temporary, complete, copied into it in place.
  bool copyTemporaryInPlace();
  void discard();

  std::string finalPath_;       // the file that receives the contents
  std::string temporaryPath_;   // replaces finalPath_; empty: in place
  platform::InPlaceFile inPlace_;
  unsigned permissions_ = 0;    // of the file replaced or written in place
  std::FILE* stream_ = nullptr;
  bool done_ = false;           // committed or discarded
  std::unique_ptr<char[]> buffer_;
};

} // namespace coff2qz

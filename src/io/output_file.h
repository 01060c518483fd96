// The output file, whole or absent.
//
// A regular file (new, or existing with one link) is written as a hidden
// temporary beside it and renamed over it only once complete, so the path
// holds either what it held before or the whole new file; a fatal signal
// removes the temporary. Where a rename cannot serve, the file is written
// in place: a device, FIFO or other non-regular file, a regular file with
// more than one hard link (all of its names see the new contents), a file
// that this process may write but not replace (another user's, in a
// sticky directory), and a directory in which no temporary can be created.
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
  // the temporary is removed, or a regular file written in place is
  // removed (the earlier contents are gone then).
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Prepares `path` for writing. False, with nothing changed, wherever
  // opening `path` for writing directly would fail: an existing file this
  // process may not write, a directory, a missing directory.
  bool open(const std::string& path);

  // The stream to write to, fully buffered, between open and commit.
  std::FILE* stream() const { return stream_; }

  // Flushes and closes the stream and puts the file in place. False when
  // any of that failed; the new contents are then taken away as by the
  // destructor.
  bool commit();

private:
  void discard();

  std::string finalPath_;          // the file that receives the contents
  std::string temporaryPath_;      // replaces finalPath_; empty: in place
  platform::FileIdentity inPlace_; // the file written in place
  std::FILE* stream_ = nullptr;
  bool failed_ = false;            // a step before the first write failed
  bool done_ = false;              // committed or discarded
  std::unique_ptr<char[]> buffer_;
};

} // namespace coff2qz

/*
 * Takes one output from open through begin and the caller's writes to commit, and undoes it in
 * discard if any step fails. Which way it is written rests on temporary_.stream: set, the bytes go
 * to a temporary that commit renames into place; null, they go into the file itself. A rename that
 * meets a mount point switches to the second way late, by copying the finished temporary. done_
 * makes commit and discard final, so the destructor can call discard whatever happened before.
 */
#include "io/output_file.h"

#include <new>

namespace coff2qz {

namespace {
// Large writes: many small records go out 64 KiB at a time, and records
// larger than that straight from the block buffers.
constexpr std::size_t kBufferBytes = std::size_t{64} << 10;
} // namespace

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string& path, std::FILE* notices) {
  path_ = path;
  notices_ = notices;
  if (!platform::resolveOutput(path, entry_))
    return false;
  const platform::PathStatus& status = entry_.status;
  const bool replacesFile =
      status.kind == platform::PathKind::regular && status.links == 1 && !entry_.resolvedBySystem;
  if (replacesFile || status.kind == platform::PathKind::missing) {
    switch (platform::createTemporary(entry_, replacesFile, temporary_)) {
    case platform::CreateOutcome::failed:
      return false;
    case platform::CreateOutcome::refused:
      break;
    case platform::CreateOutcome::created:
      // Removal also closes and nulls temporary_.stream, which is what sends the code below to
      // openInPlace.
      if (replacesFile && !platform::carryOverAttributes(entry_, temporary_))
        platform::removeTemporary(entry_, temporary_);
      break;
    }
  }
  if (temporary_.stream == nullptr)
    return openInPlace();
  stream_ = temporary_.stream;
  useBuffer();
  return true;
}

bool OutputFile::openInPlace() {
  std::FILE* const stream = platform::openInPlace(entry_, inPlace_);
  if (stream == nullptr)
    return false;
  stream_ = stream;
  // Tried without waiting first, only so that the notice can be printed before the call that
  // blocks.
  if (platform::lockInPlace(inPlace_, false) == platform::LockOutcome::heldElsewhere) {
    // Nothing of the run goes into the output itself.
    if (notices_ != nullptr && !isFileOf(notices_)) {
      std::fprintf(notices_, "coff2qz: waiting for another process's lock on %s\n", path_.c_str());
      std::fflush(notices_);
    }
    platform::lockInPlace(inPlace_, true);
  }
  useBuffer();
  return true;
}

// setvbuf must come before any other operation on the stream, and buffer_ must outlast it: the
// destructor's discard closes the stream before members go.
void OutputFile::useBuffer() {
  if (!buffer_)
    buffer_.reset(new (std::nothrow) char[kBufferBytes]);
  if (buffer_)
    std::setvbuf(stream_, buffer_.get(), _IOFBF, kBufferBytes);
}

bool OutputFile::begin() {
  if (stream_ == nullptr || done_)
    return false;
  if (!begun_ && writesInPlace() && !platform::emptyInPlace(entry_, inPlace_))
    return false;
  begun_ = true;
  return true;
}

bool OutputFile::isFileOf(std::FILE* other) const {
  return stream_ != nullptr && platform::sameFile(stream_, other);
}

bool OutputFile::commit() {
  if (stream_ == nullptr || done_ || !begun_)
    return false;
  // Taken now, because writesInPlace() turns true once temporary_.stream is nulled below.
  const bool replaces = !writesInPlace();
  bool written = std::fflush(stream_) == 0 && !std::ferror(stream_);
  // A replacement must have the replaced file's mode; in place, the bits
  // come back where this process may set them.
  if (!platform::restoreSetIdBits(stream_, replaces ? entry_.status : inPlace_.emptiedAs) &&
      replaces)
    written = false;
  // The contents are complete only once closed without error.
  written = std::fclose(stream_) == 0 && written;
  stream_ = nullptr;
  // Already closed through stream_; left set, removeTemporary would close it a second time.
  temporary_.stream = nullptr;
  if (written && replaces) {
    switch (platform::replaceWithTemporary(entry_, temporary_)) {
    case platform::ReplaceOutcome::replaced:
      break;
    case platform::ReplaceOutcome::mountPoint:
      written = copyTemporaryInPlace();
      break;
    case platform::ReplaceOutcome::failed:
      written = false;
      break;
    }
  }
  if (!written) {
    discard();
    return false;
  }
  platform::finishInPlace(entry_, inPlace_, true);
  done_ = true;
  return true;
}

bool OutputFile::copyTemporaryInPlace() {
  const platform::FilePtr source(platform::readTemporary(temporary_));
  // Its contents stay at hand through `source`.
  platform::removeTemporary(entry_, temporary_);
  // The temporary had to go first: its removal disarms the signal clean-up, and
  // platform::openInPlace gives null while that is armed.
  if (!source || !openInPlace())
    return false;
  if (!platform::emptyInPlace(entry_, inPlace_))
    return false;
  char chunk[64 * 1024];
  // 150000 bytes go as 65536, 65536 and 18928; a short write leaves the loop and shows up in
  // ferror below.
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, source.get())) != 0;)
    if (std::fwrite(chunk, 1, got, stream_) != got)
      break;
  bool written = !std::ferror(source.get()) && std::fflush(stream_) == 0 && !std::ferror(stream_);
  platform::restoreSetIdBits(stream_, inPlace_.emptiedAs);
  written = std::fclose(stream_) == 0 && written;
  stream_ = nullptr;
  return written;
}

void OutputFile::discard() {
  if (done_)
    return;
  done_ = true;
  // The temporary's own stream is left for removeTemporary to close.
  if (stream_ != nullptr && stream_ != temporary_.stream)
    std::fclose(stream_);
  stream_ = nullptr;
  platform::removeTemporary(entry_, temporary_);
  platform::finishInPlace(entry_, inPlace_, false);
}

} // namespace coff2qz

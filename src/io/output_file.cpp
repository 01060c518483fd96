#include "io/output_file.h"

#include <new>

namespace coff2qz {

namespace {
// Large writes: many small records go out a megabyte at a time.
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
} // namespace

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string& path) {
  finalPath_ = path;
  const platform::PathStatus status = platform::statusOf(path);
  std::string resolved;
  if ((status.kind == platform::PathKind::missing ||
       (status.kind == platform::PathKind::regular && status.links == 1)) &&
      platform::followLinks(path, resolved)) {
    // A rename must never replace a file that could not be written.
    if (status.kind == platform::PathKind::regular && !platform::mayWrite(resolved))
      return false;
    const bool replaceable =
        status.kind == platform::PathKind::missing || platform::mayReplace(resolved);
    if (replaceable)
      stream_ = platform::createTemporary(resolved, temporaryPath_);
    if (stream_ != nullptr) {
      finalPath_ = resolved;
      if (status.kind == platform::PathKind::regular)
        failed_ = !platform::copyModeAndOwner(stream_, status);
    }
  }
  if (stream_ == nullptr) {
    // In place, as opening the path directly does.
    stream_ = platform::openFile(path, "wb");
    if (stream_ == nullptr)
      return false;
    inPlace_ = platform::identify(stream_);
  }
  buffer_.reset(new (std::nothrow) char[kBufferBytes]);
  if (buffer_)
    std::setvbuf(stream_, buffer_.get(), _IOFBF, kBufferBytes);
  return true;
}

bool OutputFile::commit() {
  if (stream_ == nullptr || done_)
    return false;
  bool written = std::fflush(stream_) == 0 && !std::ferror(stream_) && !failed_;
  // The contents are complete only once closed without error.
  written = std::fclose(stream_) == 0 && written;
  stream_ = nullptr;
  if (written && !temporaryPath_.empty())
    written = platform::replaceWithTemporary(temporaryPath_, finalPath_);
  if (!written) {
    discard();
    return false;
  }
  done_ = true;
  return true;
}

void OutputFile::discard() {
  if (done_)
    return;
  done_ = true;
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!temporaryPath_.empty())
    platform::removeTemporary(temporaryPath_);
  else
    platform::removeIfSame(finalPath_, inPlace_);
}

} // namespace coff2qz

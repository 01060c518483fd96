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
  const bool replacesFile = status.kind == platform::PathKind::regular;
  if (replacesFile)
    permissions_ = status.permissions;
  std::string resolved;
  if ((status.kind == platform::PathKind::missing || (replacesFile && status.links == 1)) &&
      platform::followLinks(path, resolved)) {
    // A rename must never replace a file that could not be written.
    if (replacesFile && !platform::mayWrite(resolved))
      return false;
    switch (platform::createTemporary(resolved, replacesFile, temporaryPath_, stream_)) {
    case platform::CreateOutcome::failed:
      return false;
    case platform::CreateOutcome::refused:
      break;
    case platform::CreateOutcome::created:
      if (replacesFile && !platform::carryOverAttributes(stream_, resolved, status)) {
        std::fclose(stream_);
        stream_ = nullptr;
        platform::removeTemporary(temporaryPath_);
      } else {
        finalPath_ = resolved;
      }
      break;
    }
  }
  if (stream_ == nullptr)
    return openInPlace(path);
  useBuffer();
  return true;
}

bool OutputFile::openInPlace(const std::string& path) {
  stream_ = platform::openInPlace(path, inPlace_);
  if (stream_ == nullptr)
    return false;
  useBuffer();
  return true;
}

void OutputFile::useBuffer() {
  if (!buffer_)
    buffer_.reset(new (std::nothrow) char[kBufferBytes]);
  if (buffer_)
    std::setvbuf(stream_, buffer_.get(), _IOFBF, kBufferBytes);
}

bool OutputFile::isFileOf(std::FILE* other) const {
  return stream_ != nullptr && platform::sameFile(stream_, other);
}

bool OutputFile::commit() {
  if (stream_ == nullptr || done_)
    return false;
  bool written = std::fflush(stream_) == 0 && !std::ferror(stream_);
  // A replacement must have the replaced file's mode; in place, the bits
  // come back where this process may set them.
  if (!platform::restoreSetIdBits(stream_, permissions_) && !temporaryPath_.empty())
    written = false;
  // The contents are complete only once closed without error.
  written = std::fclose(stream_) == 0 && written;
  stream_ = nullptr;
  if (written && !temporaryPath_.empty()) {
    switch (platform::replaceWithTemporary(temporaryPath_, finalPath_)) {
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
  platform::finishInPlace(inPlace_, true);
  done_ = true;
  return true;
}

bool OutputFile::copyTemporaryInPlace() {
  const platform::FilePtr source(platform::openFile(temporaryPath_, "rb"));
  // Its contents stay at hand through `source`.
  platform::removeTemporary(temporaryPath_);
  if (!source || !openInPlace(finalPath_))
    return false;
  char chunk[64 * 1024];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, source.get())) != 0;)
    if (std::fwrite(chunk, 1, got, stream_) != got)
      break;
  bool written = !std::ferror(source.get()) && std::fflush(stream_) == 0 && !std::ferror(stream_);
  platform::restoreSetIdBits(stream_, permissions_);
  written = std::fclose(stream_) == 0 && written;
  stream_ = nullptr;
  return written;
}

void OutputFile::discard() {
  if (done_)
    return;
  done_ = true;
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  platform::removeTemporary(temporaryPath_);
  platform::finishInPlace(inPlace_, false);
}

} // namespace coff2qz

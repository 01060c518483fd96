#include "tools/tool_frame.h"

#include <cerrno>
#include <cstdio>
#include <new>

#include "io/platform.h"

namespace coff2qz {

namespace {

// A failed write of the output: the message on `err`, and status 2.
int outputFailed(const char* tool, std::FILE* err, const std::string& reason) {
  std::fprintf(err, "%s: cannot write the output: %s\n", tool, reason.c_str());
  return 2;
}

} // namespace

void ToolOutput::noteFailure() {
  const std::string reason = platform::writeErrorText(errno);
  if (firstFailure_.empty())
    firstFailure_ = reason;
}

bool ToolOutput::write(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stream_) == text.size())
    return true;
  noteFailure();
  return false;
}

bool ToolOutput::flush() {
  if (std::fflush(stream_) == 0)
    return true;
  noteFailure();
  return false;
}

int runTool(const char* tool, const char* usage, const std::vector<ToolOption>& options, int argc,
            const char* const* argv, std::FILE* out, std::FILE* err, ToolWork work,
            std::size_t executableMemoryLimit) {
  int status = 2;
  ToolOutput output(out);
  try {
    ToolArguments arguments;
    status = scanToolArguments(tool, usage, options, argc, argv, arguments, output, err);
    arguments.executableMemoryLimit = executableMemoryLimit;
    if (status < 0)
      status = work(arguments, output, err);
  } catch (const std::bad_alloc&) {
    std::fprintf(err, "%s: out of memory\n", tool);
    status = 2;
  }
  const bool flushed = std::fflush(out) == 0;
  const int flushError = errno;
  if (flushed && !std::ferror(out))
    return status;
  try {
    // The first failure is the cause, which the flush may only repeat. Of
    // a write that did not go through ToolOutput, errno alone can tell.
    return outputFailed(tool, err,
                        !output.firstFailure().empty() ? output.firstFailure()
                                                       : platform::writeErrorText(flushError));
  } catch (const std::bad_alloc&) {
    return 2; // the message itself could not be had: no test runs out of memory just here
  }
}

int closeStandardOutput(const char* tool, int status) {
  // A stream that failed before has been reported (and made the status 2).
  const bool reported = std::ferror(stdout) != 0;
  if (std::fclose(stdout) == 0 || reported)
    return status;
  const int error = errno;
  try {
    return outputFailed(tool, stderr, platform::writeErrorText(error));
  } catch (const std::bad_alloc&) {
    return 2; // the message itself could not be had: no test runs out of memory just here
  }
}

} // namespace coff2qz

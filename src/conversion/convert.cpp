#include "conversion/convert.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "conversion/executable.h"
#include "io/output_file.h"
#include "io/platform.h"
#include "loadimage/load_image.h"

namespace coff2qz {

namespace {

// The run's message for a rejected input; where not even its text can be
// had, memory is what failed.
int reject(Rejection rejection, const char* inputPath, std::FILE* messages) {
  try {
    std::fprintf(messages, "%s\n", rejectionMessage(rejection, inputPath).c_str());
  } catch (const std::bad_alloc&) {
    std::fputs("out of memory\n", messages);
  }
  return kExitFailure;
}

// The warning of a run that read past the end of its input.
void warnOfEarlyEnd(const CoffReading& reading, const char* inputPath, std::FILE* errors) {
  try {
    const std::string note = endOfInputNote(reading, inputPath);
    if (!note.empty())
      std::fprintf(errors, "coff2qz: warning: %s\n", note.c_str());
  } catch (const std::bad_alloc&) {
    std::fprintf(errors, "coff2qz: warning: %s ends early\n", inputPath);
  }
}

} // namespace

int convertFile(const char* inputPath, const char* outputPath,
                std::int32_t executionAddress, std::FILE* messages, std::FILE* errors) {
  BlockTable table;
  CoffReading reading;
  {
    const platform::FilePtr inputFile(platform::openFile(inputPath, "rb"));
    if (!inputFile) {
      std::fprintf(messages, "could not open %s\n", inputPath);
      return kExitFailure;
    }
    const std::unique_ptr<ByteSource> source = openFileSource(inputFile.get());
    if (!source)
      return reject(Rejection::outOfMemory, inputPath, messages);
    CoffInput input(*source);
    reading = readCoffImage(input, table);
    if (reading.rejection != Rejection::none)
      return reject(reading.rejection, inputPath, messages);
  }

  OutputFile output;
  if (!output.open(outputPath)) {
    std::fprintf(messages, "could not open %s for writing\n", outputPath);
    return kExitFailure;
  }
  // An image written to the file that the messages go to (/dev/stdout)
  // is the whole of it: the listing, and anything else, goes to `errors`.
  if (output.isFileOf(messages))
    messages = errors;
  Totals totals;
  const bool written = writeLoadImage(output.stream(), table, executionAddress, totals, messages);
  // The listing goes out before the image is put in place: a signal that
  // its delivery raises (a closed pipe) still finds the earlier output,
  // and a listing that cannot be written fails the run.
  const bool flushed = std::fflush(messages) == 0;
  const int reason = errno;
  if (!flushed || std::ferror(messages)) {
    std::fprintf(errors, "coff2qz: cannot write the listing: %s\n",
                 platform::writeErrorText(reason).c_str());
    return kExitFailure;
  }
  // Unless committed, the output takes its new contents away again.
  if (!written || !output.commit()) {
    std::fprintf(messages, "could not write %s\n", outputPath);
    return kExitFailure;
  }
  // The image is what the format makes of the input; that the input
  // seems cut short is worth a word (a truncated download, say).
  warnOfEarlyEnd(reading, inputPath, errors);
  return kExitSuccess;
}

} // namespace coff2qz

#include "conversion/convert.h"

#include <cerrno>
#include <cstdarg>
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

// Prints to `stream`, where there is one.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void say(std::FILE* stream, const char* format, ...) {
  if (stream == nullptr)
    return;
  std::va_list values;
  va_start(values, format);
  std::vfprintf(stream, format, values);
  va_end(values);
}

// Puts the listing out on `listing` (null: nowhere), whole; false, with
// the reason on `errors`, when it cannot be.
bool deliver(const std::string& text, std::FILE* listing, std::FILE* errors) {
  if (listing == nullptr)
    return true;
  const bool put = std::fwrite(text.data(), 1, text.size(), listing) == text.size();
  const bool flushed = std::fflush(listing) == 0;
  const int reason = errno;
  if (put && flushed && !std::ferror(listing))
    return true;
  say(errors, "coff2qz: cannot write the listing: %s\n", platform::writeErrorText(reason).c_str());
  return false;
}

// The warnings of blocks that pass word address 0xffff.
void warnOfWrapping(const BlockTable& table, std::FILE* errors) {
  try {
    // In one write: standard error is unbuffered, and a program may have
    // thousands of such blocks.
    std::string warnings;
    std::size_t index = 0;
    for (const Block& block : table) {
      if (wraps(block)) {
        warnings += "coff2qz: warning: ";
        appendWrapNote(warnings, index, block);
        warnings += '\n';
      }
      ++index;
    }
    std::fputs(warnings.c_str(), errors);
  } catch (const std::bad_alloc&) {
    std::fputs("coff2qz: warning: a block passes word address 0xffff\n", errors);
  }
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

int convertFile(const char* inputPath, const char* outputPath, std::int32_t executionAddress,
                std::FILE* messages, std::FILE* errors) {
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
  if (!output.open(outputPath, errors)) {
    std::fprintf(messages, "could not open %s for writing\n", outputPath);
    return kExitFailure;
  }
  // The output is exactly the image: whatever would go to a stream that is
  // the output's file (/dev/stdout) goes to the other, or nowhere.
  if (output.isFileOf(errors))
    errors = nullptr;
  if (output.isFileOf(messages))
    messages = errors;
  std::string listing;
  Totals totals;
  try {
    writeLoadImage(nullptr, table, executionAddress, totals, &listing);
  } catch (const std::bad_alloc&) {
    say(messages, "out of memory\n");
    return kExitFailure;
  }
  const auto writeImage = [&] {
    Totals written;
    return output.begin() &&
           writeLoadImage(output.stream(), table, executionAddress, written, nullptr);
  };
  // The listing goes out before the image is put in place, and before a
  // file written in place loses what it held: a listing that cannot be
  // delivered fails the run with the earlier output kept, and a signal
  // that its delivery raises (a closed pipe) still finds it. A temporary
  // takes the image first.
  bool written = output.writesInPlace() || writeImage();
  if (!deliver(listing, messages, errors))
    return kExitFailure;
  if (output.writesInPlace())
    written = writeImage();
  // Unless committed, the output takes its new contents away again.
  if (!written || !output.commit()) {
    say(messages, "could not write %s\n", outputPath);
    return kExitFailure;
  }
  // The image is what the format makes of the input; that the input
  // seems cut short is worth a word (a truncated download, say), and so is
  // a block whose records' addresses wrap past 0xffff.
  if (errors != nullptr) {
    warnOfEarlyEnd(reading, inputPath, errors);
    warnOfWrapping(table, errors);
  }
  return kExitSuccess;
}

} // namespace coff2qz

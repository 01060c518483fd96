#include "cli/convert.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "cli/command_line.h"
#include "io/output_file.h"
#include "io/platform.h"
#include "loadimage/load_image.h"

namespace coff2qz {

namespace {

int outOfMemory(std::FILE* messages) {
  std::fputs("out of memory\n", messages);
  return kExitFailure;
}

// Whether the input failed under the reader (memory for a stream's bytes,
// a read error), when nothing read from it holds; after its message.
bool inputFailed(const CoffInput& input, const char* inputPath, std::FILE* messages) {
  if (input.readFailed()) {
    std::fprintf(messages, "could not read %s\n", inputPath);
    return true;
  }
  if (input.outOfMemory()) {
    outOfMemory(messages);
    return true;
  }
  return false;
}

} // namespace

int readCoffImage(CoffInput& input, const char* inputPath, BlockTable& table,
                  std::FILE* messages) {
  const FileHeader header = readFileHeader(input);
  // Bytes that could not be read, or kept, read as the end: no outcome
  // from them holds.
  if (inputFailed(input, inputPath, messages))
    return kExitFailure;
  if (header.outcome == HeaderOutcome::notCoff) {
    std::fprintf(messages, "not a COFF file: %s\n", inputPath);
    return kExitFailure;
  }
  if (header.outcome == HeaderOutcome::notExecutable) {
    std::fprintf(messages, "%s not executable\n", inputPath);
    return kExitFailure;
  }
  for (std::uint32_t i = 0; i < header.f_nscns; ++i) {
    // Past the end of the input every header reads as all ones, which makes
    // a BSS section: it and all the headers after it are skipped.
    if (input.atEnd())
      break;
    const SectionHeader section = readSectionHeader(input, header.byteOrder);
    if (inputFailed(input, inputPath, messages))
      return kExitFailure;
    const SectionKind kind = classifySection(section);
    if (kind == SectionKind::skipped)
      continue;
    if (kind == SectionKind::badSize) {
      std::fprintf(messages, "bad section size in %s\n", inputPath);
      return kExitFailure;
    }
    const std::uint32_t wordCount = sectionWordCount(section);
    const MemorySpace space = sectionSpace(section.s_flags);
    const AddResult added = addSection(table, space, section.s_paddr, wordCount);
    if (added.outcome == AddOutcome::tableFull) {
      std::fputs("too many sections\n", messages);
      return kExitFailure;
    }
    if (added.outcome == AddOutcome::outOfMemory)
      return outOfMemory(messages);
    readSectionWords(input, header.byteOrder, section.s_scnptr, wordCount, space,
                     added.destination);
    if (inputFailed(input, inputPath, messages))
      return kExitFailure;
  }
  // The end of the section table may have been a read error.
  return inputFailed(input, inputPath, messages) ? kExitFailure : kExitSuccess;
}

int convertFile(const char* inputPath, const char* outputPath,
                std::int32_t executionAddress, std::FILE* messages, std::FILE* errors) {
  BlockTable table;
  {
    const platform::FilePtr inputFile(platform::openFile(inputPath, "rb"));
    if (!inputFile) {
      std::fprintf(messages, "could not open %s\n", inputPath);
      return kExitFailure;
    }
    const std::unique_ptr<ByteSource> source = openFileSource(inputFile.get());
    if (!source)
      return outOfMemory(messages);
    CoffInput input(*source);
    const int status = readCoffImage(input, inputPath, table, messages);
    if (status != kExitSuccess)
      return status;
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
  return kExitSuccess;
}

} // namespace coff2qz

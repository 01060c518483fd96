#include "cli/convert.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <new>

#include "cli/command_line.h"
#include "loadimage/load_image.h"

namespace coff2qz {

namespace {

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

// The file that was opened as `file`, if it is a regular file: only that
// is ever removed again, never a device or whatever replaced it meanwhile.
struct OutputIdentity {
  bool regular = false;
  dev_t device = 0;
  ino_t inode = 0;
};

OutputIdentity identify(std::FILE* file) {
  OutputIdentity identity;
  struct stat info;
  if (fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode)) {
    identity.regular = true;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
  }
  return identity;
}

void removeIfSame(const char* path, const OutputIdentity& identity) {
  struct stat info;
  if (identity.regular && lstat(path, &info) == 0 && S_ISREG(info.st_mode) &&
      info.st_dev == identity.device && info.st_ino == identity.inode)
    std::remove(path);
}

} // namespace

int readCoffImage(CoffInput& input, const char* inputPath, BlockTable& table,
                  std::FILE* messages) {
  const FileHeader header = readFileHeader(input);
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
    if (added.outcome == AddOutcome::outOfMemory) {
      std::fputs("out of memory\n", messages);
      return kExitFailure;
    }
    readSectionWords(input, header.byteOrder, section.s_scnptr, wordCount, space,
                     added.destination);
  }
  return kExitSuccess;
}

int convertFile(const char* inputPath, const char* outputPath,
                std::int32_t executionAddress, std::FILE* messages) {
  FilePtr inputFile(std::fopen(inputPath, "rb"));
  if (!inputFile) {
    std::fprintf(messages, "could not open %s\n", inputPath);
    return kExitFailure;
  }
  BlockTable table;
  {
    CoffInput input(inputFile.get());
    if (!input.ready()) {
      std::fputs("out of memory\n", messages);
      return kExitFailure;
    }
    const int status = readCoffImage(input, inputPath, table, messages);
    if (status != kExitSuccess)
      return status;
  }

  // Large writes: many small records go out a megabyte at a time. The
  // buffer outlives the stream, which is declared after it.
  constexpr std::size_t kOutputBufferBytes = std::size_t{1} << 20;
  const std::unique_ptr<char[]> outputBuffer(new (std::nothrow) char[kOutputBufferBytes]);
  FilePtr outputFile(std::fopen(outputPath, "wb"));
  if (!outputFile) {
    std::fprintf(messages, "could not open %s for writing\n", outputPath);
    return kExitFailure;
  }
  if (outputBuffer)
    std::setvbuf(outputFile.get(), outputBuffer.get(), _IOFBF, kOutputBufferBytes);
  const OutputIdentity identity = identify(outputFile.get());
  Totals totals;
  bool written = writeLoadImage(outputFile.get(), table, executionAddress, totals, messages);
  // The image is complete only once it is closed without error.
  written = std::fclose(outputFile.release()) == 0 && written;
  if (!written) {
    removeIfSame(outputPath, identity);
    std::fprintf(messages, "could not write %s\n", outputPath);
    return kExitFailure;
  }
  return kExitSuccess;
}

} // namespace coff2qz

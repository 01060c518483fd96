#include "conversion/convert.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "conversion/executable.h"
#include "image/load_owners.h"
#include "io/byte_source.h"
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

// Puts the listing of `table` out on `listing` (null: nowhere), whole;
// false, with the reason on `errors`, when it cannot be.
bool deliver(const BlockTable& table, std::int32_t executionAddress, std::FILE* listing,
             std::FILE* errors) {
  if (listing == nullptr)
    return true;
  bool put = false;
  try {
    put = putListing(table, executionAddress, listing);
  } catch (const std::bad_alloc&) {
    say(errors, "coff2qz: cannot write the listing: out of memory\n");
    return false;
  }
  const bool flushed = std::fflush(listing) == 0;
  const int reason = errno;
  if (put && flushed && !std::ferror(listing))
    return true;
  say(errors, "coff2qz: cannot write the listing: %s\n", platform::writeErrorText(reason).c_str());
  return false;
}

// Whether the words of blocks `a` and `b` meet in their space, addresses
// modulo 0x10000: two runs around the memory meet where one begins inside
// the other.
bool meet(const Block& a, const Block& b) {
  const auto inside = [](const Block& run, std::uint32_t address) {
    const std::uint32_t words = std::min<std::uint32_t>(run.wordCount, LoadOwners::kWords);
    return (address - run.address) % LoadOwners::kWords < words;
  };
  return a.space == b.space && a.wordCount != 0 && b.wordCount != 0 &&
         (inside(a, b.address) || inside(b, a.address));
}

// Whether every block lies below word address 0x10000 and no two share a
// word of one space: then no block passes 0xffff or takes an earlier one's
// words, and the load owners (a megabyte or so of memory for each space,
// whose pages a program's blocks, spread over it, each touch) need not be
// made to tell.
bool apart(const BlockTable& table) {
  std::vector<Block> blocks;
  blocks.reserve(table.blockCount());
  for (const Block& block : table) {
    if (wraps(block))
      return false;
    if (block.wordCount != 0)
      blocks.push_back(block);
  }
  std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) {
    return a.space != b.space ? a.space < b.space : a.address < b.address;
  });
  for (std::size_t i = 1; i < blocks.size(); ++i)
    if (blocks[i].space == blocks[i - 1].space &&
        blocks[i].address < blocks[i - 1].address + blocks[i - 1].wordCount)
      return false;
  return true;
}

// The warnings without the memory to word them: what they were of.
void warnBriefly(const CoffReading& reading, const char* inputPath, const BlockTable& table,
                 std::FILE* errors) {
  if (reading.bytesPastEnd != 0)
    std::fprintf(errors, "coff2qz: warning: %s ends early\n", inputPath);
  bool wrapping = false, overlapping = false;
  const std::size_t count = table.blockCount();
  for (std::size_t i = 0; i < count; ++i) {
    const Block block = table.block(i);
    wrapping = wrapping || wraps(block);
    for (std::size_t j = 0; j < i && !overlapping; ++j)
      overlapping = meet(table.block(j), block);
  }
  if (wrapping)
    std::fputs("coff2qz: warning: a block passes word address 0xffff\n", errors);
  if (overlapping)
    std::fputs("coff2qz: warning: blocks overlap\n", errors);
}

// The warnings of a successful run, as qzinfo gives them for the input:
// that it ends early, then for each block in table order that it passes
// word address 0xffff and which earlier blocks' words it takes as a loader
// loads it; the first kShownWarnings of them, and a count of the rest.
void warnOfInput(const CoffReading& reading, const char* inputPath, const BlockTable& table,
                 std::FILE* errors) {
  try {
    // In one write: standard error is unbuffered, and a program may have
    // thousands of such blocks.
    std::string warnings;
    std::size_t shown = 0;
    std::uint64_t omitted = 0;
    const auto keepNext = [&] {
      if (shown == kShownWarnings) {
        ++omitted;
        return false;
      }
      ++shown;
      warnings += "coff2qz: warning: ";
      return true;
    };
    const std::string note = endOfInputNote(reading, inputPath);
    if (!note.empty() && keepNext())
      warnings.append(note).append(1, '\n');
    // Only blocks that pass 0xffff or share words are warned of.
    if (!apart(table)) {
      const std::unique_ptr<LoadOwners> owners(new LoadOwners);
      std::vector<LoadOwners::Load> earlier;
      std::size_t index = 0;
      for (const Block& block : table) {
        if (wraps(block) && keepNext()) {
          appendWrapNote(warnings, index, block);
          warnings += '\n';
        }
        owners->load(block.space, {index, block.address, block.wordCount}, earlier);
        for (const LoadOwners::Load& other : earlier) {
          if (keepNext()) {
            appendOverlapNote(warnings, other.id, Block{block.space, other.first, other.wordCount},
                              index, block);
            warnings += '\n';
          }
        }
        ++index;
      }
    }
    if (omitted != 0) {
      warnings += "coff2qz: and ";
      appendDecimal(warnings, omitted);
      warnings += omitted == 1 ? " more warning\n" : " more warnings\n";
    }
    std::fputs(warnings.c_str(), errors);
  } catch (const std::bad_alloc&) {
    warnBriefly(reading, inputPath, table, errors);
  }
}

} // namespace

namespace {

// The input, held open from the section table to the image's last word,
// which is read from it only as the image is written.
struct Input {
  platform::FilePtr file;
  std::unique_ptr<ByteSource> source;
  // Where it can seek, what it was when opened: it must be so still after
  // its last word is read.
  bool versioned = false;
  platform::FileVersion version;
};

// Whether the input is still as it was when opened.
bool unchanged(const Input& input) {
  platform::FileVersion now;
  return !input.versioned || (platform::fileVersion(input.file.get(), now) && now == input.version);
}

// Reads every word of the table's blocks, for nothing but to know that
// they can be read.
void readThrough(const BlockTable& table, BlockWords& words) {
  for (const Block& block : table) {
    words.start(table, block);
    std::uint32_t count = 0;
    do
      words.next(BlockWords::kChunkWords, count);
    while (count != 0);
  }
}

// The input's bytes that the table's runs read.
std::vector<ByteRange> bytesRead(const BlockTable& table) {
  std::vector<ByteRange> ranges;
  for (const Block& block : table)
    for (std::uint32_t at = block.firstRun; at != kNoRun; at = table.run(at).next) {
      const Run& run = table.run(at);
      if (run.offset != kPastEnd)
        ranges.push_back({run.offset, run.offset + std::uint64_t{run.words} * kInputWordBytes});
    }
  return ranges;
}

} // namespace

int convertFile(const char* inputPath, const char* outputPath, std::int32_t executionAddress,
                std::FILE* messages, std::FILE* errors) {
  BlockTable table;
  CoffReading reading;
  Input input;
  input.file.reset(platform::openFile(inputPath, "rb"));
  if (!input.file) {
    std::fprintf(messages, "could not open %s\n", inputPath);
    return kExitFailure;
  }
  input.versioned = platform::isSeekable(input.file.get()) &&
                    platform::fileVersion(input.file.get(), input.version);
  input.source = openFileSource(input.file.get());
  if (!input.source)
    return reject(Rejection::outOfMemory, inputPath, messages);
  {
    CoffInput coff(*input.source);
    reading = readCoffImage(coff, table);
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
  // An output that is the input itself: written in place, it loses the
  // input as it is emptied; replaced, it takes the input's name, which a
  // system that keeps an open file's name (Windows) refuses. The bytes
  // that the image reads are held first, and the input is closed.
  std::unique_ptr<ByteSource> heldSource;
  std::unique_ptr<BlockWords> words;
  // Where an open input keeps its name, it may be the file that the
  // output replaces: it is held and closed whatever it is.
  const bool outputIsInput =
      output.isFileOf(input.file.get()) || platform::kOpenFilesKeepTheirNames;
  try {
    if (outputIsInput)
      heldSource = holdBytes(*input.source, bytesRead(table));
    words.reset(new BlockWords(heldSource ? *heldSource : *input.source, reading.header.byteOrder));
  } catch (const std::bad_alloc&) {
    say(messages, "out of memory\n");
    return kExitFailure;
  }
  // No output changes unless the whole input was read: a read that failed,
  // or an input that changed meanwhile, fails the run. A held input was
  // checked as it was closed.
  bool inputClosed = false;
  const auto inputWhole = [&] {
    if (inputClosed)
      return true;
    if (input.source->readFailed()) {
      say(messages, "%s\n", rejectionMessage(Rejection::unreadable, inputPath).c_str());
      return false;
    }
    if (!unchanged(input)) {
      say(messages, "%s changed while it was converted\n", inputPath);
      return false;
    }
    return true;
  };
  if (outputIsInput) {
    if (!inputWhole())
      return kExitFailure;
    input.source.reset();
    input.file.reset();
    inputClosed = true;
  }
  const auto writeImage = [&] {
    Totals written;
    return output.begin() &&
           writeLoadImage(output.stream(), table, words.get(), executionAddress, written, nullptr);
  };
  // The listing goes out before the image is put in place, and before a
  // file written in place loses what it held: a listing that cannot be
  // delivered fails the run with the earlier output kept, and a signal
  // that its delivery raises (a closed pipe) still finds it. A temporary
  // takes the image first; a file written in place gets it only once the
  // whole input has been read through.
  bool written = true;
  if (output.writesInPlace())
    readThrough(table, *words);
  else
    written = writeImage();
  if (!inputWhole())
    return kExitFailure;
  if (!deliver(table, executionAddress, messages, errors))
    return kExitFailure;
  if (output.writesInPlace()) {
    // Read again as it is written; the held bytes are read already, and
    // the input they came from is the output now.
    written = writeImage();
    if (!heldSource && !inputWhole())
      return kExitFailure;
  }
  // Unless committed, the output takes its new contents away again.
  if (!written || !output.commit()) {
    say(messages, "could not write %s\n", outputPath);
    return kExitFailure;
  }
  // The image is what the format makes of the input; that the input
  // seems cut short is worth a word (a truncated download, say), and so is
  // a block whose records' addresses wrap past 0xffff, or whose words
  // overlap an earlier block's.
  if (errors != nullptr) {
    warnOfInput(reading, inputPath, table, errors);
  }
  return kExitSuccess;
}

} // namespace coff2qz

#include "conversion/executable.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "loadimage/load_image.h"

namespace coff2qz {

namespace {

// Whether the input failed under the reader (memory for a stream's bytes,
// a read error): nothing read from it holds then.
bool inputFailed(const CoffInput& input, CoffReading& reading) {
  if (input.readFailed()) {
    reading.rejection = Rejection::unreadable;
    reading.readError = input.readError();
  } else if (input.outOfMemory())
    reading.rejection = Rejection::outOfMemory;
  else
    return false;
  return true;
}

// Adds the bytes of [start, end), just read, that lie past the end of the
// input. A read of the range meets the end if it lies there: the end is
// then known.
void countPastEnd(const CoffInput& input, std::uint64_t start, std::uint64_t end,
                  CoffReading& reading) {
  const std::uint64_t inputEnd = input.endOffset();
  if (end <= inputEnd)
    return;
  reading.bytesPastEnd += end - (start > inputEnd ? start : inputEnd);
  reading.inputEnd = inputEnd;
}

// A source that keeps what it reads (a stream) is told, before any
// contents are read, which bytes the sections refer to: the section table
// comes first, and is read twice, once here. The input stands where it
// stood.
void keepOnlyContents(CoffInput& input, ByteOrder order, std::uint32_t sectionCount) {
  if (!input.source().keepsWhatItReads())
    return;
  const std::uint64_t tableStart = input.position();
  std::vector<ByteRange> ranges;
  try {
    for (std::uint32_t i = 0; i < sectionCount && !input.atEnd(); ++i) {
      const SectionHeader section = readSectionHeader(input, order);
      const SectionKind kind = classifySection(section);
      if (kind == SectionKind::badSize)
        break;
      if (kind == SectionKind::loadable)
        ranges.push_back(
            {section.s_scnptr,
             section.s_scnptr + std::uint64_t{sectionWordCount(section)} * kInputWordBytes});
    }
  } catch (const std::bad_alloc&) {
    input.seekTo(tableStart);
    return; // every byte is kept then
  }
  input.seekTo(tableStart);
  input.source().keepOnly(ranges);
}

} // namespace

CoffReading readCoffImage(CoffInput& input, BlockTable& table,
                          std::vector<SectionReport>* sections) {
  CoffReading reading;
  reading.header = readFileHeader(input);
  // Bytes that could not be read, or kept, read as the end: no outcome
  // from them holds.
  if (inputFailed(input, reading))
    return reading;
  if (reading.header.outcome == HeaderOutcome::notCoff) {
    reading.rejection = Rejection::notCoff;
    return reading;
  }
  if (reading.header.outcome == HeaderOutcome::notExecutable) {
    reading.rejection = Rejection::notExecutable;
    return reading;
  }
  countPastEnd(input, 0, kFileHeaderBytes, reading);
  const ByteOrder order = reading.header.byteOrder;
  keepOnlyContents(input, order, reading.header.f_nscns);
  for (std::uint32_t i = 0; i < reading.header.f_nscns; ++i) {
    // Past the end of the input every header reads as all ones, which makes
    // a BSS section: it and all the headers after it are skipped.
    if (input.atEnd())
      break;
    const std::uint64_t headerOffset = input.position();
    SectionReport report;
    report.index = i;
    report.header = readSectionHeader(input, order);
    if (inputFailed(input, reading))
      return reading;
    ++reading.sectionsRead;
    countPastEnd(input, headerOffset, headerOffset + kSectionHeaderBytes, reading);
    const SectionHeader& section = report.header;
    const SectionKind kind = classifySection(section);
    if (kind == SectionKind::skipped) {
      report.fate = section.s_size == 0 ? SectionFate::empty : SectionFate::bss;
      if (sections != nullptr)
        sections->push_back(report);
      continue;
    }
    if (kind == SectionKind::badSize) {
      reading.rejection = Rejection::badSectionSize;
      report.fate = SectionFate::rejected;
      if (sections != nullptr)
        sections->push_back(report);
      return reading;
    }
    report.wordCount = sectionWordCount(section);
    report.space = sectionSpace(section.s_flags);
    // The words are read only as the image is written: here the table
    // learns which of them the input holds. A word that the end of the
    // input cuts is among those; the rest read as all ones.
    const std::uint64_t contentsBytes = std::uint64_t{report.wordCount} * kInputWordBytes;
    const std::uint64_t contentsEnd = section.s_scnptr + contentsBytes;
    const std::uint32_t inInput = wordsInInput(input, section.s_scnptr, report.wordCount);
    const AddResult added = addSection(table, report.space, section.s_paddr, report.wordCount,
                                       section.s_scnptr, inInput);
    if (added.outcome != AddOutcome::placed) {
      reading.rejection = added.outcome == AddOutcome::tableFull ? Rejection::tooManySections
                                                                 : Rejection::outOfMemory;
      report.fate = SectionFate::rejected;
      if (sections != nullptr)
        sections->push_back(report);
      return reading;
    }
    report.fate = SectionFate::loaded;
    report.block = added.block;
    if (inputFailed(input, reading))
      return reading;
    countPastEnd(input, section.s_scnptr, contentsEnd, reading);
    if (sections != nullptr)
      sections->push_back(report);
  }
  // The end of the section table may have been a read error.
  if (inputFailed(input, reading))
    return reading;
  if (reading.sectionsRead < reading.header.f_nscns) {
    // The headers that the loop did not read lie wholly past the end.
    reading.bytesPastEnd +=
        std::uint64_t{reading.header.f_nscns - reading.sectionsRead} * kSectionHeaderBytes;
    reading.inputEnd = input.endOffset();
  }
  return reading;
}

namespace {

// How a rejection is told: its reason alone, and the converter's message,
// the file's name between `beforeName` and `afterName` where it has one.
struct Telling {
  const char* reason;
  const char* beforeName;
  const char* afterName; // null: the message names no file
};

Telling tellingOf(Rejection rejection) {
  switch (rejection) {
  case Rejection::none:
    break;
  case Rejection::unreadable:
    return {"could not read", "could not read ", ""};
  case Rejection::notCoff:
    return {"not a COFF file", "not a COFF file: ", ""};
  case Rejection::notExecutable:
    return {"not executable", "", " not executable"};
  case Rejection::badSectionSize:
    return {"bad section size", "bad section size in ", ""};
  case Rejection::tooManySections:
    return {"too many sections", "too many sections", nullptr};
  case Rejection::outOfMemory:
    return {"out of memory", "out of memory", nullptr};
  }
  return {"", "", nullptr};
}

} // namespace

std::string rejectionMessage(Rejection rejection, const char* inputPath) {
  const Telling telling = tellingOf(rejection);
  if (telling.afterName == nullptr)
    return telling.beforeName;
  return telling.beforeName + std::string(inputPath) + telling.afterName;
}

std::string rejectionReason(Rejection rejection) { return tellingOf(rejection).reason; }

std::string endOfInputNote(const CoffReading& reading, const char* inputPath) {
  if (reading.bytesPastEnd == 0)
    return std::string();
  return std::string(inputPath) + " ends at byte " + std::to_string(reading.inputEnd) + "; " +
         std::to_string(reading.bytesPastEnd) + (reading.bytesPastEnd == 1 ? " byte" : " bytes") +
         " of its contents read as 0xFF";
}

bool wraps(const Block& block) { return std::uint64_t{block.address} + block.wordCount > 0x10000; }

namespace {

// "0xFIRST-0xEND", the block's range as the listing shows it (its end
// modulo 2^32).
char* putRange(char* to, const Block& block) {
  to = putAddress(to, block.address);
  *to++ = '-';
  return putAddress(to, static_cast<std::uint32_t>(block.address + block.wordCount));
}

} // namespace

void appendWrapNote(std::string& text, std::size_t index, const Block& block) {
  static constexpr char kTail[] = ") passes word address 0xffff: its words load modulo 0x10000";
  char note[128];
  char* end = std::copy_n("block ", 6, note);
  end = putDecimal(end, index);
  *end++ = ' ';
  *end++ = '(';
  *end++ = spaceLetter(block.space);
  *end++ = ' ';
  end = putRange(end, block);
  end = std::copy_n(kTail, sizeof kTail - 1, end);
  text.append(note, end);
}

void appendOverlapNote(std::string& text, std::size_t earlierIndex, const Block& earlier,
                       std::size_t index, const Block& block) {
  char note[128];
  char* end = std::copy_n("blocks ", 7, note);
  end = putDecimal(end, earlierIndex);
  end = std::copy_n(" and ", 5, end);
  end = putDecimal(end, index);
  end = std::copy_n(" overlap in ", 12, end);
  *end++ = spaceLetter(block.space);
  *end++ = ' ';
  *end++ = '(';
  end = putRange(end, earlier);
  end = std::copy_n(" and ", 5, end);
  end = putRange(end, block);
  *end++ = ')';
  text.append(note, end);
}

} // namespace coff2qz

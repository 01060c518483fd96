#include "tools/qzinfo.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "conversion/executable.h"
#include "loadimage/load_image.h"
#include "tools/memory_map.h"
#include "tools/operand.h"
#include "tools/tool_frame.h"

namespace coff2qz {

namespace {

const char kUsage[] = "usage: qzinfo [--json] [--map] [--strict] [FILE...]\n";
// Warnings shown for each file; the rest are counted.
constexpr std::size_t kShownWarnings = 20;

// ---- Output ------------------------------------------------------------------

// Prints to the tool's output, which takes the reason of a failed write
// when it fails.
void printOut(ToolOutput& out, const char* format, ...) {
  char small[512];
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(small, sizeof small, format, arguments);
  va_end(arguments);
  if (length < 0) {
    va_end(again);
    return;
  }
  if (static_cast<std::size_t>(length) < sizeof small) {
    va_end(again);
    out.write(std::string(small, static_cast<std::size_t>(length)));
    return;
  }
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(&text[0], text.size(), format, again);
  va_end(again);
  text.pop_back();
  out.write(text);
}

// ---- Text for any bytes ---------------------------------------------------

// The length of the valid UTF-8 sequence at `text[at]`, or 0 where the
// byte there starts none (overlong forms, surrogates and values past
// U+10FFFF are not valid).
std::size_t utf8Sequence(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  const unsigned lead = byte(0);
  if (lead < 0x80)
    return 1;
  const auto continuation = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  if (lead >= 0xC2 && lead <= 0xDF)
    return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned second = byte(1);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F))
      return 0;
    return continuation(1) && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned second = byte(1);
    if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
      return 0;
    return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// A JSON string of any bytes, itself valid UTF-8: quotes, backslashes and
// control characters escaped, each byte that is not part of valid UTF-8
// shown as U+FFFD.
std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8Sequence(text, at);
    const auto c = static_cast<unsigned char>(text[at]);
    if (length == 0) {
      quoted += "\xEF\xBF\xBD";
      ++at;
      continue;
    }
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      quoted += escaped;
    } else {
      quoted.append(text, at, length);
    }
    at += length;
  }
  return quoted + "\"";
}

// Bytes for the text listing: valid UTF-8 as it is, control characters
// and bytes that are not valid UTF-8 as \xNN.
std::string shownText(const std::string& text) {
  std::string shown;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8Sequence(text, at);
    const auto c = static_cast<unsigned char>(text[at]);
    if (length == 0 || c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
      ++at;
    } else {
      shown.append(text, at, length);
      at += length;
    }
  }
  return shown;
}

// "0x0040": at least 4 hex digits, as the listing shows addresses.
std::string hex4(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%04" PRIx64, value);
  return text;
}

std::string range(std::uint64_t first, std::uint64_t end) { return hex4(first) + "-" + hex4(end); }

// ---- One file's report ------------------------------------------------------

// The warnings of one file: the first ones kept, the rest counted.
class Warnings {
public:
  // Whether the next warning is to be kept; if not, it is counted.
  bool keepNext() {
    if (shown_.size() < kShownWarnings)
      return true;
    ++omitted_;
    return false;
  }
  void add(std::string warning) { shown_.push_back(std::move(warning)); }
  const std::vector<std::string>& shown() const { return shown_; }
  std::uint64_t omitted() const { return omitted_; }

private:
  std::vector<std::string> shown_;
  std::uint64_t omitted_ = 0;
};

// Where one file's report goes: the text listing or its JSON object, and
// its messages.
class Report {
public:
  Report(ToolOutput& out, std::FILE* err, bool json, bool map)
      : out_(out), err_(err), json_(json), map_(map) {}

  ToolOutput& out() const { return out_; }
  bool json() const { return json_; }
  bool map() const { return map_; }

  // Starts the file's JSON object, or its text after the one before.
  void begin(const std::string& name, bool firstFile) {
    begun_ = true;
    name_ = name;
    firstFile_ = firstFile;
    if (json_)
      printOut(out_, "%s  {\n    \"path\": %s", firstFile ? "" : ",\n", jsonString(name).c_str());
  }
  // The file's name line, once, where the text shows anything of it.
  void title(const char* what) {
    if (json_ || titled_)
      return;
    titled_ = true;
    printOut(out_, "%s%s:%s\n", firstFile_ ? "" : "\n", shownText(name_).c_str(), what);
  }
  bool titled() const { return titled_; }
  bool begun() const { return begun_; }

  // A JSON member after the ones before it.
  void member(const char* name, const std::string& value) {
    printOut(out_, ",\n    \"%s\": %s", name, value.c_str());
  }

  // A message about the file on standard error.
  void message(const std::string& text) {
    std::fprintf(err_, "qzinfo: %s: %s\n", name_.c_str(), text.c_str());
  }

  // The JSON error member: "offset" where there is one (offset >= 0).
  void error(const std::string& message, long long offset = -1) {
    if (!json_)
      return;
    std::string value = "{";
    if (offset >= 0)
      value += "\"offset\": " + std::to_string(offset) + ", ";
    value += "\"message\": " + jsonString(message) + "}";
    member("error", value);
  }

  // The warnings: in JSON as members, and after the listing on standard
  // error.
  void warnings(const Warnings& warnings) {
    if (json_) {
      std::string list = "[";
      for (std::size_t i = 0; i < warnings.shown().size(); ++i)
        list += (i == 0 ? "" : ", ") + jsonString(warnings.shown()[i]);
      member("warnings", list + "]");
      if (warnings.omitted() != 0)
        member("warningsOmitted", std::to_string(warnings.omitted()));
    }
    pendingWarnings_ = &warnings;
    warned_ = !warnings.shown().empty() || warnings.omitted() != 0;
  }
  // Whether the file had any warning.
  bool warned() const { return warned_; }

  // Ends the file's object; its warnings follow the listing on standard
  // error.
  void end() {
    if (json_)
      printOut(out_, "%s", "\n  }");
    out_.flush(); // the listing before the warnings about it
    if (pendingWarnings_ == nullptr)
      return;
    for (const std::string& warning : pendingWarnings_->shown())
      std::fprintf(err_, "qzinfo: %s: warning: %s\n", name_.c_str(), warning.c_str());
    if (pendingWarnings_->omitted() != 0)
      std::fprintf(err_, "qzinfo: %s: and %" PRIu64 " more warning%s\n", name_.c_str(),
                   pendingWarnings_->omitted(), pendingWarnings_->omitted() == 1 ? "" : "s");
  }

private:
  ToolOutput& out_;
  std::FILE* err_;
  bool json_;
  bool map_;
  std::string name_;
  bool firstFile_ = true;
  bool begun_ = false;
  bool titled_ = false;
  bool warned_ = false;
  const Warnings* pendingWarnings_ = nullptr;
};

// ---- The memory map ---------------------------------------------------------

void showMap(const MemoryMap& map, Report& report) {
  static constexpr MemorySpace kSpaces[] = {MemorySpace::I, MemorySpace::X, MemorySpace::Y};
  ToolOutput& out = report.out();
  if (report.json()) {
    printOut(out, "%s", ",\n    \"map\": {");
    for (const MemorySpace space : kSpaces) {
      printOut(out, "%s\"%c\": {\"wordsUsed\": %" PRIu32 ", \"used\": [",
               space == MemorySpace::I ? "" : ", ", spaceLetter(space), map.wordsUsed(space));
      bool first = true;
      map.forEachUsedRange(space, [&](std::uint32_t from, std::uint32_t end) {
        printOut(out, "%s[%" PRIu32 ", %" PRIu32 "]", first ? "" : ", ", from, end);
        first = false;
      });
      printOut(out, "], \"overlapping\": %" PRIu32 "}", map.wordsOverlapping(space));
    }
    printOut(out, "%s", "}");
    return;
  }
  printOut(out, "%s",
           "  memory map (word addresses modulo 0x10000; . empty, + partly used, # full,"
           " 1024 words a cell):\n");
  for (const MemorySpace space : kSpaces) {
    const std::uint32_t used = map.wordsUsed(space);
    printOut(out, "    %c: %" PRIu32 " of 65536 words used (%.2f%%), %" PRIu32 " overlapping\n",
             spaceLetter(space), used, used * 100.0 / MemoryMap::kWords,
             map.wordsOverlapping(space));
    std::string picture;
    for (std::uint32_t cell = 0; cell < MemoryMap::kCells; ++cell) {
      const std::uint32_t inCell = map.usedInCell(space, cell);
      picture += inCell == 0 ? '.' : inCell == MemoryMap::kCellWords ? '#' : '+';
    }
    printOut(out, "       |%s|\n", picture.c_str());
    // The used ranges, a few to a line.
    printOut(out, "%s", "       used:");
    int onLine = 0;
    bool any = false;
    map.forEachUsedRange(space, [&](std::uint32_t from, std::uint32_t end) {
      if (onLine == 6) {
        printOut(out, "%s", ",\n            ");
        onLine = 0;
      }
      printOut(out, "%s %s", onLine == 0 ? "" : ",", range(from, end).c_str());
      ++onLine;
      any = true;
    });
    printOut(out, "%s", any ? "\n" : " none\n");
  }
}

// Loads `load` into the map and warns of the earlier loads it overlaps
// and of words past address 0xffff; `records` tells whether the loads are
// an image's records or an executable's blocks.
void loadAndWarn(MemoryMap& map, MemorySpace space, const MemoryMap::Load& load,
                 std::vector<MemoryMap::Load>& earlier, bool records, Warnings& warnings) {
  const char* const plural = records ? "records at offsets " : "blocks ";
  const char letter = spaceLetter(space);
  const std::uint64_t end = std::uint64_t{load.first} + load.wordCount;
  // A block's end is shown as the listing shows it, modulo 2^32; a record
  // ends at most 16383 words past 0xffff.
  const auto endOf = [records](const MemoryMap::Load& other) {
    const std::uint64_t otherEnd = std::uint64_t{other.first} + other.wordCount;
    return records ? otherEnd : otherEnd % (std::uint64_t{1} << 32);
  };
  const std::uint64_t shownEnd = endOf(load);
  // A record's address field has 16 bits: a block's words past 0xffff
  // load modulo 0x10000.
  if (end > MemoryMap::kWords && warnings.keepNext())
    warnings.add((records ? "record at offset " : "block ") + std::to_string(load.id) + " (" +
                 letter + " " + range(load.first, shownEnd) +
                 (records ? ") runs past word address 0xffff"
                          : ") passes word address 0xffff: its words load modulo 0x10000"));
  map.load(space, load, earlier);
  for (const MemoryMap::Load& other : earlier)
    if (warnings.keepNext())
      warnings.add(std::string(plural) + std::to_string(other.id) + " and " +
                   std::to_string(load.id) + " overlap in " + letter + " (" +
                   range(other.first, endOf(other)) + " and " + range(load.first, shownEnd) + ")");
}

// ---- Images -------------------------------------------------------------------

// Shows an image record by record as it is read. Returns the file's status.
int showImage(Operand& operand, MemoryMap& map, std::vector<MemoryMap::Load>& earlier,
              Report& report) {
  ToolOutput& out = report.out();
  const bool json = report.json();
  const auto title = [&] {
    if (!report.titled() && !json) {
      report.title("");
      printOut(out, "  %8s  %-5s  %-6s  %-6s  %6s  %6s\n", "offset", "space", "first", "end",
               "words", "bytes");
    }
  };
  if (json)
    report.member("kind", "\"image\"");
  Warnings warnings;
  std::uint32_t recordsPerSpace[3] = {0, 0, 0};
  std::uint64_t wordsPerSpace[3] = {0, 0, 0};
  bool anyRecord = false;
  ImageReader reader(operand.imageBytes());
  ImageReader::Step step;
  if (json)
    printOut(out, "%s", ",\n    \"records\": [");
  while ((step = reader.next()) == ImageReader::Step::block) {
    // An output that cannot be written ends the run (status 2): no need
    // to read on.
    if (out.failed())
      return 2;
    const ImageRecord& r = reader.record();
    if (json) {
      printOut(out,
               "%s\n      {\"offset\": %" PRIu64
               ", \"space\": \"%c\", \"first\": %u, \"end\": %" PRIu32 ", \"words\": %" PRIu32
               ", \"bytes\": %u}",
               anyRecord ? "," : "", r.offset, spaceLetter(r.space), unsigned{r.address},
               r.endAddress(), r.wordCount(), unsigned{r.length});
    } else {
      title();
      printOut(out, "  %8" PRIu64 "  %-5c  0x%04" PRIx32 "  0x%04" PRIx32 "  %6" PRIu32 "  %6u\n",
               r.offset, spaceLetter(r.space), std::uint32_t{r.address}, r.endAddress(),
               r.wordCount(), unsigned{r.length});
    }
    anyRecord = true;
    ++recordsPerSpace[static_cast<unsigned>(r.space)];
    wordsPerSpace[static_cast<unsigned>(r.space)] += r.wordCount();
    loadAndWarn(map, r.space, {r.offset, r.address, r.wordCount()}, earlier, true, warnings);
  }
  if (json)
    printOut(out, "%s", anyRecord ? "\n    ]" : "]");

  // A read that failed is no fault of the image, wherever it stopped.
  if (operand.readError() != 0 || step == ImageReader::Step::fault) {
    std::string message;
    const int status = describeImageFault(operand, reader, message);
    report.message(message);
    if (status == 1)
      report.error(reader.error().what, static_cast<long long>(reader.error().offset));
    else
      report.error(message);
    report.end();
    return status;
  }

  if (json) {
    report.member("executionAddress", std::to_string(reader.executionAddress()));
    std::string totals = "{";
    for (unsigned space = 0; space < 3; ++space)
      totals += std::string(space == 0 ? "" : ", ") + "\"" +
                spaceLetter(static_cast<MemorySpace>(space)) +
                "\": {\"records\": " + std::to_string(recordsPerSpace[space]) +
                ", \"words\": " + std::to_string(wordsPerSpace[space]) + "}";
    report.member("totals", totals + "}");
  } else {
    title();
    printOut(out, "  execution address 0x%04x\n", unsigned{reader.executionAddress()});
    for (unsigned space = 0; space < 3; ++space)
      printOut(out, "  %c: %" PRIu32 " record%s, %" PRIu64 " word%s\n",
               spaceLetter(static_cast<MemorySpace>(space)), recordsPerSpace[space],
               recordsPerSpace[space] == 1 ? "" : "s", wordsPerSpace[space],
               wordsPerSpace[space] == 1 ? "" : "s");
  }
  report.warnings(warnings);
  if (report.map())
    showMap(map, report);
  report.end();
  return 0;
}

// ---- Executables --------------------------------------------------------------

// The section's name: its 8 bytes up to the first NUL.
std::string sectionName(const SectionHeader& header) {
  const std::uint8_t* name = header.s_name;
  return std::string(name, std::find(name, name + sizeof header.s_name, 0));
}

const char* fateReason(SectionFate fate) {
  switch (fate) {
  case SectionFate::loaded:
    break;
  case SectionFate::empty:
    return "empty";
  case SectionFate::bss:
    return "bss";
  case SectionFate::rejected:
    return "rejected";
  }
  return "";
}

void showSections(const std::vector<SectionReport>& sections, Report& report) {
  ToolOutput& out = report.out();
  if (report.json()) {
    printOut(out, "%s", ",\n    \"sections\": [");
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const SectionReport& s = sections[i];
      const SectionHeader& h = s.header;
      printOut(out,
               "%s\n      {\"index\": %" PRIu32 ", \"name\": %s, \"paddr\": %" PRIu32
               ", \"size\": %" PRIu32 ", \"scnptr\": %" PRIu32 ", \"flags\": %" PRIu32,
               i == 0 ? "" : ",", s.index, jsonString(sectionName(h)).c_str(), h.s_paddr, h.s_size,
               h.s_scnptr, h.s_flags);
      if (s.fate == SectionFate::loaded)
        printOut(out,
                 ", \"loaded\": true, \"space\": \"%c\", \"first\": %" PRIu32 ", \"end\": %" PRIu32
                 ", \"words\": %" PRIu32 ", \"block\": %zu}",
                 spaceLetter(s.space), h.s_paddr, h.s_paddr + s.wordCount, s.wordCount, s.block);
      else
        printOut(out, ", \"loaded\": false, \"reason\": \"%s\"}", fateReason(s.fate));
    }
    printOut(out, "%s", sections.empty() ? "]" : "\n    ]");
    return;
  }
  if (sections.empty())
    return;
  printOut(out, "  %5s  %-8s  %-10s  %-10s  %-10s  %-10s  %s\n", "index", "name", "paddr", "size",
           "scnptr", "flags", "what became of it");
  for (const SectionReport& s : sections) {
    const SectionHeader& h = s.header;
    std::string fate;
    switch (s.fate) {
    case SectionFate::loaded:
      fate = std::string("loaded: ") + spaceLetter(s.space) + " " +
             range(h.s_paddr, std::uint32_t{h.s_paddr + s.wordCount}) + ", " +
             std::to_string(s.wordCount) + (s.wordCount == 1 ? " word" : " words") + ", block " +
             std::to_string(s.block);
      break;
    case SectionFate::empty:
      fate = "not loaded: empty";
      break;
    case SectionFate::bss:
      fate = "not loaded: BSS";
      break;
    case SectionFate::rejected:
      fate = "rejected: the conversion stops here";
      break;
    }
    printOut(out, "  %5" PRIu32 "  %-8s  %-10s  %-10s  %-10s  %-10s  %s\n", s.index,
             shownText(sectionName(h)).c_str(), hex4(h.s_paddr).c_str(), hex4(h.s_size).c_str(),
             hex4(h.s_scnptr).c_str(), hex4(h.s_flags).c_str(), fate.c_str());
  }
}

void showBlocks(const BlockTable& table, bool rejected, Report& report) {
  ToolOutput& out = report.out();
  if (report.json()) {
    printOut(out, "%s", ",\n    \"blocks\": [");
    std::size_t index = 0;
    for (const Block& b : table)
      printOut(out,
               "%s\n      {\"space\": \"%c\", \"first\": %" PRIu32 ", \"end\": %" PRIu32
               ", \"words\": %" PRIu32 "}",
               index++ == 0 ? "" : ",", spaceLetter(b.space), b.address,
               std::uint32_t{b.address + b.wordCount}, b.wordCount);
    printOut(out, "%s", index == 0 ? "]" : "\n    ]");
    return;
  }
  if (table.blockCount() == 0)
    return;
  printOut(out, "  %s:\n  %5s  %-5s  %-10s  %-10s  %6s\n",
           rejected ? "blocks when the conversion stopped (none is written)"
                    : "blocks that coff2qz writes, in this order",
           "block", "space", "first", "end", "words");
  std::size_t index = 0;
  for (const Block& b : table)
    printOut(out, "  %5zu  %-5c  %-10s  %-10s  %6" PRIu32 "%s\n", index++, spaceLetter(b.space),
             hex4(b.address).c_str(), hex4(std::uint32_t{b.address + b.wordCount}).c_str(),
             b.wordCount, b.wordCount == 0 ? "  (no record)" : "");
}

// The converter's reading of an executable.
struct Executable {
  BlockTable table;
  std::vector<SectionReport> sections;
  CoffReading reading;
};

// Shows what the converter makes of an executable: its file header, what
// became of each section, the blocks, and why it is rejected where it is.
// Returns the file's status.
int showExecutable(const Operand& operand, const Executable& executable, MemoryMap& map,
                   std::vector<MemoryMap::Load>& earlier, Report& report) {
  const CoffReading& reading = executable.reading;
  const BlockTable& table = executable.table;
  ToolOutput& out = report.out();
  if (report.json())
    report.member("kind", "\"executable\"");

  if (reading.rejection == Rejection::unreadable) {
    const std::string message = std::string("cannot read: ") + std::strerror(reading.readError);
    report.message(message);
    report.error(message);
    report.end();
    return 2;
  }
  const FileHeader& header = reading.header;
  const char* order = header.byteOrder == ByteOrder::bigEndian ? "big" : "little";
  if (report.json()) {
    report.member("byteOrder", std::string("\"") + order + "\"");
    report.member("magic", std::to_string(header.f_magic));
    report.member("flags", std::to_string(header.f_flags));
    report.member("sectionHeaders", std::to_string(header.f_nscns));
    report.member("optionalHeaderBytes", std::to_string(header.f_opthdr));
  } else {
    // Without the executable flag the converter refuses the file: it is
    // no executable, whatever else it holds.
    report.title((header.f_flags & F_EXEC) != 0 ? " COFF executable" : " COFF file");
    printOut(out,
             "  %s-endian, magic 0x%04x, flags 0x%04x, %u section header%s, optional header"
             " %u byte%s\n",
             order, unsigned{header.f_magic}, unsigned{header.f_flags}, unsigned{header.f_nscns},
             header.f_nscns == 1 ? "" : "s", unsigned{header.f_opthdr},
             header.f_opthdr == 1 ? "" : "s");
  }
  showSections(executable.sections, report);
  showBlocks(table, reading.rejection != Rejection::none, report);

  Warnings warnings;
  const std::string note = endOfInputNote(reading, operand.name().c_str());
  if (!note.empty() && warnings.keepNext())
    warnings.add(note);
  const std::uint32_t missing = header.f_nscns - reading.sectionsRead;
  if (reading.rejection == Rejection::none && missing != 0 && warnings.keepNext())
    warnings.add(std::to_string(missing) + " of the " + std::to_string(header.f_nscns) +
                 (missing == 1 ? " section headers lies" : " section headers lie") +
                 " past the end of the file: read as all ones, they are BSS");
  // The image's records load as the blocks do, in table order.
  std::size_t index = 0;
  for (const Block& b : table)
    loadAndWarn(map, b.space, {index++, b.address, b.wordCount}, earlier, false, warnings);

  int status = 0;
  if (reading.rejection != Rejection::none) {
    const std::string message = rejectionMessage(reading.rejection, operand.name().c_str());
    report.message("coff2qz rejects it: " + message);
    report.error(message);
    if (!report.json())
      printOut(out, "  coff2qz rejects it: %s\n", shownText(message).c_str());
    status = 1;
  }
  report.warnings(warnings);
  if (report.map())
    showMap(map, report);
  report.end();
  return status;
}

// ---- The files ------------------------------------------------------------------

// Shows one file, an image or an executable by its first two bytes.
// A file that cannot be shown: its message, and its object's error.
int cannotShow(const std::string& message, Report& report) {
  report.message(message);
  report.error(message);
  report.end();
  return 2;
}

int examine(const std::string& path, bool firstFile, Report& report) {
  Operand operand;
  std::string reason;
  if (!operand.open(path, reason)) {
    report.begin(operand.name(), firstFile);
    return cannotShow("cannot read: " + reason, report);
  }
  const bool isExecutable = operand.isExecutable();
  if (operand.readError() != 0) {
    report.begin(operand.name(), firstFile);
    return cannotShow(operand.readErrorText(), report);
  }
  // The memory that a file needs is had before anything of it is shown:
  // where it cannot be, the document still holds together.
  const std::unique_ptr<MemoryMap> map(new MemoryMap);
  std::vector<MemoryMap::Load> earlier; // what a record overlaps
  earlier.reserve(maxRecordWords(MemorySpace::X));
  if (!isExecutable) {
    report.begin(operand.name(), firstFile);
    return showImage(operand, *map, earlier, report);
  }
  Executable executable;
  executable.reading = operand.readExecutable(executable.table, &executable.sections);
  report.begin(operand.name(), firstFile);
  return showExecutable(operand, executable, *map, earlier, report);
}

int examineAll(const ToolArguments& arguments, ToolOutput& out, std::FILE* err) {
  const bool json = arguments.options.count("--json") != 0;
  const bool map = arguments.options.count("--map") != 0;
  const bool strict = arguments.options.count("--strict") != 0;
  std::vector<std::string> paths = arguments.paths;
  if (paths.empty())
    paths.push_back("-");
  int status = 0;
  bool firstFile = true;
  if (json)
    printOut(out, "%s", "[\n");
  for (const std::string& path : paths) {
    Report report(out, err, json, map);
    try {
      int fileStatus = examine(path, firstFile, report);
      // Strict: a file with a warning is no well-formed one.
      if (strict && fileStatus == 0 && report.warned())
        fileStatus = 1;
      status = std::max(status, fileStatus);
    } catch (const std::bad_alloc&) {
      // Memory is had before a file is shown, so its object has not begun;
      // past that, the tool's frame reports it.
      if (report.begun())
        throw;
      report.begin(displayName(path), firstFile);
      status = std::max(status, cannotShow("out of memory", report));
    }
    if (json || report.titled())
      firstFile = false;
  }
  if (json)
    printOut(out, "%s", "\n]\n");
  return status;
}

} // namespace

int runQzinfo(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  const std::vector<ToolOption> options = {
      {"--json", false, "print one JSON document instead of the listing"},
      {"--map", false, "add a map of each memory as a loader fills it"},
      {"--strict", false, "give status 1 for a file with any warning"},
  };
  return runTool("qzinfo", kUsage, options, argc, argv, out, err, examineAll);
}

} // namespace coff2qz

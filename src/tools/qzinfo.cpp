#include "tools/qzinfo.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "conversion/executable.h"
#include "loadimage/load_image.h"
#include "tools/memory_map.h"
#include "tools/operand.h"
#include "tools/printer.h"
#include "tools/tool_frame.h"

namespace coff2qz {

namespace {

const char kUsage[] = "usage: qzinfo [--json] [--map] [--strict] [FILE...]\n";

// "0x0040-0x0050", as the listing shows a range.
std::string range(std::uint64_t first, std::uint64_t end) {
  return Value::range(first, end).asText();
}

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
  bool any() const { return !shown_.empty() || omitted_ != 0; }

private:
  std::vector<std::string> shown_;
  std::uint64_t omitted_ = 0;
};

// One file's report: its description through the printer, its messages
// and warnings on standard error.
class Report {
public:
  Report(Printer& printer, std::FILE* err, bool map) : printer_(printer), err_(err), map_(map) {}

  Printer& printer() const { return printer_; }
  bool map() const { return map_; }

  void begin(const std::string& name) {
    name_ = name;
    printer_.beginFile(name);
  }
  // Whether the file's description has begun and not ended.
  bool begun() const { return printer_.inFile(); }

  // A message about the file on standard error.
  void message(const std::string& text) {
    std::fprintf(err_, "qzinfo: %s: %s\n", name_.c_str(), text.c_str());
  }

  // Why the file cannot be shown, as the document tells it: at `offset`
  // where there is one (offset >= 0).
  void error(const std::string& message, long long offset = -1) {
    printer_.beginObject({"error", nullptr, nullptr, Show::json});
    if (offset >= 0)
      printer_.fields({{"offset", Value::number(static_cast<std::uint64_t>(offset))}});
    printer_.fields({{"message", Value::text(message)}});
    printer_.endObject();
  }

  // The file's warnings, kept until the end.
  Warnings& warnings() { return warnings_; }
  // The warnings as the document shows them; the listing has them on
  // standard error, after it.
  void showWarnings() {
    printer_.beginList("warnings", "warnings", Show::json);
    for (const std::string& warning : warnings_.shown())
      printer_.item(Value::text(warning));
    printer_.endList();
    if (warnings_.omitted() != 0)
      printer_.fields({only(Show::json, {"warningsOmitted", Value::number(warnings_.omitted())})});
    warningsShown_ = true;
  }
  // Whether the file had a warning that was shown.
  bool warned() const { return warningsShown_ && warnings_.any(); }

  // Ends the file's description; its warnings follow it on standard
  // error.
  void end() {
    printer_.endFile(); // the listing before the warnings about it
    if (!warningsShown_)
      return;
    for (const std::string& warning : warnings_.shown())
      std::fprintf(err_, "qzinfo: %s: warning: %s\n", name_.c_str(), warning.c_str());
    if (warnings_.omitted() != 0)
      std::fprintf(err_, "qzinfo: %s: and %" PRIu64 " more warning%s\n", name_.c_str(),
                   warnings_.omitted(), warnings_.omitted() == 1 ? "" : "s");
  }

private:
  Printer& printer_;
  std::FILE* err_;
  bool map_;
  std::string name_;
  Warnings warnings_;
  bool warningsShown_ = false;
};

const char* const kSpaceKeys[] = {"I", "X", "Y"};

// ---- The memory map ---------------------------------------------------------

void showMap(const MemoryMap& map, Printer& printer) {
  printer.beginObject({"map", nullptr,
                       "memory map (word addresses modulo 0x10000; . empty, + partly used,"
                       " # full, 1024 words a cell)"});
  for (unsigned index = 0; index < 3; ++index) {
    const auto space = static_cast<MemorySpace>(index);
    const char* const key = kSpaceKeys[index];
    printer.beginObject({key, key});
    const std::uint32_t used = map.wordsUsed(space);
    char share[64];
    std::snprintf(share, sizeof share, " of 65536 words used (%.2f%%)",
                  used * 100.0 / MemoryMap::kWords);
    std::string picture = "|";
    for (std::uint32_t cell = 0; cell < MemoryMap::kCells; ++cell) {
      const std::uint32_t inCell = map.usedInCell(space, cell);
      picture += inCell == 0 ? '.' : inCell == MemoryMap::kCellWords ? '#' : '+';
    }
    picture += '|';
    printer.fields({{"wordsUsed", Value::number(used), nullptr, share},
                    {"picture", Value::text(picture), nullptr, "", Show::text, true}});
    printer.beginList("used", "used");
    map.forEachUsedRange(space, [&](std::uint32_t from, std::uint32_t end) {
      printer.item(Value::range(from, end));
    });
    printer.endList();
    printer.fields(
        {{"overlapping", Value::number(map.wordsOverlapping(space)), nullptr, " overlapping"}});
    printer.endObject();
  }
  printer.endObject();
}

// Loads `load` into the map and warns of the earlier loads it overlaps
// and of words past address 0xffff; `records` tells whether the loads are
// an image's records or an executable's blocks, which are warned of in
// the converter's words.
void loadAndWarn(MemoryMap& map, MemorySpace space, const MemoryMap::Load& load,
                 std::vector<MemoryMap::Load>& earlier, bool records, Warnings& warnings) {
  const char letter = spaceLetter(space);
  const auto blockOf = [space](const MemoryMap::Load& l) {
    return Block{space, l.first, l.wordCount};
  };
  // A record's address field has 16 bits: a block's words past 0xffff
  // load modulo 0x10000. A record ends at most 16383 words past 0xffff.
  const std::uint64_t end = std::uint64_t{load.first} + load.wordCount;
  if (end > MemoryMap::kWords && warnings.keepNext()) {
    std::string warning;
    if (records)
      warning = "record at offset " + std::to_string(load.id) + " (" + letter + " " +
                range(load.first, end) + ") runs past word address 0xffff";
    else
      appendWrapNote(warning, load.id, blockOf(load));
    warnings.add(std::move(warning));
  }
  map.load(space, load, earlier);
  for (const MemoryMap::Load& other : earlier) {
    if (!warnings.keepNext())
      continue;
    std::string warning;
    if (records)
      warning = "records at offsets " + std::to_string(other.id) + " and " +
                std::to_string(load.id) + " overlap in " + letter + " (" +
                range(other.first, std::uint64_t{other.first} + other.wordCount) + " and " +
                range(load.first, end) + ")";
    else
      appendOverlapNote(warning, other.id, blockOf(other), load.id, blockOf(load));
    warnings.add(std::move(warning));
  }
}

// The file's warnings and, if asked for, its map; then its end.
void finishFile(const MemoryMap& map, Report& report) {
  report.showWarnings();
  if (report.map())
    showMap(map, report.printer());
  report.end();
}

// ---- Images -------------------------------------------------------------------

const Table kRecords = {"records",
                        {{"offset", "offset", 8, false},
                         {"space", "space", 5, true},
                         {"first", "first", 6, true},
                         {"end", "end", 6, true},
                         {"words", "words", 6, false},
                         {"bytes", "bytes", 6, false}},
                        nullptr,
                        true};

// Shows an image record by record as `reader` reads it. Returns the file's
// status.
int showImage(Operand& operand, ImageReader& reader, MemoryMap& map,
              std::vector<MemoryMap::Load>& earlier, ToolOutput& out, Report& report) {
  Printer& printer = report.printer();
  printer.fields({only(Show::json, {"kind", Value::text("image")})});
  std::uint32_t recordsPerSpace[3] = {0, 0, 0};
  std::uint64_t wordsPerSpace[3] = {0, 0, 0};
  ImageReader::Step step;
  printer.beginTable(kRecords);
  while ((step = reader.next()) == ImageReader::Step::block) {
    // An output that cannot be written ends the run (status 2): no need
    // to read on.
    if (out.failed())
      return 2;
    const ImageRecord& r = reader.record();
    printer.row({{"offset", Value::number(r.offset)},
                 {"space", Value::letter(spaceLetter(r.space))},
                 {"first", Value::address(r.address)},
                 {"end", Value::address(r.endAddress())},
                 {"words", Value::number(r.wordCount())},
                 {"bytes", Value::number(r.length)}});
    ++recordsPerSpace[static_cast<unsigned>(r.space)];
    wordsPerSpace[static_cast<unsigned>(r.space)] += r.wordCount();
    loadAndWarn(map, r.space, {r.offset, r.address, r.wordCount()}, earlier, true,
                report.warnings());
  }
  printer.endTable();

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

  printer.fields(
      {{"executionAddress", Value::address(reader.executionAddress()), "execution address"}});
  printer.beginObject({"totals"});
  for (unsigned space = 0; space < 3; ++space) {
    printer.beginObject({kSpaceKeys[space], kSpaceKeys[space]});
    printer.fields({count("records", recordsPerSpace[space], "record", "records"),
                    count("words", wordsPerSpace[space], "word", "words")});
    printer.endObject();
  }
  printer.endObject();
  finishFile(map, report);
  return 0;
}

// ---- Executables --------------------------------------------------------------

// The section's name: its 8 bytes up to the first NUL.
std::string sectionName(const SectionHeader& header) {
  const std::uint8_t* name = header.s_name;
  return std::string(name, std::find(name, name + sizeof header.s_name, 0));
}

// What became of a section, in the listing's words.
std::string fateText(const SectionReport& s) {
  const SectionHeader& h = s.header;
  switch (s.fate) {
  case SectionFate::loaded:
    return std::string("loaded: ") + spaceLetter(s.space) + " " +
           range(h.s_paddr, std::uint32_t{h.s_paddr + s.wordCount}) + ", " +
           std::to_string(s.wordCount) + (s.wordCount == 1 ? " word" : " words") + ", block " +
           std::to_string(s.block);
  case SectionFate::empty:
    return "not loaded: empty";
  case SectionFate::bss:
    return "not loaded: BSS";
  case SectionFate::rejected:
    return "rejected: the conversion stops here";
  }
  return "";
}

// Why a section is not loaded, in the document's words.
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

const Table kSections = {"sections",
                         {{"index", "index", 5, false},
                          {"name", "name", 8, true},
                          {"paddr", "paddr", 10, true},
                          {"size", "size", 10, true},
                          {"scnptr", "scnptr", 10, true},
                          {"flags", "flags", 10, true},
                          {"fate", "what became of it", 0, true}}};

void showSections(const std::vector<SectionReport>& sections, Printer& printer) {
  printer.beginTable(kSections);
  for (const SectionReport& s : sections) {
    const SectionHeader& h = s.header;
    std::vector<Field> row = {{"index", Value::number(s.index)},
                              {"name", Value::text(sectionName(h))},
                              {"paddr", Value::address(h.s_paddr)},
                              {"size", Value::address(h.s_size)},
                              {"scnptr", Value::address(h.s_scnptr)},
                              {"flags", Value::address(h.s_flags)},
                              only(Show::text, {"fate", Value::text(fateText(s))})};
    // The document gives the fate as members.
    const auto member = [&row](const char* key, Value value) {
      row.push_back(only(Show::json, {key, std::move(value)}));
    };
    member("loaded", Value::flag(s.fate == SectionFate::loaded));
    if (s.fate == SectionFate::loaded) {
      member("space", Value::letter(spaceLetter(s.space)));
      member("first", Value::number(h.s_paddr));
      member("end", Value::number(std::uint32_t{h.s_paddr + s.wordCount}));
      member("words", Value::number(s.wordCount));
      member("block", Value::number(s.block));
    } else {
      member("reason", Value::text(fateReason(s.fate)));
    }
    printer.row(row);
  }
  printer.endTable();
}

void showBlocks(const BlockTable& table, bool rejected, Printer& printer) {
  Table blocks = {"blocks",
                  {{"block", "block", 5, false},
                   {"space", "space", 5, true},
                   {"first", "first", 10, true},
                   {"end", "end", 10, true},
                   {"words", "words", 6, false},
                   {"note", "", 0, true}},
                  rejected ? "blocks when the conversion stopped (none is written)"
                           : "blocks that coff2qz writes, in this order"};
  printer.beginTable(blocks);
  std::size_t index = 0;
  for (const Block& b : table)
    printer.row({only(Show::text, {"block", Value::number(index++)}),
                 {"space", Value::letter(spaceLetter(b.space))},
                 {"first", Value::address(b.address)},
                 {"end", Value::address(std::uint32_t{b.address + b.wordCount})},
                 {"words", Value::number(b.wordCount)},
                 only(Show::text, {"note", Value::text(b.wordCount == 0 ? "(no record)" : "")})});
  printer.endTable();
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
  Printer& printer = report.printer();
  printer.fields({only(Show::json, {"kind", Value::text("executable")})});

  if (reading.rejection == Rejection::unreadable) {
    const std::string message = std::string("cannot read: ") + std::strerror(reading.readError);
    report.message(message);
    report.error(message);
    report.end();
    return 2;
  }
  const FileHeader& header = reading.header;
  // Without the executable flag the converter refuses the file: it is no
  // executable, whatever else it holds.
  printer.title((header.f_flags & F_EXEC) != 0 ? " COFF executable" : " COFF file");
  printer.fields(
      {{"byteOrder", Value::text(header.byteOrder == ByteOrder::bigEndian ? "big" : "little"),
        nullptr, "-endian"},
       {"magic", Value::address(header.f_magic), "magic"},
       {"flags", Value::address(header.f_flags), "flags"},
       count("sectionHeaders", header.f_nscns, "section header", "section headers"),
       count("optionalHeaderBytes", header.f_opthdr, "byte", "bytes", "optional header")});
  showSections(executable.sections, printer);
  showBlocks(table, reading.rejection != Rejection::none, printer);

  Warnings& warnings = report.warnings();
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
    printer.beginObject({"error", "coff2qz rejects it"});
    printer.fields({{"message", Value::text(message)}});
    printer.endObject();
    status = 1;
  }
  finishFile(map, report);
  return status;
}

// ---- The files ------------------------------------------------------------------

// A file that cannot be shown: its message, and the document's error.
int cannotShow(const std::string& message, Report& report) {
  report.message(message);
  report.error(message);
  report.end();
  return 2;
}

// Shows one file, an image or an executable by its first two bytes.
int examine(const std::string& path, std::size_t memoryLimit, ToolOutput& out, Report& report) {
  Operand operand;
  std::string reason;
  if (!operand.open(path, reason)) {
    report.begin(operand.name());
    return cannotShow("cannot read: " + reason, report);
  }
  const bool isExecutable = operand.isExecutable();
  if (operand.readError() != 0) {
    report.begin(operand.name());
    return cannotShow(operand.readErrorText(), report);
  }
  // The memory that a file needs is had before anything of it is shown:
  // where it cannot be, the document still holds together.
  const std::unique_ptr<MemoryMap> map(new MemoryMap);
  std::vector<MemoryMap::Load> earlier; // what a record overlaps
  earlier.reserve(maxRecordWords(MemorySpace::X));
  if (!isExecutable) {
    ImageReader reader(operand.imageBytes()); // with its room for the longest record
    report.begin(operand.name());
    return showImage(operand, reader, *map, earlier, out, report);
  }
  Executable executable;
  executable.table.setMemoryLimit(memoryLimit);
  executable.reading = operand.readExecutable(executable.table, &executable.sections);
  report.begin(operand.name());
  return showExecutable(operand, executable, *map, earlier, report);
}

int examineAll(const ToolArguments& arguments, ToolOutput& out, std::FILE* err) {
  const bool json = arguments.options.count("--json") != 0;
  const bool map = arguments.options.count("--map") != 0;
  const bool strict = arguments.options.count("--strict") != 0;
  std::vector<std::string> paths = arguments.paths;
  if (paths.empty())
    paths.push_back("-");
  const std::unique_ptr<Printer> printer = json ? makeJsonPrinter(out) : makeTextPrinter(out);
  int status = 0;
  for (const std::string& path : paths) {
    Report report(*printer, err, map);
    try {
      int fileStatus = examine(path, arguments.executableMemoryLimit, out, report);
      // Strict: a file with a warning is no well-formed one.
      if (strict && fileStatus == 0 && report.warned())
        fileStatus = 1;
      status = std::max(status, fileStatus);
    } catch (const std::bad_alloc&) {
      // Memory is had before a file is shown, so its description has not
      // begun; past that, the tool's frame reports it.
      if (report.begun())
        throw;
      report.begin(displayName(path));
      status = std::max(status, cannotShow("out of memory", report));
    }
  }
  printer->finish();
  return status;
}

} // namespace

int runQzinfo(int argc, const char* const* argv, std::FILE* out, std::FILE* err,
              std::size_t executableMemoryLimit) {
  const std::vector<ToolOption> options = {
      {"--json", false, "print one JSON document instead of the listing"},
      {"--map", false, "add a map of each memory as a loader fills it"},
      {"--strict", false, "give status 1 for a file with any warning"},
  };
  return runTool("qzinfo", kUsage, options, argc, argv, out, err, examineAll,
                 executableMemoryLimit);
}

} // namespace coff2qz

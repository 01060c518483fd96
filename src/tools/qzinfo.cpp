#include "tools/qzinfo.h"

#include <algorithm>
#include <cinttypes>
#include <string>
#include <vector>

#include "tools/image_file.h"

namespace coff2qz {

namespace {

const char kUsage[] = "usage: qzinfo [--json] [FILE...]\n";

std::string range(const ImageRecord& r) {
  return "0x" + hexDigits(r.address, 4) + "-0x" + hexDigits(r.endAddress(), 4);
}

// What one file showed: its records, or why it has none.
struct FileReport {
  std::string name;
  int status = 0; // 0, 1 malformed (at errorOffset), 2 unreadable
  std::string error;
  std::uint64_t errorOffset = 0;
  std::vector<ImageRecord> records;
  std::uint16_t executionAddress = 0;
  std::uint32_t recordsPerSpace[3] = {0, 0, 0};
  std::uint64_t wordsPerSpace[3] = {0, 0, 0};
  std::vector<std::string> warnings;
};

// Warnings of each record that runs past word address 0xFFFF, and of
// records of one space that load some of the same words (addresses modulo
// 0x10000, as a loader takes them).
void findWarnings(FileReport& report) {
  constexpr std::uint32_t kNoRecord = 0xFFFFFFFF;
  std::vector<std::uint32_t> owner[3];
  for (auto& words : owner)
    words.assign(0x10000, kNoRecord);
  for (std::uint32_t index = 0; index < report.records.size(); ++index) {
    const ImageRecord& record = report.records[index];
    if (record.endAddress() > 0x10000)
      report.warnings.push_back("record at offset " + std::to_string(record.offset) + " (" +
                                spaceLetter(record.space) + " " + range(record) +
                                ") runs past word address 0xffff");
    std::vector<std::uint32_t>& words = owner[static_cast<unsigned>(record.space)];
    std::vector<std::uint32_t> overlapped;
    for (std::uint32_t i = 0; i < record.wordCount(); ++i) {
      std::uint32_t& word = words[(record.address + i) % 0x10000];
      if (word != kNoRecord && word != index &&
          std::find(overlapped.begin(), overlapped.end(), word) == overlapped.end())
        overlapped.push_back(word);
      word = index;
    }
    for (std::uint32_t earlier : overlapped) {
      const ImageRecord& other = report.records[earlier];
      report.warnings.push_back("records at offsets " + std::to_string(other.offset) + " and " +
                                std::to_string(record.offset) + " overlap in " +
                                spaceLetter(record.space) + " (" + range(other) + " and " +
                                range(record) + ")");
    }
  }
}

// Reads one file front to back; its messages go to `err` as they are found.
FileReport examine(const std::string& path, std::FILE* err) {
  FileReport report;
  Operand operand;
  std::string reason;
  const bool opened = operand.open(path, reason);
  report.name = operand.name();
  if (!opened) {
    report.status = 2;
    report.error = "cannot read: " + reason;
    std::fprintf(err, "qzinfo: %s: %s\n", report.name.c_str(), report.error.c_str());
    return report;
  }
  ImageReader reader(operand.imageBytes());
  for (ImageReader::Step step; (step = reader.next()) != ImageReader::Step::end;) {
    if (step == ImageReader::Step::fault) {
      std::string message;
      report.status = describeImageFault(operand, reader, message);
      std::fprintf(err, "qzinfo: %s: %s\n", report.name.c_str(), message.c_str());
      report.records.clear();
      report.error = report.status == 1 ? reader.error().what : message;
      report.errorOffset = reader.error().offset;
      return report;
    }
    const ImageRecord& record = reader.record();
    report.records.push_back(record);
    ++report.recordsPerSpace[static_cast<unsigned>(record.space)];
    report.wordsPerSpace[static_cast<unsigned>(record.space)] += record.wordCount();
  }
  if (operand.readError() != 0) {
    // A read that failed and was not the end: nothing shown holds.
    report.status = 2;
    report.records.clear();
    report.error = operand.readErrorText();
    std::fprintf(err, "qzinfo: %s: %s\n", report.name.c_str(), report.error.c_str());
    return report;
  }
  report.executionAddress = reader.executionAddress();
  findWarnings(report);
  return report;
}

void showText(const FileReport& report, std::FILE* out) {
  std::fprintf(out, "%s:\n", report.name.c_str());
  std::fprintf(out, "  %8s  %-5s  %-6s  %-6s  %6s  %6s\n", "offset", "space", "first", "end", "words",
               "bytes");
  for (const ImageRecord& r : report.records)
    std::fprintf(out, "  %8" PRIu64 "  %-5c  0x%04" PRIx32 "  0x%04" PRIx32 "  %6" PRIu32 "  %6u\n",
                 r.offset, spaceLetter(r.space), std::uint32_t{r.address}, r.endAddress(),
                 r.wordCount(), unsigned{r.length});
  std::fprintf(out, "  execution address 0x%04x\n", unsigned{report.executionAddress});
  for (unsigned space = 0; space < 3; ++space)
    std::fprintf(out, "  %c: %" PRIu32 " record%s, %" PRIu64 " word%s\n",
                 spaceLetter(static_cast<MemorySpace>(space)), report.recordsPerSpace[space],
                 report.recordsPerSpace[space] == 1 ? "" : "s", report.wordsPerSpace[space],
                 report.wordsPerSpace[space] == 1 ? "" : "s");
}

// A JSON string: quotes, backslashes and control characters escaped;
// other bytes as they are.
std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned{static_cast<unsigned char>(c)});
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

void showJson(const FileReport& report, std::FILE* out) {
  std::fprintf(out, "  {\n    \"path\": %s,\n", jsonString(report.name).c_str());
  if (report.status != 0) {
    std::fprintf(out, "    \"error\": {");
    if (report.status == 1)
      std::fprintf(out, "\"offset\": %" PRIu64 ", ", report.errorOffset);
    std::fprintf(out, "\"message\": %s}\n  }", jsonString(report.error).c_str());
    return;
  }
  std::fprintf(out, "    \"executionAddress\": %u,\n    \"records\": [", unsigned{report.executionAddress});
  for (std::size_t i = 0; i < report.records.size(); ++i) {
    const ImageRecord& r = report.records[i];
    std::fprintf(out,
                 "%s\n      {\"offset\": %" PRIu64 ", \"space\": \"%c\", \"first\": %u, \"end\": %" PRIu32
                 ", \"words\": %" PRIu32 ", \"bytes\": %u}",
                 i == 0 ? "" : ",", r.offset, spaceLetter(r.space), unsigned{r.address},
                 r.endAddress(), r.wordCount(), unsigned{r.length});
  }
  std::fprintf(out, "%s],\n    \"totals\": {", report.records.empty() ? "" : "\n    ");
  for (unsigned space = 0; space < 3; ++space)
    std::fprintf(out, "%s\"%c\": {\"records\": %" PRIu32 ", \"words\": %" PRIu64 "}",
                 space == 0 ? "" : ", ", spaceLetter(static_cast<MemorySpace>(space)),
                 report.recordsPerSpace[space], report.wordsPerSpace[space]);
  std::fprintf(out, "},\n    \"warnings\": [");
  for (std::size_t i = 0; i < report.warnings.size(); ++i)
    std::fprintf(out, "%s%s", i == 0 ? "" : ", ", jsonString(report.warnings[i]).c_str());
  std::fprintf(out, "]\n  }");
}

int examineAll(const ToolArguments& arguments, std::FILE* out, std::FILE* err) {
  const bool json = arguments.options.count("--json") != 0;
  std::vector<std::string> paths = arguments.paths;
  if (paths.empty())
    paths.push_back("-");
  int status = 0;
  bool first = true;
  if (json)
    std::fputs("[\n", out);
  for (const std::string& path : paths) {
    const FileReport report = examine(path, err);
    status = std::max(status, report.status);
    if (json) {
      std::fputs(first ? "" : ",\n", out);
      showJson(report, out);
    } else if (report.status == 0) {
      std::fputs(first ? "" : "\n", out);
      showText(report, out);
    }
    if (json || report.status == 0)
      first = false;
    std::fflush(out); // the listing before the warnings about it
    for (const std::string& warning : report.warnings)
      std::fprintf(err, "qzinfo: %s: warning: %s\n", report.name.c_str(), warning.c_str());
  }
  if (json)
    std::fputs("\n]\n", out);
  return status;
}

} // namespace

int runQzinfo(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  return runTool("qzinfo", kUsage, {{"--json", false}}, argc, argv, out, err, examineAll);
}

} // namespace coff2qz

#include "cli/command_line.h"

#include <cstdint>

#include "cli/convert.h"

namespace coff2qz {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Digit value of 0-9, a-z, A-Z as 0 to 35; 36 for anything else.
unsigned digitValue(char c) {
  if (c >= '0' && c <= '9')
    return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z')
    return static_cast<unsigned>(c - 'a') + 10;
  if (c >= 'A' && c <= 'Z')
    return static_cast<unsigned>(c - 'A') + 10;
  return 36;
}

} // namespace

bool parseNumber(const char* text, std::int32_t& value) {
  const char* p = text;
  while (isSpace(*p))
    ++p;
  bool negative = false;
  if (*p == '+' || *p == '-')
    negative = *p++ == '-';
  unsigned base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  // One past the largest magnitude is enough to know that it clamps.
  constexpr std::uint64_t kMagnitudeCap = std::uint64_t{1} << 31 | 1;
  std::uint64_t magnitude = 0;
  const char* digits = p;
  for (; digitValue(*p) < base; ++p) {
    magnitude = magnitude * base + digitValue(*p);
    if (magnitude > kMagnitudeCap)
      magnitude = kMagnitudeCap;
  }
  if (p == digits) // no digits: only the empty text is a number (0)
    return *text == '\0' ? (value = 0, true) : false;
  if (*p != '\0')
    return false;
  if (negative)
    value = magnitude >= (std::uint64_t{1} << 31)
                ? INT32_MIN
                : -static_cast<std::int32_t>(magnitude);
  else
    value = magnitude > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(magnitude);
  return true;
}

Arguments scanArguments(int argc, const char* const* argv, std::FILE* errors) {
  Arguments args;
  bool error = false; // once set, stays set
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') {
      if (args.inputPath == nullptr) {
        args.inputPath = arg;
      } else if (args.outputPath == nullptr) {
        args.outputPath = arg;
      } else {
        std::fputs("Only two filenames wanted!\n", errors);
        error = true;
      }
      continue;
    }
    for (const char* c = arg + 1; *c != '\0'; ++c) {
      if (*c == 'h' || *c == '?') {
        error = true;
      } else if (*c == 'x') {
        // The value is the rest of this argument, or else the whole next one.
        const char* valueText = nullptr;
        if (c[1] != '\0')
          valueText = c + 1;
        else if (i + 1 < argc)
          valueText = argv[++i];
        if (valueText == nullptr) {
          error = true;
        } else if (!parseNumber(valueText, args.executionAddress)) {
          std::fprintf(errors, "Error: invalid number: \"%s\"\n", valueText);
          error = true;
        }
        break;
      } else {
        std::fprintf(errors, "Error: Unknown option \"%c\"\n", *c);
        error = true;
      }
    }
  }
  args.ok = !error && args.inputPath != nullptr && args.outputPath != nullptr;
  if (!args.ok) {
    std::fprintf(errors, "Usage: %s [-x <exec>] [<infile> [<outfile>]]\n",
                 argc > 0 && argv[0] != nullptr ? argv[0] : "");
    std::fputs("\t x<val>    set execution address\n", errors);
  }
  return args;
}

int runCommandLine(int argc, const char* const* argv) {
  const Arguments args = scanArguments(argc, argv, stderr);
  if (!args.ok)
    return kExitUsage;
  return convertFile(args.inputPath, args.outputPath, args.executionAddress, stdout, stderr);
}

} // namespace coff2qz

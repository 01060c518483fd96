/*
 * Reads the arguments into two paths and an execution address, then runs the conversion with them.
 * The scan goes on after an error, so one run can report several, and the usage text follows at
 * the end. runCommandLine starts the conversion only where the scan found both paths and no error.
 */
#include "cli/command_line.h"

#include <cstdint>

#include "conversion/convert.h"
#include "conversion/execution_address.h"

namespace coff2qz {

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
    // Letters can share one dash: "-ab" reports two unknown options.
    for (const char* c = arg + 1; *c != '\0'; ++c) {
      if (*c == 'h' || *c == '?') {
        error = true;
      } else if (*c == 'x') {
        // The value is the rest of this argument, or else the whole next one.
        const char* valueText = nullptr;
        // Both "-x100" and "-x 100" give 100 as the value. Stepping `i` keeps the value from being
        // scanned again as a filename, even one that starts with a dash.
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
  // Help has set `error` too, so it ends in the usage text and kExitUsage.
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

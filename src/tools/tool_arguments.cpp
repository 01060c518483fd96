/*
 * Sorts a command line, in one pass from left to right, into file operands and option values, by
 * the table of options the tool passes in. A request for help or the version, or the first fault,
 * ends the pass with an exit status, and runTool then skips the tool's work. Only -1 lets the work
 * start.
 */
#include "tools/tool_arguments.h"

#include <cstdio>

#include "tools/tool_frame.h"
#include "tools/tool_help.h"

namespace coff2qz {

// The tests stop at the first that fails, so name[2] is read only when name[1] is not the
// terminator. "-x" passes; "-" and "--json" do not.
bool takesAttachedValue(const ToolOption& option) {
  return option.takesValue && option.name[0] == '-' && option.name[1] != '\0' &&
         option.name[1] != '-' && option.name[2] == '\0';
}

void suggestHelp(const char* tool, std::FILE* err) {
  std::fprintf(err, "Try '%s --help' for more information.\n", tool);
}

int scanToolArguments(const char* tool, const char* usage, const std::vector<ToolOption>& options,
                      int argc, const char* const* argv, ToolArguments& arguments, ToolOutput& out,
                      std::FILE* err) {
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" is too short for an option and becomes a path.
    if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
      // "" names no file: opening it would fail with a reason, and a name
      // to show, that do not say so.
      if (arg.empty()) {
        std::fprintf(err, "%s: \"\": empty file name\n", tool);
        suggestHelp(tool, err);
        return 2;
      }
      arguments.paths.push_back(arg);
    } else if (arg == "--") {
      optionsEnd = true;
    } else if (arg == "-h" || arg == "--help") {
      out.write(helpText(usage, options));
      return 0;
    } else if (arg == "--version") {
      out.write(versionText(tool));
      return 0;
    } else {
      const ToolOption* known = nullptr;
      const char* attached = nullptr;
      for (const ToolOption& option : options) {
        if (arg == option.name) {
          known = &option;
        } else if (takesAttachedValue(option) && arg.compare(0, 2, option.name) == 0) {
          known = &option;
          // For "-x0x100" this points at "0x100".
          attached = argv[i] + 2;
        }
      }
      if (known == nullptr) {
        std::fprintf(err, "%s: unknown option %s\n%s", tool, arg.c_str(), usage);
        suggestHelp(tool, err);
        return 2;
      }
      if (known->takesValue && attached == nullptr && i + 1 == argc) {
        std::fprintf(err, "%s: option %s needs a value\n%s", tool, arg.c_str(), usage);
        suggestHelp(tool, err);
        return 2;
      }
      // The ++i steps over the value, whatever it looks like, even "--". A repeated option keeps
      // its last value.
      if (!known->takesValue)
        arguments.options[known->name] = "";
      else
        arguments.options[known->name] = attached != nullptr ? attached : argv[++i];
    }
  }
  return -1;
}

} // namespace coff2qz

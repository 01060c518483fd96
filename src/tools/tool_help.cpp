/*
 * Builds the texts that scanToolArguments writes for --help and --version. The help gathers its
 * lines first and joins them afterwards, since the column of descriptions depends on the widest
 * line.
 */
#include "tools/tool_help.h"

#include <algorithm>

namespace coff2qz {

std::string helpText(const char* usage, const std::vector<ToolOption>& options) {
  struct Line {
    std::string forms;
    const char* help;
  };
  std::vector<Line> lines;
  for (const ToolOption& option : options) {
    std::string forms = option.name;
    if (option.takesValue)
      forms.append(" ").append(option.valueName);
    // An option "-x" with the default value name shows as "-x VALUE, -xVALUE".
    if (takesAttachedValue(option))
      forms.append(", ").append(option.name).append(option.valueName);
    lines.push_back({forms, option.help});
  }
  // scanToolArguments handles these three itself, so they are not expected in `options`.
  lines.push_back({"-h, --help", "print this help and exit"});
  lines.push_back({"--version", "print the name and version and exit"});
  lines.push_back({"--", "end the options: the arguments after it are files"});
  std::size_t width = 0;
  for (const Line& line : lines)
    width = std::max(width, line.forms.size());
  std::string text = std::string(usage) + "Options:\n";
  for (const Line& line : lines) {
    text += "  " + line.forms;
    // `width` is the maximum, so the subtraction cannot wrap. At width 10, "--" gets 10 spaces and
    // "-h, --help" gets 2.
    if (line.help != nullptr)
      text += std::string(width - line.forms.size() + 2, ' ') + line.help;
    text += '\n';
  }
  return text;
}

std::string versionText(const char* tool) {
  // COFF2QZ_VERSION must be a string literal, as it is joined to its neighbours at compile time.
  return std::string(tool) + " (coff2qz) " COFF2QZ_VERSION "\n"
                             "Copyright (C) 2026 the coff2qz authors\n"
                             "License MIT: <https://opensource.org/licenses/MIT>.\n"
                             "This is free software: you are free to change and redistribute it.\n"
                             "There is NO WARRANTY, to the extent permitted by law.\n";
}

} // namespace coff2qz

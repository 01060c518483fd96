// What --help and --version print for qzinfo and qzcmp.
#pragma once

#include <string>
#include <vector>

#include "tools/tool_arguments.h"

namespace coff2qz {

// The usage, then a line for each option: its forms, and what it does.
std::string helpText(const char* usage, const std::vector<ToolOption>& options);

// "TOOL (coff2qz) VERSION", then the copyright, the licence and that
// there is no warranty, a line each.
std::string versionText(const char* tool);

} // namespace coff2qz

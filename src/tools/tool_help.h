// What --help prints for qzinfo and qzcmp.
#pragma once

#include <string>
#include <vector>

#include "tools/tool_arguments.h"

namespace coff2qz {

// The usage, then a line for each option: its forms, and what it does.
std::string helpText(const char* usage, const std::vector<ToolOption>& options);

} // namespace coff2qz

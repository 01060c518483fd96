// qzinfo: shows the records of load images and checks their structure.
#pragma once

#include <cstddef>
#include <cstdio>
#include <limits>

namespace coff2qz {

// The whole tool: argv[1..] are files ("-" or none: standard input). The
// listing goes to `out`, warnings and messages to `err`. Returns 0 when
// every file is a well-formed image, 1 when one is malformed, 2 when one
// cannot be read or the arguments are wrong.
// `executableMemoryLimit` bounds what an executable's block table holds
// at once (the fuzz targets give a small one).
int runQzinfo(int argc, const char* const* argv, std::FILE* out, std::FILE* err,
              std::size_t executableMemoryLimit = std::numeric_limits<std::size_t>::max());

} // namespace coff2qz

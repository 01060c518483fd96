// qzcmp: tells whether two load images load the same memory.
#pragma once

#include <cstddef>
#include <cstdio>
#include <limits>

namespace coff2qz {

// The whole tool: argv[1] and argv[2] are the images A and B ("-" for
// standard input, for one of them). The differences go to `out`, messages
// to `err`. Returns 0 when both load the same words into I, X and Y and
// start at the same address, 1 when they differ, 2 when either cannot be
// read or is malformed, or the arguments are wrong.
// `executableMemoryLimit` bounds what an executable's block table holds
// at once (the fuzz targets give a small one).
int runQzcmp(int argc, const char* const* argv, std::FILE* out, std::FILE* err,
             std::size_t executableMemoryLimit = std::numeric_limits<std::size_t>::max());

} // namespace coff2qz

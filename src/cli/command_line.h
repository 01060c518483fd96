// The process entry: the argument scan and the usage text.
#pragma once

#include <cstdint>
#include <cstdio>

#include "conversion/convert.h"
#include "conversion/execution_address.h"

namespace coff2qz {

constexpr int kExitUsage = 1;

struct Arguments {
  bool ok = false; // a conversion is to run: no error, no help, two paths
  const char* inputPath = nullptr;
  const char* outputPath = nullptr;
  std::int32_t executionAddress = kDefaultExecutionAddress;
};

// Scans argv[1..argc-1], printing each argument error to `errors` as it is
// met. Prints the usage text too when no conversion is to run.
Arguments scanArguments(int argc, const char* const* argv, std::FILE* errors);

// The whole program: scans the arguments and runs one conversion, with
// the listing and every message of the run on standard output. Returns
// the exit status.
int runCommandLine(int argc, const char* const* argv);

} // namespace coff2qz

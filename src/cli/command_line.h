// The process entry: the argument scan, the execution address and the
// usage text.
#pragma once

#include <cstdint>
#include <cstdio>

namespace coff2qz {

constexpr int kExitSuccess = 0;
constexpr int kExitUsage = 1;
constexpr int kExitFailure = 10;

constexpr std::int32_t kDefaultExecutionAddress = 0x30;

// Converts the value of -x: optional leading white space, an optional sign,
// then digits in base 16 after "0x"/"0X", base 8 after "0", else base 10,
// clamped to the signed 32-bit range. True only when the digits run to the
// end of `text` (the empty text gives 0); `value` is then set.
bool parseNumber(const char* text, std::int32_t& value);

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

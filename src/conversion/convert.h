// The conversion run: input file to block table to load image, where the
// outcomes become messages and an exit status.
#pragma once

#include <cstdint>
#include <cstdio>

namespace coff2qz {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 10;

// Converts the file at `inputPath` (any readable file, also a pipe) into a
// load image at `outputPath`. The output is opened only after the whole
// input has been read, and holds either what it held before or the whole
// image (see OutputFile). Prints the listing, or the one message for a
// failure, to `messages`; to `errors` where the output is the file that
// `messages` writes to, and where the listing cannot be written (which
// fails the run before the image is put in place). A successful run that
// read bytes past the end of the input says so on `errors`, in one line.
// Returns kExitSuccess or kExitFailure.
int convertFile(const char* inputPath, const char* outputPath, std::int32_t executionAddress,
                std::FILE* messages, std::FILE* errors);

} // namespace coff2qz

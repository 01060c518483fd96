// The conversion run: input file to block table to load image, the only
// place where outcomes become messages and an exit status.
#pragma once

#include <cstdint>
#include <cstdio>

#include "coff/coff_reader.h"
#include "image/block_table.h"

namespace coff2qz {

// Reads the COFF executable from `input` into `table`: the file header,
// then every section header, each loadable section's words into its
// block. Returns kExitSuccess, or kExitFailure after printing the one
// message for the failure (a read error of the input among them) to
// `messages`; `inputPath` names the input in
// messages only.
int readCoffImage(CoffInput& input, const char* inputPath, BlockTable& table,
                  std::FILE* messages);

// Converts the file at `inputPath` (any readable file, also a pipe) into a
// load image at `outputPath`. The output is opened only after the whole
// input has been read, and holds either what it held before or the whole
// image (see OutputFile). Prints the listing, or the one message for a
// failure, to `messages`; to `errors` where the output is the file that
// `messages` writes to, and where the listing cannot be written (which
// fails the run before the image is put in place). Returns kExitSuccess
// or kExitFailure.
int convertFile(const char* inputPath, const char* outputPath,
                std::int32_t executionAddress, std::FILE* messages, std::FILE* errors);

} // namespace coff2qz

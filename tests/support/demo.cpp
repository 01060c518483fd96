/*
 * Builds the demo input from its text file on each call; the image and listing are constants that
 * don't follow edits to it.
 */
#include "support/demo.h"

#include "fixture/coff_fixture.h"

namespace coff2qz::test {

const char* const kDemoListing = "I: 0x0040-0x0046 In:   29, out:   29\n"
                                 "X: 0x00fe-0x0103 In:   15, out:   15\n"
                                 "Y: 0x0000-0x0002 In:    9, out:    9\n"
                                 "In: 53, out: 58\n";
// Rows two to four hold 29, 15 and 9 bytes, matching the I, X and Y out counts in kDemoListing.
const char* const kDemoImage =
    "51 26 5A "
    "00 00 18 00 40 0C 00 00 00 0A 0F 00 41 08 F4 A0 00 00 00 FF FE 0D 00 00 00 0C 00 00 44 "
    "01 00 0A 00 FE 00 01 00 02 12 34 56 78 9A BC "
    "02 00 04 00 00 CA FE F0 0D "
    "03 00 00 00 30 00";

std::string readText(const std::string& path) {
  const Bytes bytes = readFile(path);
  // The iterator range keeps NUL bytes, and an empty file gives an empty string.
  return std::string(bytes.begin(), bytes.end());
}

std::string demoDescription() {
  return readText(std::string(COFF2QZ_SOURCE_DIR) + "/examples/demo.txt");
}

Bytes demoInput() { return fixture::buildFromText(demoDescription()); }

} // namespace coff2qz::test

// The bundled example, with its image and listing written out by hand.
#pragma once

#include <string>

#include "support/test_support.h"

namespace coff2qz::test {

extern const char* const kDemoListing;
extern const char* const kDemoImage; // as hex()

// examples/demo.txt, and the file it describes.
std::string demoDescription();
Bytes demoInput();

std::string readText(const std::string& path);

} // namespace coff2qz::test

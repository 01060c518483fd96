// A strict JSON checker for the fuzz targets: whether a text is exactly
// one JSON value as RFC 8259 writes it, with nothing a lenient reader
// would let through.
#pragma once

#include <cstddef>
#include <string>

namespace coff2qz::fuzz {

struct JsonVerdict {
  bool valid = false;
  std::string fault;           // where valid is false: what and at which byte
  bool topArray = false;       // the value is an array...
  std::size_t topElements = 0; // ...of this many elements
};

// Checks `text`: one value with optional white space (space, tab, line
// feed, carriage return) around it; objects and arrays without trailing
// commas and with string keys; strings of valid UTF-8 (no overlong forms,
// surrogates or values past U+10FFFF) with no raw control character and
// only the escapes \" \\ \/ \b \f \n \r \t \uXXXX, a \u surrogate only as
// a high one followed by a low one; numbers in the grammar's form (no
// leading zeros, no "+", no bare "." or exponent); literals true, false
// and null. No NUL byte anywhere, raw or as \u0000: the tools never have
// one to show.
JsonVerdict checkJson(const std::string& text);

// Runs the checker on a table of texts that it must accept or refuse;
// false, with the first wrong verdict in `failure`, if it misjudges one.
bool checkJsonCheckerItself(std::string& failure);

} // namespace coff2qz::fuzz

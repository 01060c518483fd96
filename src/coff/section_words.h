// The words of a section's contents, from the file's byte order into the
// image's: big-endian, all 4 bytes of a word in I, the low 2 in X and Y.
//
// One loop for each byte order and width, each simple enough for the
// compiler to turn into vector code (this file is built with the
// vectoriser on, whatever the optimisation level).
#pragma once

#include <cstddef>
#include <cstdint>

namespace coff2qz {

enum class ByteOrder { bigEndian, littleEndian };

// Converts the `count` 4-byte words at `from`, in `order`, to `to`: 4 bytes a
// word where `fullWidth`, else 2. The two ranges do not overlap. Returns
// the end of what it stored.
std::uint8_t* convertWords(const std::uint8_t* from, std::size_t count, ByteOrder order,
                           bool fullWidth, std::uint8_t* to);

// Reverses the bytes of each of the `count` 4-byte words at `words`, in
// place: little-endian words become big-endian.
void reverseWordBytes(std::uint8_t* words, std::size_t count);

} // namespace coff2qz

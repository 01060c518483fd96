// The target's memory spaces and how wide their words are in a load image.
#pragma once

#include <cstdint>

namespace coff2qz {

// The code is also the record type of a block record in the load image;
// type 3 is the end record and no space.
enum class MemorySpace : std::uint8_t { I = 0, X = 1, Y = 2 };

// Bytes per target word in a block's buffer and in the load image.
constexpr std::uint32_t wordWidth(MemorySpace space) { return space == MemorySpace::I ? 4 : 2; }

constexpr char spaceLetter(MemorySpace space) { return "IXY"[static_cast<unsigned>(space)]; }

} // namespace coff2qz

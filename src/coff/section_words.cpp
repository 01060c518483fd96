#include "coff/section_words.h"

#include <cstring>

namespace coff2qz {

namespace {

// The loops load and store whole words in the machine's own order, with
// std::memcpy (no alignment is assumed), and move bytes with shifts: the
// vectoriser makes packed shifts and packs of them. They differ with the
// machine's order only in which shift picks which bytes.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool kLittleHost = false;
#else
constexpr bool kLittleHost = true;
#endif

std::uint16_t swapHalf(std::uint16_t half) {
  return static_cast<std::uint16_t>(half << 8 | half >> 8);
}

// Big-endian words, the low 16 bits of each: bytes 2 and 3.
void bigToHalf(const std::uint8_t* from, std::size_t count, std::uint8_t* to) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t word;
    std::memcpy(&word, from + 4 * i, 4);
    const auto half = static_cast<std::uint16_t>(kLittleHost ? word >> 16 : word);
    std::memcpy(to + 2 * i, &half, 2);
  }
}

// Little-endian words, the low 16 bits of each: bytes 1 and 0.
void littleToHalf(const std::uint8_t* from, std::size_t count, std::uint8_t* to) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t word;
    std::memcpy(&word, from + 4 * i, 4);
    const auto half = swapHalf(static_cast<std::uint16_t>(kLittleHost ? word : word >> 16));
    std::memcpy(to + 2 * i, &half, 2);
  }
}

// A little-endian word, all 4 bytes, reversed: each half's bytes swapped,
// and the halves exchanged. In halves, because a compiler that sees a
// 32-bit byte swap keeps it as one scalar instruction a word.
inline void reverseWord(const std::uint8_t* from, std::uint8_t* to) {
  std::uint16_t low, high;
  std::memcpy(&low, from, 2);
  std::memcpy(&high, from + 2, 2);
  low = swapHalf(low);
  high = swapHalf(high);
  std::memcpy(to, &high, 2);
  std::memcpy(to + 2, &low, 2);
}

void littleToFull(const std::uint8_t* from, std::size_t count, std::uint8_t* to) {
  for (std::size_t i = 0; i < count; ++i)
    reverseWord(from + 4 * i, to + 4 * i);
}

} // namespace

std::uint8_t* convertWords(const std::uint8_t* from, std::size_t count, ByteOrder order,
                           bool fullWidth, std::uint8_t* to) {
  if (count == 0)
    return to;
  if (fullWidth) {
    if (order == ByteOrder::bigEndian)
      std::memcpy(to, from, count * 4);
    else
      littleToFull(from, count, to);
    return to + count * 4;
  }
  if (order == ByteOrder::bigEndian)
    bigToHalf(from, count, to);
  else
    littleToHalf(from, count, to);
  return to + count * 2;
}

void reverseWordBytes(std::uint8_t* words, std::size_t count) {
  // One pointer, so that the compiler sees each word read before it is
  // written (two would make it check for overlap, and find it).
  for (std::size_t i = 0; i < count; ++i)
    reverseWord(words + 4 * i, words + 4 * i);
}

} // namespace coff2qz

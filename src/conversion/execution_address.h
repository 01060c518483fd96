// The execution address that the end record carries, and the rules by
// which a value given for it (coff2qz's and qzcmp's -x) becomes a number.
#pragma once

#include <cstdint>

namespace coff2qz {

constexpr std::int32_t kDefaultExecutionAddress = 0x30;

// Converts the value of -x: optional leading white space, an optional sign,
// then digits in base 16 after "0x"/"0X", base 8 after "0", else base 10,
// clamped to the signed 32-bit range. True only when the digits run to the
// end of `text` (the empty text gives 0); `value` is then set.
bool parseNumber(const char* text, std::int32_t& value);

} // namespace coff2qz

#include "conversion/execution_address.h"

#include <cstdint>

namespace coff2qz {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Digit value of 0-9, a-z, A-Z as 0 to 35; 36 for anything else.
unsigned digitValue(char c) {
  if (c >= '0' && c <= '9')
    return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z')
    return static_cast<unsigned>(c - 'a') + 10;
  if (c >= 'A' && c <= 'Z')
    return static_cast<unsigned>(c - 'A') + 10;
  return 36;
}

} // namespace

bool parseNumber(const char* text, std::int32_t& value) {
  const char* p = text;
  while (isSpace(*p))
    ++p;
  bool negative = false;
  if (*p == '+' || *p == '-')
    negative = *p++ == '-';
  unsigned base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  // One past the largest magnitude is enough to know that it clamps.
  constexpr std::uint64_t kMagnitudeCap = std::uint64_t{1} << 31 | 1;
  std::uint64_t magnitude = 0;
  const char* digits = p;
  for (; digitValue(*p) < base; ++p) {
    magnitude = magnitude * base + digitValue(*p);
    if (magnitude > kMagnitudeCap)
      magnitude = kMagnitudeCap;
  }
  if (p == digits) // no digits: only the empty text is a number (0)
    return *text == '\0' ? (value = 0, true) : false;
  if (*p != '\0')
    return false;
  if (negative)
    value =
        magnitude >= (std::uint64_t{1} << 31) ? INT32_MIN : -static_cast<std::int32_t>(magnitude);
  else
    value = magnitude > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(magnitude);
  return true;
}

} // namespace coff2qz

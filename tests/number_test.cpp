// The -x value conversion: bases from the prefix, 32-bit clamping, and
// validity only when every character is used.
#include <gtest/gtest.h>

#include <climits>

#include "conversion/execution_address.h"

namespace coff2qz {
namespace {

struct NumberCase {
  const char* text;
  bool valid;
  std::int32_t value; // when valid
};

TEST(ParseNumber, ConvertsOrRejectsLikeTheOptionRules) {
  const NumberCase cases[] = {
      {"4096", true, 4096},
      {"0x1000", true, 4096},
      {"0X1000", true, 4096},
      {"010", true, 8},
      {"+5", true, 5},
      {" 12", true, 12},
      {"\t\n\v\f\r 7", true, 7},
      {"-1", true, -1},
      {"-0x10", true, -16},
      {"", true, 0},
      {"0", true, 0},
      {"-0", true, 0},
      {"0xffffffff", true, INT32_MAX},
      {"4294967296", true, INT32_MAX},
      {"2147483647", true, INT32_MAX},
      {"2147483648", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},
      {"-2147483649", true, INT32_MIN},
      {"99999999999999999999999999", true, INT32_MAX},
      {"-99999999999999999999999999", true, INT32_MIN},
      {"0xAbCdEf", true, 0xABCDEF},
      {"12 ", false, 0},
      {"08", false, 0},
      {"09", false, 0},
      {"0x", false, 0},
      {"0xg", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {"- 5", false, 0},
      {"1e3", false, 0},
      {"x", false, 0},
      {"h", false, 0},
      {" ", false, 0},
      {"--5", false, 0},
      {"0x-5", false, 0},
  };
  for (const NumberCase& c : cases) {
    std::int32_t value = 12345;
    const bool valid = parseNumber(c.text, value);
    EXPECT_EQ(valid, c.valid) << '"' << c.text << '"';
    // An invalid value leaves the previous one in place.
    EXPECT_EQ(value, c.valid ? c.value : 12345) << '"' << c.text << '"';
  }
}

} // namespace
} // namespace coff2qz

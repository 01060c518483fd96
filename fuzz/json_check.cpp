/*
 * Checks JSON by recursive descent over one string with a single cursor, building no value: it
 * keeps only the first fault and the element count of an outermost array. Each grammar method is
 * entered with the cursor on its first character and, on success, leaves it just behind its last
 * one. On failure it records the fault and returns false, which its callers pass straight up. Raw
 * NULs are screened out before the parser starts, and a table of sample texts runs through the
 * same entry point to test the checker itself.
 */
#include "json_check.h"

#include <cstdint>

namespace coff2qz::fuzz {

namespace {

// Deep enough for anything the tools write; deeper is refused rather than
// recursed into.
constexpr int kMaxDepth = 64;

// Keeps a reference to the text, which must outlive the parser. The cursor and the fault are never
// reset, so an instance serves for one run.
class Parser {
public:
  explicit Parser(const std::string& text) : text_(text) {}

  JsonVerdict run() {
    JsonVerdict verdict;
    skipSpace();
    if (peek() == '[')
      verdict.topArray = true;
    std::size_t elements = 0;
    if (value(0, &elements)) {
      skipSpace();
      if (at_ != text_.size())
        fail("text after the value");
    }
    // Validity rests on the fault text alone, so every path that returns false must have gone
    // through fail() first.
    verdict.valid = fault_.empty();
    verdict.fault = fault_;
    // Meaningful only with a valid verdict: "[1] x" still leaves 1 here, as the array was complete
    // before the fault.
    verdict.topElements = elements;
    if (!verdict.valid)
      verdict.topArray = false;
    return verdict;
  }

private:
  // The end of the text reads as -1, which equals no character, so callers can compare without a
  // bounds check. The cast keeps bytes from 0x80 up positive; with a signed char, 0xFF would
  // otherwise look like the end.
  int peek() const { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1; }

  // The first fault wins, and it names the cursor's position at that moment: "[tru]" gives byte 4,
  // where the "e" was expected. The constant false lets callers return the call itself.
  bool fail(const char* what) {
    if (fault_.empty())
      fault_ = std::string(what) + " at byte " + std::to_string(at_);
    return false;
  }

  void skipSpace() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')
      ++at_;
  }

  // Does not look at what follows the word. In "truex" the caller refuses the "x", since it
  // expects a comma, a closing bracket or the end.
  bool literal(const char* word) {
    for (const char* c = word; *c != '\0'; ++c, ++at_)
      if (peek() != static_cast<unsigned char>(*c))
        return fail("not a literal");
    return true;
  }

  // `elements` counts an array's elements, where it is one.
  bool value(int depth, std::size_t* elements = nullptr) {
    // The outermost value has depth 0, so 65 nested arrays pass (depths 0 to 64) and the 66th
    // bracket is refused. This also bounds the recursion.
    if (depth > kMaxDepth)
      return fail("nested too deep");
    switch (peek()) {
    case '{':
      return object(depth);
    case '[':
      return array(depth, elements);
    case '"':
      return string();
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    default:
      // Takes everything else, the end of the text included, so an empty text fails as "a digit
      // missing at byte 0".
      return number();
    }
  }

  bool object(int depth) {
    ++at_; // {
    skipSpace();
    // An empty object is accepted only here. After a comma the loop insists on another key, which
    // is what refuses {"a": 1,}.
    if (peek() == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (peek() != '"')
        return fail("an object key that is no string");
      if (!string())
        return false;
      skipSpace();
      if (peek() != ':')
        return fail("no colon after a key");
      ++at_;
      skipSpace();
      if (!value(depth + 1))
        return false;
      skipSpace();
      if (peek() == '}') {
        ++at_;
        return true;
      }
      if (peek() != ',')
        return fail("no comma or end in an object");
      ++at_;
    }
  }

  bool array(int depth, std::size_t* elements) {
    ++at_; // [
    std::size_t count = 0;
    skipSpace();
    if (peek() == ']') {
      ++at_;
    } else {
      for (;;) {
        skipSpace();
        // Inner values get no counter, so nested arrays cannot disturb the outermost count. After
        // a comma a "]" lands here too and fails as a number, which refuses "[1,]".
        if (!value(depth + 1))
          return false;
        ++count;
        skipSpace();
        if (peek() == ']') {
          ++at_;
          break;
        }
        if (peek() != ',')
          return fail("no comma or end in an array");
        ++at_;
      }
    }
    if (elements != nullptr)
      *elements = count;
    return true;
  }

  bool digits() {
    if (peek() < '0' || peek() > '9')
      return fail("a digit missing");
    while (peek() >= '0' && peek() <= '9')
      ++at_;
    return true;
  }

  bool number() {
    if (peek() == '-')
      ++at_;
    // A leading 0 must stand alone before any fraction or exponent. For "0x10" the number ends
    // after the 0 and the caller refuses the "x".
    if (peek() == '0') {
      ++at_;
      if (peek() >= '0' && peek() <= '9')
        return fail("a leading zero");
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++at_;
      if (!digits())
        return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-')
        ++at_;
      if (!digits())
        return false;
    }
    return true;
  }

  // Four hex digits of a \u escape.
  bool hex4(std::uint32_t& value) {
    // Each digit shifts the earlier ones up by four bits, so "00e9" gives 0xE9. The end of the
    // text matches no range and fails like any wrong character.
    value = 0;
    for (int i = 0; i < 4; ++i, ++at_) {
      const int c = peek();
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        value |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return fail("a \\u escape without four hex digits");
    }
    return true;
  }

  bool escape() {
    ++at_; // backslash
    const int c = peek();
    if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
        c == 't') {
      ++at_;
      return true;
    }
    if (c != 'u')
      return fail("an escape JSON does not have");
    ++at_;
    std::uint32_t unit;
    if (!hex4(unit))
      return false;
    // The search for raw NULs in checkJson cannot see this one, which is spelled out in six
    // ordinary characters.
    if (unit == 0)
      return fail("an escaped NUL");
    if (unit >= 0xDC00 && unit <= 0xDFFF)
      return fail("a low surrogate alone");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // The cursor is now behind the first four digits, where the low half's backslash must follow
      // directly. The bounds test has to come before the look at the next character.
      if (peek() != '\\' || at_ + 1 >= text_.size() || text_[at_ + 1] != 'u')
        return fail("a high surrogate alone");
      at_ += 2;
      if (!hex4(unit))
        return false;
      if (unit < 0xDC00 || unit > 0xDFFF)
        return fail("a high surrogate without its low one");
    }
    return true;
  }

  // One UTF-8 sequence of a character from U+0080 on.
  bool utf8() {
    // Reads 0 past the end. That is no valid continuation byte, so a sequence cut short fails the
    // checks below without a length test of its own.
    const auto byte = [&](std::size_t i) {
      return at_ + i < text_.size() ? static_cast<unsigned char>(text_[at_ + i]) : 0u;
    };
    const unsigned lead = byte(0);
    std::size_t length;
    unsigned low = 0x80, high = 0xBF; // the second byte's range
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of characters below
    // U+0080.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0)
        low = 0xA0; // overlong below
      if (lead == 0xED)
        high = 0x9F; // surrogates above
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0)
        low = 0x90;
      if (lead == 0xF4)
        high = 0x8F; // past U+10FFFF above
    } else {
      return fail("a byte that starts no UTF-8 sequence");
    }
    // The narrowed range catches what a plain continuation test would pass: E0 9F BF would be
    // U+07FF, which fits in two bytes, ED A0 80 is the surrogate U+D800, and F4 90 80 80 is
    // U+110000.
    if (byte(1) < low || byte(1) > high)
      return fail("invalid UTF-8");
    for (std::size_t i = 2; i < length; ++i)
      if ((byte(i) & 0xC0) != 0x80)
        return fail("invalid UTF-8");
    at_ += length;
    return true;
  }

  bool string() {
    ++at_; // opening quote
    for (;;) {
      const int c = peek();
      // Must come before the control character test, which -1 would also satisfy.
      if (c < 0)
        return fail("a string without its end");
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20)
        return fail(c == 0 ? "a NUL" : "a raw control character in a string");
      if (c == '\\') {
        if (!escape())
          return false;
      } else if (c < 0x80) {
        ++at_;
      } else if (!utf8()) {
        return false;
      }
    }
  }

  const std::string& text_;
  std::size_t at_ = 0;
  std::string fault_;
};

} // namespace

JsonVerdict checkJson(const std::string& text) {
  // Runs ahead of the parser, so a NUL is the fault reported even where the syntax breaks earlier.
  if (text.find('\0') != std::string::npos) {
    JsonVerdict verdict;
    verdict.fault = "a NUL at byte " + std::to_string(text.find('\0'));
    return verdict;
  }
  return Parser(text).run();
}

bool checkJsonCheckerItself(std::string& failure) {
  struct Case {
    const char* text;
    // Texts with a NUL inside need an explicit length, as measuring would stop at that NUL:
    // "[1]\0" is given as 4 bytes.
    std::size_t length; // 0: up to the terminating NUL
    bool valid;
  };
  static const Case kCases[] = {
      {"[]", 0, true},
      {" [\n {\"a\": [1, -0, 0.5, 1e9, -2.5E-3, true, false, null, \"\"]}\r\n]\t", 0, true},
      {"\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9 \\uD83D\\uDE00\"", 0, true},
      {"\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD\"", 0, true},
      {"0", 0, true},
      {"", 0, false},
      {" ", 0, false},
      {"[] []", 0, false},
      {"[1,]", 0, false},
      {"{\"a\": 1,}", 0, false},
      {"[,1]", 0, false},
      {"{1: 2}", 0, false},
      {"{\"a\" 1}", 0, false},
      {"[1 2]", 0, false},
      {"[01]", 0, false},
      {"[+1]", 0, false},
      {"[1.]", 0, false},
      {"[.5]", 0, false},
      {"[1e]", 0, false},
      {"[-]", 0, false},
      {"[0x10]", 0, false},
      {"[NaN]", 0, false},
      {"[tru]", 0, false},
      {"[True]", 0, false},
      {"'a'", 0, false},
      {"\"a", 0, false},
      {"\"\\a\"", 0, false},
      {"\"\\x41\"", 0, false},
      {"\"\\u12\"", 0, false},
      {"\"\\u0000\"", 0, false},
      {"\"\\uDE00\"", 0, false},
      {"\"\\uD83D\"", 0, false},
      {"\"\\uD83D\\u0041\"", 0, false},
      {"\"a\tb\"", 0, false},
      {"\"a\nb\"", 0, false},
      {"\"\x7F\"", 0, true}, // DEL is no control character to JSON
      {"\"\xC0\x80\"", 0, false},
      {"\"\xC1\xBF\"", 0, false},
      {"\"\xE0\x9F\xBF\"", 0, false},
      {"\"\xED\xA0\x80\"", 0, false},
      {"\"\xF4\x90\x80\x80\"", 0, false},
      {"\"\xF5\x80\x80\x80\"", 0, false},
      {"\"\xC3\"", 0, false},
      {"\"\x80\"", 0, false},
      {"\"\xFF\"", 0, false},
      {"[1]\0", 4, false},
      {"[\"a\0b\"]", 7, false},
      {"[1]\v", 0, false},
      {"\xEF\xBB\xBF[]", 0, false}, // a byte order mark is no white space
  };
  for (const Case& c : kCases) {
    const std::string text(c.text,
                           c.length != 0 ? c.length : std::char_traits<char>::length(c.text));
    const JsonVerdict verdict = checkJson(text);
    if (verdict.valid != c.valid) {
      failure = "the JSON checker " + std::string(verdict.valid ? "accepts" : "refuses") + " " +
                text + (verdict.valid ? "" : " (" + verdict.fault + ")");
      return false;
    }
  }
  // The empty object and array each count as one element, whatever they hold.
  const JsonVerdict three = checkJson("[{}, [], 3]");
  if (!three.topArray || three.topElements != 3) {
    failure = "the JSON checker miscounts the elements of [{}, [], 3]";
    return false;
  }
  // Brackets balance, so depth is the only possible fault. With 66 levels, this is the shallowest
  // nesting that is refused.
  std::string deep(kMaxDepth + 2, '[');
  deep += std::string(kMaxDepth + 2, ']');
  if (checkJson(deep).valid) {
    failure = "the JSON checker accepts arrays nested too deep";
    return false;
  }
  return true;
}

} // namespace coff2qz::fuzz

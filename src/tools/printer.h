// What qzinfo shows of a file, described once: named values, objects,
// tables and lists. A printer gives the description its form: the text
// listing, or a JSON document. The printer owns the layout, the escaping,
// the separators and the nesting; the code that describes a file knows
// neither form.
//
// Both printers write as they go: what they hold at once is bounded by one
// object of the listing, never by the file.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/tool_frame.h"

namespace coff2qz {

// Where a value, an object or a list shows.
enum class Show { both, text, json };

// One value, as each form writes it.
class Value {
public:
  enum class Kind { number, address, text, letter, flag, range };

  static Value number(std::uint64_t value) { return Value(Kind::number, value); }
  // The listing shows it in hex ("0x0040"); JSON as a number.
  static Value address(std::uint64_t value) { return Value(Kind::address, value); }
  // Any bytes: the listing shows bytes that are not text as \xNN, JSON
  // gives a valid UTF-8 string.
  static Value text(std::string value);
  // A memory space's letter, a string of one character in JSON.
  static Value letter(char value);
  static Value flag(bool value) { return Value(Kind::flag, value ? 1 : 0); }
  // The words from `first` up to `end`: "0x0000-0x0010", or [0, 16].
  static Value range(std::uint64_t first, std::uint64_t end);

  std::string asText() const;
  std::string asJson() const;

private:
  Value(Kind kind, std::uint64_t value) : kind_(kind), value_(value) {}

  Kind kind_;
  std::uint64_t value_ = 0;
  std::uint64_t end_ = 0; // a range's end
  std::string text_;
};

// A named value. The listing shows it as "LABEL VALUESUFFIX" ("magic
// 0x0150", "3 section headers"); JSON as the member "KEY": VALUE.
struct Field {
  Field(const char* key, Value value, const char* label = nullptr, std::string suffix = "",
        Show show = Show::both, bool ownLine = false)
      : key(key),
        value(std::move(value)),
        label(label),
        suffix(std::move(suffix)),
        show(show),
        ownLine(ownLine) {}

  const char* key;
  Value value;
  const char* label;
  std::string suffix;
  Show show;
  // In the listing, a line of its own under its object's first line.
  bool ownLine;
};

// A count in words: "1 record", "2 records".
Field count(const char* key, std::uint64_t n, const char* singular, const char* plural,
            const char* label = nullptr);
// A field that only one form shows.
Field only(Show show, Field field);

// An object member. The listing shows an object with a `label` as one
// line ("LABEL: FIELD, FIELD"), its own-line fields and lists under it; an
// object with a `caption` as the caption's line, its members indented
// under it; and one with neither only through its members.
struct Scope {
  const char* key;
  const char* label = nullptr;
  const char* caption = nullptr;
  Show show = Show::both;
};

// A list of one-line objects: a table in the listing, one object a line
// in JSON. The listing shows the fields whose keys name its columns, in
// the columns' order; JSON the row's fields in their own order.
struct Column {
  const char* key;
  const char* title; // the header's; empty for none
  int width;
  bool left; // aligned left, else right
};
struct Table {
  const char* key;
  std::vector<Column> columns;
  const char* caption = nullptr; // a line above the header in the listing
  // Whether the listing shows the header even without a row; else the
  // caption and the header show only with the first row.
  bool headerAlways = false;
};

class Printer {
public:
  virtual ~Printer() = default;

  // One file's description, under `name`; ended by endFile, which also
  // flushes the output.
  virtual void beginFile(const std::string& name) = 0;
  virtual void endFile() = 0;
  // Whether a file's description has begun and not ended.
  virtual bool inFile() const = 0;
  // The words after the file's name in the listing's title line, which
  // heads whatever the listing shows of the file ("demo.coff: COFF
  // executable"); a file that shows nothing has none.
  virtual void title(const char* words) = 0;

  // Members of the current object: in the listing, a line of their own,
  // or in an object with a label part of its first line.
  virtual void fields(std::initializer_list<Field> fields) = 0;
  virtual void beginObject(const Scope& scope) = 0;
  virtual void endObject() = 0;

  virtual void beginTable(const Table& table) = 0;
  virtual void row(const std::vector<Field>& fields) = 0;
  virtual void endTable() = 0;

  // A list of values. In the listing, a line of its own ("LABEL: VALUE,
  // VALUE"), six values a line, or "LABEL: none".
  virtual void beginList(const char* key, const char* label, Show show = Show::both) = 0;
  virtual void item(const Value& value) = 0;
  virtual void endList() = 0;

  // Ends the document, after the last file.
  virtual void finish() = 0;
};

std::unique_ptr<Printer> makeTextPrinter(ToolOutput& out);
std::unique_ptr<Printer> makeJsonPrinter(ToolOutput& out);

} // namespace coff2qz

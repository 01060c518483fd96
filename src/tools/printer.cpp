/*
 * Turns one sequence of calls on Printer into either an indented text listing or a JSON document.
 * A caller begins a file, gives its fields, objects, tables and lists, ends them in reverse order,
 * and calls finish after the last file. A Show mark keeps an element out of one of the two forms,
 * and a hidden object hides what is nested in it through the depth count hidden_. The text printer
 * holds back titles, table headers and labelled objects until their lines are known, while the
 * JSON printer writes as it goes and uses its frames to place commas. Value renders itself for
 * both.
 */
#include "tools/printer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

namespace coff2qz {

namespace {

// ---- Text for any bytes -----------------------------------------------------

// The length of the valid UTF-8 sequence at `text[at]`, or 0 where the
// byte there starts none (overlong forms, surrogates and values past
// U+10FFFF are not valid).
std::size_t utf8Sequence(const std::string& text, std::size_t at) {
  // Past the end of the text this gives 0, which is no continuation byte, so a sequence cut off by
  // the end is found invalid without reading beyond it.
  const auto byte = [&](std::size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  const unsigned lead = byte(0);
  if (lead < 0x80)
    return 1;
  const auto continuation = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  // The leads C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF)
    return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned second = byte(1);
    // The second byte has a narrower range after these two leads: E0 A0 80 is U+0800, the lowest
    // value that needs three bytes, and ED A0 80 would be the surrogate U+D800.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F))
      return 0;
    return continuation(1) && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned second = byte(1);
    // F0 90 80 80 is U+10000 and F4 8F BF BF is U+10FFFF, the two ends of the four-byte range.
    if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
      return 0;
    return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// A JSON string of any bytes, itself valid UTF-8: quotes, backslashes and
// control characters escaped, each byte that is not part of valid UTF-8
// shown as U+FFFD.
std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8Sequence(text, at);
    const auto c = static_cast<unsigned char>(text[at]);
    // Only one byte is skipped, so that a valid sequence right after a bad byte is still found. A
    // text that ends in E2 82 gives two U+FFFD.
    if (length == 0) {
      quoted += "\xEF\xBF\xBD";
      ++at;
      continue;
    }
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      quoted += escaped;
    } else {
      quoted.append(text, at, length);
    }
    at += length;
  }
  quoted += '"';
  return quoted;
}

// Bytes for the text listing: valid UTF-8 as it is, control characters
// and bytes that are not valid UTF-8 as \xNN.
std::string shownText(const std::string& text) {
  std::string shown;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8Sequence(text, at);
    const auto c = static_cast<unsigned char>(text[at]);
    // utf8Sequence gives 1 for control characters as well, so they are tested for apart. A tab is
    // shown as \x09.
    if (length == 0 || c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
      ++at;
    } else {
      shown.append(text, at, length);
      at += length;
    }
  }
  return shown;
}

// "0x0040": at least 4 hex digits, as the listing shows addresses.
std::string hex4(std::uint64_t value) {
  char text[24];
  // Four digits are a minimum: 0x12345 keeps all five. The longest 64-bit value takes 18
  // characters, which fit.
  std::snprintf(text, sizeof text, "0x%04" PRIx64, value);
  return text;
}

// The field as the listing shows it.
std::string fieldText(const Field& field) {
  std::string text;
  // A label "size", the value 3 and the suffix " words" give "size 3 words". The suffix is
  // appended as it is, so it brings its own blank.
  if (field.label != nullptr)
    text.append(field.label).append(" ");
  text += field.value.asText();
  text += field.suffix;
  return text;
}

// `text` in a column of `width`.
void appendPadded(std::string& line, const std::string& text, const Column& column) {
  const std::size_t width = static_cast<std::size_t>(column.width);
  // The width is a minimum too: a longer text is not cut but pushes the rest of its line to the
  // right.
  const std::size_t padding = text.size() < width ? width - text.size() : 0;
  if (!column.left)
    line.append(padding, ' ');
  line += text;
  if (column.left)
    line.append(padding, ' ');
}

// ---- The text listing ---------------------------------------------------------

class TextPrinter final : public Printer {
public:
  explicit TextPrinter(ToolOutput& out) : out_(out) {}

  // Writes nothing yet: put() writes the title before the file's first line, so a file without
  // lines leaves no trace. title() has to be called after this, which clears its words.
  void beginFile(const std::string& name) override {
    name_ = name;
    titleWords_.clear();
    titled_ = false;
    inFile_ = true;
  }
  void endFile() override {
    // A header that waited for a row or a line that never came.
    pending_.clear();
    inFile_ = false;
    out_.flush();
  }
  bool inFile() const override { return inFile_; }
  void title(const char* words) override { titleWords_ = words; }

  void fields(std::initializer_list<Field> fields) override {
    if (hidden_ != 0)
      return;
    // Inside a labelled object nothing is written yet: the fields are kept for endObject, as parts
    // of its first line or as lines under it.
    Object* const labelled = innermostLabelled();
    std::string line;
    // Fields with a line of their own come after the joined ones, whatever their place in the
    // list: a, b with its own line, c gives "a, c" and then "b".
    std::string ownLines; // after the line
    for (const Field& field : fields) {
      if (field.show == Show::json)
        continue;
      if (labelled != nullptr) {
        (field.ownLine ? labelled->lines : labelled->head).push_back(fieldText(field));
      } else if (field.ownLine) {
        ownLines += indentation() + fieldText(field) + "\n";
      } else {
        line += line.empty() ? indentation() : ", ";
        line += fieldText(field);
      }
    }
    if (!line.empty())
      line += "\n";
    if (!line.empty() || !ownLines.empty())
      put(line + ownLines);
  }

  void beginObject(const Scope& scope) override {
    // Hidden objects are pushed as well, so that endObject pops the entry that matches it.
    objects_.emplace_back();
    Object& object = objects_.back();
    object.scope = scope;
    object.hidden = hidden_ != 0 || scope.show == Show::json;
    if (object.hidden) {
      ++hidden_;
      return;
    }
    if (scope.label != nullptr) {
      // Its own lines line up under its first value.
      object.ownIndent = indentation().size() + std::strlen(scope.label) + 2;
      return;
    }
    if (scope.caption != nullptr) {
      put(indentation() + scope.caption + ":\n");
      indent_ += 2;
    }
  }

  void endObject() override {
    // Taken off the stack before it is written; from here on innermostLabelled() would find an
    // outer object, not this one.
    const Object object = std::move(objects_.back());
    objects_.pop_back();
    if (object.hidden) {
      --hidden_;
      return;
    }
    // A label goes before a caption in beginObject too, so the indentation is taken back only
    // where it was added.
    if (object.scope.label == nullptr) {
      if (object.scope.caption != nullptr)
        indent_ -= 2;
      return;
    }
    std::string text = indentation() + object.scope.label + ":";
    for (std::size_t i = 0; i < object.head.size(); ++i)
      text.append(i == 0 ? " " : ", ").append(object.head[i]);
    text += "\n";
    for (const std::string& line : object.lines)
      text.append(object.ownIndent, ' ').append(line).append("\n");
    put(text);
  }

  void beginTable(const Table& table) override {
    table_ = table;
    rows_ = 0;
    if (hidden_ != 0)
      return;
    // The header waits in pending_ for the next put(), so that a table without rows can be dropped
    // whole. This also discards a header still waiting from a table before.
    pending_.clear();
    if (table.caption != nullptr)
      pending_ = indentation() + table.caption + ":\n";
    pending_ += columnsLine([](const Column& column) { return std::string(column.title); });
  }

  void row(const std::vector<Field>& fields) override {
    ++rows_;
    if (hidden_ != 0)
      return;
    // Fields are matched to columns by key, so their order in the row does not matter. A column
    // without a field for the listing stays blank.
    put(columnsLine([&](const Column& column) {
      for (const Field& field : fields)
        if (field.show != Show::json && std::strcmp(field.key, column.key) == 0)
          return fieldText(field);
      return std::string();
    }));
  }

  void endTable() override {
    // With headerAlways the header goes on waiting and appears before the next line of the file,
    // if one comes.
    if (rows_ == 0 && !table_.headerAlways)
      pending_.clear();
  }

  void beginList(const char* key, const char* label, Show show) override {
    (void)key;
    list_ = List{};
    list_.hidden = hidden_ != 0 || show == Show::json;
    if (list_.hidden)
      return;
    Object* const labelled = innermostLabelled();
    // Lines after the first start under its first value.
    list_.continuation =
        (labelled != nullptr ? labelled->ownIndent : indentation().size()) + std::strlen(label) + 1;
    list_.text = std::string(label) + ":";
  }

  void item(const Value& value) override {
    if (list_.hidden)
      return;
    constexpr int kValuesALine = 6;
    // The line is broken when a seventh value arrives, not after the sixth, so a list of exactly
    // six ends without a comma. Thirteen values take lines of 6, 6 and 1.
    if (list_.onLine == kValuesALine) {
      list_.text.append(",\n").append(list_.continuation, ' ');
      list_.onLine = 0;
    }
    list_.text.append(list_.onLine == 0 ? " " : ", ").append(value.asText());
    ++list_.onLine;
    list_.any = true;
  }

  void endList() override {
    if (list_.hidden)
      return;
    if (!list_.any)
      list_.text += " none";
    // Under a labelled object the list becomes one of its gathered lines and is written by
    // endObject.
    if (Object* const labelled = innermostLabelled())
      labelled->lines.push_back(std::move(list_.text));
    else
      put(indentation() + list_.text + "\n");
    list_ = List{};
  }

  void finish() override {}

private:
  // One open object. Its texts are gathered only if it has a label; otherwise the entry just
  // records what endObject has to undo.
  struct Object {
    Scope scope{nullptr};
    bool hidden = false;
    std::size_t ownIndent = 0;
    std::vector<std::string> head;  // the first line's fields
    std::vector<std::string> lines; // the lines under it
  };
  struct List {
    bool hidden = false;
    bool any = false;
    int onLine = 0;
    std::size_t continuation = 0;
    std::string text;
  };

  std::string indentation() const { return std::string(static_cast<std::size_t>(indent_), ' '); }

  // The object whose lines are being gathered, if any: a labelled object
  // is written whole at its end.
  Object* innermostLabelled() {
    // Searched from the innermost outwards, so the fields of an unlabelled object go to the
    // nearest labelled one around it. The pointer holds only until objects_ changes.
    for (auto object = objects_.rbegin(); object != objects_.rend(); ++object)
      if (object->scope.label != nullptr)
        return &*object;
    return nullptr;
  }

  // A table's line: each column's text as `textOf` gives it; a last
  // column that is empty is left out with its separator.
  template <typename TextOf>
  std::string columnsLine(TextOf textOf) const {
    std::string line = indentation();
    const std::vector<Column>& columns = table_.columns;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const std::string text = textOf(columns[i]);
      // Blank columns before the last keep their width, so that the columns after them stay
      // aligned.
      if (i + 1 == columns.size() && text.empty())
        break;
      if (i != 0)
        line += "  ";
      appendPadded(line, text, columns[i]);
    }
    return line + "\n";
  }

  // Writes `text`, after the file's title where it is the first of the
  // file shown, and after a table's header that waits for it.
  void put(const std::string& text) {
    // The title comes before the waiting header, and both before the text. The words follow the
    // colon directly, so a blank between them must be part of the words. The name goes through
    // shownText, so that a newline in it cannot break the line.
    if (!titled_) {
      std::string title = anyTitled_ ? "\n" : "";
      title += shownText(name_) + ":" + titleWords_ + "\n";
      out_.write(title);
      titled_ = anyTitled_ = true;
    }
    if (!pending_.empty()) {
      out_.write(pending_);
      pending_.clear();
    }
    out_.write(text);
  }

  ToolOutput& out_;
  std::string name_;
  std::string titleWords_;
  bool inFile_ = false;
  bool titled_ = false;
  bool anyTitled_ = false; // a title shown, for the blank line before the next
  std::string pending_;
  // Starts at 2, so that a file's lines stand in from its title.
  int indent_ = 2;
  int hidden_ = 0; // the depth of objects that only JSON shows
  std::vector<Object> objects_;
  Table table_;
  std::size_t rows_ = 0;
  List list_;
};

// ---- The JSON document ----------------------------------------------------------

class JsonPrinter final : public Printer {
public:
  // The array is opened here and closed by finish(), so a run without files still gives valid
  // JSON, an empty array.
  explicit JsonPrinter(ToolOutput& out) : out_(out) { out_.write("[\n"); }

  void beginFile(const std::string& name) override {
    // The comma goes before a file rather than after it, because only then is it known that
    // another one follows.
    out_.write(std::string(files_ == 0 ? "" : ",\n") + "  {\n    \"path\": " + jsonString(name));
    // The path just written is the file object's first member, so the frame starts with a count of
    // 1.
    frames_.assign(1, Frame{true, 1, 4});
  }
  void endFile() override {
    out_.write("\n  }");
    // An empty stack is also what inFile() takes as being outside a file.
    frames_.clear();
    ++files_;
    out_.flush();
  }
  bool inFile() const override { return !frames_.empty(); }
  void title(const char*) override {}

  void fields(std::initializer_list<Field> fields) override {
    if (hidden_ != 0)
      return;
    std::string text;
    for (const Field& field : fields)
      if (field.show != Show::text)
        appendMember(text, field.key, field.value.asJson());
    out_.write(text);
  }

  void beginObject(const Scope& scope) override {
    // Once hidden, nested objects are counted whatever their own mark, so that hidden_ returns to
    // 0 only at the end of the outermost one.
    if (hidden_ != 0 || scope.show == Show::text) {
      ++hidden_;
      hiddenObjects_.push_back(true);
      return;
    }
    // One flag for each open object tells endObject whether a brace was written. Hidden objects
    // have no frame, so the size of frames_ could not tell.
    hiddenObjects_.push_back(false);
    std::string text;
    appendMember(text, scope.key, "{");
    out_.write(text);
    // Pushed after the member's key was written, since that belongs to the parent. The parent's
    // indentation is passed on so that the rows of a table inside line up with the file's members.
    frames_.push_back(Frame{false, 0, frames_.back().indent});
  }
  void endObject() override {
    const bool hidden = hiddenObjects_.back();
    hiddenObjects_.pop_back();
    if (hidden) {
      --hidden_;
      return;
    }
    frames_.pop_back();
    out_.write("}");
  }

  void beginTable(const Table& table) override {
    rows_ = 0;
    if (hidden_ != 0)
      return;
    std::string text;
    appendMember(text, table.key, "[");
    out_.write(text);
  }
  void row(const std::vector<Field>& fields) override {
    if (hidden_ != 0)
      return;
    // A row counts its members in a frame of its own, so its commas do not depend on the object
    // around it.
    Frame object{false, 0, 0};
    std::string text = rows_++ == 0 ? "\n" : ",\n";
    // In a file's object, with an indentation of 4, the rows start at column 6.
    text.append(static_cast<std::size_t>(frames_.back().indent) + 2, ' ').append("{");
    for (const Field& field : fields)
      if (field.show != Show::text)
        appendMember(text, field.key, field.value.asJson(), object);
    out_.write(text + "}");
  }
  void endTable() override {
    if (hidden_ != 0)
      return;
    // Without rows the bracket closes on the same line, as "[]".
    if (rows_ == 0) {
      out_.write("]");
      return;
    }
    out_.write("\n" + std::string(static_cast<std::size_t>(frames_.back().indent), ' ') + "]");
  }

  void beginList(const char* key, const char*, Show show) override {
    // A list needs its own flag, since it can be hidden while hidden_ is 0.
    listHidden_ = hidden_ != 0 || show == Show::text;
    if (listHidden_)
      return;
    std::string text;
    appendMember(text, key, "[");
    out_.write(text);
    items_ = 0;
  }
  void item(const Value& value) override {
    if (listHidden_)
      return;
    out_.write((items_++ == 0 ? "" : ", ") + value.asJson());
  }
  void endList() override {
    if (!listHidden_)
      out_.write("]");
  }

  // To be called once, after the last endFile(); without it the array stays open.
  void finish() override { out_.write("\n]\n"); }

private:
  // An object being written: a file's object has a member a line.
  struct Frame {
    bool lines;
    std::size_t members;
    int indent;
  };

  void appendMember(std::string& text, const char* key, const std::string& value) {
    appendMember(text, key, value, frames_.back());
  }
  static void appendMember(std::string& text, const char* key, const std::string& value,
                           Frame& frame) {
    // A file's members can always start with a comma, as the path comes before them. In an object
    // on one line the count tells whether one is needed.
    if (frame.lines)
      text.append(",\n").append(static_cast<std::size_t>(frame.indent), ' ');
    else if (frame.members != 0)
      text += ", ";
    ++frame.members;
    // The key is written unescaped, so it must not contain quotes, backslashes or control
    // characters.
    text.append("\"").append(key).append("\": ").append(value);
  }

  ToolOutput& out_;
  std::size_t files_ = 0;
  std::vector<Frame> frames_;
  std::vector<bool> hiddenObjects_;
  int hidden_ = 0; // the depth of objects that only the listing shows
  std::size_t rows_ = 0;
  std::size_t items_ = 0;
  bool listHidden_ = false;
};

} // namespace

Value Value::text(std::string value) {
  Value made(Kind::text, 0);
  made.text_ = std::move(value);
  return made;
}

// Converted through unsigned char so that a negative char is not sign-extended when it is widened.
Value Value::letter(char value) { return Value(Kind::letter, static_cast<unsigned char>(value)); }

Value Value::range(std::uint64_t first, std::uint64_t end) {
  Value made(Kind::range, first);
  made.end_ = end;
  return made;
}

std::string Value::asText() const {
  switch (kind_) {
  case Kind::number:
    return std::to_string(value_);
  case Kind::address:
    return hex4(value_);
  case Kind::text:
    return shownText(text_);
  case Kind::letter:
    return std::string(1, static_cast<char>(value_));
  case Kind::flag:
    return value_ != 0 ? "yes" : "no";
  case Kind::range:
    // Both ends are shown as given, with nothing taken off the second: 0 and 1024 give
    // "0x0000-0x0400".
    return hex4(value_) + "-" + hex4(end_);
  }
  return "";
}

std::string Value::asJson() const {
  switch (kind_) {
  case Kind::number:
  // JSON has no hexadecimal numbers, so an address is written in decimal: 0x0040 becomes 64.
  case Kind::address:
    return std::to_string(value_);
  case Kind::text:
    return jsonString(text_);
  case Kind::letter:
    // Not escaped, unlike a text, so the letter must be printable ASCII other than a quote or a
    // backslash.
    return std::string("\"") + static_cast<char>(value_) + "\"";
  case Kind::flag:
    return value_ != 0 ? "true" : "false";
  case Kind::range:
    return "[" + std::to_string(value_) + ", " + std::to_string(end_) + "]";
  }
  return "";
}

Field count(const char* key, std::uint64_t n, const char* singular, const char* plural,
            const char* label) {
  // Only 1 takes the singular, so 0 gives "0 words". The noun is a suffix, which the listing alone
  // shows; JSON gets the bare number.
  return Field{key, Value::number(n), label, std::string(" ") + (n == 1 ? singular : plural)};
}

Field only(Show show, Field field) {
  // `field` is a copy, so the caller's own field keeps its mark.
  field.show = show;
  return field;
}

std::unique_ptr<Printer> makeTextPrinter(ToolOutput& out) {
  return std::unique_ptr<Printer>(new TextPrinter(out));
}

std::unique_ptr<Printer> makeJsonPrinter(ToolOutput& out) {
  return std::unique_ptr<Printer>(new JsonPrinter(out));
}

} // namespace coff2qz

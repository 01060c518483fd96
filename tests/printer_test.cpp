// The two printers of one description: every part that qzinfo uses, with
// the layout each form gives it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tools/printer.h"

namespace coff2qz {
namespace {

// Describes three files through `printer`: one that uses every part, one
// that shows nothing, and one with a header that waits for a line.
void describe(Printer& printer) {
  printer.beginFile("a\x01.bin");
  // The title follows the name and its colon in the listing; the document has no member for it.
  printer.title(" thing");
  printer.fields({only(Show::json, {"kind", Value::text("sample")})});
  // A column gives its key for the document, its heading in the listing, its width, and whether it
  // is aligned at the left. Width 3 at the right puts two spaces before 1 and one before 22.
  printer.beginTable({"rows",
                      {{"n", "n", 3, false}, {"name", "name", 4, true}, {"note", "", 0, true}},
                      "some rows"});
  // With its quotation mark the name is 3 characters long and the column 4, so this line of the
  // listing ends in a space even though the note is empty.
  printer.row({{"n", Value::number(1)},
               {"name", Value::text("ab\"")},
               only(Show::text, {"note", Value::text("")})});
  // The byte C0 takes four characters in the listing, so this name is 5 wide in a column of 4 and
  // pushes the note along. The key "odd" belongs to no column: the document adds it to the row.
  printer.row({{"n", Value::number(22)},
               {"name", Value::text("\xC0x")},
               only(Show::text, {"note", Value::text("(odd)")}),
               only(Show::json, {"odd", Value::flag(true)})});
  printer.endTable();
  // A table without rows shows nothing in the listing.
  printer.beginTable({"none", {{"n", "n", 3, false}}, "no rows"});
  printer.endTable();
  // Both go on one line of the listing, "at 0x0040, 1 item", while the document keeps the plain
  // numbers 64 and 1. A count of 1 takes the first of the two nouns.
  printer.fields({{"at", Value::address(0x40), "at"}, count("items", 1, "item", "items")});
  printer.beginObject({"map", nullptr, "a map"});
  printer.beginObject({"I", "I"});
  printer.fields({{"used", Value::number(3), nullptr, " used"},
                  {"picture", Value::text("|#.|"), nullptr, "", Show::text, true}});
  printer.beginList("ranges", "ranges");
  // Six ranges fill a line of the listing, so seven are the fewest that make it go on below,
  // aligned under the first. The last one, for i = 6, is 12 to 13.
  for (unsigned i = 0; i < 7; ++i)
    printer.item(Value::range(i * 2, i * 2 + 1));
  printer.endList();
  // Described after the picture and the ranges, yet the listing has it on the label's line, "I: 3
  // used, 0 over". The listing's printer therefore has to hold back those lines until no more
  // fields can come; the document keeps the order of the calls.
  printer.fields({{"over", Value::number(0), nullptr, " over"}});
  printer.endObject();
  printer.beginObject({"X", "X"});
  // Unlike the table without rows above, a list without items does show in the listing, as
  // "ranges: none".
  printer.beginList("ranges", "ranges");
  printer.endList();
  printer.endObject();
  printer.endObject();
  // Show::json on the object hides what it holds as well: neither the message nor the list names a
  // form, and the listing has neither.
  printer.beginObject({"error", nullptr, nullptr, Show::json});
  printer.fields({{"message", Value::text("bad")}});
  printer.beginList("more", "more");
  printer.item(Value::text("x"));
  printer.endList();
  printer.endObject();
  printer.endFile();

  // Nothing of it shows in the listing: no title either.
  printer.beginFile("b");
  // The final true asks for the column header even without rows. No line follows it in this file,
  // so the listing drops the header, the name and the blank line between files alike.
  printer.beginTable({"rows", {{"n", "n", 3, false}}, nullptr, true});
  printer.endTable();
  printer.endFile();

  // The header that shows without rows waits for the next line.
  printer.beginFile("c");
  printer.beginTable({"rows", {{"n", "n", 3, false}, {"m", "m", 2, false}}, nullptr, true});
  printer.endTable();
  printer.fields({{"end", Value::number(5), "end"}});
  // The listing puts "ok yes" before the own line, although it is described second; the document
  // keeps the order given.
  printer.fields({{"own", Value::text("own line"), nullptr, "", Show::both, true},
                  {"ok", Value::flag(true), "ok"}});
  // Own-line fields alone, outside any labelled object: their lines all the same.
  printer.fields({{"alone", Value::text("a line alone"), nullptr, "", Show::both, true},
                  {"second", Value::text("and another"), nullptr, "", Show::both, true}});
  printer.beginList("list", "list");
  printer.item(Value::number(1));
  printer.item(Value::number(2));
  printer.endList();
  // What one form alone shows, whatever it holds.
  printer.beginObject({"textOnly", nullptr, nullptr, Show::text});
  // An object with neither label nor heading adds no indentation: its parts stand in the listing
  // as if they were the file's own.
  printer.fields({{"seven", Value::number(7), "seven"}});
  printer.beginList("eight", "eight");
  printer.item(Value::number(8));
  printer.endList();
  printer.beginObject({"labelled", "labelled"});
  printer.fields({{"x", Value::number(1), "x"}});
  printer.beginList("l", "l");
  printer.item(Value::number(2));
  printer.endList();
  printer.endObject();
  printer.beginTable({"t", {{"n", "n", 2, false}}});
  printer.row({{"n", Value::number(4)}});
  printer.endTable();
  printer.endObject();
  printer.beginObject({"jsonOnly", nullptr, nullptr, Show::json});
  printer.beginObject({"labelled", "labelled"});
  printer.fields({{"y", Value::number(5), "y"}});
  printer.endObject();
  printer.beginTable({"inner", {{"n", "n", 3, false}}});
  printer.row({{"n", Value::number(9)}});
  printer.endTable();
  printer.endObject();
  // The hidden table's header does not wait for the next line shown.
  printer.fields({{"after", Value::number(6), "after"}});
  // A row without a value for a column leaves the column empty.
  printer.beginTable({"gaps", {{"a", "a", 3, false}, {"b", "b", 3, true}, {"c", "c", 1, false}}});
  // The value for b comes last and for the document alone. The listing leaves the three characters
  // of b blank between 1 and 3, and the document has the members in the order a, c, b.
  printer.row({{"a", Value::number(1)},
               {"c", Value::number(3)},
               only(Show::json, {"b", Value::number(2)})});
  printer.endTable();
  printer.endFile();
  printer.finish();
}

// Sends the whole description through the printer that `make` builds and returns the bytes
// written, so both forms are tested against the very same calls.
std::string printed(std::unique_ptr<Printer> (*make)(ToolOutput&)) {
  std::FILE* const file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  {
    // The inner block destroys the printer and then its output, in reverse order of declaration,
    // so whatever they write as they end is in the file before it is read back.
    ToolOutput out(file);
    const std::unique_ptr<Printer> printer = make(out);
    describe(*printer);
    EXPECT_TRUE(out.firstFailure().empty()) << out.firstFailure();
  }
  // A stream that was written to has to be repositioned before it may be read.
  std::rewind(file);
  std::string text;
  char buffer[4096];
  std::size_t got;
  // Appending by length keeps bytes of value 0 in the text, so a stray one makes the comparison
  // fail.
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) != 0)
    text.append(buffer, got);
  std::fclose(file);
  return text;
}

TEST(Printer, TheListingOfADescription) {
  EXPECT_EQ(printed(makeTextPrinter),
            "a\\x01.bin: thing\n"
            "  some rows:\n"
            "    n  name\n"
            // A column keeps its width where the one after it is left out.
            "    1  ab\" \n"
            "   22  \\xc0x  (odd)\n"
            "  at 0x0040, 1 item\n"
            "  a map:\n"
            "    I: 3 used, 0 over\n"
            "       |#.|\n"
            "       ranges: 0x0000-0x0001, 0x0002-0x0003, 0x0004-0x0005, 0x0006-0x0007,"
            " 0x0008-0x0009, 0x000a-0x000b,\n"
            "               0x000c-0x000d\n"
            "    X:\n"
            "       ranges: none\n"
            "\n"
            "c:\n"
            "    n   m\n"
            "  end 5\n"
            "  ok yes\n"
            "  own line\n"
            "  a line alone\n"
            "  and another\n"
            "  list: 1, 2\n"
            "  seven 7\n"
            "  eight: 8\n"
            "  labelled: x 1\n"
            "            l: 2\n"
            "   n\n"
            "   4\n"
            "  after 6\n"
            "    a  b    c\n"
            "    1       3\n");
}

// Rows of a table take a line each, while objects and lists run on in theirs. The bytes EF BF BD
// are U+FFFD, which stands for the byte C0 that is not valid UTF-8.
TEST(Printer, TheDocumentOfTheSameDescription) {
  EXPECT_EQ(
      printed(makeJsonPrinter),
      "[\n"
      "  {\n"
      "    \"path\": \"a\\u0001.bin\",\n"
      "    \"kind\": \"sample\",\n"
      "    \"rows\": [\n"
      "      {\"n\": 1, \"name\": \"ab\\\"\"},\n"
      "      {\"n\": 22, \"name\": \"\xEF\xBF\xBDx\", \"odd\": true}\n"
      "    ],\n"
      "    \"none\": [],\n"
      "    \"at\": 64,\n"
      "    \"items\": 1,\n"
      "    \"map\": {\"I\": {\"used\": 3, \"ranges\": [[0, 1], [2, 3], [4, 5], [6, 7], [8, 9],"
      " [10, 11], [12, 13]], \"over\": 0}, \"X\": {\"ranges\": []}},\n"
      "    \"error\": {\"message\": \"bad\", \"more\": [\"x\"]}\n"
      "  },\n"
      "  {\n"
      "    \"path\": \"b\",\n"
      "    \"rows\": []\n"
      "  },\n"
      "  {\n"
      "    \"path\": \"c\",\n"
      "    \"rows\": [],\n"
      "    \"end\": 5,\n"
      "    \"own\": \"own line\",\n"
      "    \"ok\": true,\n"
      "    \"alone\": \"a line alone\",\n"
      "    \"second\": \"and another\",\n"
      "    \"list\": [1, 2],\n"
      "    \"jsonOnly\": {\"labelled\": {\"y\": 5}, \"inner\": [\n"
      "      {\"n\": 9}\n"
      "    ]},\n"
      "    \"after\": 6,\n"
      "    \"gaps\": [\n"
      "      {\"a\": 1, \"c\": 3, \"b\": 2}\n"
      "    ]\n"
      "  }\n"
      "]\n");
}

} // namespace
} // namespace coff2qz

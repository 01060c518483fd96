// The load image writer and its listing.
//
// Image layout, every field big-endian:
//   "Q&Z"                                     signature, 3 bytes
//   type(1) length(2) address(2) data(length)  one block record per record
//   3 0x0000 exec(2) 0x00                      end record, 6 bytes
// Types 0, 1, 2 are the spaces I, X, Y; addresses keep their low 16 bits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "coff/block_words.h"
#include "image/block_table.h"

namespace coff2qz {

// Running sizes of the records written, for the listing's totals line.
struct Totals {
  std::uint64_t inTotal = 0;  // bytes of all block records
  std::uint64_t outTotal = 0; // the same plus the end record's header
};

// The longest data a block record carries: its length field is taken as a
// signed 16-bit count.
constexpr std::uint16_t kMaxRecordBytes = 32767;

// The most whole words of a space that one record carries.
constexpr std::uint32_t maxRecordWords(MemorySpace space) {
  return kMaxRecordBytes / wordWidth(space);
}
static_assert(maxRecordWords(MemorySpace::I) == 8191 && maxRecordWords(MemorySpace::X) == 16383,
              "records of 8191 words of I, 16383 of X or Y");

constexpr std::uint8_t kEndRecordType = 3;
constexpr std::uint32_t kRecordHeaderBytes = 5;

// Writes one record. `data` null writes the end record (its type and
// length are fixed) with `address` as the execution address; otherwise a
// block record of `length` data bytes. False when a write fails.
bool writeRecord(std::FILE* out, std::uint8_t type, const std::uint8_t* data, std::uint16_t length,
                 std::uint32_t address);

// Writes a block record of `byteCount` (1 to 32767) bytes, adds its size to
// the totals and ends its listing line with the sizes; with `data` null,
// the record's header alone, its data to follow. A `byteCount` of 0
// instead writes the end record with `executionAddress` and adds the
// totals line. False when a write to `out` fails. With `out` null nothing
// is written, and with `listing` null nothing is listed.
bool writeBlock(std::FILE* out, MemorySpace space, const std::uint8_t* data,
                std::uint16_t byteCount, std::uint32_t address, std::int32_t executionAddress,
                Totals& totals, std::string* listing);

// Writes the whole image for `table` to `out`, the words read through
// `words` (needed only with `out`), and adds its listing to
// `listing`: one record and one listing line per record's worth of a
// block, in table order (a block too large for one record takes several,
// in address order; a block of no words takes none), then the end record
// and the totals line. Stops at the first failed write and returns false;
// neither flushes nor closes `out`. A read of the input that fails does
// not stop it: `words` tells of it. Either may be null: the listing alone,
// held until it can be delivered, or the image alone. Throws bad_alloc
// when the listing finds no memory.
bool writeLoadImage(std::FILE* out, const BlockTable& table, BlockWords* words,
                    std::int32_t executionAddress, Totals& totals, std::string* listing);

// Writes the listing of the image for `table` to `to` as writeLoadImage
// makes it, a part at a time, so that what it holds at once stays small
// however long the listing is. False when a write fails; throws bad_alloc
// when it finds no memory.
bool putListing(const BlockTable& table, std::int32_t executionAddress, std::FILE* to);

// The listing's numbers, written digit by digit (printf's machinery would
// cost more than the words, with a line for each block): `value` in
// decimal, padded with spaces on the left to `width` characters (at most
// 20 characters, or `width`); "0x" and `value` in lowercase hexadecimal,
// at least 4 digits (at most 10 characters). Each returns the end of what
// it wrote at `to`; the others append the same to `text`.
char* putDecimal(char* to, std::uint64_t value, std::size_t width = 0);
char* putAddress(char* to, std::uint32_t value);
void appendDecimal(std::string& text, std::uint64_t value);
void appendAddress(std::string& text, std::uint32_t value);

} // namespace coff2qz

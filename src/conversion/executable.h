// A COFF executable into the block table, as the converter takes it: the
// file header, then every section header in file order, each loadable
// section's words into its block. What became of each section, and every
// text the converter says about the input, come from here alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "coff/coff_reader.h"
#include "image/block_table.h"

namespace coff2qz {

// Why the converter refuses an input; `none` where it converts it.
enum class Rejection {
  none,
  unreadable,      // a read error
  notCoff,         // no magic number in either byte order
  notExecutable,   // F_EXEC is clear
  badSectionSize,  // a loadable section of 2^31 bytes or more
  tooManySections, // a section that the full table could not take
  outOfMemory,
};

enum class SectionFate {
  loaded,   // its words went into block `block`
  empty,    // s_size 0, whatever the flags
  bss,      // STYP_BSS with contents: nothing to load
  rejected, // the section the conversion stopped at
};

// What became of one section header.
struct SectionReport {
  std::uint32_t index = 0; // in the section table, from 0
  SectionHeader header;
  SectionFate fate = SectionFate::empty;
  // When loaded: its space, its word count (0 for 1 to 3 bytes) and the
  // block, in table order, that it joined or opened.
  MemorySpace space = MemorySpace::I;
  std::uint32_t wordCount = 0;
  std::size_t block = 0;
};

struct CoffReading {
  Rejection rejection = Rejection::none;
  FileHeader header;
  // Section headers read, in file order; those after them begin at or past
  // the end of the input (they read as all ones, BSS) and are not read.
  std::uint32_t sectionsRead = 0;
  // Bytes that the format reads but that lie past the end of the input,
  // and so read as all ones: of the file header, of the section headers
  // (those not read among them) and of the loaded sections' contents.
  // Where it is not 0, `inputEnd` is the size of the input.
  std::uint64_t bytesPastEnd = 0;
  std::uint64_t inputEnd = 0;
  int readError = 0; // for `unreadable`: the errno of the failed read
};

// Reads the executable from `input` into `table`, stopping at the first
// rejection. Where `sections` is not null, each section header read is
// added to it with its fate, the rejected one included.
CoffReading readCoffImage(CoffInput& input, BlockTable& table,
                          std::vector<SectionReport>* sections = nullptr);

// The converter's one message for a rejection (no newline), naming the
// input as `inputPath`.
std::string rejectionMessage(Rejection rejection, const char* inputPath);

// The same without the file's name, for a tool that names the file itself
// ("not executable"); empty for none.
std::string rejectionReason(Rejection rejection);

// Where the input ends and what read as all ones for it, empty where
// nothing did: "IN ends at byte N; M bytes of its contents read as 0xFF".
std::string endOfInputNote(const CoffReading& reading, const char* inputPath);

// Whether `block` passes word address 0xffff, so that its records' 16-bit
// addresses wrap.
bool wraps(const Block& block);

// Appends to `text`, for such a block, "block N (S 0xFIRST-0xEND) passes
// word address 0xffff: its words load modulo 0x10000", END as the listing
// shows it (modulo 2^32). `index` is its place in the table.
void appendWrapNote(std::string& text, std::size_t index, const Block& block);

// Appends "blocks A and B overlap in S (0xFIRST-0xEND and 0xFIRST-0xEND)",
// for block B, at `index` in the table, that takes words of the earlier
// block A, at `earlierIndex`: the ranges as the listing shows them.
void appendOverlapNote(std::string& text, std::size_t earlierIndex, const Block& earlier,
                       std::size_t index, const Block& block);

// The warnings shown for one input; the rest are counted.
constexpr std::size_t kShownWarnings = 20;

} // namespace coff2qz

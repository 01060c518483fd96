// make-bench-inputs DIR: writes the benchmark's COFF inputs into DIR.
//
//   big.coff, big-le.coff  4 sections of 64 MiB in I, back to back
//   ascending.coff         65535 sections of 16 words, contiguous, ascending
//   descending.coff        the same sections offered in descending order
//   wide.coff              3000 separate blocks, then 62000 sections that
//                          each join the last block
//   interleaved.coff       3900 runs of 16 contiguous sections, offered
//                          round-robin, so that 3900 blocks grow side by side
//   scattered.coff         the sections of ascending.coff, whose contents
//                          come in turn from 8 regions 512 KiB apart
//   big.elf                an x86-64 ELF executable whose allocated
//                          sections hold the contents of big.coff, for
//                          objcopy -O binary to copy out
//
// and the shapes of programs that users convert, random words in I, X and
// Y by turns, each section 16 words past the end of the one before in its
// space, in big-endian and little-endian files:
//
//   typical.coff, typical-le.coff  60 sections of 1667 words (400 KB)
//   small.coff, small-le.coff      6 sections of 853 words (20 KB)
//   full.coff, full-le.coff        64 Ki words in each of I, X and Y
//
// with, for each of the three, NAME.elf: an x86-64 ELF executable whose
// allocated sections hold the same bytes, back to back, for a
// general-purpose converter to copy out (objcopy -O binary).
//
// Section headers come from the fixture builder; contents are streamed
// behind them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fixture/coff_fixture.h"

namespace {

using coff2qz::fixture::Description;
using coff2qz::fixture::Order;
using coff2qz::fixture::Section;

constexpr std::uint32_t kSmallWords = 16;

struct Planned {
  std::uint32_t address;
  std::uint32_t words;
  // Bytes from the start of the contents to this section's; by default
  // just behind the previous section's.
  std::int64_t contentsOffset = -1;
};

// The bytes that the contents of a shape repeat, a megabyte at a time.
std::vector<std::uint8_t> contentsChunk() {
  std::vector<std::uint8_t> chunk(1 << 20);
  for (std::size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = static_cast<std::uint8_t>(i * 31 + (i >> 10));
  return chunk;
}

// Writes a file with one section per entry of `sections`, in that order,
// each in I, with contents laid out behind the table.
bool writeInput(const std::string& path, Order order, const std::vector<Planned>& sections) {
  Description d;
  d.order = order;
  const std::uint64_t contentsStart = 20 + 40 * std::uint64_t{sections.size()};
  std::uint64_t contents = contentsStart;
  for (const Planned& planned : sections) {
    Section s;
    s.name = ".text";
    s.paddr = planned.address;
    s.size = planned.words * 4;
    s.scnptr = static_cast<std::uint32_t>(
        planned.contentsOffset < 0
            ? contents
            : contentsStart + static_cast<std::uint64_t>(planned.contentsOffset));
    s.flags = 0x20;
    d.sections.push_back(s);
    contents += std::uint64_t{planned.words} * 4;
  }
  const std::vector<std::uint8_t> headers = coff2qz::fixture::build(d);
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr)
    return false;
  bool ok = std::fwrite(headers.data(), 1, headers.size(), out) == headers.size();
  const std::vector<std::uint8_t> chunk = contentsChunk();
  std::uint64_t left = contents - headers.size();
  while (ok && left != 0) {
    const std::size_t part = left < chunk.size() ? static_cast<std::size_t>(left) : chunk.size();
    ok = std::fwrite(chunk.data(), 1, part, out) == part;
    left -= part;
  }
  return std::fclose(out) == 0 && ok;
}

// A program's section: where it loads, in which space, and its words as
// they lie in the file.
struct ProgramSection {
  std::uint32_t address;
  std::uint32_t flags;
  std::vector<std::uint8_t> bytes;
};

// `count` sections of `words` random words each, in I, X and Y by turns.
std::vector<ProgramSection> program(std::uint32_t count, std::uint32_t words, std::uint64_t seed) {
  constexpr std::uint32_t kFlags[3] = {0x20, 0x200 | 0x40, 0x400 | 0x40};
  std::uint32_t next[3] = {0, 0, 0};
  std::vector<ProgramSection> sections;
  for (std::uint32_t i = 0; i < count; ++i) {
    ProgramSection s;
    s.address = next[i % 3];
    s.flags = kFlags[i % 3];
    next[i % 3] += words + 16;
    s.bytes.resize(std::size_t{words} * 4);
    for (std::uint8_t& byte : s.bytes) {
      seed ^= seed << 13; // xorshift64
      seed ^= seed >> 7;
      seed ^= seed << 17;
      byte = static_cast<std::uint8_t>(seed >> 32);
    }
    sections.push_back(std::move(s));
  }
  return sections;
}

bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr)
    return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && ok;
}

bool writeProgramCoff(const std::string& path, Order order,
                      const std::vector<ProgramSection>& sections) {
  Description d;
  d.order = order;
  for (const ProgramSection& program : sections) {
    Section s;
    s.name = program.flags == 0x20 ? ".text" : ".data";
    s.paddr = program.address;
    s.flags = program.flags;
    s.contents.bytes = program.bytes; // the words as they lie in the file
    d.sections.push_back(std::move(s));
  }
  return writeFile(path, coff2qz::fixture::build(d));
}

void put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// An ELF64 x86-64 executable: sections of `sizes` bytes back to back from
// 0x400000, each an allocated PROGBITS section covered by a PT_LOAD
// segment of its own, then the section names and the section table.
// `contents(file, i)` writes the bytes of section i.
bool writeElf(const std::string& path, const std::vector<std::uint64_t>& sizes,
              const std::function<bool(std::FILE*, std::size_t)>& contents) {
  constexpr std::uint64_t kHeader = 64, kProgramHeader = 56, kSectionHeader = 64;
  constexpr std::uint64_t kBase = 0x400000;
  const std::uint64_t count = sizes.size();
  const std::uint64_t contentsStart = kHeader + kProgramHeader * count;
  std::uint64_t contentsSize = 0;
  for (const std::uint64_t size : sizes)
    contentsSize += size;
  std::string names(1, '\0');
  std::vector<std::uint64_t> nameAt;
  for (std::uint64_t i = 0; i < count; ++i) {
    nameAt.push_back(names.size());
    names += ".s" + std::to_string(i) + '\0';
  }
  const std::uint64_t shstrtabName = names.size();
  names += std::string(".shstrtab") + '\0';
  const std::uint64_t namesAt = contentsStart + contentsSize;
  std::uint64_t tableAt = namesAt + names.size();
  tableAt = (tableAt + 7) & ~std::uint64_t{7};

  std::vector<std::uint8_t> out;
  const std::uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  out.insert(out.end(), ident, ident + 16);
  put(out, 2, 2);     // e_type: ET_EXEC
  put(out, 62, 2);    // e_machine: EM_X86_64
  put(out, 1, 4);     // e_version
  put(out, kBase, 8); // e_entry
  put(out, kHeader, 8);
  put(out, tableAt, 8);
  put(out, 0, 4); // e_flags
  put(out, kHeader, 2);
  put(out, kProgramHeader, 2);
  put(out, count, 2);
  put(out, kSectionHeader, 2);
  put(out, count + 2, 2);
  put(out, count + 1, 2); // e_shstrndx
  std::uint64_t offset = contentsStart;
  for (const std::uint64_t size : sizes) {
    put(out, 1, 4); // PT_LOAD
    put(out, 4, 4); // PF_R
    put(out, offset, 8);
    put(out, kBase + offset - contentsStart, 8);
    put(out, kBase + offset - contentsStart, 8);
    put(out, size, 8);
    put(out, size, 8);
    put(out, 1, 8); // p_align
    offset += size;
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr)
    return false;
  bool ok = std::fwrite(out.data(), 1, out.size(), file) == out.size();
  for (std::size_t i = 0; ok && i < sizes.size(); ++i)
    ok = contents(file, i);
  out.assign(names.begin(), names.end());
  out.resize(tableAt - namesAt, 0);
  out.resize(out.size() + kSectionHeader, 0); // the null section
  offset = contentsStart;
  for (std::uint64_t i = 0; i < count; ++i) {
    put(out, nameAt[i], 4);
    put(out, 1, 4); // SHT_PROGBITS
    put(out, 2, 8); // SHF_ALLOC
    put(out, kBase + offset - contentsStart, 8);
    put(out, offset, 8);
    put(out, sizes[i], 8);
    put(out, 0, 4);
    put(out, 0, 4);
    put(out, 1, 8);
    put(out, 0, 8);
    offset += sizes[i];
  }
  put(out, shstrtabName, 4);
  put(out, 3, 4); // SHT_STRTAB
  put(out, 0, 8);
  put(out, 0, 8);
  put(out, namesAt, 8);
  put(out, names.size(), 8);
  put(out, 0, 4);
  put(out, 0, 4);
  put(out, 1, 8);
  put(out, 0, 8);
  ok = ok && std::fwrite(out.data(), 1, out.size(), file) == out.size();
  return std::fclose(file) == 0 && ok;
}

bool writeProgramElf(const std::string& path, const std::vector<ProgramSection>& sections) {
  std::vector<std::uint64_t> sizes;
  for (const ProgramSection& s : sections)
    sizes.push_back(s.bytes.size());
  return writeElf(path, sizes, [&sections](std::FILE* file, std::size_t i) {
    const std::vector<std::uint8_t>& bytes = sections[i].bytes;
    return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  });
}

// big.elf: the contents of big.coff (the pattern that writeInput writes),
// in sections of the same sizes.
bool writeBigElf(const std::string& path, const std::vector<Planned>& sections) {
  std::vector<std::uint64_t> sizes;
  for (const Planned& planned : sections)
    sizes.push_back(std::uint64_t{planned.words} * 4);
  const std::vector<std::uint8_t> chunk = contentsChunk();
  std::uint64_t written = 0; // of the contents, for the pattern's phase
  return writeElf(path, sizes, [&](std::FILE* file, std::size_t i) {
    for (std::uint64_t left = sizes[i]; left != 0;) {
      const std::size_t at = static_cast<std::size_t>(written % chunk.size());
      const std::size_t part =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size() - at));
      if (std::fwrite(chunk.data() + at, 1, part, file) != part)
        return false;
      left -= part;
      written += part;
    }
    return true;
  });
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argc > 0 ? argv[0] : "make-bench-inputs");
    return 1;
  }
  const std::string dir = argv[1];

  std::vector<Planned> big;
  for (std::uint32_t i = 0; i < 4; ++i)
    big.push_back({i * (16u << 20), 16u << 20}); // 64 MiB of contents each

  std::vector<Planned> ascending, descending;
  for (std::uint32_t i = 0; i < 65535; ++i)
    ascending.push_back({i * kSmallWords, kSmallWords});
  descending.assign(ascending.rbegin(), ascending.rend());

  std::vector<Planned> wide;
  for (std::uint32_t i = 0; i < 3000; ++i)
    wide.push_back({i * 2 * kSmallWords, kSmallWords});
  for (std::uint32_t i = 0; i < 62000; ++i)
    wide.push_back({(2 * 2999 + 1 + i) * kSmallWords, kSmallWords});

  std::vector<Planned> interleaved;
  for (std::uint32_t step = 0; step < 16; ++step)
    for (std::uint32_t run = 0; run < 3900; ++run)
      interleaved.push_back({run * 1024 + step * kSmallWords, kSmallWords});

  // Section i takes its contents from region i % 8, slot i / 8.
  std::vector<Planned> scattered = ascending;
  constexpr std::int64_t kRegions = 8;
  const std::int64_t regionBytes = (65536 / kRegions) * kSmallWords * 4;
  for (std::size_t i = 0; i < scattered.size(); ++i)
    scattered[i].contentsOffset = static_cast<std::int64_t>(i) % kRegions * regionBytes +
                                  static_cast<std::int64_t>(i) / kRegions * kSmallWords * 4;

  const struct {
    const char* name;
    Order order;
    const std::vector<Planned>& sections;
  } inputs[] = {
      {"big.coff", Order::big, big},
      {"big-le.coff", Order::little, big},
      {"ascending.coff", Order::big, ascending},
      {"descending.coff", Order::big, descending},
      {"wide.coff", Order::big, wide},
      {"interleaved.coff", Order::big, interleaved},
      {"scattered.coff", Order::big, scattered},
  };
  for (const auto& input : inputs) {
    if (!writeInput(dir + "/" + input.name, input.order, input.sections)) {
      std::fprintf(stderr, "make-bench-inputs: cannot write %s/%s\n", dir.c_str(), input.name);
      return 1;
    }
  }
  if (!writeBigElf(dir + "/big.elf", big)) {
    std::fprintf(stderr, "make-bench-inputs: cannot write %s/big.elf\n", dir.c_str());
    return 1;
  }

  const struct {
    const char* name;
    std::uint32_t sections;
    std::uint32_t words;
  } programs[] = {{"typical", 60, 1667}, {"small", 6, 853}, {"full", 3, 65536}};
  for (const auto& shape : programs) {
    const std::string base = dir + "/" + shape.name;
    const std::vector<ProgramSection> sections =
        program(shape.sections, shape.words, 0x9E3779B97F4A7C15u);
    if (!writeProgramCoff(base + ".coff", Order::big, sections) ||
        !writeProgramCoff(base + "-le.coff", Order::little, sections) ||
        !writeProgramElf(base + ".elf", sections)) {
      std::fprintf(stderr, "make-bench-inputs: cannot write %s.*\n", base.c_str());
      return 1;
    }
  }
  return 0;
}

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
//
// Section headers come from the fixture builder; contents are streamed
// behind them.
#include <cstdio>
#include <cstdlib>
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
        planned.contentsOffset < 0 ? contents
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
  std::vector<std::uint8_t> chunk(1 << 20);
  for (std::size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = static_cast<std::uint8_t>(i * 31 + (i >> 10));
  std::uint64_t left = contents - headers.size();
  while (ok && left != 0) {
    const std::size_t part = left < chunk.size() ? static_cast<std::size_t>(left) : chunk.size();
    ok = std::fwrite(chunk.data(), 1, part, out) == part;
    left -= part;
  }
  return std::fclose(out) == 0 && ok;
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
  return 0;
}

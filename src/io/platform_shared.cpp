// The platform calls that are the same on every system.
#include "io/platform_shared.h"

#include <chrono>
#include <random>
#include <system_error>

#include "io/platform.h"

namespace coff2qz::platform {

namespace fs = std::filesystem;

CommandLine::CommandLine(int argc, char** argv) : words_(shared::arguments(argc, argv)) {
  for (const std::string& word : words_)
    pointers_.push_back(word.c_str());
  pointers_.push_back(nullptr);
}

namespace {

bool closedStandard[3];

} // namespace

void shared::noteClosedAtStart(int descriptor) {
  if (descriptor >= 0 && descriptor <= 2)
    closedStandard[descriptor] = true;
}

bool closedAtStart(int descriptor) {
  return descriptor >= 0 && descriptor <= 2 && closedStandard[descriptor];
}

namespace {

std::string randomSuffix(std::uint64_t processId) {
  static std::uint64_t state = [processId] {
    std::uint64_t seed = processId << 32;
    seed ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::uint64_t random = 0;
    if (shared::systemRandom(&random, sizeof random)) {
      seed ^= random;
      return seed;
    }
    // std::random_device costs more to set up (processor checks, which a
    // virtual machine traps) than the rest of a typical conversion.
    try {
      std::random_device device;
      seed ^= std::uint64_t{device()} << 16 ^ device();
    } catch (...) {
      // The clock and the process id alone; creation is exclusive anyway.
    }
    return seed;
  }();
  // splitmix64
  state += 0x9E3779B97F4A7C15u;
  std::uint64_t bits = state;
  bits = (bits ^ (bits >> 30)) * 0xBF58476D1CE4E5B9u;
  bits = (bits ^ (bits >> 27)) * 0x94D049BB133111EBu;
  bits ^= bits >> 31;
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  for (int i = 0; i < 6; ++i, bits /= 36)
    suffix += alphabet[bits % 36];
  return suffix;
}

} // namespace

bool followRefused(const StickyDirectory& directory, long long linkOwner, long long follower,
                   int setting) {
  // As the kernel has it: in a sticky directory that anyone may write, a
  // link is followed only by its owner, or where the directory's owner
  // owns it.
  return setting != 0 && (directory.mode & 01002) == 01002 && linkOwner != follower &&
         linkOwner != directory.owner;
}

bool createRefused(const StickyDirectory& directory, long long fileOwner, long long opener,
                   int setting) {
  // As the kernel has it: in a sticky directory, a file (or FIFO) of
  // another user's is not opened by a call that may create it, where
  // anyone may write the directory (or, with setting 2, its group).
  if (setting == 0 || (directory.mode & 01000) == 0 || fileOwner == directory.owner ||
      fileOwner == opener)
    return false;
  return (directory.mode & 0002) != 0 || (setting >= 2 && (directory.mode & 0020) != 0);
}

std::string shared::temporaryStem(const std::string& name, std::size_t nameBytes,
                                  std::size_t tailBytes) {
  std::string kept = name;
  // "." NAME "." TAIL
  const std::size_t room = nameBytes > tailBytes + 3 ? nameBytes - tailBytes - 2 : 1;
  if (kept.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80)
      --cut; // not inside a character
    kept.resize(cut);
  }
  return "." + kept + ".";
}

std::string shared::temporaryName(const std::string& name, std::uint64_t processId,
                                  std::size_t nameBytes) {
  const std::string suffix = randomSuffix(processId);
  return temporaryStem(name, nameBytes, suffix.size()) + suffix;
}

std::string shared::slotName(const std::string& name, const std::string& machine, unsigned slot,
                             std::size_t nameBytes) {
  return temporaryStem(name, nameBytes, machine.size() + 2) + machine + "." +
         static_cast<char>('0' + slot % 10);
}

std::string shared::machineTag(const std::string& hostName) {
  if (hostName.empty())
    return std::string();
  // FNV-1a, in eight letters or digits.
  std::uint64_t hash = 0xCBF29CE484222325u;
  for (const char c : hostName) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001B3u;
  }
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string tag;
  for (int i = 0; i < 8; ++i, hash /= 36)
    tag += alphabet[hash % 36];
  return tag;
}

} // namespace coff2qz::platform

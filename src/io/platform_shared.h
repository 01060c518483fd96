// What the platform files share: the parts of the platform calls that are
// the same on every system, and the few calls of each system's own that
// those parts are built on. Only the platform files include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace coff2qz::platform::shared {

// The program's arguments as UTF-8 strings (see CommandLine).
std::vector<std::string> arguments(int argc, char** argv);

// A UTF-8 path as the system's path, and back.
std::filesystem::path pathOf(const std::string& text);
std::string textOf(const std::filesystem::path& path);

// Fills `bytes` with `count` random bytes from the system's own source, at
// no more cost than a system call; false where it has none at hand.
bool systemRandom(void* bytes, std::size_t count);

// Records that standard input, output or error (0, 1, 2) was closed at
// start, for closedAtStart.
void noteClosedAtStart(int descriptor);

// The name of a new temporary beside the entry `name`: ".NAME." and six
// random lower-case letters or digits (distinct also where the file system
// ignores case), different in every call and, seeded once with
// `processId`, in every process. NAME is cut short (at a character's
// start) where the whole name would take more than `nameBytes` bytes of
// UTF-8.
std::string temporaryName(const std::string& name, std::uint64_t processId, std::size_t nameBytes);

// ".NAME." of such a name, NAME cut short so that `tailBytes` more bytes fit.
std::string temporaryStem(const std::string& name, std::size_t nameBytes, std::size_t tailBytes);

// The name of temporary slot `slot` (0 to 9) of the entry `name` on the
// machine tagged `machine`: ".NAME.MACHINE.N", NAME cut short as above.
// A run takes the first slot that is free, or that a run which has ended
// left behind, so that what such a run left is found by trying a few
// names, never by reading the directory.
std::string slotName(const std::string& name, const std::string& machine, unsigned slot,
                     std::size_t nameBytes);

// Eight letters or digits that stand for the machine named `hostName`;
// empty for an empty name.
std::string machineTag(const std::string& hostName);

// The longest names, in bytes of UTF-8, that temporaries are given: what
// every common file system takes, and what the oldest ones take (14).
constexpr std::size_t kLongestName = 255;
constexpr std::size_t kShortestName = 14;

} // namespace coff2qz::platform::shared

// Pages of their own for large buffers, which Windows builds do without.
#include "io/platform.h"

#include <cstddef>

namespace coff2qz::platform {

// Block buffers come from the heap alone here.
void* mapPages(std::size_t) { return nullptr; }
void* remapPages(void*, std::size_t, std::size_t) { return nullptr; }
void unmapPages(void*, std::size_t) {}

} // namespace coff2qz::platform

// Pages of their own for large buffers, on POSIX systems.
#include "io/platform.h"

#if !defined(COFF2QZ_PORTABLE)
#include <sys/mman.h>
#endif

#include <cstddef>
#include <cstring>

namespace coff2qz::platform {

#if !defined(COFF2QZ_PORTABLE)
namespace {
// Huge pages pay from a few megabytes on.
void adviseHugePages(void* pages, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
  // The limit is inclusive: 4 << 20 is 4194304 bytes, so a buffer of exactly 4 MiB is advised and
  // one a byte smaller is not.
  if (bytes >= (std::size_t{4} << 20))
    madvise(pages, bytes, MADV_HUGEPAGE); // only advice: failure is harmless
#else
  (void)pages;
  (void)bytes;
#endif
}
} // namespace

// Gives zeroed pages, or null on failure; a size of 0 fails too, as mmap refuses it.
void* mapPages(std::size_t bytes) {
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED)
    return nullptr;
  adviseHugePages(pages, bytes);
  return pages;
}

// On null the old pages stay mapped and still belong to the caller; on success the old pointer
// must not be used again.
void* remapPages(void* pages, std::size_t oldBytes, std::size_t newBytes) {
#if defined(__linux__)
  void* moved = mremap(pages, oldBytes, newBytes, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED)
    return nullptr;
  // Advised again for the new size: a buffer grown from 3 to 6 MiB passes the limit only here.
  adviseHugePages(moved, newBytes);
  return moved;
#else
  void* moved = mapPages(newBytes);
  if (moved != nullptr) {
    std::memcpy(moved, pages, oldBytes < newBytes ? oldBytes : newBytes);
    munmap(pages, oldBytes);
  }
  return moved;
#endif
}

void unmapPages(void* pages, std::size_t bytes) { munmap(pages, bytes); }
#else
// Null here reads the same as a mapping that failed.
void* mapPages(std::size_t) { return nullptr; }
void* remapPages(void*, std::size_t, std::size_t) { return nullptr; }
void unmapPages(void*, std::size_t) {}
#endif

} // namespace coff2qz::platform

#include "coff/coff_reader.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "io/platform.h"

namespace coff2qz {

namespace {
constexpr std::size_t kWindowBytes = 16 * 1024;
constexpr std::size_t kKeptChunkBytes = 64 * 1024;
} // namespace

CoffInput::CoffInput(std::FILE* file) : file_(file), stream_(!platform::isSeekable(file)) {
  if (!stream_)
    buffers_.reset(new (std::nothrow) std::uint8_t[kWindows * kWindowBytes]);
}

CoffInput::CoffInput(const std::uint8_t* bytes, std::size_t size)
    : window_(bytes), windowSize_(size) {}

std::size_t CoffInput::readFileAt(std::uint64_t offset, std::uint8_t* destination,
                                  std::size_t bytes) {
  // The end, once met, stays where it was found: the input is read once
  // and is not expected to grow meanwhile.
  if (offset >= endOffset_ ||
      offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return 0;
  // Reading on from where the file stands needs no seek (nor a seekable
  // file: a header and section table can come down a pipe).
  if (offset != filePosition_) {
    if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) {
      endOffset_ = offset;
      return 0;
    }
    filePosition_ = offset;
  }
  const std::size_t got = std::fread(destination, 1, bytes, file_);
  filePosition_ += got;
  if (got < bytes)
    endOffset_ = offset + got;
  return got;
}

void CoffInput::keepUpTo(std::uint64_t end) {
  while (keptBytes_ < end && !streamEnded_) {
    if (keptBytes_ == kept_.size() * kKeptChunkBytes) {
      std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[kKeptChunkBytes]);
      bool added = false;
      if (chunk) {
        try {
          kept_.push_back(std::move(chunk));
          added = true;
        } catch (const std::bad_alloc&) {
        }
      }
      if (!added) {
        outOfMemory_ = true;
        streamEnded_ = true;
        return;
      }
    }
    const std::size_t used = static_cast<std::size_t>(keptBytes_ % kKeptChunkBytes);
    const std::size_t got =
        platform::readAvailable(file_, kept_.back().get() + used, kKeptChunkBytes - used);
    if (got == 0)
      streamEnded_ = true;
    keptBytes_ += got;
  }
}

bool CoffInput::fillFromStream() {
  keepUpTo(position_ + 1);
  if (position_ >= keptBytes_)
    return false;
  const std::uint64_t chunk = position_ / kKeptChunkBytes;
  window_ = kept_[static_cast<std::size_t>(chunk)].get();
  windowStart_ = chunk * kKeptChunkBytes;
  windowSize_ = std::min<std::uint64_t>(kKeptChunkBytes, keptBytes_ - windowStart_);
  return true;
}

std::size_t CoffInput::readFromStream(std::uint8_t* destination, std::size_t bytes) {
  keepUpTo(position_ + bytes);
  std::size_t got = 0;
  for (std::uint64_t at = position_; got < bytes && at < keptBytes_;) {
    const std::size_t offset = static_cast<std::size_t>(at % kKeptChunkBytes);
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(
        {bytes - got, kKeptChunkBytes - offset, keptBytes_ - at}));
    std::memcpy(destination + got, kept_[static_cast<std::size_t>(at / kKeptChunkBytes)].get() + offset,
                piece);
    got += piece;
    at += piece;
  }
  return got;
}

bool CoffInput::fill() {
  if (stream_)
    return fillFromStream();
  if (file_ == nullptr || buffers_ == nullptr)
    return false; // in memory, the window is the whole input
  const std::uint64_t start = position_ - position_ % kWindowBytes;
  int slot = -1;
  for (int i = 0; i < kWindows && slot < 0; ++i)
    if (windows_[i].loaded && windows_[i].start == start)
      slot = i;
  if (slot < 0) {
    slot = 0; // the least recently used buffer takes the new bytes
    for (int i = 1; i < kWindows; ++i)
      if (windows_[i].lastUse < windows_[slot].lastUse)
        slot = i;
    Window& window = windows_[slot];
    window.loaded = true;
    window.start = start;
    window.size = readFileAt(start, buffers_.get() + slot * kWindowBytes, kWindowBytes);
  }
  Window& window = windows_[slot];
  window.lastUse = ++useCount_;
  window_ = buffers_.get() + slot * kWindowBytes;
  windowStart_ = window.start;
  windowSize_ = window.size;
  return position_ - window.start < window.size;
}

int CoffInput::readByteSlow() {
  if (!fill())
    return -1;
  return window_[position_++ - windowStart_];
}

std::size_t CoffInput::read(std::uint8_t* destination, std::size_t bytes) {
  std::size_t got = 0;
  if (file_ == nullptr) {
    if (position_ < windowSize_) {
      got = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, windowSize_ - position_));
      std::memcpy(destination, window_ + position_, got);
    }
  } else if (stream_) {
    got = readFromStream(destination, bytes);
  } else {
    got = readFileAt(position_, destination, bytes);
  }
  position_ += got;
  return got;
}

namespace {
// A missing byte (-1) becomes all ones, which the shifts below carry from
// the byte's own place upward.
std::uint32_t asUnsigned(int byte) { return static_cast<std::uint32_t>(byte); }
} // namespace

std::uint16_t readU16(CoffInput& input, ByteOrder order) {
  const std::uint32_t first = asUnsigned(input.readByte());
  const std::uint32_t second = asUnsigned(input.readByte());
  const std::uint32_t value = order == ByteOrder::bigEndian
                                  ? (first << 8) | second
                                  : (second << 8) | first;
  return static_cast<std::uint16_t>(value);
}

std::uint32_t readU32(CoffInput& input, ByteOrder order) {
  const std::uint32_t b0 = asUnsigned(input.readByte());
  const std::uint32_t b1 = asUnsigned(input.readByte());
  const std::uint32_t b2 = asUnsigned(input.readByte());
  const std::uint32_t b3 = asUnsigned(input.readByte());
  if (order == ByteOrder::bigEndian)
    return (b0 << 24) | (b1 << 16) | (b2 << 8) | b3;
  return (b3 << 24) | (b2 << 16) | (b1 << 8) | b0;
}

FileHeader readFileHeader(CoffInput& input) {
  FileHeader header;
  const std::uint16_t b0 = static_cast<std::uint16_t>(input.readByte());
  const std::uint16_t b1 = static_cast<std::uint16_t>(input.readByte());
  const std::uint16_t big = static_cast<std::uint16_t>((b0 << 8) | b1);
  const std::uint16_t little = static_cast<std::uint16_t>((b1 << 8) | b0);
  // Both magic numbers are tried in both orders; the first match decides.
  if (big == kMagicB5B3)
    header.byteOrder = ByteOrder::bigEndian;
  else if (little == kMagicB5B3)
    header.byteOrder = ByteOrder::littleEndian;
  else if (big == kMagicB5B4)
    header.byteOrder = ByteOrder::bigEndian;
  else if (little == kMagicB5B4)
    header.byteOrder = ByteOrder::littleEndian;
  else
    return header; // notCoff

  const ByteOrder order = header.byteOrder;
  header.f_nscns = readU16(input, order);
  readU32(input, order); // f_timdat
  readU32(input, order); // f_symptr
  readU32(input, order); // f_nsyms
  const std::uint16_t f_opthdr = readU16(input, order);
  const std::uint16_t f_flags = readU16(input, order);
  if ((f_flags & F_EXEC) == 0) {
    header.outcome = HeaderOutcome::notExecutable;
    return header;
  }
  input.seekForward(f_opthdr); // the optional header is never read
  header.outcome = HeaderOutcome::ok;
  return header;
}

namespace {

// The 32-bit value of 4 bytes that are all present.
std::uint32_t valueAt(const std::uint8_t* bytes, ByteOrder order) {
  if (order == ByteOrder::bigEndian)
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
           std::uint32_t{bytes[2]} << 8 | bytes[3];
  return std::uint32_t{bytes[3]} << 24 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[1]} << 8 | bytes[0];
}

} // namespace

SectionHeader readSectionHeader(CoffInput& input, ByteOrder order) {
  SectionHeader header;
  std::size_t available = 0;
  const std::uint8_t* bytes = input.peek(available);
  if (available >= kSectionHeaderBytes) {
    // The whole header at hand: its fields straight from the buffer.
    header.s_paddr = valueAt(bytes + 8, order);
    header.s_size = valueAt(bytes + 16, order);
    header.s_scnptr = valueAt(bytes + 20, order);
    header.s_flags = valueAt(bytes + 36, order);
    input.seekForward(kSectionHeaderBytes);
    return header;
  }
  for (int i = 0; i < 8; ++i)
    input.readByte(); // s_name
  header.s_paddr = readU32(input, order);
  input.seekForward(4); // s_vaddr
  header.s_size = readU32(input, order);
  header.s_scnptr = readU32(input, order);
  input.seekForward(12); // s_relptr, s_lnnoptr, s_nreloc, s_nlnno
  header.s_flags = readU32(input, order);
  return header;
}

SectionKind classifySection(const SectionHeader& header) {
  if (header.s_size == 0 || (header.s_flags & STYP_BSS) != 0)
    return SectionKind::skipped;
  // s_size is a signed 32-bit count: 2^31 and above give no word count.
  if (header.s_size > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
    return SectionKind::badSize;
  return SectionKind::loadable;
}

std::uint32_t sectionWordCount(const SectionHeader& header) {
  return header.s_size / kInputWordBytes; // a partial last word is dropped
}

MemorySpace sectionSpace(std::uint32_t s_flags) {
  if (s_flags & STYP_TEXT)
    return MemorySpace::I;
  if (s_flags & kSectionFlagX)
    return MemorySpace::X;
  if (s_flags & kSectionFlagY)
    return MemorySpace::Y;
  return MemorySpace::I;
}

namespace {

// Stores `word` as wordWidth bytes, big-endian: all 32 bits, or the low 16.
std::uint8_t* storeWord(std::uint32_t word, bool fullWidth, std::uint8_t* destination) {
  if (fullWidth) {
    *destination++ = static_cast<std::uint8_t>(word >> 24);
    *destination++ = static_cast<std::uint8_t>(word >> 16);
  }
  *destination++ = static_cast<std::uint8_t>(word >> 8);
  *destination++ = static_cast<std::uint8_t>(word);
  return destination;
}

// Converts `count` whole words at `bytes`, which lie inside the input.
std::uint8_t* storeWords(const std::uint8_t* bytes, std::size_t count, ByteOrder order,
                         bool fullWidth, std::uint8_t* destination) {
  for (std::size_t i = 0; i < count; ++i, bytes += kInputWordBytes)
    destination = storeWord(valueAt(bytes, order), fullWidth, destination);
  return destination;
}

// Reverses the 4 bytes of each of `count` words in place, from `i` on:
// little-endian words become big-endian.
void reverseWordBytesFrom(std::uint8_t* words, std::size_t i, std::size_t count) {
  words += i * kInputWordBytes;
#if defined(__SSE2__)
  // Four words at a time: swap the bytes of each 16-bit half, then the halves.
  for (; i + 4 <= count; i += 4, words += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words));
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
    v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words), v);
  }
#endif
  for (; i < count; ++i, words += kInputWordBytes) {
    std::uint32_t word;
    std::memcpy(&word, words, sizeof word);
    word = (word >> 24) | ((word >> 8) & 0xFF00u) | ((word << 8) & 0xFF0000u) | (word << 24);
    std::memcpy(words, &word, sizeof word);
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define COFF2QZ_AVX2_SWAP 1
// Eight words at a time with one byte shuffle, where the processor has it.
__attribute__((target("avx2"))) std::size_t reverseWordBytesAvx2(std::uint8_t* words,
                                                                  std::size_t count) {
  const __m256i order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                         3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8, words += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(words), _mm256_shuffle_epi8(v, order));
  }
  return i;
}
#endif

void reverseWordBytes(std::uint8_t* words, std::size_t count) {
  std::size_t done = 0;
#ifdef COFF2QZ_AVX2_SWAP
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2)
    done = reverseWordBytesAvx2(words, count);
#endif
  reverseWordBytesFrom(words, done, count);
}

} // namespace

void readSectionWords(CoffInput& input, ByteOrder order, std::uint32_t s_scnptr,
                      std::uint32_t wordCount, MemorySpace space,
                      std::uint8_t* destination) {
  const std::uint64_t nextHeader = input.position();
  input.seekTo(s_scnptr);
  const bool fullWidth = wordWidth(space) == 4;
  std::uint32_t wordsLeft = wordCount;

  // Large contents in I keep their 4 bytes a word: read them in place, a
  // chunk at a time, and put the words of each chunk in big-endian order
  // while it is still in the cache.
  constexpr std::uint32_t kDirectWords = 16 * 1024;
  constexpr std::uint32_t kChunkWords = 64 * 1024;
  while (fullWidth && wordsLeft >= kDirectWords) {
    const std::uint32_t chunk = wordsLeft < kChunkWords ? wordsLeft : kChunkWords;
    const std::size_t got = input.read(destination, std::size_t{chunk} * kInputWordBytes);
    const std::size_t whole = got / kInputWordBytes;
    if (order == ByteOrder::littleEndian)
      reverseWordBytes(destination, whole);
    destination += whole * kInputWordBytes;
    wordsLeft -= static_cast<std::uint32_t>(whole);
    if (whole < chunk) {
      // The end of the input: a word that it cuts is read again below,
      // byte by byte.
      input.seekTo(input.position() - got % kInputWordBytes);
      break;
    }
  }

  while (wordsLeft != 0) {
    std::size_t available = 0;
    const std::uint8_t* bytes = input.peek(available);
    if (available == 0) {
      // Past the end every byte reads as all ones, so every word does too.
      std::memset(destination, 0xFF, std::size_t{wordsLeft} * wordWidth(space));
      break;
    }
    const std::size_t whole = available / kInputWordBytes;
    if (whole == 0) {
      // A word cut by the end of the input or of the read buffer.
      destination = storeWord(readU32(input, order), fullWidth, destination);
      --wordsLeft;
      continue;
    }
    const std::uint32_t words = whole < wordsLeft ? static_cast<std::uint32_t>(whole) : wordsLeft;
    destination = storeWords(bytes, words, order, fullWidth, destination);
    input.seekForward(std::uint64_t{words} * kInputWordBytes);
    wordsLeft -= words;
  }
  input.seekTo(nextHeader);
}

} // namespace coff2qz

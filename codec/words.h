// Word access and the scans that every encoder of the image codec is built from.
// Internal to the codec: the scans are the hot loops, so they compare many words per step.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace konvero::codec::detail {

inline constexpr std::size_t kWord = 4;

inline std::uint32_t LoadWord(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void StoreWord(std::uint8_t* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof v);
}

// Two adjacent words as one 64-bit value, in memory order, for equality tests only.
inline std::uint64_t LoadPair(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The two 32-bit lanes of a pair difference, in memory order.
inline std::uint32_t FirstLane(std::uint64_t x) {
  return static_cast<std::uint32_t>(std::endian::native == std::endian::little ? x : x >> 32);
}
inline std::uint32_t SecondLane(std::uint64_t x) {
  return static_cast<std::uint32_t>(std::endian::native == std::endian::little ? x >> 32 : x);
}

// Word i of a and b are compared in chunks of this many bytes with memcmp before the exact word
// is located, so long equal stretches run at memcmp's speed.
inline constexpr std::size_t kScanChunk = 512;

// Number of leading words (of n) that are equal in a and b.
inline std::size_t CountEqualWords(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t i = 0;
  const std::size_t chunk_words = kScanChunk / kWord;
  while (n - i >= chunk_words && std::memcmp(a + i * kWord, b + i * kWord, kScanChunk) == 0) i += chunk_words;
  for (; i + 2 <= n; i += 2) {
    const std::uint64_t x = LoadPair(a + i * kWord) ^ LoadPair(b + i * kWord);
    if (x != 0) return i + (FirstLane(x) == 0 ? 1 : 0);
  }
  if (i < n && std::memcmp(a + i * kWord, b + i * kWord, kWord) == 0) ++i;
  return i;
}

// Length of the run of words equal to word 0 (n >= 1 words available): the words compared with
// their successors, which memcmp of the stretch against itself shifted by one word does at once.
inline std::size_t CountRun(const std::uint8_t* p, std::size_t n) {
  return 1 + CountEqualWords(p, p + kWord, n - 1);
}

// First index j in [from, n) at which word j of a equals word j of b; n when there is none.
inline std::size_t FindEqualWord(const std::uint8_t* a, const std::uint8_t* b, std::size_t from,
                                 std::size_t n) {
  std::size_t j = from;
  for (; j + 2 <= n; j += 2) {
    const std::uint64_t x = LoadPair(a + j * kWord) ^ LoadPair(b + j * kWord);
    if (FirstLane(x) == 0) return j;
    if (SecondLane(x) == 0) return j + 1;
  }
  if (j < n && std::memcmp(a + j * kWord, b + j * kWord, kWord) != 0) ++j;
  return j;
}

// First index j in [from, n) whose word equals word j-1 (1 <= from <= n); n when there is none.
inline std::size_t FindRepeatedWord(const std::uint8_t* p, std::size_t from, std::size_t n) {
  return FindEqualWord(p, p + kWord, from - 1, n - 1) + 1;
}

}  // namespace konvero::codec::detail

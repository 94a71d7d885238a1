#include "pack/adler32.h"

#include <immintrin.h>

#include <algorithm>

namespace konvero::pack {

namespace {

constexpr std::uint32_t kBase = 65521;
// The most bytes between two reductions that keep both sums within 32 bits:
// 255 n (n + 1) / 2 + (n + 1) (kBase - 1) <= 2^32 - 1.
constexpr std::size_t kMaxRun = 5552;
constexpr std::size_t kVector = 32;
constexpr std::size_t kMaxVectors = kMaxRun / kVector;  // 173

__attribute__((target("avx2"))) std::uint32_t Adler32Avx2(std::uint32_t adler, const unsigned char* p,
                                                          std::size_t size) {
  std::uint32_t s1 = adler & 0xffff, s2 = adler >> 16;
  // Byte i of a 32-byte vector counts 32 - i times into s2.
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                                           15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  while (size >= kVector) {
    const std::size_t vectors = std::min(size / kVector, kMaxVectors);
    size -= vectors * kVector;
    // Every vector of this run adds 32 times the s1 it starts from: the
    // s1 before the run, and the bytes of the vectors before it.
    s2 += s1 * static_cast<std::uint32_t>(vectors * kVector);
    __m256i sum = zero, sum_before = zero, weighted = zero;
    for (std::size_t v = 0; v < vectors; ++v, p += kVector) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      sum_before = _mm256_add_epi32(sum_before, sum);
      sum = _mm256_add_epi32(sum, _mm256_sad_epu8(bytes, zero));
      weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
    }
    weighted = _mm256_add_epi32(weighted, _mm256_slli_epi32(sum_before, 5));
    alignas(32) std::uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
    for (std::uint32_t lane : lanes) s1 += lane;
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), weighted);
    for (std::uint32_t lane : lanes) s2 += lane;
    s1 %= kBase;
    s2 %= kBase;
  }
  return Adler32Plain(s1 | (s2 << 16), p, size);
}

bool HasAvx2() {
  static const bool kHas = __builtin_cpu_supports("avx2");
  return kHas;
}

}  // namespace

std::uint32_t Adler32Plain(std::uint32_t adler, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t s1 = adler & 0xffff, s2 = adler >> 16;
  while (size > 0) {
    const std::size_t run = std::min(size, kMaxRun);
    size -= run;
    for (std::size_t i = 0; i < run; ++i) {
      s1 += p[i];
      s2 += s1;
    }
    p += run;
    s1 %= kBase;
    s2 %= kBase;
  }
  return s1 | (s2 << 16);
}

std::uint32_t Adler32(std::uint32_t adler, const void* data, std::size_t size) {
  if (HasAvx2()) return Adler32Avx2(adler, static_cast<const unsigned char*>(data), size);
  return Adler32Plain(adler, data, size);
}

}  // namespace konvero::pack

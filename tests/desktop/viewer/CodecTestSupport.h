// Helpers shared by the image codec's tests: byte strings from words or hex, synthetic images,
// and buffers sized the way the codec asks for.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/viewer/rtcCompress.h"

namespace konvero::codec::test {

using ByteVector = std::vector<std::uint8_t>;

// Builds test input as plain byte vectors and wraps the codec's calls so that tests handle vectors
// instead of buffers. The encoder wrappers share one path: allocate output of the size that the
// codec's bound function gives, encode into it, then cut the result to the length the codec
// returns. Pixels are 32-bit words stored low byte first, whatever the byte order of the machine,
// so expected bytes can be written out literally.
inline void AppendWord(ByteVector& out, std::uint32_t w) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
}

// Little-endian words followed by tail bytes.
inline ByteVector Words(std::initializer_list<std::uint32_t> words,
                        std::initializer_list<std::uint8_t> tail = {}) {
  ByteVector out;
  for (std::uint32_t w : words) AppendWord(out, w);
  // The tail makes lengths that are not a multiple of four: the word 1 with the tail FF gives 01
  // 00 00 00 FF.
  out.insert(out.end(), tail);
  return out;
}

// The count is in words, so the result has four times as many bytes.
inline ByteVector Repeat(std::uint32_t word, std::size_t count) {
  ByteVector out;
  for (std::size_t i = 0; i < count; ++i) AppendWord(out, word);
  return out;
}

inline ByteVector Concat(std::initializer_list<ByteVector> parts) {
  ByteVector out;
  for (const ByteVector& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// "F5 02 FF 00" -> bytes.
inline ByteVector Hex(std::string_view text) {
  // Pieces are split at white space. One that does not start as a hex number makes stoul throw,
  // and of a larger number just the low eight bits are kept.
  ByteVector out;
  std::istringstream in{std::string(text)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

// The reverse of Hex: upper-case digits with single spaces between the bytes and none at the ends,
// so a failed comparison reads like the expected text.
inline std::string ToHex(const ByteVector& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Reproducible noise: the engine's raw output is fixed by the standard, unlike distributions.
inline ByteVector Noise(std::size_t length, std::uint32_t seed) {
  std::mt19937 engine(seed);
  ByteVector out(length);
  // One engine step per byte, so a shorter result with the same seed is a prefix of a longer one.
  for (auto& b : out) b = static_cast<std::uint8_t>(engine());
  return out;
}

// Something like a strip of screen: a flat background with runs of "text" pixels and a gradient.
inline ByteVector ScreenLike(std::size_t length, std::uint32_t seed) {
  std::mt19937 engine(seed);
  ByteVector out;
  out.reserve(length + 4);
  while (out.size() < length) {
    // Kind and length are drawn in separate statements, which fixes the order of the engine calls
    // and with it the image for a seed.
    const std::uint32_t kind = engine() % 4;
    const std::size_t count = 1 + engine() % 40;
    for (std::size_t i = 0; i < count; ++i) {
      // Kind 0 is a white run. Kind 1 draws a new grey for each word, from 0x20 to 0xE0 per byte,
      // so no byte carries into the next. Kind 2 follows the position, word 5 being 0x050505, and
      // kind 3 is noise that may also set the top byte.
      const std::uint32_t word = kind == 0   ? 0x00FFFFFFu
                                 : kind == 1 ? 0x00202020u * (1 + engine() % 7)
                                 : kind == 2 ? static_cast<std::uint32_t>(out.size() / 4) * 0x010101u
                                             : engine();
      AppendWord(out, word);
    }
  }
  // The last run may go past the length, so it is cut here, in the middle of a word if the length
  // is not a multiple of four.
  out.resize(length);
  return out;
}

// Output and scratch buffers of exactly the capacity the codec asks for.
struct BlockBuffers {
  // The masked copies are as long as the input; the other sizes come from the codec's bounds.
  // Leave no slack here, since it would hide a bound that is too small.
  explicit BlockBuffers(std::size_t length)
      : output(BlockBound(length)),
        dataA(SplitDataBound(length)),
        codesA(SplitCodeBound(length)),
        maskedReference(length),
        maskedCurrent(length),
        dataB(SplitDataBound(length)),
        codesB(SplitCodeBound(length)) {}

  ByteVector output, dataA, codesA, maskedReference, maskedCurrent, dataB, codesB;
};

struct ReduceSettings {
  std::uint32_t colourMask = 0;
  std::uint32_t nearColourMask = 0;
  int percent = 0;
};

// EncodeBlockDelta with fresh buffers; returns the block.
inline ByteVector BlockDelta(ByteVector& reference, const ByteVector& current, bool& reduced,
                             ReduceSettings settings = {}, bool update = true) {
  // New buffers for each call keep a result from depending on bytes left by an earlier one.
  BlockBuffers b(current.size());
  const std::size_t n = EncodeBlockDelta(reference, current, b.output, b.dataA, b.codesA, b.maskedReference,
                                         b.maskedCurrent, b.dataB, b.codesB, settings.colourMask,
                                         settings.nearColourMask, reduced, settings.percent, update);
  return ByteVector(b.output.begin(), b.output.begin() + static_cast<std::ptrdiff_t>(n));
}

inline ByteVector BlockFull(ByteVector& reference, const ByteVector& current, bool& reduced,
                            ReduceSettings settings = {}, bool update = true) {
  BlockBuffers b(current.size());
  // The buffer order differs from EncodeBlockDelta: maskedCurrent follows the output directly and
  // there is no masked reference. The buffers share one type, so a swapped pair would still
  // compile.
  const std::size_t n =
      EncodeBlockFull(reference, current, b.output, b.maskedCurrent, b.dataA, b.codesA, b.dataB, b.codesB,
                      settings.colourMask, settings.nearColourMask, reduced, settings.percent, update);
  return ByteVector(b.output.begin(), b.output.begin() + static_cast<std::ptrdiff_t>(n));
}

inline ByteVector RunsFull(const ByteVector& current) {
  ByteVector out(RunsBound(current.size()));
  // The encoder runs before resize does, so it sees the full bound and resize just cuts off the
  // unused end.
  out.resize(EncodeRunsFull(current, out));
  return out;
}

inline ByteVector RunsDelta(const ByteVector& previous, const ByteVector& current) {
  // Sized by the current image alone; the previous one does not add to the bound.
  ByteVector out(RunsBound(current.size()));
  out.resize(EncodeRunsDelta(previous, current, out));
  return out;
}

// Split encodings as one string: the code stream, then the data stream.
struct SplitResult {
  ByteVector codes, data;
};

inline SplitResult SplitFull(const ByteVector& current) {
  // The result holds the codes first, while the encoder below takes the data buffer first.
  SplitResult r{ByteVector(SplitCodeBound(current.size())), ByteVector(SplitDataBound(current.size()))};
  const SplitLengths n = SplitEncodeFull(current, r.data, r.codes);
  r.codes.resize(n.codes);
  r.data.resize(n.data);
  return r;
}

inline SplitResult SplitDelta(const ByteVector& previous, const ByteVector& current) {
  SplitResult r{ByteVector(SplitCodeBound(current.size())), ByteVector(SplitDataBound(current.size()))};
  const SplitLengths n = SplitEncodeDelta(previous, current, r.data, r.codes);
  // The two streams have separate lengths, so each is cut by its own count.
  r.codes.resize(n.codes);
  r.data.resize(n.data);
  return r;
}

}  // namespace konvero::codec::test

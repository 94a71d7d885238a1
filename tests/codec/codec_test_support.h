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

#include "codec/image_codec.h"

namespace konvero::codec::test {

using ByteVector = std::vector<std::uint8_t>;

// Builds byte strings and runs the codec's encoders on them with little set-up. Byte builders such
// as Words and Hex feed the encoder wrappers further down. A wrapper allocates output of the size
// the codec's bound functions give, runs one encoder, then cuts the result to the length the
// encoder returned. The block wrappers also pass on two in-out arguments: the reference image,
// which the encoder brings up to date, and the reduced flag, which it reads and sets.
inline void AppendWord(ByteVector& out, std::uint32_t w) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
}

// Little-endian words followed by tail bytes.
inline ByteVector Words(std::initializer_list<std::uint32_t> words,
                        std::initializer_list<std::uint8_t> tail = {}) {
  ByteVector out;
  for (std::uint32_t w : words) AppendWord(out, w);
  out.insert(out.end(), tail);
  return out;
}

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
  // Tokens are split at whitespace, so wide gaps that group fields are harmless and empty text
  // gives no bytes. A token that does not start as a hex number makes std::stoul throw, and a
  // value above FF keeps its low byte.
  ByteVector out;
  std::istringstream in{std::string(text)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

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
  // One engine call per byte, of which the low eight bits are kept.
  for (auto& b : out) b = static_cast<std::uint8_t>(engine());
  return out;
}

// Something like a strip of screen: a flat background with runs of "text" pixels and a gradient.
inline ByteVector ScreenLike(std::size_t length, std::uint32_t seed) {
  std::mt19937 engine(seed);
  ByteVector out;
  // Size is checked between runs, so the last run can overshoot by up to 39 words. The vector then
  // grows past this reservation.
  out.reserve(length + 4);
  while (out.size() < length) {
    // The sequence of engine draws is part of the result: kind, count, then one draw per word for
    // kinds 1 and 3. Adding or reordering a draw changes the strip for every seed, and with it the
    // golden vectors.
    const std::uint32_t kind = engine() % 4;
    const std::size_t count = 1 + engine() % 40;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t word = kind == 0   ? 0x00FFFFFFu
                                 : kind == 1 ? 0x00202020u * (1 + engine() % 7)
                                 : kind == 2 ? static_cast<std::uint32_t>(out.size() / 4) * 0x010101u
                                             : engine();
      AppendWord(out, word);
    }
  }
  // Cuts the overshoot, possibly inside a word: a length of 4003 leaves 1000 words and a 3-byte
  // tail.
  out.resize(length);
  return out;
}

// Output and scratch buffers of exactly the capacity the codec asks for.
struct BlockBuffers {
  explicit BlockBuffers(std::size_t length)
      : output(BlockBound(length)),
        data_a(SplitDataBound(length)),
        codes_a(SplitCodeBound(length)),
        masked_reference(length),
        masked_current(length),
        data_b(SplitDataBound(length)),
        codes_b(SplitCodeBound(length)) {}

  // The constructor's initialisers follow this order, which is the order members are built in.
  ByteVector output, data_a, codes_a, masked_reference, masked_current, data_b, codes_b;
};

// Tests fill this with positional braces, so the field order matters. With a mask set, percent 0
// asks for reduction whatever it gains, and a larger value has the encoder weigh it against the
// exact encoding.
struct ReduceSettings {
  std::uint32_t colour_mask = 0;
  std::uint32_t near_colour_mask = 0;
  int percent = 0;
};

// EncodeBlockDelta with fresh buffers; returns the block.
inline ByteVector BlockDelta(ByteVector& reference, const ByteVector& current, bool& reduced,
                             ReduceSettings settings = {}, bool update = true) {
  // Sized from current alone; the tests pass a reference of the same length.
  BlockBuffers b(current.size());
  // The return value is the block's length, and 0 means there is nothing to send.
  const std::size_t n = EncodeBlockDelta(
      reference, current, b.output, b.data_a, b.codes_a, b.masked_reference, b.masked_current, b.data_b,
      b.codes_b, settings.colour_mask, settings.near_colour_mask, reduced, settings.percent, update);
  return ByteVector(b.output.begin(), b.output.begin() + static_cast<std::ptrdiff_t>(n));
}

inline ByteVector BlockFull(ByteVector& reference, const ByteVector& current, bool& reduced,
                            ReduceSettings settings = {}, bool update = true) {
  BlockBuffers b(current.size());
  // The scratch order differs from the delta call: masked_current comes before the first data and
  // code pair, and no masked reference is passed.
  const std::size_t n = EncodeBlockFull(reference, current, b.output, b.masked_current, b.data_a, b.codes_a,
                                        b.data_b, b.codes_b, settings.colour_mask, settings.near_colour_mask,
                                        reduced, settings.percent, update);
  return ByteVector(b.output.begin(), b.output.begin() + static_cast<std::ptrdiff_t>(n));
}

inline ByteVector RunsFull(const ByteVector& current) {
  ByteVector out(RunsBound(current.size()));
  // The encoder runs first, while out still has its full capacity; resize then trims it to the
  // bytes written.
  out.resize(EncodeRunsFull(current, out));
  return out;
}

inline ByteVector RunsDelta(const ByteVector& previous, const ByteVector& current) {
  ByteVector out(RunsBound(current.size()));
  out.resize(EncodeRunsDelta(previous, current, out));
  return out;
}

// Split encodings as one string: the code stream, then the data stream.
struct SplitResult {
  ByteVector codes, data;
};

inline SplitResult SplitFull(const ByteVector& current) {
  // The members are codes then data, while the encoder takes data then codes. Both have the same
  // type, so a swap would compile.
  SplitResult r{ByteVector(SplitCodeBound(current.size())), ByteVector(SplitDataBound(current.size()))};
  const SplitLengths n = SplitEncodeFull(current, r.data, r.codes);
  r.codes.resize(n.codes);
  r.data.resize(n.data);
  return r;
}

inline SplitResult SplitDelta(const ByteVector& previous, const ByteVector& current) {
  SplitResult r{ByteVector(SplitCodeBound(current.size())), ByteVector(SplitDataBound(current.size()))};
  const SplitLengths n = SplitEncodeDelta(previous, current, r.data, r.codes);
  r.codes.resize(n.codes);
  r.data.resize(n.data);
  return r;
}

}  // namespace konvero::codec::test

// The image codec's encoders, written once over an output "sink" so that the run stream (codes
// and values interleaved) and the split streams (codes and data apart) cut their input the same
// way. Internal to the codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/words.h"

namespace konvero::codec::detail {

// Value forms of a fill: the shortest of byte (all four bytes equal), half (both halves equal)
// and word.
enum class Form : std::uint8_t { kByte = 0, kHalf = 1, kWord = 2 };

inline Form FormOf(std::uint32_t v) {
  if (v == (v & 0xFFu) * 0x01010101u) return Form::kByte;
  if ((v & 0xFFFFu) == (v >> 16)) return Form::kHalf;
  return Form::kWord;
}

// Count widths: 0 for a 1-byte count, 1 for 2 bytes, 2 for 4 bytes.
inline unsigned WidthOf(std::size_t count) {
  return count <= 0xFF ? 0 : count <= 0xFFFF ? 1 : 2;
}

inline std::uint8_t* PutByte(std::uint8_t* p, std::size_t v) {
  *p = static_cast<std::uint8_t>(v);
  return p + 1;
}

inline std::uint8_t* PutU16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  return p + 2;
}

inline std::uint8_t* PutU32(std::uint8_t* p, std::size_t v) {
  StoreWord(p, static_cast<std::uint32_t>(v));
  return p + 4;
}

inline std::uint8_t* PutCount(std::uint8_t* p, unsigned width, std::size_t count) {
  return width == 0 ? PutByte(p, count) : width == 1 ? PutU16(p, count) : PutU32(p, count);
}

inline std::uint8_t* PutValue(std::uint8_t* p, Form form, std::uint32_t v) {
  return form == Form::kByte ? PutByte(p, v) : form == Form::kHalf ? PutU16(p, v) : PutU32(p, v);
}

// Codes shared by the change table (run streams and type-3 blocks) and the full table.
inline constexpr std::uint8_t kRawCode = 0x00;
inline constexpr std::uint8_t kLiteralCode = 0xFD;  // + count width
// Change table.
inline constexpr std::size_t kMaxShortSkip = 0xF1;
inline constexpr std::uint8_t kSkip16Code = 0xF2;
inline constexpr std::uint8_t kSkip32Code = 0xF3;
inline constexpr std::uint8_t kChangeFillCode = 0xF4;  // + 3 * count width + form
// Full table.
inline constexpr std::size_t kMaxShortWordFill = 0xF4;
inline constexpr std::uint8_t kWordFill16Code = 0xF5;
inline constexpr std::uint8_t kWordFill32Code = 0xF6;
inline constexpr std::uint8_t kHalfFillCode = 0xF7;  // + count width
inline constexpr std::uint8_t kByteFillCode = 0xFA;  // + count width

inline std::uint8_t* PutSkip(std::uint8_t* p, std::size_t words) {
  if (words <= kMaxShortSkip) return PutByte(p, words);
  if (words <= 0xFFFF) return PutU16(PutByte(p, kSkip16Code), words);
  return PutU32(PutByte(p, kSkip32Code), words);
}

// Change-table fill code and count operand.
inline std::uint8_t* PutChangeFill(std::uint8_t* p, std::size_t words, Form form) {
  const unsigned width = WidthOf(words);
  *p++ = static_cast<std::uint8_t>(kChangeFillCode + 3 * width + static_cast<unsigned>(form));
  return PutCount(p, width, words);
}

// Full-table fill code and count operand.
inline std::uint8_t* PutFullFill(std::uint8_t* p, std::size_t words, Form form) {
  if (form == Form::kWord) {
    if (words <= kMaxShortWordFill) return PutByte(p, words);
    if (words <= 0xFFFF) return PutU16(PutByte(p, kWordFill16Code), words);
    return PutU32(PutByte(p, kWordFill32Code), words);
  }
  const unsigned width = WidthOf(words);
  const std::uint8_t base = form == Form::kHalf ? kHalfFillCode : kByteFillCode;
  return PutCount(PutByte(p, base + width), width, words);
}

inline std::uint8_t* PutLiteralCode(std::uint8_t* p, std::size_t words) {
  const unsigned width = WidthOf(words);
  return PutCount(PutByte(p, kLiteralCode + width), width, words);
}

// Run stream: one buffer, change table, operands and payload right after each code.
class StreamSink {
 public:
  explicit StreamSink(std::uint8_t* out) : begin_(out), p_(out) {}

  void Skip(std::size_t words) { p_ = PutSkip(p_, words); }
  void Fill(std::size_t words, std::uint32_t v) {
    const Form form = FormOf(v);
    p_ = PutValue(PutChangeFill(p_, words, form), form, v);
  }
  void Literal(const std::uint8_t* src, std::size_t words) {
    p_ = PutLiteralCode(p_, words);
    std::memcpy(p_, src, words * kWord);
    p_ += words * kWord;
  }
  void Raw(const std::uint8_t* src, std::size_t n) {
    p_ = PutByte(PutByte(p_, kRawCode), n);
    std::memcpy(p_, src, n);
    p_ += n;
  }
  std::size_t Size() const { return static_cast<std::size_t>(p_ - begin_); }

 private:
  std::uint8_t* begin_;
  std::uint8_t* p_;
};

// Split streams: codes and count operands to one buffer, values, literals and raw bytes to the
// other. kFullTable selects the full table's fill codes (a full encoding never skips).
template <bool kFullTable>
class SplitSink {
 public:
  SplitSink(std::uint8_t* data, std::uint8_t* codes) : data0_(data), codes0_(codes), d_(data), c_(codes) {}

  void Skip(std::size_t words) { c_ = PutSkip(c_, words); }
  void Fill(std::size_t words, std::uint32_t v) {
    const Form form = FormOf(v);
    c_ = kFullTable ? PutFullFill(c_, words, form) : PutChangeFill(c_, words, form);
    d_ = PutValue(d_, form, v);
  }
  void Literal(const std::uint8_t* src, std::size_t words) {
    c_ = PutLiteralCode(c_, words);
    std::memcpy(d_, src, words * kWord);
    d_ += words * kWord;
  }
  void Raw(const std::uint8_t* src, std::size_t n) {
    c_ = PutByte(PutByte(c_, kRawCode), n);
    std::memcpy(d_, src, n);
    d_ += n;
  }
  std::size_t DataSize() const { return static_cast<std::size_t>(d_ - data0_); }
  std::size_t CodeSize() const { return static_cast<std::size_t>(c_ - codes0_); }

 private:
  std::uint8_t* data0_;
  std::uint8_t* codes0_;
  std::uint8_t* d_;
  std::uint8_t* c_;
};

// Run segmentation of words [s, e) of `words`: a run of two or more equal words is a fill; any
// other stretch is a literal that ends where two equal neighbours begin the next run.
template <class Sink>
void EncodeSegments(Sink& sink, const std::uint8_t* words, std::size_t s, std::size_t e) {
  std::size_t i = s;
  while (i < e) {
    const std::size_t run = CountRun(words + i * kWord, e - i);
    if (run >= 2) {
      sink.Fill(run, LoadWord(words + i * kWord));
      i += run;
      continue;
    }
    // Word i+1 differs from word i, so the first repeat is at i+2 at the earliest; the literal
    // stops before the repeated word's predecessor.
    const std::size_t repeat = i + 2 <= e ? FindRepeatedWord(words, i + 2, e) : e;
    const std::size_t end = repeat == e ? e : repeat - 1;
    sink.Literal(words + i * kWord, end - i);
    i = end;
  }
}

// Full encoding: every word by run segmentation, then the tail bytes.
template <class Sink>
void EncodeFull(Sink& sink, const std::uint8_t* current, std::size_t length) {
  const std::size_t words = length / kWord;
  const std::size_t tail = length % kWord;
  EncodeSegments(sink, current, 0, words);
  if (tail != 0) sink.Raw(current + words * kWord, tail);
}

// Delta encoding: skips over the words that equal the previous image, run segmentation of each
// changed span (which ends at the next unchanged word), then a changed tail. A trailing skip is
// written only when a changed tail follows it.
template <class Sink>
void EncodeDelta(Sink& sink, const std::uint8_t* previous, const std::uint8_t* current, std::size_t length) {
  const std::size_t words = length / kWord;
  const std::size_t tail = length % kWord;
  std::size_t pos = 0;
  std::size_t pending_skip = 0;
  while (pos < words) {
    const std::size_t same = CountEqualWords(previous + pos * kWord, current + pos * kWord, words - pos);
    if (pos + same == words) {
      pending_skip = same;
      break;
    }
    if (same != 0) sink.Skip(same);
    const std::size_t start = pos + same;
    const std::size_t end = FindEqualWord(previous, current, start + 1, words);
    EncodeSegments(sink, current, start, end);
    pos = end;
  }
  if (tail != 0 && std::memcmp(previous + words * kWord, current + words * kWord, tail) != 0) {
    if (pending_skip != 0) sink.Skip(pending_skip);
    sink.Raw(current + words * kWord, tail);
  }
}

}  // namespace konvero::codec::detail

// The image codec's decoders: a bounded reader for the incoming streams, a bounded writer for
// the image, and one loop per code table. Every count is checked against both before any byte
// moves. Internal to the codec.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/image_codec.h"
#include "codec/words.h"

namespace konvero::codec::detail {

// Reads a stream front to back; any read past its end throws.
class StreamReader {
 public:
  StreamReader(Bytes bytes, const char* what)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()), what_(what) {}

  bool AtEnd() const { return p_ == end_; }
  std::size_t Left() const { return static_cast<std::size_t>(end_ - p_); }

  const std::uint8_t* Take(std::uint64_t n) {
    if (n > Left()) Overrun();
    const std::uint8_t* at = p_;
    p_ += n;
    return at;
  }
  std::uint8_t Byte() { return *Take(1); }
  std::uint32_t U16() {
    const std::uint8_t* at = Take(2);
    return static_cast<std::uint32_t>(at[0] | (at[1] << 8));
  }
  std::uint32_t U32() { return LoadWord(Take(4)); }
  // A count operand of 1, 2 or 4 bytes (width 0, 1, 2).
  std::uint32_t Count(unsigned width) { return width == 0 ? Byte() : width == 1 ? U16() : U32(); }
  // A fill value in byte, half or word form, widened to a word.
  std::uint32_t Value(unsigned form) {
    return form == 0 ? Byte() * 0x01010101u : form == 1 ? U16() * 0x00010001u : U32();
  }

 private:
  [[noreturn]] void Overrun() const;

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  const char* what_;
};

// Writes into image[start, start + limit); every skip, fill and copy is checked first.
class ImageWriter {
 public:
  ImageWriter(MutableBytes image, std::size_t start_offset, std::size_t limit);

  void Skip(std::uint64_t bytes) {
    Reserve(bytes);
    pos_ += bytes;
  }
  void Fill(std::uint64_t words, std::uint32_t value) {
    Reserve(words * kWord);
    FillWords(base_ + pos_, static_cast<std::size_t>(words), value);
    pos_ += words * kWord;
  }
  void Copy(const std::uint8_t* src, std::size_t bytes) {
    Reserve(bytes);
    if (bytes != 0) std::memcpy(base_ + pos_, src, bytes);  // src may be null when there is nothing to copy
    pos_ += bytes;
  }
  std::size_t Advanced() const { return pos_; }

 private:
  void Reserve(std::uint64_t bytes) const {
    if (bytes > limit_ - pos_) PastLimit();
  }
  [[noreturn]] static void PastLimit();
  static void FillWords(std::uint8_t* dst, std::size_t words, std::uint32_t value);

  std::uint8_t* base_;
  std::size_t limit_;
  std::size_t pos_ = 0;
};

// Change table: raw bytes, skips, fills in three forms and three count widths, literals. In a
// run stream `codes` and `data` are the same reader.
template <class Codes, class Data>
void DecodeChangeCodes(Codes& codes, Data& data, ImageWriter& out) {
  while (!codes.AtEnd()) {
    const std::uint8_t code = codes.Byte();
    if (code == 0x00) {
      const std::uint32_t n = codes.Byte();
      out.Copy(data.Take(n), n);
    } else if (code <= 0xF1) {
      out.Skip(std::uint64_t{code} * kWord);
    } else if (code == 0xF2) {
      out.Skip(std::uint64_t{codes.U16()} * kWord);
    } else if (code == 0xF3) {
      out.Skip(std::uint64_t{codes.U32()} * kWord);
    } else if (code <= 0xFC) {
      const unsigned index = code - 0xF4u;
      const std::uint32_t words = codes.Count(index / 3);
      out.Fill(words, data.Value(index % 3));
    } else {
      const std::uint64_t bytes = std::uint64_t{codes.Count(code - 0xFDu)} * kWord;
      out.Copy(data.Take(bytes), static_cast<std::size_t>(bytes));
    }
  }
}

// Full table: raw bytes, word fills with the count in the code, fills in three forms, literals.
inline void DecodeFullCodes(StreamReader& codes, StreamReader& data, ImageWriter& out) {
  while (!codes.AtEnd()) {
    const std::uint8_t code = codes.Byte();
    if (code == 0x00) {
      const std::uint32_t n = codes.Byte();
      out.Copy(data.Take(n), n);
    } else if (code <= 0xF4) {
      out.Fill(code, data.Value(2));
    } else if (code <= 0xF6) {
      const std::uint32_t words = code == 0xF5 ? codes.U16() : codes.U32();
      out.Fill(words, data.Value(2));
    } else if (code <= 0xFC) {
      const unsigned index = code - 0xF7u;
      const std::uint32_t words = codes.Count(index % 3);
      out.Fill(words, data.Value(index < 3 ? 1 : 0));
    } else {
      const std::uint64_t bytes = std::uint64_t{codes.Count(code - 0xFDu)} * kWord;
      out.Copy(data.Take(bytes), static_cast<std::size_t>(bytes));
    }
  }
}

// Toggle table: runs alternate between skipping and copying words from the data stream.
inline void DecodeToggleCodes(StreamReader& codes, StreamReader& data, ImageWriter& out) {
  bool copying = false;
  const auto run = [&](std::uint64_t words) {
    const std::uint64_t bytes = words * kWord;
    if (copying) {
      out.Copy(data.Take(bytes), static_cast<std::size_t>(bytes));
    } else {
      out.Skip(bytes);
    }
  };
  while (!codes.AtEnd()) {
    const std::uint8_t code = codes.Byte();
    if (code <= 0xFC) {
      run(code);
      copying = !copying;
    } else if (code == 0xFD) {
      run(codes.U16());
      copying = !copying;
    } else if (code == 0xFE) {
      run(codes.U32());
    } else {
      const std::uint32_t n = codes.Byte();
      out.Copy(data.Take(n), n);
    }
  }
}

}  // namespace konvero::codec::detail

// Block encoders of the image codec and the colour reduction they use.
//
// EncodeBlockDelta takes one of three paths:
//  - plain (not reduced, or no mask): the exact delta, or the exact full encoding when that is
//    no larger; the reference becomes the current image;
//  - always reduce (reduced, a mask, percent <= 0): delta of the reduced reference to the reduced
//    current image, or the full encoding of the reduced image when no larger;
//  - weighed (reduced, a mask, percent P > 0): the reduced encoding only when it is smaller than
//    (100 - P)% of the exact delta; otherwise the plain result, and `reduced` is cleared.
// A change that vanishes under reduction sends nothing and keeps the reference as it is.
#include "codec/image_codec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "codec/capacity.h"
#include "codec/encoders.h"
#include "codec/words.h"

namespace konvero::codec {

using detail::kWord;
using detail::LoadWord;
using detail::RequireCapacity;
using detail::RequireSameLength;
using detail::StoreWord;

void MaskWords(MutableBytes buffer, std::uint32_t mask) {
  std::uint8_t* p = buffer.data();
  const std::size_t words = buffer.size() / kWord;
  for (std::size_t i = 0; i < words; ++i) StoreWord(p + i * kWord, LoadWord(p + i * kWord) & mask);
}

void MergeNearWords(MutableBytes buffer, std::uint32_t mask) {
  std::uint8_t* p = buffer.data();
  const std::size_t words = buffer.size() / kWord;
  if (words < 2) return;
  std::uint32_t run_value = LoadWord(p);
  std::uint32_t head = run_value & mask;
  for (std::size_t i = 1; i < words; ++i) {
    const std::uint32_t w = LoadWord(p + i * kWord);
    if ((w & mask) == head) {
      StoreWord(p + i * kWord, run_value);
    } else {
      head = w & mask;
      run_value = w;
    }
  }
}

namespace {

inline constexpr std::uint8_t kFullBlock = 0;
inline constexpr std::uint8_t kDeltaBlock = 3;
inline constexpr std::size_t kBlockHeader = 5;

// One split encoding held in a pair of scratch buffers.
struct Encoding {
  MutableBytes data;
  MutableBytes codes;
  SplitLengths lengths;

  bool Empty() const { return lengths.data == 0; }
  std::size_t Size() const { return lengths.Total(); }
};

Encoding Delta(Bytes previous, Bytes current, MutableBytes data, MutableBytes codes) {
  return {data, codes, SplitEncodeDelta(previous, current, data, codes)};
}

Encoding Full(Bytes current, MutableBytes data, MutableBytes codes) {
  return {data, codes, SplitEncodeFull(current, data, codes)};
}

std::size_t WriteBlock(std::uint8_t type, const Encoding& e, MutableBytes output) {
  std::uint8_t* p = output.data();
  p = detail::PutByte(p, type);
  p = detail::PutU16(p, e.lengths.codes);
  p = detail::PutU16(p, e.lengths.data);
  std::memcpy(p, e.codes.data(), e.lengths.codes);
  std::memcpy(p + e.lengths.codes, e.data.data(), e.lengths.data);
  return kBlockHeader + e.Size();
}

bool AnyMask(std::uint32_t colour_mask, std::uint32_t near_colour_mask) {
  return colour_mask != 0 || near_colour_mask != 0;
}

// Copies `source` into `copy` and lowers its colour precision; returns the reduced copy.
MutableBytes ReducedCopy(Bytes source, MutableBytes copy, std::uint32_t colour_mask,
                         std::uint32_t near_colour_mask) {
  MutableBytes out = copy.first(source.size());
  std::copy(source.begin(), source.end(), out.begin());
  if (colour_mask != 0) MaskWords(out, colour_mask);
  if (near_colour_mask != 0) MergeNearWords(out, near_colour_mask);
  return out;
}

// The reduced encoding wins when it is smaller than (100 - percent)% of the exact one.
bool ReducedWins(int reduce_percent, std::size_t exact_size, std::size_t reduced_size) {
  return (100 - std::int64_t{reduce_percent}) * static_cast<std::int64_t>(exact_size) >
         100 * static_cast<std::int64_t>(reduced_size);
}

void Assign(MutableBytes reference, Bytes image) {
  std::copy(image.begin(), image.end(), reference.begin());
}

// Exact result: the full encoding when it is no larger than the delta (ties go to full).
std::size_t WriteExact(const Encoding& delta, const Encoding& full, MutableBytes reference, Bytes current,
                       MutableBytes output, bool update_reference) {
  const std::size_t size = full.Size() <= delta.Size() ? WriteBlock(kFullBlock, full, output)
                                                       : WriteBlock(kDeltaBlock, delta, output);
  if (update_reference) Assign(reference, current);
  return size;
}

// Reduced result: the full encoding of the reduced image when no larger than the reduced delta.
// The reference then holds what the receiver holds: the reduced image after a full block, its
// own words updated by the delta's codes after a delta block.
std::size_t WriteReduced(const Encoding& delta, const Encoding& full, MutableBytes reference,
                         Bytes reduced_current, MutableBytes output, bool update_reference) {
  if (full.Size() <= delta.Size()) {
    const std::size_t size = WriteBlock(kFullBlock, full, output);
    if (update_reference) Assign(reference, reduced_current);
    return size;
  }
  const std::size_t size = WriteBlock(kDeltaBlock, delta, output);
  if (update_reference) {
    SplitDecodeDelta(delta.data.first(delta.lengths.data), delta.codes.first(delta.lengths.codes), reference,
                     0, reference.size());
  }
  return size;
}

void RequireBlockBuffers(std::size_t length, MutableBytes output, MutableBytes data_a, MutableBytes codes_a,
                         MutableBytes data_b, MutableBytes codes_b) {
  if (length > kMaxBlockInput)
    throw std::invalid_argument("image codec: block input longer than 65535 bytes");
  RequireCapacity(output.size(), BlockBound(length), "block buffer");
  RequireCapacity(data_a.size(), SplitDataBound(length), "data stream buffer A");
  RequireCapacity(codes_a.size(), SplitCodeBound(length), "code stream buffer A");
  RequireCapacity(data_b.size(), SplitDataBound(length), "data stream buffer B");
  RequireCapacity(codes_b.size(), SplitCodeBound(length), "code stream buffer B");
}

}  // namespace

std::size_t EncodeBlockDelta(MutableBytes reference, Bytes current, MutableBytes output, MutableBytes data_a,
                             MutableBytes codes_a, MutableBytes masked_reference, MutableBytes masked_current,
                             MutableBytes data_b, MutableBytes codes_b, std::uint32_t colour_mask,
                             std::uint32_t near_colour_mask, bool& reduced, int reduce_percent,
                             bool update_reference) {
  const std::size_t length = current.size();
  RequireSameLength(reference.size(), length, "reference and current image");
  RequireBlockBuffers(length, output, data_a, codes_a, data_b, codes_b);
  RequireCapacity(masked_reference.size(), length, "masked reference buffer");
  RequireCapacity(masked_current.size(), length, "masked current buffer");

  if (!reduced || !AnyMask(colour_mask, near_colour_mask)) {
    reduced = false;
    const Encoding exact = Delta(reference, current, data_a, codes_a);
    if (exact.Empty()) return 0;
    return WriteExact(exact, Full(current, data_b, codes_b), reference, current, output, update_reference);
  }

  const bool weighed = reduce_percent > 0;
  Encoding exact{};
  if (weighed) {
    exact = Delta(reference, current, data_a, codes_a);
    if (exact.Empty()) {
      reduced = false;
      return 0;
    }
  }
  const MutableBytes low_reference = ReducedCopy(reference, masked_reference, colour_mask, near_colour_mask);
  const MutableBytes low_current = ReducedCopy(current, masked_current, colour_mask, near_colour_mask);
  const Encoding low = Delta(low_reference, low_current, data_b, codes_b);
  if (low.Empty()) return 0;  // the change lies below the reduced precision
  if (weighed && !ReducedWins(reduce_percent, exact.Size(), low.Size())) {
    reduced = false;
    return WriteExact(exact, Full(current, data_b, codes_b), reference, current, output, update_reference);
  }
  return WriteReduced(low, Full(low_current, data_a, codes_a), reference, low_current, output,
                      update_reference);
}

std::size_t EncodeBlockFull(MutableBytes reference, Bytes current, MutableBytes output,
                            MutableBytes masked_current, MutableBytes data_a, MutableBytes codes_a,
                            MutableBytes data_b, MutableBytes codes_b, std::uint32_t colour_mask,
                            std::uint32_t near_colour_mask, bool& reduced, int reduce_percent,
                            bool update_reference) {
  const std::size_t length = current.size();
  if (update_reference) RequireSameLength(reference.size(), length, "reference and current image");
  RequireBlockBuffers(length, output, data_a, codes_a, data_b, codes_b);
  RequireCapacity(masked_current.size(), length, "masked current buffer");

  const bool reduce = reduced && AnyMask(colour_mask, near_colour_mask);
  if (reduce && reduce_percent > 0) {
    const Encoding exact = Full(current, data_a, codes_a);
    const MutableBytes low_current = ReducedCopy(current, masked_current, colour_mask, near_colour_mask);
    const Encoding low = Full(low_current, data_b, codes_b);
    const bool low_wins = ReducedWins(reduce_percent, exact.Size(), low.Size());
    reduced = low_wins;
    const std::size_t size = WriteBlock(kFullBlock, low_wins ? low : exact, output);
    if (update_reference) Assign(reference, low_wins ? Bytes(low_current) : current);
    return size;
  }
  const Bytes source =
      reduce ? Bytes(ReducedCopy(current, masked_current, colour_mask, near_colour_mask)) : current;
  reduced = reduce;
  const std::size_t size = WriteBlock(kFullBlock, Full(source, data_a, codes_a), output);
  if (update_reference) Assign(reference, source);
  return size;
}

}  // namespace konvero::codec

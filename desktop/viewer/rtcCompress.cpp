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
#include "desktop/viewer/rtcCompress.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "desktop/viewer/rtcCompressCapacity.h"
#include "desktop/viewer/rtcCompressEncode.h"
#include "desktop/viewer/rtcCompressWords.h"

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
  std::uint32_t runValue = LoadWord(p);
  std::uint32_t head = runValue & mask;
  for (std::size_t i = 1; i < words; ++i) {
    const std::uint32_t w = LoadWord(p + i * kWord);
    if ((w & mask) == head) {
      StoreWord(p + i * kWord, runValue);
    } else {
      head = w & mask;
      runValue = w;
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

bool AnyMask(std::uint32_t colourMask, std::uint32_t nearColourMask) {
  return colourMask != 0 || nearColourMask != 0;
}

// Copies `source` into `copy` and lowers its colour precision; returns the reduced copy.
MutableBytes ReducedCopy(Bytes source, MutableBytes copy, std::uint32_t colourMask,
                         std::uint32_t nearColourMask) {
  MutableBytes out = copy.first(source.size());
  std::copy(source.begin(), source.end(), out.begin());
  if (colourMask != 0) MaskWords(out, colourMask);
  if (nearColourMask != 0) MergeNearWords(out, nearColourMask);
  return out;
}

// The reduced encoding wins when it is smaller than (100 - percent)% of the exact one.
bool ReducedWins(int reducePercent, std::size_t exactSize, std::size_t reducedSize) {
  return (100 - std::int64_t{reducePercent}) * static_cast<std::int64_t>(exactSize) >
         100 * static_cast<std::int64_t>(reducedSize);
}

void Assign(MutableBytes reference, Bytes image) {
  std::copy(image.begin(), image.end(), reference.begin());
}

// Exact result: the full encoding when it is no larger than the delta (ties go to full).
std::size_t WriteExact(const Encoding& delta, const Encoding& full, MutableBytes reference, Bytes current,
                       MutableBytes output, bool updateReference) {
  const std::size_t size = full.Size() <= delta.Size() ? WriteBlock(kFullBlock, full, output)
                                                       : WriteBlock(kDeltaBlock, delta, output);
  if (updateReference) Assign(reference, current);
  return size;
}

// Reduced result: the full encoding of the reduced image when no larger than the reduced delta.
// The reference then holds what the receiver holds: the reduced image after a full block, its
// own words updated by the delta's codes after a delta block.
std::size_t WriteReduced(const Encoding& delta, const Encoding& full, MutableBytes reference,
                         Bytes reducedCurrent, MutableBytes output, bool updateReference) {
  if (full.Size() <= delta.Size()) {
    const std::size_t size = WriteBlock(kFullBlock, full, output);
    if (updateReference) Assign(reference, reducedCurrent);
    return size;
  }
  const std::size_t size = WriteBlock(kDeltaBlock, delta, output);
  if (updateReference) {
    SplitDecodeDelta(delta.data.first(delta.lengths.data), delta.codes.first(delta.lengths.codes), reference,
                     0, reference.size());
  }
  return size;
}

void RequireBlockBuffers(std::size_t length, MutableBytes output, MutableBytes dataA, MutableBytes codesA,
                         MutableBytes dataB, MutableBytes codesB) {
  if (length > kMaxBlockInput)
    throw std::invalid_argument("image codec: block input longer than 65535 bytes");
  RequireCapacity(output.size(), BlockBound(length), "block buffer");
  RequireCapacity(dataA.size(), SplitDataBound(length), "data stream buffer A");
  RequireCapacity(codesA.size(), SplitCodeBound(length), "code stream buffer A");
  RequireCapacity(dataB.size(), SplitDataBound(length), "data stream buffer B");
  RequireCapacity(codesB.size(), SplitCodeBound(length), "code stream buffer B");
}

}  // namespace

std::size_t EncodeBlockDelta(MutableBytes reference, Bytes current, MutableBytes output, MutableBytes dataA,
                             MutableBytes codesA, MutableBytes maskedReference, MutableBytes maskedCurrent,
                             MutableBytes dataB, MutableBytes codesB, std::uint32_t colourMask,
                             std::uint32_t nearColourMask, bool& reduced, int reducePercent,
                             bool updateReference) {
  const std::size_t length = current.size();
  RequireSameLength(reference.size(), length, "reference and current image");
  RequireBlockBuffers(length, output, dataA, codesA, dataB, codesB);
  RequireCapacity(maskedReference.size(), length, "masked reference buffer");
  RequireCapacity(maskedCurrent.size(), length, "masked current buffer");

  if (!reduced || !AnyMask(colourMask, nearColourMask)) {
    reduced = false;
    const Encoding exact = Delta(reference, current, dataA, codesA);
    if (exact.Empty()) return 0;
    return WriteExact(exact, Full(current, dataB, codesB), reference, current, output, updateReference);
  }

  const bool weighed = reducePercent > 0;
  Encoding exact{};
  if (weighed) {
    exact = Delta(reference, current, dataA, codesA);
    if (exact.Empty()) {
      reduced = false;
      return 0;
    }
  }
  const MutableBytes lowReference = ReducedCopy(reference, maskedReference, colourMask, nearColourMask);
  const MutableBytes lowCurrent = ReducedCopy(current, maskedCurrent, colourMask, nearColourMask);
  const Encoding low = Delta(lowReference, lowCurrent, dataB, codesB);
  if (low.Empty()) return 0;  // the change lies below the reduced precision
  if (weighed && !ReducedWins(reducePercent, exact.Size(), low.Size())) {
    reduced = false;
    return WriteExact(exact, Full(current, dataB, codesB), reference, current, output, updateReference);
  }
  return WriteReduced(low, Full(lowCurrent, dataA, codesA), reference, lowCurrent, output, updateReference);
}

std::size_t EncodeBlockFull(MutableBytes reference, Bytes current, MutableBytes output,
                            MutableBytes maskedCurrent, MutableBytes dataA, MutableBytes codesA,
                            MutableBytes dataB, MutableBytes codesB, std::uint32_t colourMask,
                            std::uint32_t nearColourMask, bool& reduced, int reducePercent,
                            bool updateReference) {
  const std::size_t length = current.size();
  if (updateReference) RequireSameLength(reference.size(), length, "reference and current image");
  RequireBlockBuffers(length, output, dataA, codesA, dataB, codesB);
  RequireCapacity(maskedCurrent.size(), length, "masked current buffer");

  const bool reduce = reduced && AnyMask(colourMask, nearColourMask);
  if (reduce && reducePercent > 0) {
    const Encoding exact = Full(current, dataA, codesA);
    const MutableBytes lowCurrent = ReducedCopy(current, maskedCurrent, colourMask, nearColourMask);
    const Encoding low = Full(lowCurrent, dataB, codesB);
    const bool lowWins = ReducedWins(reducePercent, exact.Size(), low.Size());
    reduced = lowWins;
    const std::size_t size = WriteBlock(kFullBlock, lowWins ? low : exact, output);
    if (updateReference) Assign(reference, lowWins ? Bytes(lowCurrent) : current);
    return size;
  }
  const Bytes source =
      reduce ? Bytes(ReducedCopy(current, maskedCurrent, colourMask, nearColourMask)) : current;
  reduced = reduce;
  const std::size_t size = WriteBlock(kFullBlock, Full(source, dataA, codesA), output);
  if (updateReference) Assign(reference, source);
  return size;
}

}  // namespace konvero::codec

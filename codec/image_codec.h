// Image codec: turns stretches of raw pixel memory into compact byte strings and back.
//
// The codec sees its input as little-endian 32-bit words followed by 0 to 3 tail bytes; it knows
// nothing about pixels or rows. Two wire formats:
//  - the run stream: codes and their values interleaved in one byte string (whole capture bands);
//  - the block: a 5- or 7-byte header, a code stream and a data stream (strips of one row).
// Each has a delta form (skips the words the receiver already holds) and a full form.
//
// Every routine is a plain function over caller-owned buffers: nothing allocates, nothing keeps
// state, any number of threads may run them on separate buffers. Encoders trust their input but
// check the capacity of the buffers they are given up front (std::invalid_argument when a buffer is
// smaller than the bound below). Decoders read bytes from another machine: they check every count
// against both the input and the output and throw CodecError at the first violation, keeping what
// was written before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

namespace konvero::codec {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// A decoder met a code, count or length that does not fit its input or output.
class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Largest input of the block encoders: block headers hold 16-bit stream lengths.
inline constexpr std::size_t kMaxBlockInput = 65535;

// Capacity that an output or scratch buffer needs for an input of `length` bytes.
constexpr std::size_t RunsBound(std::size_t length) {
  return length + length / 256 + 16;
}
constexpr std::size_t SplitDataBound(std::size_t length) {
  return length;
}
constexpr std::size_t SplitCodeBound(std::size_t length) {
  return length / 2 + 16;
}
constexpr std::size_t BlockBound(std::size_t length) {
  return length + 16;
}

// Lengths of one split encoding; an empty data stream means nothing changed.
struct SplitLengths {
  std::size_t data = 0;
  std::size_t codes = 0;
  std::size_t Total() const { return data + codes; }
};

// --- Run streams (32-bit lengths) -----------------------------------------------------------

// Encodes `current` against `previous` (same length). Returns the bytes written to `output`
// (which needs RunsBound(length)); 0 when nothing changed.
std::size_t EncodeRunsDelta(Bytes previous, Bytes current, MutableBytes output);

// Encodes `current` whole into `output` (RunsBound(length)). Returns the bytes written.
std::size_t EncodeRunsFull(Bytes current, MutableBytes output);

// Decodes a run stream into `image` from `start_offset`, writing or skipping at most `limit`
// bytes (and never past the end of `image`). Returns the bytes advanced.
std::size_t DecodeRuns(Bytes stream, MutableBytes image, std::size_t start_offset, std::size_t limit);

// --- Split streams (16-bit lengths) ---------------------------------------------------------

// Delta of `current` against `previous` into a data stream (SplitDataBound) and a code stream
// (SplitCodeBound), change table.
SplitLengths SplitEncodeDelta(Bytes previous, Bytes current, MutableBytes data, MutableBytes codes);

// Full encoding of `current` into a data stream and a code stream, full table.
SplitLengths SplitEncodeFull(Bytes current, MutableBytes data, MutableBytes codes);

// Decoders of the three code tables. The code stream's length bounds the loop; values, literals
// and raw bytes come from `data` in order. Each returns the bytes advanced in `image`.
std::size_t SplitDecodeDelta(Bytes data, Bytes codes, MutableBytes image, std::size_t start_offset,
                             std::size_t limit);
std::size_t SplitDecodeFull(Bytes data, Bytes codes, MutableBytes image, std::size_t start_offset,
                            std::size_t limit);
std::size_t SplitDecodeToggle(Bytes data, Bytes codes, MutableBytes image, std::size_t start_offset,
                              std::size_t limit);

// --- Blocks ---------------------------------------------------------------------------------

// Encodes the change from `reference` (the sender's copy of what the receiver holds) to
// `current` as a type-0 or type-3 block in `output`, lowering colour precision when `reduced` is
// set and a mask is non-zero (see image_codec.cpp for the three paths). `reduced` comes back true
// exactly when the receiver's copy may differ from the exact image. With `update_reference`, the
// reference becomes what the receiver will hold. Returns the block length, 0 when there is
// nothing to send. The input is at most kMaxBlockInput bytes; `output` needs BlockBound, the data
// buffers SplitDataBound, the code buffers SplitCodeBound and the masked copies the input length.
std::size_t EncodeBlockDelta(MutableBytes reference, Bytes current, MutableBytes output, MutableBytes data_a,
                             MutableBytes codes_a, MutableBytes masked_reference, MutableBytes masked_current,
                             MutableBytes data_b, MutableBytes codes_b, std::uint32_t colour_mask,
                             std::uint32_t near_colour_mask, bool& reduced, int reduce_percent,
                             bool update_reference);

// Encodes `current` whole as a type-0 block, reduced under the same rules. A block is written
// even when nothing changed. Returns the block length.
std::size_t EncodeBlockFull(MutableBytes reference, Bytes current, MutableBytes output,
                            MutableBytes masked_current, MutableBytes data_a, MutableBytes codes_a,
                            MutableBytes data_b, MutableBytes codes_b, std::uint32_t colour_mask,
                            std::uint32_t near_colour_mask, bool& reduced, int reduce_percent,
                            bool update_reference);

// Decodes a block of type 0 to 3 into `image` from `start_offset`, at most `limit` bytes.
// `scratch` receives the sub-image of a type-2 block. Returns false for an unknown block type;
// throws CodecError for a short block, a length that disagrees with the header or a bound
// violation.
bool DecodeBlock(Bytes block, MutableBytes image, MutableBytes scratch, std::size_t start_offset,
                 std::size_t limit);

// --- Colour reduction -----------------------------------------------------------------------

// ANDs every whole word with `mask`; tail bytes stay.
void MaskWords(MutableBytes buffer, std::uint32_t mask);

// Gives every run of words that agree under `mask` with the run's first word that first word's
// full value (needs at least two words; shorter buffers stay as they are).
void MergeNearWords(MutableBytes buffer, std::uint32_t mask);

}  // namespace konvero::codec

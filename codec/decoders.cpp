// Decoders of the image codec: run streams, split streams and blocks.
#include "codec/decoders.h"

#include <string>

#include "codec/image_codec.h"

namespace konvero::codec {

namespace detail {

namespace {
// Counted in words, not bytes: the longest fill that FillWords stores one word at a time.
constexpr std::size_t kShortFill = 16;
}  // namespace

void StreamReader::Overrun() const {
  throw CodecError(std::string("image codec: read past the end of the ") + what_);
}

// Narrows the writable window to whichever ends first, the limit or the image: 100 bytes with
// start 40 and limit 80 leave 60. The offset is tested before the subtraction, which is unsigned
// and would wrap. An offset equal to the image size is accepted and leaves room for nothing.
ImageWriter::ImageWriter(MutableBytes image, std::size_t start_offset, std::size_t limit) {
  if (start_offset > image.size()) throw CodecError("image codec: start offset outside the image");
  base_ = image.data() + start_offset;
  limit_ = std::min(limit, image.size() - start_offset);
}

void ImageWriter::PastLimit() {
  throw CodecError("image codec: run past the end of the image");
}

// Does no bounds check of its own; Fill has already reserved the room and moves the position
// afterwards.
void ImageWriter::FillWords(std::uint8_t* dst, std::size_t words, std::uint32_t value) {
  // Most fills on a screen are short: a plain store loop beats a library call there.
  if (words <= kShortFill) {
    for (std::size_t i = 0; i < words; ++i) StoreWord(dst + i * kWord, value);
    return;
  }
  // True when all four bytes are equal, as in 0x7F7F7F7F, the one case memset can express.
  if (value == (value & 0xFFu) * 0x01010101u) {
    std::memset(dst, static_cast<int>(value & 0xFFu), words * kWord);
    return;
  }
  // StoreWord fixes the byte order of the pattern, so copying the pair gives the same bytes on any
  // host. memcpy also asks no alignment of dst, which raw byte runs can leave off a word boundary.
  std::uint8_t pattern[2 * kWord];
  StoreWord(pattern, value);
  StoreWord(pattern + kWord, value);
  std::uint64_t pair;
  std::memcpy(&pair, pattern, sizeof pair);
  std::size_t i = 0;
  for (; i + 2 <= words; i += 2) std::memcpy(dst + i * kWord, &pair, sizeof pair);
  // An odd count leaves one word over: 17 words are eight pairs and one single, where a ninth pair
  // would write past the reserved room.
  if (i < words) std::memcpy(dst + i * kWord, pattern, kWord);
}

}  // namespace detail

using detail::ImageWriter;
using detail::StreamReader;

// One reader serves as both codes and data, so each operand and value is taken right after its
// code. The result counts skipped bytes too, from start_offset. A throw midway leaves the earlier
// writes in the image.
std::size_t DecodeRuns(Bytes stream, MutableBytes image, std::size_t start_offset, std::size_t limit) {
  StreamReader reader(stream, "run stream");
  ImageWriter out(image, start_offset, limit);
  detail::DecodeChangeCodes(reader, reader, out);
  return out.Advanced();
}

std::size_t SplitDecodeDelta(Bytes data, Bytes codes, MutableBytes image, std::size_t start_offset,
                             std::size_t limit) {
  StreamReader code_reader(codes, "code stream");
  StreamReader data_reader(data, "data stream");
  ImageWriter out(image, start_offset, limit);
  detail::DecodeChangeCodes(code_reader, data_reader, out);
  return out.Advanced();
}

// The full table has no skip, so the returned length is exactly the bytes written; DecodeBlock
// relies on this to size its sub-image.
std::size_t SplitDecodeFull(Bytes data, Bytes codes, MutableBytes image, std::size_t start_offset,
                            std::size_t limit) {
  StreamReader code_reader(codes, "code stream");
  StreamReader data_reader(data, "data stream");
  ImageWriter out(image, start_offset, limit);
  detail::DecodeFullCodes(code_reader, data_reader, out);
  return out.Advanced();
}

// The first run is a skip: codes 02 03 skip two words, then copy three from data. Data that starts
// with a copy needs a leading zero-length skip.
std::size_t SplitDecodeToggle(Bytes data, Bytes codes, MutableBytes image, std::size_t start_offset,
                              std::size_t limit) {
  StreamReader code_reader(codes, "code stream");
  StreamReader data_reader(data, "data stream");
  ImageWriter out(image, start_offset, limit);
  detail::DecodeToggleCodes(code_reader, data_reader, out);
  return out.Advanced();
}

namespace {

// Low byte first: 34 12 reads as 0x1234. The caller must have checked that both bytes exist.
std::size_t ReadU16(Bytes block, std::size_t at) {
  return static_cast<std::size_t>(block[at] | (block[at + 1] << 8));
}

// Demands an exact match, so trailing bytes are refused too, and the subspan calls that follow
// stay in range.
void RequireBlockLength(Bytes block, std::size_t expected) {
  if (block.size() != expected) throw CodecError("image codec: block length does not match its header");
}

}  // namespace

// Returns false for an unknown type, with the image untouched, but throws on a malformed block.
// Only type 2 uses scratch, which must hold the whole decoded sub-image and not overlap the image.
bool DecodeBlock(Bytes block, MutableBytes image, MutableBytes scratch, std::size_t start_offset,
                 std::size_t limit) {
  // Seven bytes cover the longest header, that of type 2, so the length reads below stay inside
  // the block.
  if (block.size() < 7) throw CodecError("image codec: block shorter than 7 bytes");
  const std::uint8_t type = block[0];
  if (type == 2) {
    // Toggle codes that place the words of a sub-image, which is itself full-table encoded.
    const std::size_t toggle_length = ReadU16(block, 1);
    const std::size_t sub_code_length = ReadU16(block, 3);
    const std::size_t sub_data_length = ReadU16(block, 5);
    RequireBlockLength(block, 7 + toggle_length + sub_code_length + sub_data_length);
    const Bytes toggle_codes = block.subspan(7, toggle_length);
    const Bytes sub_codes = block.subspan(7 + toggle_length, sub_code_length);
    const Bytes sub_data = block.subspan(7 + toggle_length + sub_code_length, sub_data_length);
    // Only the bytes just produced are passed on, so toggle codes that ask for more throw instead
    // of copying stale scratch contents.
    const std::size_t sub_image = SplitDecodeFull(sub_data, sub_codes, scratch, 0, scratch.size());
    SplitDecodeToggle(scratch.first(sub_image), toggle_codes, image, start_offset, limit);
    return true;
  }
  if (type > 3) return false;
  const std::size_t code_length = ReadU16(block, 1);
  const std::size_t data_length = ReadU16(block, 3);
  RequireBlockLength(block, 5 + code_length + data_length);
  const Bytes codes = block.subspan(5, code_length);
  const Bytes data = block.subspan(5 + code_length, data_length);
  switch (type) {
    case 0:
      SplitDecodeFull(data, codes, image, start_offset, limit);
      break;
    case 1:
      SplitDecodeToggle(data, codes, image, start_offset, limit);
      break;
    // Only type 3 gets here: type 2 has returned and larger values were refused.
    default:
      SplitDecodeDelta(data, codes, image, start_offset, limit);
      break;
  }
  return true;
}

}  // namespace konvero::codec

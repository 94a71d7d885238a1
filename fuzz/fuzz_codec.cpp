// Fuzzes the image codec's decoders with arbitrary bytes, and its encoders through round trips.
//
// The first input byte picks what to do and where: bits 0-1 the mode, bits 2-7 the start offset
// and limit. Output buffers are exactly sized heap blocks, so any write past them is an
// AddressSanitizer error; a decoder may only throw CodecError.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/image_codec.h"

namespace {

using namespace konvero::codec;

constexpr std::size_t kImageSize = 4096;
constexpr std::size_t kScratchSize = 1024;

void Check(bool ok) {
  if (!ok) std::abort();
}

void DecodeArbitrary(bool block, std::uint8_t where, Bytes input) {
  std::vector<std::uint8_t> image(kImageSize);
  std::vector<std::uint8_t> scratch(kScratchSize);
  // Start offsets run slightly past the image; limits are either the rest of it or past it.
  const std::size_t start = (where & 0x1F) * 136;
  const std::size_t limit = (where & 0x20) ? SIZE_MAX : kImageSize - std::min(start, kImageSize);
  try {
    if (block) {
      DecodeBlock(input, image, scratch, start, limit);
    } else {
      DecodeRuns(input, image, start, limit);
    }
  } catch (const CodecError&) {
  }
}

// The input's two halves as previous and current image: every encoder's output decodes back.
void RoundTrip(Bytes input) {
  const std::size_t length = std::min(input.size() / 2, kMaxBlockInput);
  const Bytes previous = input.first(length);
  const Bytes current = input.subspan(length, length);

  std::vector<std::uint8_t> stream(RunsBound(length));
  std::vector<std::uint8_t> image(previous.begin(), previous.end());
  DecodeRuns(Bytes(stream.data(), EncodeRunsDelta(previous, current, stream)), image, 0, length);
  Check(std::equal(image.begin(), image.end(), current.begin()));
  DecodeRuns(Bytes(stream.data(), EncodeRunsFull(current, stream)), image, 0, length);
  Check(std::equal(image.begin(), image.end(), current.begin()));

  std::vector<std::uint8_t> reference(previous.begin(), previous.end());
  std::vector<std::uint8_t> received(previous.begin(), previous.end());
  std::vector<std::uint8_t> output(BlockBound(length)), data_a(SplitDataBound(length)),
      codes_a(SplitCodeBound(length)), masked_reference(length), masked_current(length),
      data_b(SplitDataBound(length)), codes_b(SplitCodeBound(length)), scratch(kScratchSize);
  bool reduced = length % 2 == 1;
  const std::size_t size =
      EncodeBlockDelta(reference, current, output, data_a, codes_a, masked_reference, masked_current, data_b,
                       codes_b, 0xFFF8F8F8, 0, reduced, static_cast<int>(length % 7) * 10, true);
  if (size != 0) Check(DecodeBlock(Bytes(output.data(), size), received, scratch, 0, length));
  Check(received == reference);
  Check(reduced || std::equal(received.begin(), received.end(), current.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const Bytes input(data + 1, size - 1);
  switch (selector & 3) {
    case 0:
      DecodeArbitrary(false, selector >> 2, input);
      break;
    case 1:
      DecodeArbitrary(true, selector >> 2, input);
      break;
    default:
      RoundTrip(input);
      break;
  }
  return 0;
}

// Run-stream and split-stream encoders of the image codec.
#include "codec/encoders.h"

#include <cstdint>

#include "codec/capacity.h"
#include "codec/image_codec.h"

namespace konvero::codec {

using detail::RequireCapacity;
using detail::RequireSameLength;

namespace {

// Run streams carry 32-bit lengths.
void RequireRunsInput(std::size_t length) {
  if (length > UINT32_MAX) throw std::invalid_argument("image codec: run stream input longer than 4 GiB");
}

// The sinks write through bare pointers without checks, so both worst-case sizes must be available
// before encoding starts.
void RequireSplitBuffers(std::size_t length, MutableBytes data, MutableBytes codes) {
  if (length > kMaxBlockInput)
    throw std::invalid_argument("image codec: split input longer than 65535 bytes");
  RequireCapacity(data.size(), SplitDataBound(length), "data stream buffer");
  RequireCapacity(codes.size(), SplitCodeBound(length), "code stream buffer");
}

}  // namespace

// If only the middle of three words changes, the stream is 01 FD 01 and the four new bytes: skip
// one, then a literal of one. The unchanged last word is not written, and identical images give an
// empty stream.
std::size_t EncodeRunsDelta(Bytes previous, Bytes current, MutableBytes output) {
  RequireSameLength(previous.size(), current.size(), "previous and current image");
  RequireRunsInput(current.size());
  RequireCapacity(output.size(), RunsBound(current.size()), "run stream buffer");
  detail::StreamSink sink(output.data());
  detail::EncodeDelta(sink, previous.data(), current.data(), current.size());
  return sink.Size();
}

// Uses the change table but emits no skips, so decoding needs no previous image. Three words of
// 0x05050505 become F4 03 05.
std::size_t EncodeRunsFull(Bytes current, MutableBytes output) {
  RequireRunsInput(current.size());
  RequireCapacity(output.size(), RunsBound(current.size()), "run stream buffer");
  detail::StreamSink sink(output.data());
  detail::EncodeFull(sink, current.data(), current.size());
  return sink.Size();
}

// Cuts the input as EncodeRunsDelta does, but codes and counts go to one buffer, values and
// literals to the other.
SplitLengths SplitEncodeDelta(Bytes previous, Bytes current, MutableBytes data, MutableBytes codes) {
  RequireSameLength(previous.size(), current.size(), "previous and current image");
  RequireSplitBuffers(current.size(), data, codes);
  detail::SplitSink<false> sink(data.data(), codes.data());
  detail::EncodeDelta(sink, previous.data(), current.data(), current.size());
  return {sink.DataSize(), sink.CodeSize()};
}

SplitLengths SplitEncodeFull(Bytes current, MutableBytes data, MutableBytes codes) {
  RequireSplitBuffers(current.size(), data, codes);
  // The table chosen here must match the decoder: F4 is a fill of 244 words in the full table, but
  // a byte-value fill in the change table.
  detail::SplitSink<true> sink(data.data(), codes.data());
  detail::EncodeFull(sink, current.data(), current.size());
  return {sink.DataSize(), sink.CodeSize()};
}

}  // namespace konvero::codec

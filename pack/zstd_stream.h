// zstd frames: compression at a level with a kept context, and decompression of one whole frame
// with a cap on the output, so that a hostile frame can neither exhaust memory nor write past the
// caller's limit. Frames are told from zlib streams by their first four bytes (a zlib header never
// starts that way: its check bits fail).
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace konvero::pack {

class ZstdError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether `bytes` begins with the zstd frame magic.
bool IsZstdFrame(std::string_view bytes);

// Compresses whole inputs into single frames that carry their content size. One per thread.
class ZstdCompressor {
 public:
  ZstdCompressor();
  ~ZstdCompressor();
  ZstdCompressor(const ZstdCompressor&) = delete;
  ZstdCompressor& operator=(const ZstdCompressor&) = delete;

  // Replaces `out` (reusing its capacity) with one frame holding `data` at `level` (1 .. 19).
  // Raises ZstdError.
  void CompressInto(std::string_view data, int level, std::string& out);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Decompresses one frame at a time. One per thread.
class ZstdDecompressor {
 public:
  ZstdDecompressor();
  ~ZstdDecompressor();
  ZstdDecompressor(const ZstdDecompressor&) = delete;
  ZstdDecompressor& operator=(const ZstdDecompressor&) = delete;

  // The content size `frame` declares, checked before anything is decoded: it must be a single
  // frame, nothing after it, with its content size written and at most `max_output`.
  // Raises ZstdError.
  std::size_t CheckedContentSize(std::string_view frame, std::size_t max_output);

  // Decodes `frame` into `out` (at least CheckedContentSize bytes of room). Returns the bytes
  // written, which are exactly the declared size; raises ZstdError for a damaged frame.
  std::size_t DecompressTo(std::string_view frame, char* out, std::size_t content_size);

  // Both steps into `out` (its contents replaced, its capacity reused).
  void DecompressInto(std::string_view frame, std::size_t max_output, std::string& out);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace konvero::pack

/*
 * Writes data as single zstd frames that declare their content size, and decompresses only frames
 * that do. Decompression has two steps: CheckedContentSize validates the frame and returns its
 * declared size, then DecompressTo fills a buffer of that size; DecompressInto runs both on a
 * string. Compressor and decompressor each reuse one zstd context between calls, so a single
 * object must not work in two threads at once.
 */
#include "pack/zstd_stream.h"

#include <zstd.h>

#include <cstring>

namespace konvero::pack {

namespace {

// The frame magic, little-endian on the wire.
constexpr unsigned char kMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
// A frame that asks for a larger window than this is refused: our frames never need more than
// their content, and a window is memory the decoder would have to find.
constexpr int kMaxWindowLog = 27;

}  // namespace

// The length is tested first, so input shorter than the magic gives false without a read past its
// end.
bool IsZstdFrame(std::string_view bytes) {
  return bytes.size() >= sizeof kMagic && std::memcmp(bytes.data(), kMagic, sizeof kMagic) == 0;
}

struct ZstdCompressor::Context {
  Context() : cctx(ZSTD_createCCtx()) {
    if (!cctx) throw ZstdError("Cannot start zstd compression");
  }
  ~Context() { ZSTD_freeCCtx(cctx); }
  ZSTD_CCtx* cctx;
};

ZstdCompressor::ZstdCompressor() : context_(std::make_unique<Context>()) {}
// Defined after Context is complete, because unique_ptr needs the full type to delete it.
ZstdCompressor::~ZstdCompressor() = default;

void ZstdCompressor::CompressInto(std::string_view data, int level, std::string& out) {
  if (level < 1 || level > ZSTD_maxCLevel()) throw ZstdError("Invalid zstd level " + std::to_string(level));
  ZSTD_CCtx* c = context_->cctx;
  // Parameters stay on a context between calls, so the reset keeps earlier settings or an
  // unfinished session out of this frame.
  ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  // CheckedContentSize refuses a frame without this field, so our own output depends on the flag.
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0);
  // The worst-case size lets a single call finish the frame; the string is cut to the real length
  // afterwards.
  out.resize(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n)) throw ZstdError(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
  out.resize(n);
}

struct ZstdDecompressor::Context {
  Context() : dctx(ZSTD_createDCtx()) {
    if (!dctx) throw ZstdError("Cannot start zstd decompression");
    ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kMaxWindowLog);
  }
  ~Context() { ZSTD_freeDCtx(dctx); }
  ZSTD_DCtx* dctx;
};

ZstdDecompressor::ZstdDecompressor() : context_(std::make_unique<Context>()) {}
ZstdDecompressor::~ZstdDecompressor() = default;

std::size_t ZstdDecompressor::CheckedContentSize(std::string_view frame, std::size_t max_output) {
  if (!IsZstdFrame(frame)) throw ZstdError("Invalid zstd frame: no frame magic");
  // Finds the end of the first frame by walking its block headers, without decompressing. Two
  // joined frames of 40 and 30 bytes give 40 against 70 and are refused.
  const std::size_t frame_size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(frame_size)) throw ZstdError("Invalid zstd frame: truncated or damaged header");
  if (frame_size != frame.size()) throw ZstdError("Invalid zstd frame: bytes after its end");
  const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  // Both markers are huge numbers, so they are tested before the limit to get messages of their
  // own.
  if (size == ZSTD_CONTENTSIZE_ERROR) throw ZstdError("Invalid zstd frame: damaged header");
  if (size == ZSTD_CONTENTSIZE_UNKNOWN) throw ZstdError("Invalid zstd frame: no content size");
  if (size > max_output)
    throw ZstdError("zstd frame content of " + std::to_string(size) + " bytes exceeds the limit of " +
                    std::to_string(max_output) + " bytes");
  return static_cast<std::size_t>(size);
}

// The caller must provide content_size writable bytes, with the size taken from CheckedContentSize
// for this same frame.
std::size_t ZstdDecompressor::DecompressTo(std::string_view frame, char* out, std::size_t content_size) {
  // The output buffer is exactly the declared size: the decoder stops with an error rather than
  // write beyond it, whatever the blocks say.
  const std::size_t n = ZSTD_decompressDCtx(context_->dctx, out, content_size, frame.data(), frame.size());
  if (ZSTD_isError(n)) throw ZstdError(std::string("Invalid zstd frame: ") + ZSTD_getErrorName(n));
  if (n != content_size) throw ZstdError("Invalid zstd frame: content shorter than declared");
  return n;
}

void ZstdDecompressor::DecompressInto(std::string_view frame, std::size_t max_output, std::string& out) {
  const std::size_t size = CheckedContentSize(frame, max_output);
  // Resized only after the checks, so a refused frame allocates nothing and leaves out unchanged.
  // A failure during decoding leaves it resized, with unspecified content.
  out.resize(size);
  DecompressTo(frame, out.data(), size);
}

}  // namespace konvero::pack

/*
 * Compresses and inflates whole in-memory zlib streams, with a cap on the inflated size. The Into
 * functions each drive a z_stream held by Deflater or Inflater, whose destructor releases zlib's
 * state even when a ZlibError leaves the loop. Input and output are handed over in chunks that fit
 * uInt, and the string is finally cut to the bytes produced.
 */
#include "pack/zlib_stream.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace konvero::pack {

namespace {

// zlib counts in uInt; feed it in chunks that fit.
constexpr size_t kMaxChunk = std::numeric_limits<uInt>::max();

class Deflater {
 public:
  explicit Deflater(int level) {
    if (deflateInit(&z_, level) != Z_OK)
      throw ZlibError("Cannot start zlib compression at level " + std::to_string(level));
  }
  ~Deflater() { deflateEnd(&z_); }
  // zlib's internal state points back to its z_stream, so the struct must stay where it was
  // initialised.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  z_stream* operator->() { return &z_; }
  z_stream* get() { return &z_; }

 private:
  // Zeroed allocator fields make zlib use its default allocator.
  z_stream z_{};
};

class Inflater {
 public:
  Inflater() {
    if (inflateInit(&z_) != Z_OK) throw ZlibError("Cannot start zlib decompression");
  }
  ~Inflater() { inflateEnd(&z_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  z_stream* operator->() { return &z_; }
  z_stream* get() { return &z_; }

 private:
  z_stream z_{};
};

}  // namespace

void ZCompressInto(std::string_view data, int level, std::string& out) {
  if (level < -1 || level > 9) throw ZlibError("Invalid zlib level " + std::to_string(level));
  Deflater z(level);
  // deflateBound needs an initialised stream and gives the worst-case size for its settings, so
  // the loop has no need to grow the buffer.
  out.resize(deflateBound(z.get(), static_cast<uLong>(data.size())));
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z->next_out = reinterpret_cast<Bytef*>(out.data());
  size_t in_left = data.size(), out_left = out.size();
  int rc;
  do {
    if (z->avail_in == 0 && in_left) {
      z->avail_in = static_cast<uInt>(std::min(in_left, kMaxChunk));
      in_left -= z->avail_in;
    }
    if (z->avail_out == 0 && out_left) {
      z->avail_out = static_cast<uInt>(std::min(out_left, kMaxChunk));
      out_left -= z->avail_out;
    }
    // Z_FINISH may be given only once the last chunk has been handed over. Empty input has nothing
    // left from the start, so the first call already finishes the stream.
    rc = deflate(z.get(), in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
  } while (rc == Z_OK);
  if (rc != Z_STREAM_END) throw ZlibError("zlib compression failed");
  out.resize(z->total_out);
}

std::string ZCompress(std::string_view data, int level) {
  std::string out;
  ZCompressInto(data, level, out);
  return out;
}

void ZDecompressInto(std::string_view stream, size_t max_output, std::string& out) {
  Inflater z;
  out.clear();
  // Start from a guess and grow, never beyond the cap (+1 to notice overflow).
  size_t guess = std::min(max_output + 1, std::max<size_t>(stream.size() * 4, 1024));
  out.resize(guess);
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z->avail_in = static_cast<uInt>(std::min(stream.size(), kMaxChunk));
  size_t in_left = stream.size() - z->avail_in;
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() > max_output)
        throw ZlibError("Inflated data exceeds the limit of " + std::to_string(max_output) + " bytes");
      // Doubles up to one byte past the limit: with a limit of 3000 and a start of 1024, the sizes
      // are 1024, 2048 and 3001.
      out.resize(std::min(max_output + 1, out.size() * 2));
    }
    // Set again on each pass, because a resize may have moved the buffer.
    z->next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z->avail_out = static_cast<uInt>(std::min(out.size() - produced, kMaxChunk));
    uInt before = z->avail_out;
    int rc = inflate(z.get(), Z_NO_FLUSH);
    produced += before - z->avail_out;
    // Output of exactly max_output bytes passes; filling the spare byte proves that there is more.
    if (produced > max_output)
      throw ZlibError("Inflated data exceeds the limit of " + std::to_string(max_output) + " bytes");
    if (rc == Z_STREAM_END) {
      if (z->avail_in != 0 || in_left != 0) throw ZlibError("Invalid zlib stream: bytes after its end");
      out.resize(produced);
      return;
    }
    // Z_BUF_ERROR only means that no progress was possible. It is final when no input remains;
    // otherwise the loop supplies more and goes on.
    if (rc == Z_BUF_ERROR && z->avail_in == 0 && in_left == 0)
      throw ZlibError("Invalid zlib stream: truncated");
    // A stream that asks for a preset dictionary also ends here, since none is supplied.
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      throw ZlibError(std::string("Invalid zlib stream: ") + (z->msg ? z->msg : "damaged"));
    if (z->avail_in == 0 && in_left) {
      z->avail_in = static_cast<uInt>(std::min(in_left, kMaxChunk));
      in_left -= z->avail_in;
    }
  }
}

std::string ZDecompress(std::string_view stream, size_t max_output) {
  std::string out;
  ZDecompressInto(stream, max_output, out);
  return out;
}

}  // namespace konvero::pack

#include "portal/client/rtcPortalCliRowCodec.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "pack/packed_form.h"
#include "pack/zlib_stream.h"

namespace konvero {

namespace {

// zlib counts in uInt; larger buffers are fed in chunks that fit.
constexpr size_t kMaxChunk = std::numeric_limits<uInt>::max();
// An inflate buffer grown beyond this by an unusually large row is given
// back before the next row rather than kept for the client's lifetime.
constexpr size_t kKeptInflateBytes = size_t{4} << 20;

}  // namespace

// ---- RowDeflater

struct RowDeflater::Stream {
  explicit Stream(int lvl) : level(lvl) {
    if (deflateInit(&z, level) != Z_OK)
      throw ZlibError("Cannot start zlib compression at level " + std::to_string(level));
  }
  ~Stream() { deflateEnd(&z); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  z_stream z{};
  int level;
};

RowDeflater::RowDeflater() = default;
RowDeflater::~RowDeflater() = default;

std::string RowDeflater::PackAndCompress(const TRtcValue& value, int level) {
  if (level < -1 || level > 9) throw ZlibError("Invalid zlib level " + std::to_string(level));
  // A reset stream writes what a fresh one writes, except at level 0: there
  // zlib's stored blocks depend on what the stream held before, so that
  // level always starts a fresh stream (it compresses nothing anyway).
  if (!stream_ || stream_->level != level || level == 0) {
    stream_.reset();
    stream_ = std::make_unique<Stream>(level);
  } else if (deflateReset(&stream_->z) != Z_OK) {
    stream_.reset();
    throw ZlibError("zlib compression failed");
  }
  packed_.clear();
  PackInto(value, packed_);

  z_stream& z = stream_->z;
  std::string out(deflateBound(&z, static_cast<uLong>(packed_.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(packed_.data());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  size_t inLeft = packed_.size(), outLeft = out.size();
  int rc;
  do {
    if (z.avail_in == 0 && inLeft) {
      z.avail_in = static_cast<uInt>(std::min(inLeft, kMaxChunk));
      inLeft -= z.avail_in;
    }
    if (z.avail_out == 0 && outLeft) {
      z.avail_out = static_cast<uInt>(std::min(outLeft, kMaxChunk));
      outLeft -= z.avail_out;
    }
    rc = deflate(&z, inLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
  } while (rc == Z_OK);
  if (rc != Z_STREAM_END) {
    stream_.reset();  // a stream left mid-way is not reused
    throw ZlibError("zlib compression failed");
  }
  out.resize(z.total_out);
  return out;
}

// ---- RowInflater

struct RowInflater::Stream {
  Stream() {
    if (inflateInit(&z) != Z_OK) throw ZlibError("Cannot start zlib decompression");
  }
  ~Stream() { inflateEnd(&z); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  z_stream z{};
};

RowInflater::RowInflater() = default;
RowInflater::~RowInflater() = default;

void RowInflater::Grow(size_t wanted, size_t produced) {
  auto bigger = std::make_unique_for_overwrite<char[]>(wanted);
  std::copy_n(out_.get(), produced, bigger.get());
  out_ = std::move(bigger);
  capacity_ = wanted;
}

std::string_view RowInflater::Inflate(std::string_view stream, size_t maxOutput) {
  if (!stream_)
    stream_ = std::make_unique<Stream>();
  else if (inflateReset(&stream_->z) != Z_OK)
    throw ZlibError("Cannot start zlib decompression");
  // Start from a guess and grow, never beyond the cap (+1 to notice overflow).
  size_t guess = std::min(maxOutput + 1, std::max<size_t>(stream.size() * 4, 1024));
  if (capacity_ > kKeptInflateBytes && guess <= kKeptInflateBytes) {
    out_.reset();
    capacity_ = 0;
  }
  if (capacity_ < guess) Grow(guess, 0);

  z_stream& z = stream_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(std::min(stream.size(), kMaxChunk));
  size_t inLeft = stream.size() - z.avail_in;
  size_t produced = 0;
  // The buffer may be larger than the cap allows for this row.
  size_t limit = std::min(capacity_, maxOutput + 1);
  for (;;) {
    if (produced == limit) {
      if (limit > maxOutput)
        throw ZlibError("Inflated data exceeds the limit of " + std::to_string(maxOutput) + " bytes");
      size_t wanted = std::min(maxOutput + 1, limit * 2);
      if (capacity_ < wanted) Grow(wanted, produced);
      limit = wanted;
    }
    z.next_out = reinterpret_cast<Bytef*>(out_.get() + produced);
    z.avail_out = static_cast<uInt>(std::min(limit - produced, kMaxChunk));
    uInt before = z.avail_out;
    int rc = inflate(&z, Z_NO_FLUSH);
    produced += before - z.avail_out;
    if (produced > maxOutput)
      throw ZlibError("Inflated data exceeds the limit of " + std::to_string(maxOutput) + " bytes");
    if (rc == Z_STREAM_END) {
      if (z.avail_in != 0 || inLeft != 0) throw ZlibError("Invalid zlib stream: bytes after its end");
      return {out_.get(), produced};
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && inLeft == 0) throw ZlibError("Invalid zlib stream: truncated");
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      throw ZlibError(std::string("Invalid zlib stream: ") + (z.msg ? z.msg : "damaged"));
    if (z.avail_in == 0 && inLeft) {
      z.avail_in = static_cast<uInt>(std::min(inLeft, kMaxChunk));
      inLeft -= z.avail_in;
    }
  }
}

}  // namespace konvero

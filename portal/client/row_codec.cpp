#include "portal/client/row_codec.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "pack/adler32.h"
#include "pack/packed_form.h"
#include "pack/zlib_stream.h"

namespace konvero::portal::client {

namespace {

// zlib counts in uInt; larger buffers are fed in chunks that fit.
constexpr size_t kMaxChunk = std::numeric_limits<uInt>::max();
// An inflate buffer grown beyond this by an unusually large row is given
// back before the next row rather than kept for the client's lifetime.
constexpr size_t kKeptInflateBytes = size_t{4} << 20;

// The streams run zlib without its wrapper (raw deflate); the two header bytes
// and the Adler-32 trailer are written and checked here, so that the checksum
// runs on the vector unit. The bytes are those zlib itself writes.
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;
constexpr size_t kHeaderBytes = 2, kTrailerBytes = 4;

void WriteHeader(int level, char* out) {
  const int effective = level == pack::kZlibDefaultLevel ? 6 : level;
  const unsigned level_flags = effective < 2 ? 0 : effective < 6 ? 1 : effective == 6 ? 2 : 3;
  unsigned header = (0x78u << 8) | (level_flags << 6);  // deflate, 32 KiB window
  header += 31 - header % 31;
  out[0] = static_cast<char>(header >> 8);
  out[1] = static_cast<char>(header & 0xff);
}

void WriteTrailer(std::uint32_t adler, char* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(adler >> (24 - 8 * i));
}

void CheckHeader(std::string_view stream) {
  if (stream.size() < kHeaderBytes + kTrailerBytes) throw pack::ZlibError("Invalid zlib stream: truncated");
  const unsigned cmf = static_cast<unsigned char>(stream[0]), flg = static_cast<unsigned char>(stream[1]);
  if ((cmf * 256 + flg) % 31 != 0) throw pack::ZlibError("Invalid zlib stream: incorrect header check");
  if ((cmf & 0x0f) != 8) throw pack::ZlibError("Invalid zlib stream: unknown compression method");
  if ((cmf >> 4) > 7) throw pack::ZlibError("Invalid zlib stream: invalid window size");
  if (flg & 0x20) throw pack::ZlibError("Invalid zlib stream: needs a preset dictionary");
}

std::uint32_t ReadTrailer(std::string_view trailer) {
  std::uint32_t adler = 0;
  for (char c : trailer) adler = (adler << 8) | static_cast<unsigned char>(c);
  return adler;
}

}  // namespace

// ---- RowDeflater

namespace {

// Rows at least kProbeFrom bytes long are probed: their first kProbeBytes are
// compressed at the fastest level, and when that saves next to nothing (a
// screen update arrives compressed already, and compressing it again only
// burns time) the rest of the row is stored; otherwise the rest is compressed
// at the requested level. Either way the row is one zlib stream.
constexpr size_t kProbeFrom = 32 * 1024;
constexpr size_t kProbeBytes = 4 * 1024;
constexpr size_t kIncompressiblePercent = 97;  // probe output at or above this share of its input
// Before the probe, a look at how evenly the probe's bytes spread over the
// 256 values: compressed or encrypted data spreads as evenly as random bytes,
// and such a row is stored without running deflate. The measure is the
// chi-square statistic of the byte counts against an even spread: random
// bytes give about 255 (give or take 23), anything with structure gives
// thousands.
constexpr uint64_t kRandomLookingChiSquare = 400;

bool LooksRandom(std::string_view bytes) {
  // Four tables, so that runs of one byte value do not wait on each other.
  std::array<std::array<uint32_t, 256>, 4> counts{};
  size_t i = 0;
  for (; i + 4 <= bytes.size(); i += 4)
    for (size_t k = 0; k < 4; ++k) ++counts[k][static_cast<unsigned char>(bytes[i + k])];
  for (; i < bytes.size(); ++i) ++counts[0][static_cast<unsigned char>(bytes[i])];
  uint64_t sum_of_squares = 0;
  for (size_t v = 0; v < 256; ++v) {
    const uint64_t c = uint64_t{counts[0][v]} + counts[1][v] + counts[2][v] + counts[3][v];
    sum_of_squares += c * c;
  }
  // chi-square = 256 * sum(c^2) / n - n, compared without dividing.
  const uint64_t n = bytes.size();
  return n != 0 && 256 * sum_of_squares < (kRandomLookingChiSquare + n) * n;
}

// `data` as a zlib stream of stored blocks (at most 65535 bytes each).
std::string StoredStream(int level, std::string_view data) {
  constexpr size_t kBlock = 65535;
  const size_t blocks = std::max<size_t>(1, (data.size() + kBlock - 1) / kBlock);
  std::string out(kHeaderBytes + data.size() + 5 * blocks + kTrailerBytes, '\0');
  WriteHeader(level, out.data());
  char* at = out.data() + kHeaderBytes;
  for (size_t from = 0, i = 0; i < blocks; ++i, from += kBlock) {
    const size_t length = std::min(kBlock, data.size() - from);
    *at++ = i + 1 == blocks ? 1 : 0;  // final block flag, type "stored", padded to the byte
    *at++ = static_cast<char>(length & 0xff);
    *at++ = static_cast<char>(length >> 8);
    *at++ = static_cast<char>(~length & 0xff);
    *at++ = static_cast<char>((~length >> 8) & 0xff);
    std::memcpy(at, data.data() + from, length);
    at += length;
  }
  WriteTrailer(pack::Adler32(pack::kAdler32Start, data.data(), data.size()), at);
  return out;
}

}  // namespace

struct RowDeflater::Stream {
  explicit Stream(int lvl) : level(lvl) {
    if (deflateInit2(&z, level, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
      throw pack::ZlibError("Cannot start zlib compression at level " + std::to_string(level));
  }
  ~Stream() { deflateEnd(&z); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  z_stream z{};
  int level;  // the level the stream compresses at now
};

RowDeflater::RowDeflater() = default;
RowDeflater::~RowDeflater() = default;

void RowDeflater::StartStream(int level) {
  // A reset stream writes what a fresh one writes, except at level 0: there
  // zlib's stored blocks depend on what the stream held before, so a row
  // asked for at that level always gets a fresh stream (it compresses
  // nothing anyway).
  if (!stream_ || level == 0) {
    stream_.reset();
    stream_ = std::make_unique<Stream>(level);
    return;
  }
  if (deflateReset(&stream_->z) != Z_OK) {
    stream_.reset();
    throw pack::ZlibError("zlib compression failed");
  }
  SwitchLevel(level);
}

void RowDeflater::SwitchLevel(int level) {
  if (stream_->level == level) return;
  if (deflateParams(&stream_->z, level, Z_DEFAULT_STRATEGY) != Z_OK) {
    stream_.reset();
    throw pack::ZlibError("zlib compression failed");
  }
  stream_->level = level;
}

// Compresses packed_[from, to) into out, growing it when needed, and ends
// with `flush` (Z_BLOCK or Z_FINISH).
void RowDeflater::Deflate(size_t from, size_t to, int flush, std::string& out) {
  z_stream& z = stream_->z;
  z.next_in = reinterpret_cast<Bytef*>(packed_.data() + from);
  size_t in_left = to - from;
  z.avail_in = 0;
  int rc;
  for (;;) {
    if (z.avail_in == 0 && in_left) {
      z.avail_in = static_cast<uInt>(std::min(in_left, kMaxChunk));
      in_left -= z.avail_in;
    }
    size_t written = kHeaderBytes + z.total_out;
    if (written + kTrailerBytes >= out.size()) out.resize(out.size() + out.size() / 2 + 64);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + written);
    z.avail_out = static_cast<uInt>(std::min(out.size() - kTrailerBytes - written, kMaxChunk));
    rc = deflate(&z, in_left == 0 ? flush : Z_NO_FLUSH);
    if (rc == Z_STREAM_END) return;
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    // A block flush is complete once all input is taken and zlib had room to spare.
    if (in_left == 0 && z.avail_in == 0 && z.avail_out != 0 && flush != Z_FINISH) return;
    if (rc == Z_BUF_ERROR && z.avail_out != 0) break;  // no progress possible
  }
  stream_.reset();  // a stream left mid-way is not reused
  throw pack::ZlibError("zlib compression failed");
}

int ZstdLevelFor(int zlib_level) {
  if (zlib_level == pack::kZlibStoreLevel) return 0;
  if (zlib_level == pack::kZlibBestLevel) return 9;
  if (zlib_level >= pack::kZlibFastLevel && zlib_level < 6) return 1;
  return 3;
}

std::string RowDeflater::PackAndCompress(const pack::Value& value, int level, RowStage stage) {
  if (level < -1 || level > 9) throw pack::ZlibError("Invalid zlib level " + std::to_string(level));
  packed_.clear();
  pack::PackInto(value, packed_);
  const size_t size = packed_.size();
  const bool probe = level != pack::kZlibStoreLevel && size >= kProbeFrom;
  // Data that arrives compressed is stored in a zlib stream, which every receiver reads.
  if (probe && LooksRandom(std::string_view(packed_).substr(0, kProbeBytes)))
    return StoredStream(level, packed_);
  if (stage == RowStage::kZstd && ZstdLevelFor(level) > 0) {
    if (!zstd_) zstd_ = std::make_unique<pack::ZstdCompressor>();
    std::string out;
    zstd_->CompressInto(packed_, ZstdLevelFor(level), out);
    return out;
  }
  StartStream(probe ? pack::kZlibFastLevel : level);

  std::string out(kHeaderBytes + deflateBound(&stream_->z, static_cast<uLong>(size)) + kTrailerBytes + 64,
                  '\0');
  WriteHeader(level, out.data());
  size_t from = 0;
  if (probe) {
    Deflate(0, kProbeBytes, Z_BLOCK, out);
    bool incompressible = stream_->z.total_out * 100 >= kProbeBytes * kIncompressiblePercent;
    SwitchLevel(incompressible ? pack::kZlibStoreLevel : level);
    from = kProbeBytes;
  }
  Deflate(from, size, Z_FINISH, out);
  const size_t end = kHeaderBytes + stream_->z.total_out;
  WriteTrailer(pack::Adler32(pack::kAdler32Start, packed_.data(), size), out.data() + end);
  out.resize(end + kTrailerBytes);
  return out;
}

// ---- RowInflater

struct RowInflater::Stream {
  Stream() {
    if (inflateInit2(&z, kRawWindowBits) != Z_OK) throw pack::ZlibError("Cannot start zlib decompression");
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

std::string_view RowInflater::InflateZstd(std::string_view frame, size_t max_output) {
  if (!zstd_) zstd_ = std::make_unique<pack::ZstdDecompressor>();
  const size_t size = zstd_->CheckedContentSize(frame, max_output);
  if (capacity_ > kKeptInflateBytes && size <= kKeptInflateBytes) {
    out_.reset();
    capacity_ = 0;
  }
  if (capacity_ < size || !out_) Grow(std::max<size_t>(size, 1), 0);
  return {out_.get(), zstd_->DecompressTo(frame, out_.get(), size)};
}

std::string_view RowInflater::Inflate(std::string_view stream, size_t max_output) {
  if (pack::IsZstdFrame(stream)) return InflateZstd(stream, max_output);
  if (!stream_)
    stream_ = std::make_unique<Stream>();
  else if (inflateReset(&stream_->z) != Z_OK)
    throw pack::ZlibError("Cannot start zlib decompression");
  // Start from a guess and grow, never beyond the cap (+1 to notice overflow).
  size_t guess = std::min(max_output + 1, std::max<size_t>(stream.size() * 4, 1024));
  if (capacity_ > kKeptInflateBytes && guess <= kKeptInflateBytes) {
    out_.reset();
    capacity_ = 0;
  }
  if (capacity_ < guess) Grow(guess, 0);

  CheckHeader(stream);
  const std::string_view body = stream.substr(kHeaderBytes);  // the trailer follows the deflate data
  z_stream& z = stream_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(std::min(body.size(), kMaxChunk));
  size_t in_left = body.size() - z.avail_in;
  size_t produced = 0;
  // The buffer may be larger than the cap allows for this row.
  size_t limit = std::min(capacity_, max_output + 1);
  for (;;) {
    if (produced == limit) {
      if (limit > max_output)
        throw pack::ZlibError("Inflated data exceeds the limit of " + std::to_string(max_output) + " bytes");
      size_t wanted = std::min(max_output + 1, limit * 2);
      if (capacity_ < wanted) Grow(wanted, produced);
      limit = wanted;
    }
    z.next_out = reinterpret_cast<Bytef*>(out_.get() + produced);
    z.avail_out = static_cast<uInt>(std::min(limit - produced, kMaxChunk));
    uInt before = z.avail_out;
    int rc = inflate(&z, Z_NO_FLUSH);
    produced += before - z.avail_out;
    if (produced > max_output)
      throw pack::ZlibError("Inflated data exceeds the limit of " + std::to_string(max_output) + " bytes");
    if (rc == Z_STREAM_END) {
      const size_t rest = z.avail_in + in_left;
      if (rest > kTrailerBytes) throw pack::ZlibError("Invalid zlib stream: bytes after its end");
      if (rest < kTrailerBytes) throw pack::ZlibError("Invalid zlib stream: truncated");
      if (ReadTrailer(body.substr(body.size() - kTrailerBytes)) !=
          pack::Adler32(pack::kAdler32Start, out_.get(), produced))
        throw pack::ZlibError("Invalid zlib stream: incorrect data check");
      return {out_.get(), produced};
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && in_left == 0)
      throw pack::ZlibError("Invalid zlib stream: truncated");
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      throw pack::ZlibError(std::string("Invalid zlib stream: ") + (z.msg ? z.msg : "damaged"));
    if (z.avail_in == 0 && in_left) {
      z.avail_in = static_cast<uInt>(std::min(in_left, kMaxChunk));
      in_left -= z.avail_in;
    }
  }
}

}  // namespace konvero::portal::client

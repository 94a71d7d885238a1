// The data rows' codec: a row's "d" is the packed call (or array of calls),
// compressed as one zlib stream or, for receivers that read it, one zstd
// frame (told apart by the frame's magic). Both directions keep their
// streams and buffers from one row to the next, so a steady stream of rows
// allocates nothing but the bytes that leave with each row.
//
// Neither class locks: each belongs to one sender or one receive loop, and
// its owner serialises the calls.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "pack/value.h"
#include "pack/zstd_stream.h"

namespace konvero::portal::client {

// The last stage of a data row, lowest first: every receiver reads zlib.
enum class RowStage { kZlib, kZstd };

// The zstd level that stands for a zlib level: fast for fast, 3 (zstd's own
// default, better and faster than zlib's) for the default, 9 for the best.
// 0 (store) has no zstd counterpart: such rows stay zlib.
int ZstdLevelFor(int zlib_level);

class RowDeflater {
 public:
  RowDeflater();
  ~RowDeflater();
  RowDeflater(const RowDeflater&) = delete;
  RowDeflater& operator=(const RowDeflater&) = delete;

  // The compressed packed form of `value` at zlib `level` (-1 .. 9), one zlib
  // stream. Rows below 32 KiB get the same bytes a fresh zlib stream at that
  // level makes; a larger row whose first 4 KiB do not compress (screen data
  // that arrives compressed) is stored rather than compressed again. Raises
  // ZlibError. With `stage` zstd, a row that compresses becomes one zstd
  // frame at ZstdLevelFor(level) instead (raises ZstdError).
  std::string PackAndCompress(const pack::Value& value, int level, RowStage stage = RowStage::kZlib);

 private:
  void StartStream(int level);
  void SwitchLevel(int level);
  void Deflate(size_t from, size_t to, int flush, std::string& out);

  struct Stream;
  std::unique_ptr<Stream> stream_;              // opened at the first row; reopened when the level changes
  std::unique_ptr<pack::ZstdCompressor> zstd_;  // made at the first zstd row
  std::string packed_;                          // the packed form of the row being compressed
};

class RowInflater {
 public:
  RowInflater();
  ~RowInflater();
  RowInflater(const RowInflater&) = delete;
  RowInflater& operator=(const RowInflater&) = delete;

  // Inflates one whole zlib stream or zstd frame. The view stays valid until
  // the next call. Raises ZlibError (ZstdError) when the stream is damaged,
  // incomplete, followed by other bytes, or would inflate beyond max_output
  // bytes; a zstd frame must declare its size, which is checked first.
  std::string_view Inflate(std::string_view stream, size_t max_output);

 private:
  void Grow(size_t wanted, size_t produced);
  std::string_view InflateZstd(std::string_view frame, size_t max_output);

  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::unique_ptr<pack::ZstdDecompressor> zstd_;  // made at the first zstd row
  std::unique_ptr<char[]> out_;                   // left uninitialised: inflate writes before anything reads
  size_t capacity_ = 0;
};

}  // namespace konvero::portal::client

// The data rows' codec: a row's "d" is the packed call (or array of calls),
// zlib-compressed. Both directions keep their zlib stream and buffers from
// one row to the next, so a steady stream of rows allocates nothing but the
// bytes that leave with each row.
//
// Neither class locks: each belongs to one sender or one receive loop, and
// its owner serialises the calls.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "pack/value.h"

namespace konvero::portal::client {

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
  // ZlibError.
  std::string PackAndCompress(const pack::Value& value, int level);

 private:
  void StartStream(int level);
  void SwitchLevel(int level);
  void Deflate(size_t from, size_t to, int flush, std::string& out);

  struct Stream;
  std::unique_ptr<Stream> stream_;  // opened at the first row; reopened when the level changes
  std::string packed_;              // the packed form of the row being compressed
};

class RowInflater {
 public:
  RowInflater();
  ~RowInflater();
  RowInflater(const RowInflater&) = delete;
  RowInflater& operator=(const RowInflater&) = delete;

  // Inflates one whole zlib stream. The view stays valid until the next
  // call. Raises ZlibError when the stream is damaged, incomplete, followed
  // by other bytes, or would inflate beyond max_output bytes.
  std::string_view Inflate(std::string_view stream, size_t max_output);

 private:
  void Grow(size_t wanted, size_t produced);

  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::unique_ptr<char[]> out_;  // left uninitialised: inflate writes before anything reads
  size_t capacity_ = 0;
};

}  // namespace konvero::portal::client

// A queue of whole UTF-16 strings over a ByteRing.
//
// Each string is one record: a 32-bit little-endian count of its UTF-16 units,
// then the units, little-endian. The count field is wide enough for any chunk
// a socket read can return, so no string is ever cut or split.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "tcp/byte_ring.h"

namespace konvero::tcp {

class StringFifo {
 public:
  explicit StringFifo(size_t size) : ring_(size) {}

  // Stores the string in one piece; the count grows only once all of it is in.
  void Write(std::u16string_view text);
  // The oldest string, or nothing when the queue is empty.
  std::optional<std::u16string> Read();

  size_t count() const { return count_.load(std::memory_order_acquire); }
  size_t buffer_size() const { return ring_.buffer_size(); }

 private:
  ByteRing ring_;
  std::mutex read_lock_;  // lets one reader take a record (count, then units) at a time
  std::atomic<size_t> count_{0};
};

}  // namespace konvero::tcp

// The item heads of the packed form (CBOR, RFC 8949): a major type and a count or length, written
// in the shortest encoding. The value writer and writers that build packed records straight into
// reused buffers (the host's screen payloads) share them, so both write the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace konvero::pack::packed {

enum class Major : std::uint8_t {
  kUnsigned = 0,
  kNegative = 1,
  kBytes = 2,
  kText = 3,
  kArray = 4,
  kMap = 5,
  kTag = 6,
  kSimple = 7,
};

// Bytes of the head of an item with count or length `n`.
constexpr std::size_t HeadSize(std::uint64_t n) {
  return n < 24 ? 1 : n <= 0xFF ? 2 : n <= 0xFFFF ? 3 : n <= 0xFFFFFFFFu ? 5 : 9;
}

// Writes the head at `p`, which has room for HeadSize(n) bytes; returns the end.
inline char* WriteHead(char* p, Major major, std::uint64_t n) {
  const auto m = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
  const std::size_t size = HeadSize(n);
  if (size == 1) {
    *p++ = static_cast<char>(m | static_cast<std::uint8_t>(n));
    return p;
  }
  const int bytes = static_cast<int>(size - 1);
  *p++ = static_cast<char>(m | (bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27));
  for (int i = bytes - 1; i >= 0; --i) *p++ = static_cast<char>((n >> (8 * i)) & 0xFF);
  return p;
}

inline void AppendHead(std::string& out, Major major, std::uint64_t n) {
  char head[9];
  out.append(head, WriteHead(head, major, n));
}

inline void AppendInteger(std::string& out, std::int64_t v) {
  if (v >= 0)
    AppendHead(out, Major::kUnsigned, static_cast<std::uint64_t>(v));
  else
    AppendHead(out, Major::kNegative, ~static_cast<std::uint64_t>(v));
}

inline void AppendText(std::string& out, std::string_view text) {
  AppendHead(out, Major::kText, text.size());
  out.append(text);
}

inline void AppendBytes(std::string& out, std::string_view bytes) {
  AppendHead(out, Major::kBytes, bytes.size());
  out.append(bytes);
}

}  // namespace konvero::pack::packed

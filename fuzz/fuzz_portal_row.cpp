// Arbitrary bytes as a received data row: the row inflater must agree with
// zlib's own checked inflate on every stream (same bytes out, or both
// refuse), and what the row deflater writes at any level must come back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pack/zlib_stream.h"
#include "portal/client/row_codec.h"

namespace {

constexpr size_t kCap = 1u << 20;

std::optional<std::string> Reference(std::string_view stream) {
  try {
    return konvero::pack::ZDecompress(stream, kCap);
  } catch (const konvero::pack::ZlibError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static konvero::portal::client::RowInflater inflater;  // reused as the receive loop reuses it
  static konvero::portal::client::RowDeflater deflater;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::optional<std::string> expected = Reference(bytes);
  try {
    std::string_view got = inflater.Inflate(bytes, kCap);
    if (!expected || got != *expected) __builtin_trap();
  } catch (const konvero::pack::ZlibError&) {
    if (expected) __builtin_trap();
  }

  // The input as a row's payload, at a level taken from its first byte; and
  // the input within a large row (random-looking filler or repeats of it),
  // which takes the probing paths.
  const int level = size ? static_cast<int>(data[0] % 11) - 1 : -1;
  std::string large(bytes);
  uint32_t filler = static_cast<uint32_t>(size) * 2654435761u + 1;
  const bool random = size > 1 && (data[1] & 1);
  while (large.size() < 40 * 1024) {
    if (random || size == 0) {
      filler = filler * 1664525u + 1013904223u;
      large.push_back(static_cast<char>(filler >> 24));
    } else {
      large.append(bytes);
    }
  }
  for (const std::string* payload :
       {static_cast<const std::string*>(nullptr), static_cast<const std::string*>(&large)}) {
    std::string value = payload ? *payload : std::string(bytes);
    std::string row = deflater.PackAndCompress(konvero::pack::Value::String(std::move(value)), level);
    std::optional<std::string> via_zlib = Reference(row);
    if (!via_zlib || inflater.Inflate(row, kCap) != *via_zlib) __builtin_trap();
  }
  return 0;
}

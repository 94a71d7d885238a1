// Arbitrary bytes as a received data row: the row inflater must agree with
// zlib's own checked inflate on every stream, and with libzstd's one-shot
// decoder on every zstd frame (same bytes out, or both refuse; a frame must
// also declare its size within the cap), and what the row deflater writes at
// any level, in either stage, must come back. Inputs whose first byte is odd
// are also tried behind the zstd frame magic.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <zstd.h>

#include "pack/zlib_stream.h"
#include "pack/zstd_stream.h"
#include "portal/client/row_codec.h"

namespace {

constexpr size_t kCap = 1u << 20;

std::optional<std::string> ZstdReference(std::string_view frame) {
  if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size()) return std::nullopt;
  const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size > kCap) return std::nullopt;
  std::string out(kCap, '\0');
  const size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n) || n != size) return std::nullopt;
  out.resize(n);
  return out;
}

std::optional<std::string> Reference(std::string_view stream) {
  if (konvero::pack::IsZstdFrame(stream)) return ZstdReference(stream);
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

  const std::string behind_magic =
      std::string("\x28\xB5\x2F\xFD", 4) + std::string(bytes.substr(size ? 1 : 0));
  for (std::string_view stream : {bytes, std::string_view(behind_magic)}) {
    if (stream.data() == behind_magic.data() && !(size && (data[0] & 1))) continue;
    std::optional<std::string> expected = Reference(stream);
    try {
      std::string_view got = inflater.Inflate(stream, kCap);
      if (!expected || got != *expected) __builtin_trap();
    } catch (const konvero::pack::ZlibError&) {
      if (expected) __builtin_trap();
    } catch (const konvero::pack::ZstdError&) {
      if (expected) __builtin_trap();
    }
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
    for (auto stage : {konvero::portal::client::RowStage::kZlib, konvero::portal::client::RowStage::kZstd}) {
      std::string value = payload ? *payload : std::string(bytes);
      std::string row =
          deflater.PackAndCompress(konvero::pack::Value::String(std::move(value)), level, stage);
      std::optional<std::string> reference = Reference(row);
      if (!reference || inflater.Inflate(row, kCap) != *reference) __builtin_trap();
    }
  }
  return 0;
}

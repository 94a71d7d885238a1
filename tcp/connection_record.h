// The record a listener writes into the shared ring for each received chunk,
// and the item the harvester makes of it.
//
// Record, all integers 32-bit little-endian: L (bytes after this field),
// I (byte length of the connection id), the id in UTF-16, D (data bytes), the
// data; L = I + D + 8.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace konvero::tcp {

class ByteRing;

struct ReceivedChunk {
  std::string id;
  std::vector<uint8_t> data;
};

std::vector<uint8_t> EncodeConnectionRecord(std::string_view id, std::span<const uint8_t> data);

// Takes one whole record out of the ring. Nothing when the ring is empty or
// the record does not hold together (its fields disagree, or it is cut short).
std::optional<ReceivedChunk> ReadConnectionRecord(ByteRing& ring);

// The output item: the id, "@", then every byte as one character of its code.
std::u16string MakeOutputItem(const ReceivedChunk& chunk);
// The bytes of an output item: everything after its first "@" (nothing without one).
std::vector<uint8_t> OutputItemBytes(std::u16string_view item);

}  // namespace konvero::tcp

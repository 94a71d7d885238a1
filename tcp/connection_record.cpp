/*
 * Packs a connection's id and its received bytes into one length-prefixed record, and takes such
 * records apart again. The listener encodes records into the ring; the harvester reads each one
 * back as a ReceivedChunk and turns it into a text item, from which OutputItemBytes recovers the
 * bytes. Reading cross-checks the length fields, since they alone tell where a record ends.
 */
#include "tcp/connection_record.h"

#include "tcp/byte_ring.h"
#include "tcp/wire_bytes.h"

namespace konvero::tcp {

std::vector<uint8_t> EncodeConnectionRecord(std::string_view id, std::span<const uint8_t> data) {
  uint32_t id_bytes = static_cast<uint32_t>(id.size() * 2);
  std::vector<uint8_t> record;
  record.reserve(12 + id_bytes + data.size());
  AppendUint32(record, static_cast<uint32_t>(id_bytes + data.size() + 8));
  AppendUint32(record, id_bytes);
  for (char c : id) {
    record.push_back(static_cast<uint8_t>(c));
    record.push_back(0);
  }
  AppendUint32(record, static_cast<uint32_t>(data.size()));
  record.insert(record.end(), data.begin(), data.end());
  return record;
}

std::optional<ReceivedChunk> ReadConnectionRecord(ByteRing& ring) {
  uint8_t length_field[4];
  if (ring.Read(length_field) != sizeof length_field) return std::nullopt;
  uint32_t length = LoadUint32(length_field);
  // The minimum of 8 covers the two inner length fields and keeps length - 8 below from wrapping
  // round.
  if (length < 8 || length > ring.data_size()) return std::nullopt;
  std::vector<uint8_t> body(length);
  if (ring.Read(body) != body.size()) return std::nullopt;
  uint32_t id_bytes = LoadUint32(body.data());
  // Checked before D is loaded: an id of at most length - 8 bytes leaves D's four bytes inside the
  // body.
  if (id_bytes % 2 != 0 || id_bytes > length - 8) return std::nullopt;
  uint32_t data_bytes = LoadUint32(body.data() + 4 + id_bytes);
  if (data_bytes != length - 8 - id_bytes) return std::nullopt;
  ReceivedChunk chunk;
  for (uint32_t i = 0; i < id_bytes; i += 2) {
    if (body[4 + i + 1] != 0) return std::nullopt;  // ids are plain ASCII text
    chunk.id.push_back(static_cast<char>(body[4 + i]));
  }
  // A trailing NUL left by an address conversion is no part of the id.
  while (!chunk.id.empty() && chunk.id.back() == '\0') chunk.id.pop_back();
  chunk.data.assign(body.begin() + 8 + id_bytes, body.end());
  return chunk;
}

std::u16string MakeOutputItem(const ReceivedChunk& chunk) {
  std::u16string item(chunk.id.begin(), chunk.id.end());
  item.push_back(u'@');
  for (uint8_t byte : chunk.data) item.push_back(char16_t{byte});
  return item;
}

std::vector<uint8_t> OutputItemBytes(std::u16string_view item) {
  // The data may hold "@" too, so the split is right only while the id has none.
  size_t at = item.find(u'@');
  if (at == std::u16string_view::npos) return {};
  std::vector<uint8_t> bytes;
  bytes.reserve(item.size() - at - 1);
  for (char16_t unit : item.substr(at + 1)) bytes.push_back(static_cast<uint8_t>(unit));
  return bytes;
}

}  // namespace konvero::tcp

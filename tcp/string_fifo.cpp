/*
 * Keeps whole UTF-16 strings in a byte ring, each as a unit count followed by its units, low byte
 * first. count_ holds the number of complete records and is raised only after a full write, so
 * Read never starts on a record that is still being written.
 */
#include "tcp/string_fifo.h"

#include <cstdint>
#include <vector>

#include "tcp/wire_bytes.h"

namespace konvero::tcp {

void StringFifo::Write(std::u16string_view text) {
  std::vector<uint8_t> record;
  record.reserve(4 + text.size() * 2);
  AppendUint32(record, static_cast<uint32_t>(text.size()));
  for (char16_t unit : text) {
    record.push_back(static_cast<uint8_t>(unit & 0xFF));
    record.push_back(static_cast<uint8_t>(unit >> 8));
  }
  if (ring_.Write(record) == record.size()) count_.fetch_add(1, std::memory_order_release);
}

std::optional<std::u16string> StringFifo::Read() {
  // Held across both ring reads, so two readers cannot split one record between them.
  std::lock_guard lock(read_lock_);
  if (count_.load(std::memory_order_acquire) == 0) return std::nullopt;
  // A counted record is complete in the ring: both reads return all they ask for.
  uint8_t head[4];
  if (ring_.Read(head) != sizeof head) return std::nullopt;
  // Widened to size_t before doubling, so that on 64-bit systems a large count does not wrap in 32
  // bits.
  std::vector<uint8_t> units(size_t{LoadUint32(head)} * 2);
  if (ring_.Read(units) != units.size()) return std::nullopt;
  count_.fetch_sub(1, std::memory_order_release);
  std::u16string text(units.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(units[2 * i] | (units[2 * i + 1] << 8));
  return text;
}

}  // namespace konvero::tcp

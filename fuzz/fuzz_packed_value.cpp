// Arbitrary bytes through the packed-value reader: it must either produce a
// value that packs back to a readable form, or raise PackedValueError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pack/packed_form.h"
#include "pack/text_form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  konvero::UnpackLimits limits;
  limits.max_items = 1u << 16;
  try {
    konvero::Value v = konvero::Unpack(bytes, limits);
    std::string again = konvero::Pack(v);
    konvero::Value back = konvero::Unpack(again, limits);
    if (!back.Equals(v)) __builtin_trap();
    // The text form must carry whatever the packed form can.
    try {
      if (!konvero::FromText(konvero::ToText(v)).Equals(v)) __builtin_trap();
    } catch (const konvero::TextValueError&) {
      // names that are not UTF-8 have no text form
    }
  } catch (const konvero::PackedValueError&) {
  }
  return 0;
}

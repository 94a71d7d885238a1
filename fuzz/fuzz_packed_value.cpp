// Arbitrary bytes through the packed-value reader: it must either produce a
// value that packs back to a readable form, or raise PackedValueError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pack/packed_form.h"
#include "pack/text_form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  konvero::pack::UnpackLimits limits;
  limits.max_items = 1u << 16;
  try {
    konvero::pack::Value v = konvero::pack::Unpack(bytes, limits);
    std::string again = konvero::pack::Pack(v);
    konvero::pack::Value back = konvero::pack::Unpack(again, limits);
    if (!back.Equals(v)) __builtin_trap();
    // The text form must carry whatever the packed form can.
    try {
      if (!konvero::pack::FromText(konvero::pack::ToText(v)).Equals(v)) __builtin_trap();
    } catch (const konvero::pack::TextValueError&) {
      // names that are not UTF-8 have no text form
    }
  } catch (const konvero::pack::PackedValueError&) {
  }
  return 0;
}

// The text form of values: JSON in which every kind reads back exactly.
//
// Null, Boolean, 32-bit integers, doubles, Text (valid UTF-8), arrays and
// records are plain JSON. Every other kind is an object with one field whose
// name starts with "$":
//
//   {"$large": 5}          {"$datetime": 1700000000000}
//   {"$float": "7ff8000000000000"}  NaN and infinities, as the double's bits
//   {"$string": "..."}     8-bit string, each byte as the character of the same code
//   {"$wide": "..."}       wide string (or an array of code units when it holds
//                          unpaired surrogates)
//   {"$text": "..."}       Text that is not valid UTF-8, bytes as in "$string"
//   {"$stream": "base64"}  {"$exception": "message"}
//   {"$dataset": [{...}, ...]}
//   {"$function": {"name": "...", "params": {...}}}
//   {"$record": {...}}     a record whose only field name starts with "$"
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "pack/value.h"

namespace konvero::pack {

class TextValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string ToText(const Value& value);
std::string ToText(const Record& record);

// Raises TextValueError("Invalid text value: ...") for malformed input.
Value FromText(std::string_view text, size_t max_depth = 64);
Record RecordFromText(std::string_view text, size_t max_depth = 64);

}  // namespace konvero::pack

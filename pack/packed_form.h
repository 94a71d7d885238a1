// The packed form of values: the one binary encoding used on every wire.
//
// It is CBOR (RFC 8949), so any CBOR reader can inspect it. Kinds that CBOR
// has natively map to themselves (null, Boolean, integers, double, byte
// string for the 8-bit String, text string for Text, array, map for a
// record); the kinds CBOR lacks are wrapped in tags of our own:
//
//   40960 large integer (integer)       40963 byte stream (byte string)
//   40961 date-time, ms since epoch     40964 exception value (text string)
//   40962 wide string (UTF-16LE bytes)  40965 data set (array of maps)
//                                       40966 function call ([name, map])
//
// The reader treats its input as hostile: every length is checked against
// what remains, nesting and item counts are capped, and every violation
// raises PackedValueError("Invalid packed value: ...").
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "pack/value.h"

namespace konvero::pack {

class PackedValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UnpackLimits {
  size_t max_depth = 64;        // nested arrays, maps and tags
  size_t max_items = 1u << 22;  // values created in total
};

namespace cbor_tag {
inline constexpr uint64_t kLargeInt = 40960;
inline constexpr uint64_t kDateTime = 40961;
inline constexpr uint64_t kWideString = 40962;
inline constexpr uint64_t kByteStream = 40963;
inline constexpr uint64_t kException = 40964;
inline constexpr uint64_t kDataSet = 40965;
inline constexpr uint64_t kFunction = 40966;
}  // namespace cbor_tag

// Exact number of bytes the packed form of a value takes.
size_t PackedSize(const Value& value);
size_t PackedSize(const Record& record);
size_t PackedSize(const FunctionCall& function);

// Append the packed form to `out` (reusing its capacity).
void PackInto(const Value& value, std::string& out);
void PackInto(const Record& record, std::string& out);
void PackInto(const FunctionCall& function, std::string& out);

std::string Pack(const Value& value);
std::string Pack(const Record& record);
std::string Pack(const FunctionCall& function);

// Read one whole value; trailing bytes are an error.
Value Unpack(std::string_view bytes, const UnpackLimits& limits = {});
// Read a packed record (or function call, taken as its parameters).
Record UnpackRecord(std::string_view bytes, const UnpackLimits& limits = {});
FunctionCall UnpackFunction(std::string_view bytes, const UnpackLimits& limits = {});

}  // namespace konvero::pack

/*
 * Converts values to compact JSON and back while keeping their kind. Null, booleans, 32-bit
 * integers, finite floats, valid UTF-8 text, arrays and records map to plain JSON; other values
 * become an object with one field whose name starts with $, such as {"$large":5}. Writing goes
 * from ToText through ValueToJson and RecordToJson, which call each other for nested values, to
 * dump; reading goes from FromText through Parse to JsonToValue and JsonToFields, which recurse
 * likewise. A tag changed on one side must change on the other.
 */
#include "pack/text_form.h"

#include <sodium.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace konvero::pack {

namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void Fail(const std::string& what) {
  throw TextValueError("Invalid text value: " + what);
}

// Each byte as the character of the same code (U+0000..U+00FF), and back.
std::string BytesToLatin1Utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      // Two bytes hold any code from 0x80 to 0xFF: 0xE9 becomes 0xC3 0xA9. The result is valid
      // UTF-8 whatever the bytes were, which dump needs.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::string Latin1Utf8ToBytes(const std::string& s) {
  std::u16string units = Utf8ToUtf16(s);
  std::string out;
  out.reserve(units.size());
  for (char16_t u : units) {
    // A character beyond U+FFFF comes as two surrogates, both above 0xFF, so it is refused here
    // too.
    if (u > 0xFF) Fail("character above U+00FF in a byte string");
    out.push_back(static_cast<char>(u));
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::string FromBase64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  // With no characters to ignore and no end pointer, sodium rejects blanks, missing padding and
  // anything after the data.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    Fail("bad base64 in a byte stream");
  out.resize(len);
  return out;
}

// Tells whether the text would be lost on the way through UTF-8. D83D DE00 is a pair and gives
// false; DE00 D83D gives true at its first unit, a low surrogate with no high one before it.
bool HasUnpairedSurrogate(std::u16string_view w) {
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] >= 0xD800 && w[i] <= 0xDBFF) {
      if (i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return true;
    }
    if (w[i] >= 0xDC00 && w[i] <= 0xDFFF) return true;
  }
  return false;
}

Json Tagged(const char* tag, Json inner) {
  Json j = Json::object();
  j[tag] = std::move(inner);
  return j;
}

Json RecordToJson(const Record& r);

// Field and function names are UTF-8 text in the text form.
const std::string& NameOf(const std::string& name) {
  if (!IsValidUtf8(name)) throw TextValueError("Invalid text value: name is not valid UTF-8");
  return name;
}

Json ValueToJson(const Value& v) {
  switch (v.Kind()) {
    case ValueKind::kNull:
      return nullptr;
    case ValueKind::kBoolean:
      return v.AsBoolean();
    case ValueKind::kInteger:
      return v.AsInteger();
    case ValueKind::kLargeInt:
      return Tagged("$large", v.AsLargeInt());
    case ValueKind::kFloat: {
      double d = v.AsFloat();
      // dump writes a finite double with a point or an exponent, so 2.0 is read back as a float
      // and not as an integer.
      if (std::isfinite(d)) return d;
      // JSON has no NaN or infinity: keep the exact bits.
      char bits[24];
      // Sixteen digits with leading zeros, the length the reader insists on; positive infinity
      // gives 7ff0000000000000.
      std::snprintf(bits, sizeof bits, "%016llx",
                    static_cast<unsigned long long>(std::bit_cast<uint64_t>(d)));
      return Tagged("$float", std::string(bits));
    }
    case ValueKind::kDateTime:
      return Tagged("$datetime", v.AsDateTime());
    case ValueKind::kString:
      return Tagged("$string", BytesToLatin1Utf8(v.Bytes()));
    case ValueKind::kWideString: {
      const std::u16string& w = v.WideChars();
      if (!HasUnpairedSurrogate(w)) return Tagged("$wide", Utf16ToUtf8(w));
      // UTF-8 cannot carry a lone surrogate, so the code units go out as numbers; the reader takes
      // either form.
      Json units = Json::array();
      for (char16_t c : w) units.push_back(static_cast<int>(c));
      return Tagged("$wide", std::move(units));
    }
    case ValueKind::kText:
      if (IsValidUtf8(v.Bytes())) return v.Bytes();
      return Tagged("$text", BytesToLatin1Utf8(v.Bytes()));
    case ValueKind::kByteStream:
      return Tagged("$stream", Base64(v.Bytes()));
    case ValueKind::kException:
      return Tagged("$exception", BytesToLatin1Utf8(v.Bytes()));
    case ValueKind::kRecord: {
      const Record& r = v.AsRecord();
      Json j = RecordToJson(r);
      // A bare {"$large":5} would be read as a large integer, so a record with that one field goes
      // out as {"$record":{"$large":5}}. With two or more fields no wrapping is needed, as the
      // reader looks for a tag just in one-field objects.
      if (r.Count() == 1 && r.FieldName(0).starts_with('$')) return Tagged("$record", std::move(j));
      return j;
    }
    case ValueKind::kArray: {
      Json j = Json::array();
      for (const Value& item : v.AsArray().Items()) j.push_back(ValueToJson(item));
      return j;
    }
    case ValueKind::kDataSet: {
      Json rows = Json::array();
      const DataSet& d = v.AsDataSet();
      // Rows need no $record wrapping, as the reader hands them straight to JsonToFields, which
      // looks for no tag.
      for (size_t i = 0; i < d.RowCount(); ++i) rows.push_back(RecordToJson(d.Row(i)));
      return Tagged("$dataset", std::move(rows));
    }
    case ValueKind::kFunction: {
      const FunctionCall& f = v.AsFunction();
      Json inner = Json::object();
      inner["name"] = NameOf(f.FunctionName());
      inner["params"] = RecordToJson(f);
      return Tagged("$function", std::move(inner));
    }
  }
  return nullptr;
}

Json RecordToJson(const Record& r) {
  Json j = Json::object();
  for (const auto& f : r.Fields()) j[NameOf(f.name)] = ValueToJson(f.value);
  return j;
}

Value JsonToValue(const Json& j, size_t depth, size_t max_depth);

void JsonToFields(const Json& j, Record& r, size_t depth, size_t max_depth) {
  if (!j.is_object()) Fail("expected an object of fields");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& name = it.key();
    if (!r.Add(name, JsonToValue(it.value(), depth + 1, max_depth))) Fail("duplicate field \"" + name + "\"");
  }
}

const std::string& StringOf(const Json& j, const char* tag) {
  if (!j.is_string()) Fail(std::string(tag) + " needs a string");
  return j.get_ref<const std::string&>();
}

Value JsonToValue(const Json& j, size_t depth, size_t max_depth) {
  // Depth counts from 0 at the outermost value, scalars included: with max_depth 2, [[1]] passes
  // with its number at depth 2 and [[[1]]] fails at 3.
  if (depth > max_depth) Fail("nesting deeper than " + std::to_string(max_depth));
  switch (j.type()) {
    case Json::value_t::null:
      return Value::Null();
    case Json::value_t::boolean:
      return Value::Boolean(j.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        Fail("integer out of range");
      int64_t v = j.get<int64_t>();
      // A plain number gets its kind from its size: 2147483647 becomes an integer, 2147483648 a
      // large one. A large integer with a small value keeps its kind because ValueToJson tags it.
      if (v >= INT32_MIN && v <= INT32_MAX) return Value::Integer(static_cast<int32_t>(v));
      return Value::LargeInt(v);
    }
    case Json::value_t::number_float:
      return Value::Float(j.get<double>());
    case Json::value_t::string:
      return Value::Text(j.get<std::string>());
    case Json::value_t::array: {
      Value v;
      Array& a = v.NewArray();
      a.Reserve(j.size());
      for (const Json& item : j) a.Append(JsonToValue(item, depth + 1, max_depth));
      return v;
    }
    case Json::value_t::object:
      break;
    default:
      Fail("unsupported JSON value");
  }
  if (j.size() == 1 && j.begin().key().starts_with('$')) {
    const std::string& tag = j.begin().key();
    const Json& inner = j.begin().value();
    if (tag == "$large" || tag == "$datetime") {
      if (!inner.is_number_integer()) Fail(tag + " needs an integer");
      if (inner.is_number_unsigned() && inner.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        Fail("integer out of range");
      return tag == "$large" ? Value::LargeInt(inner.get<int64_t>()) : Value::DateTime(inner.get<int64_t>());
    }
    if (tag == "$float") {
      const std::string& hex = StringOf(inner, "$float");
      uint64_t bits = 0;
      auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), bits, 16);
      // from_chars stops at the first bad character without an error, so the end is compared; the
      // length test refuses short forms such as 7ff.
      if (ec != std::errc() || end != hex.data() + hex.size() || hex.size() != 16)
        Fail("$float needs 16 hex digits");
      return Value::Float(std::bit_cast<double>(bits));
    }
    if (tag == "$string") return Value::String(Latin1Utf8ToBytes(StringOf(inner, "$string")));
    if (tag == "$text") return Value::Text(Latin1Utf8ToBytes(StringOf(inner, "$text")));
    if (tag == "$exception") return Value::Exception(Latin1Utf8ToBytes(StringOf(inner, "$exception")));
    if (tag == "$stream") return Value::ByteStream(FromBase64(StringOf(inner, "$stream")));
    if (tag == "$wide") {
      if (inner.is_string()) return Value::WideString(Utf8ToUtf16(inner.get_ref<const std::string&>()));
      if (!inner.is_array()) Fail("$wide needs a string or an array of code units");
      std::u16string w;
      for (const Json& u : inner) {
        if (!u.is_number_integer() || u.get<int64_t>() < 0 || u.get<int64_t>() > 0xFFFF)
          Fail("bad code unit");
        w.push_back(static_cast<char16_t>(u.get<int64_t>()));
      }
      return Value::WideString(std::move(w));
    }
    if (tag == "$record") {
      Value v;
      JsonToFields(inner, v.NewRecord(), depth + 1, max_depth);
      return v;
    }
    if (tag == "$dataset") {
      if (!inner.is_array()) Fail("$dataset needs an array of rows");
      Value v;
      DataSet& d = v.NewDataSet();
      // Two levels, for the array and the row object; a field's value then sits three below the
      // data set.
      for (const Json& row : inner) JsonToFields(row, d.Append(), depth + 2, max_depth);
      d.First();
      return v;
    }
    if (tag == "$function") {
      if (!inner.is_object() || !inner.contains("name")) Fail("$function needs a name");
      Value v;
      FunctionCall& f = v.NewFunction(StringOf(inner["name"], "$function name"));
      if (inner.contains("params")) JsonToFields(inner["params"], f, depth + 1, max_depth);
      return v;
    }
    // An unknown tag is an error rather than a record; a record with such a single field must come
    // wrapped in $record.
    Fail("unknown kind " + tag);
  }
  Value v;
  JsonToFields(j, v.NewRecord(), depth, max_depth);
  return v;
}

Json Parse(std::string_view text, size_t max_depth) {
  // The parser itself is iterative; the callback stops absurd nesting early.
  auto limit_depth = [max_depth](int depth, Json::parse_event_t, Json&) {
    // This counts raw JSON levels, tag objects included; the two extra leave room for the array
    // and the rows of a $dataset at the limit. JsonToValue applies the exact limit later.
    if (static_cast<size_t>(depth) > max_depth + 2) Fail("nesting deeper than " + std::to_string(max_depth));
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), limit_depth);
  } catch (const Json::exception& e) {
    Fail(e.what());
  }
}

}  // namespace

std::string ToText(const Value& value) {
  // The strict handler makes dump throw on invalid UTF-8 instead of replacing characters; names
  // and text were checked or re-encoded on the way here.
  return ValueToJson(value).dump(-1, ' ', false, Json::error_handler_t::strict);
}

std::string ToText(const Record& record) {
  Json j = RecordToJson(record);
  // The same wrapping that ValueToJson gives a nested record, needed here because RecordToJson
  // does not add it.
  if (record.Count() == 1 && record.FieldName(0).starts_with('$')) j = Tagged("$record", std::move(j));
  return j.dump(-1, ' ', false, Json::error_handler_t::strict);
}

Value FromText(std::string_view text, size_t max_depth) {
  return JsonToValue(Parse(text, max_depth), 0, max_depth);
}

Record RecordFromText(std::string_view text, size_t max_depth) {
  Value v = FromText(text, max_depth);
  // Text with a lone tag, such as {"$large":5}, is valid but no record and fails here, as does an
  // array; {} gives an empty record.
  if (v.Kind() != ValueKind::kRecord)
    Fail(std::string("expected a record, found ") + ValueKindName(v.Kind()));
  return std::move(v.AsRecord());
}

}  // namespace konvero::pack

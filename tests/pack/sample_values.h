// Values of every kind, alone and nested, shared by the round-trip tests.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "pack/value.h"

namespace konvero::pack::testing {

// Builds a named list of values for round-trip checks, from nulls and numbers to records, arrays,
// data sets and calls nested in each other. Many sit where an encoding may need a wider length, an
// escape or a special notation. The list is made afresh on each call, so a test owns what it gets,
// and the name tells which sample failed.
struct SampleValue {
  std::string name;
  Value value;
};

inline std::vector<SampleValue> SampleValues() {
  std::vector<SampleValue> out;
  auto add = [&](std::string name, Value v) { out.push_back({std::move(name), std::move(v)}); };

  add("null", Value::Null());
  add("false", Value::Boolean(false));
  add("true", Value::Boolean(true));
  // Neighbours on both sides of size limits: 255 fits in one byte and 256 does not, 65535 fits in
  // two and 65536 does not.
  for (int32_t i : {0, 23, 24, 255, 256, 65535, 65536, -1, -24, -25, -257, INT32_MAX, INT32_MIN})
    add("int " + std::to_string(i), Value::Integer(i));
  // 0 and 5 would fit a plain integer too, so they show whether the kind survives and not just the
  // number.
  for (int64_t i : {int64_t{0}, int64_t{5}, int64_t{1} << 40, -(int64_t{1} << 40), INT64_MAX, INT64_MIN})
    add("large " + std::to_string(i), Value::LargeInt(i));
  add("float", Value::Float(3.25));
  add("float negative tiny", Value::Float(-1e-300));
  // Without a fraction, this could come back as an integer if written simply as 2.
  add("float whole", Value::Float(2.0));
  add("float infinity", Value::Float(-INFINITY));
  add("float nan", Value::Float(NAN));
  add("datetime", Value::DateTime(1765800000123));
  add("empty string", Value::String(""));
  // The explicit length of 10 keeps the leading zero byte, at which a plain C string would end.
  add("binary string", Value::String(std::string("\0\x01\xff\x80 abc\"\\", 10)));
  add("text", Value::Text("Grüße, 世界 😀"));
  add("text not utf8", Value::Text(std::string("\xff\xfe", 2)));
  add("wide", Value::WideString(u"wide ünïcødé 😀"));
  add("wide unpaired surrogate", Value::WideString(std::u16string(1, char16_t(0xD800)) + u"x"));
  // The literal is split because B is a hex digit and would otherwise be read as part of the \x20
  // escape.
  add("stream", Value::ByteStream(std::string("\x00\x10\x20"
                                              "BMP",
                                              6)));
  add("exception", Value::Exception("Logged out"));
  // 70000 exceeds 65535, so the length does not fit in two bytes.
  add("long string", Value::String(std::string(70000, 'x')));

  Value rec;
  Record& r = rec.NewRecord();
  r.SetText("Name", "ann");
  r.SetInteger("count", 2);
  r.SetBoolean("ok", true);
  r.NewRecord("AllowUsers").SetBoolean("bob", true);
  r.Set("nothing", Value::Null());
  add("record", std::move(rec));

  Value dollar;
  // Written naively, this record would look like the text form's own tag for a large integer.
  dollar.NewRecord().SetText("$large", "not a tag");
  add("record with one $ field", std::move(dollar));

  Value arr;
  Array& a = arr.NewArray();
  a.Append(Value::Integer(1));
  a.Append(Value::Text("two"));
  a.Append(Value::Null());
  a.Append(Value{}).NewArray().Append(Value::Boolean(false));
  add("array", std::move(arr));

  Value ds;
  DataSet& d = ds.NewDataSet();
  d.Append().SetText("form", "text/plain");
  d.Current().SetString("data", "hello");
  d.Append().SetInteger("fmt", 8);
  d.Current().SetString("data", std::string("\0\1", 2));
  // Append leaves the newest row current, so this moves back to the first.
  d.First();
  add("data set", std::move(ds));

  Value fn;
  FunctionCall& f = fn.NewFunction("Put");
  f.SetInteger("t", 7);
  Array& rows = f.NewArray("rows");
  Record& row = rows.Append(Value{}).NewRecord();
  row.SetText("to", "bob");
  row.Field("d").NewFunction("desk").SetString("next", std::string(1000, '\x7f'));
  add("function call nested", std::move(fn));

  add("empty record", Value::FromRecord(Record{}));
  add("empty array", Value::FromArray(Array{}));
  add("empty data set", Value::FromDataSet(DataSet{}));
  add("empty function", Value::FromFunction(FunctionCall{"Logout"}));
  return out;
}

}  // namespace konvero::pack::testing

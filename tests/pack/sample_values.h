// Values of every kind, alone and nested, shared by the round-trip tests.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "pack/value.h"

namespace konvero::testing {

struct SampleValue {
  std::string name;
  TRtcValue value;
};

inline std::vector<SampleValue> SampleValues() {
  std::vector<SampleValue> out;
  auto add = [&](std::string name, TRtcValue v) { out.push_back({std::move(name), std::move(v)}); };

  add("null", TRtcValue::Null());
  add("false", TRtcValue::Boolean(false));
  add("true", TRtcValue::Boolean(true));
  for (int32_t i : {0, 23, 24, 255, 256, 65535, 65536, -1, -24, -25, -257, INT32_MAX, INT32_MIN})
    add("int " + std::to_string(i), TRtcValue::Integer(i));
  for (int64_t i : {int64_t{0}, int64_t{5}, int64_t{1} << 40, -(int64_t{1} << 40), INT64_MAX, INT64_MIN})
    add("large " + std::to_string(i), TRtcValue::LargeInt(i));
  add("float", TRtcValue::Float(3.25));
  add("float negative tiny", TRtcValue::Float(-1e-300));
  add("float whole", TRtcValue::Float(2.0));
  add("float infinity", TRtcValue::Float(-INFINITY));
  add("float nan", TRtcValue::Float(NAN));
  add("datetime", TRtcValue::DateTime(1765800000123));
  add("empty string", TRtcValue::String(""));
  add("binary string", TRtcValue::String(std::string("\0\x01\xff\x80 abc\"\\", 10)));
  add("text", TRtcValue::Text("Grüße, 世界 😀"));
  add("text not utf8", TRtcValue::Text(std::string("\xff\xfe", 2)));
  add("wide", TRtcValue::WideString(u"wide ünïcødé 😀"));
  add("wide unpaired surrogate", TRtcValue::WideString(std::u16string(1, char16_t(0xD800)) + u"x"));
  add("stream", TRtcValue::ByteStream(std::string("\x00\x10\x20" "BMP", 6)));
  add("exception", TRtcValue::Exception("Logged out"));
  add("long string", TRtcValue::String(std::string(70000, 'x')));

  TRtcValue rec;
  TRtcRecord& r = rec.newRecord();
  r.setText("Name", "ann");
  r.setInteger("count", 2);
  r.setBoolean("ok", true);
  r.newRecord("AllowUsers").setBoolean("bob", true);
  r.set("nothing", TRtcValue::Null());
  add("record", std::move(rec));

  TRtcValue dollar;
  dollar.newRecord().setText("$large", "not a tag");
  add("record with one $ field", std::move(dollar));

  TRtcValue arr;
  TRtcArray& a = arr.newArray();
  a.append(TRtcValue::Integer(1));
  a.append(TRtcValue::Text("two"));
  a.append(TRtcValue::Null());
  a.append(TRtcValue{}).newArray().append(TRtcValue::Boolean(false));
  add("array", std::move(arr));

  TRtcValue ds;
  TRtcDataSet& d = ds.newDataSet();
  d.Append().setText("form", "text/plain");
  d.current().setString("data", "hello");
  d.Append().setInteger("fmt", 8);
  d.current().setString("data", std::string("\0\1", 2));
  d.First();
  add("data set", std::move(ds));

  TRtcValue fn;
  TRtcFunctionInfo& f = fn.newFunction("Put");
  f.setInteger("t", 7);
  TRtcArray& rows = f.newArray("rows");
  TRtcRecord& row = rows.append(TRtcValue{}).newRecord();
  row.setText("to", "bob");
  row.field("d").newFunction("desk").setString("next", std::string(1000, '\x7f'));
  add("function call nested", std::move(fn));

  add("empty record", TRtcValue::FromRecord(TRtcRecord{}));
  add("empty array", TRtcValue::FromArray(TRtcArray{}));
  add("empty data set", TRtcValue::FromDataSet(TRtcDataSet{}));
  add("empty function", TRtcValue::FromFunction(TRtcFunctionInfo{"Logout"}));
  return out;
}

}  // namespace konvero::testing

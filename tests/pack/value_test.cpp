#include "pack/value.h"

#include "pack/packed_form.h"

#include <gtest/gtest.h>

#include <cmath>

namespace konvero {
namespace {

TEST(RecordTest, NamesIgnoreLetterCaseAndKeepFirstAddedOrder) {
  TRtcRecord r;
  r.setText("Name", "ann");
  r.setInteger("count", 1);
  r.setText("NAME", "bob");  // same field: value replaced, position and spelling kept
  r.setBoolean("Ok", true);

  ASSERT_EQ(r.count(), 3u);
  EXPECT_EQ(r.fieldName(0), "Name");
  EXPECT_EQ(r.fieldName(1), "count");
  EXPECT_EQ(r.fieldName(2), "Ok");
  EXPECT_EQ(r.asText("name"), "bob");
  EXPECT_EQ(r.asInteger("COUNT"), 1);
  EXPECT_TRUE(r.asBoolean("oK"));
  EXPECT_FALSE(r.add("nAmE", TRtcValue::Null()));
  // Only ASCII letters fold: "ä" and "Ä" are different names.
  r.setInteger("ä", 1);
  EXPECT_FALSE(r.contains("Ä"));
}

TEST(RecordTest, ManyFieldsStayCaseInsensitiveThroughTheIndex) {
  TRtcRecord r;
  for (int i = 0; i < 1000; ++i) r.setInteger("field" + std::to_string(i), i);
  EXPECT_EQ(r.asInteger("FIELD999"), 999);
  EXPECT_EQ(r.asInteger("Field0"), 0);
  EXPECT_TRUE(r.remove("field500"));
  EXPECT_FALSE(r.contains("FIELD500"));
  EXPECT_EQ(r.asInteger("field501"), 501);
  EXPECT_EQ(r.fieldName(500), "field501");
  r.setInteger("FIELD500", -1);  // re-added at the end
  EXPECT_EQ(r.fieldName(999), "FIELD500");
  EXPECT_EQ(r.asInteger("field500"), -1);
}

TEST(RecordTest, MissingAndNullFieldsReadAsDefaults) {
  TRtcRecord r;
  r.set("n", TRtcValue::Null());
  for (const char* name : {"n", "missing"}) {
    EXPECT_FALSE(r.asBoolean(name));
    EXPECT_EQ(r.asInteger(name), 0);
    EXPECT_EQ(r.asText(name), "");
    EXPECT_TRUE(r.isNull(name));
  }
  EXPECT_TRUE(r.contains("n"));
  EXPECT_FALSE(r.contains("missing"));
}

TEST(RecordTest, ExtractMovesTheValueWithoutACopy) {
  TRtcRecord r;
  r.setString("payload", std::string(1 << 20, 'p'));
  r.setInteger("after", 1);
  const char* bytes = r["payload"].bytes().data();

  TRtcValue taken = r.extract("PAYLOAD");
  EXPECT_EQ(taken.bytes().data(), bytes);
  EXPECT_FALSE(r.contains("payload"));
  EXPECT_EQ(r.count(), 1u);
  EXPECT_TRUE(r.extract("payload").isNull());

  TRtcValue moved = std::move(taken);
  EXPECT_EQ(moved.bytes().data(), bytes);
}

TEST(ValueTest, CopyIsDeepAndEqual) {
  TRtcValue v;
  TRtcFunctionInfo& f = v.newFunction("desk");
  f.newRecord("inner").setText("a", "x");
  f.newArray("list").append(TRtcValue::Integer(3));

  TRtcValue c = v.copy();
  ASSERT_TRUE(c.equals(v));
  c.asFunction().field("inner").asRecord().setText("a", "changed");
  EXPECT_EQ(v.asFunction()["inner"].asRecord().asText("a"), "x");
  EXPECT_FALSE(c.equals(v));
}

TEST(ValueTest, SimpleEqualityNeedsSameKindAndContent) {
  EXPECT_TRUE(TRtcValue::Integer(1).equals(TRtcValue::Integer(1)));
  EXPECT_FALSE(TRtcValue::Integer(1).equals(TRtcValue::LargeInt(1)));
  EXPECT_FALSE(TRtcValue::String("a").equals(TRtcValue::Text("a")));
  EXPECT_FALSE(TRtcValue::String("a").equals(TRtcValue::ByteStream("a")));
  EXPECT_TRUE(TRtcValue::Float(NAN).equals(TRtcValue::Float(NAN)));
  EXPECT_TRUE(TRtcValue::Null().equals(TRtcValue()));
}

TEST(ValueTest, ConversionsOfSimpleValues) {
  struct Case {
    TRtcValue value;
    std::string text;
    int64_t integer;
    bool boolean;
  };
  Case cases[] = {
      {TRtcValue::Boolean(true), "True", 1, true},
      {TRtcValue::Boolean(false), "False", 0, false},
      {TRtcValue::Integer(-42), "-42", -42, true},
      {TRtcValue::LargeInt(int64_t{1} << 40), "1099511627776", int64_t{1} << 40, true},
      {TRtcValue::Text(" 17 "), " 17 ", 17, true},
      {TRtcValue::String("0"), "0", 0, false},
      {TRtcValue::Text("true"), "true", -1, true},
      {TRtcValue::Float(2.5), "2.5", 2, true},
      {TRtcValue::WideString(u"ß"), "ß", -1, false},
      {TRtcValue::Null(), "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value.asText(), c.text);
    EXPECT_EQ(c.value.asString(), c.text);
    if (c.integer != -1) {
      EXPECT_EQ(c.value.asLargeInt(), c.integer);
    } else {
      EXPECT_THROW(c.value.asLargeInt(), ValueError);
    }
    if (c.text != "ß") {
      EXPECT_EQ(c.value.asBoolean(), c.boolean);
    }
  }
  EXPECT_EQ(TRtcValue::Text("ß").asWideString(), u"ß");
  EXPECT_THROW(TRtcValue::LargeInt(int64_t{1} << 40).asInteger(), ValueError);
  EXPECT_THROW(TRtcValue::FromRecord(TRtcRecord{}).asText(), ValueError);
  EXPECT_THROW(TRtcValue::Integer(1).asRecord(), ValueError);
  EXPECT_THROW(TRtcValue::Text("x").asException(), ValueError);
  EXPECT_EQ(TRtcValue::Exception("Logged out").asException(), "Logged out");
}

TEST(ValueTest, SharedValueReachesManyReceiversWithoutCopies) {
  TRtcValue v;
  v.newFunction("desk").setString("next", std::string(1 << 20, 'n'));
  const char* bytes = v.asFunction()["next"].bytes().data();
  SharedValue shared = Share(std::move(v));
  std::vector<SharedValue> receivers(50, shared);
  for (const SharedValue& r : receivers) EXPECT_EQ(r->asFunction()["next"].bytes().data(), bytes);
  EXPECT_EQ(shared.use_count(), 51);
}

TEST(ValueTest, SharedReferenceReadsAndPacksAsTheValueWithoutCopies) {
  TRtcValue message;
  message.newFunction("desk").setString("next", std::string(1 << 20, 'n'));
  SharedValue shared = Share(std::move(message));
  const char* bytes = shared->asFunction()["next"].bytes().data();

  TRtcRecord batch;
  TRtcArray& queue = batch.newArray("host");
  for (int i = 0; i < 3; ++i) queue.append(TRtcValue::Shared(shared));
  const TRtcValue& first = batch["host"].asArray()[0];
  EXPECT_EQ(first.kind(), ValueKind::Function);
  EXPECT_EQ(first.asFunction()["next"].bytes().data(), bytes);
  EXPECT_TRUE(first.equals(*shared));
  EXPECT_TRUE(shared->equals(first));

  TRtcValue copied = first.copy();
  EXPECT_EQ(std::as_const(copied).asFunction()["next"].bytes().data(), bytes);
  EXPECT_EQ(shared.use_count(), 5);
  EXPECT_THROW(copied.asFunction(), ValueError);  // non-const access would change it
  EXPECT_THROW(TRtcValue::Shared(Share(TRtcValue::Text("x"))).bytes().append("y"), ValueError);

  // The packed form is that of the value itself.
  TRtcRecord plain;
  TRtcArray& plainQueue = plain.newArray("host");
  for (int i = 0; i < 3; ++i) plainQueue.append(shared->copy());
  EXPECT_EQ(Pack(batch), Pack(plain));
}

TEST(DataSetTest, RowsAndCurrentRow) {
  TRtcDataSet d;
  EXPECT_TRUE(d.Eof());
  EXPECT_THROW(d.current(), ValueError);
  d.Append().setText("form", "text/plain");
  d.Append().setInteger("fmt", 13);
  EXPECT_EQ(d.Row(), 1u);
  std::vector<std::string> seen;
  for (d.First(); !d.Eof(); d.Next()) seen.push_back(d.current().asText("form") + "|" + d.current().asText("fmt"));
  EXPECT_EQ(seen, (std::vector<std::string>{"text/plain|", "|13"}));
}

TEST(ArrayTest, GrowsWithNullsAndReadsPastTheEndAsNull) {
  TRtcArray a;
  a.at(2) = TRtcValue::Integer(5);
  EXPECT_EQ(a.count(), 3u);
  EXPECT_TRUE(a[0].isNull());
  EXPECT_EQ(a[2].asInteger(), 5);
  EXPECT_TRUE(a[10].isNull());
}

TEST(UtfTest, ConversionsRoundTripAndReplaceBrokenInput) {
  std::string utf8 = "aß€😀";
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(utf8)), utf8);
  EXPECT_EQ(Utf8ToUtf16("\xff"), u"\uFFFD");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
  EXPECT_FALSE(IsValidUtf8("\xC0\x80"));      // overlong
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));  // surrogate
  EXPECT_TRUE(IsValidUtf8(utf8));
}

}  // namespace
}  // namespace konvero

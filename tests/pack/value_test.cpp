/*
 * Checks the value types in memory: how records look up and order their fields, how simple values
 * convert and compare, and how arrays and data sets behave at their ends. Several tests compare
 * the address of a large string's bytes before and after an operation, which shows whether it was
 * moved or shared instead of copied. The shared-value tests also count references, and packing
 * must give the same bytes for a shared value as for a plain copy.
 */
#include "pack/value.h"

#include <gtest/gtest.h>

#include <cmath>

#include "pack/packed_form.h"

namespace konvero::pack {
namespace {

TEST(RecordTest, NamesIgnoreLetterCaseAndKeepFirstAddedOrder) {
  Record r;
  r.SetText("Name", "ann");
  r.SetInteger("count", 1);
  r.SetText("NAME", "bob");  // same field: value replaced, position and spelling kept
  r.SetBoolean("Ok", true);

  ASSERT_EQ(r.Count(), 3u);
  EXPECT_EQ(r.FieldName(0), "Name");
  EXPECT_EQ(r.FieldName(1), "count");
  EXPECT_EQ(r.FieldName(2), "Ok");
  EXPECT_EQ(r.AsText("name"), "bob");
  EXPECT_EQ(r.AsInteger("COUNT"), 1);
  EXPECT_TRUE(r.AsBoolean("oK"));
  // Add refuses a name that is already present, in whatever letter case, where the Set calls
  // replace the value.
  EXPECT_FALSE(r.Add("nAmE", Value::Null()));
  // Only ASCII letters fold: "ä" and "Ä" are different names.
  r.SetInteger("ä", 1);
  EXPECT_FALSE(r.Contains("Ä"));
}

TEST(RecordTest, ManyFieldsStayCaseInsensitiveThroughTheIndex) {
  Record r;
  for (int i = 0; i < 1000; ++i) r.SetInteger("field" + std::to_string(i), i);
  EXPECT_EQ(r.AsInteger("FIELD999"), 999);
  EXPECT_EQ(r.AsInteger("Field0"), 0);
  EXPECT_TRUE(r.Remove("field500"));
  EXPECT_FALSE(r.Contains("FIELD500"));
  EXPECT_EQ(r.AsInteger("field501"), 501);
  // Removing a field moves the later ones up by one, so field501 goes from position 501 to 500 and
  // the lookup must follow.
  EXPECT_EQ(r.FieldName(500), "field501");
  r.SetInteger("FIELD500", -1);  // re-added at the end
  // 999 fields were left after the removal, so the new one lands at position 999 with its new
  // spelling.
  EXPECT_EQ(r.FieldName(999), "FIELD500");
  EXPECT_EQ(r.AsInteger("field500"), -1);
}

TEST(RecordTest, MissingAndNullFieldsReadAsDefaults) {
  Record r;
  r.Set("n", Value::Null());
  // A null field and a missing one read alike, even through IsNull; only Contains tells them
  // apart.
  for (const char* name : {"n", "missing"}) {
    EXPECT_FALSE(r.AsBoolean(name));
    EXPECT_EQ(r.AsInteger(name), 0);
    EXPECT_EQ(r.AsText(name), "");
    EXPECT_TRUE(r.IsNull(name));
  }
  EXPECT_TRUE(r.Contains("n"));
  EXPECT_FALSE(r.Contains("missing"));
}

TEST(RecordTest, ExtractMovesTheValueWithoutACopy) {
  Record r;
  // One mebibyte is far too long for a string's internal buffer, so the bytes lie on the heap and
  // a move keeps their address. A short string could change address even when moved.
  r.SetString("payload", std::string(1 << 20, 'p'));
  r.SetInteger("after", 1);
  const char* bytes = r["payload"].Bytes().data();

  Value taken = r.Extract("PAYLOAD");
  EXPECT_EQ(taken.Bytes().data(), bytes);
  EXPECT_FALSE(r.Contains("payload"));
  EXPECT_EQ(r.Count(), 1u);
  // Extracting a field that is gone gives null and does not throw.
  EXPECT_TRUE(r.Extract("payload").IsNull());

  Value moved = std::move(taken);
  EXPECT_EQ(moved.Bytes().data(), bytes);
}

TEST(ValueTest, CopyIsDeepAndEqual) {
  Value v;
  FunctionCall& f = v.NewFunction("desk");
  f.NewRecord("inner").SetText("a", "x");
  f.NewArray("list").Append(Value::Integer(3));

  Value c = v.Copy();
  ASSERT_TRUE(c.Equals(v));
  // Changes a nested record in the copy; the original must still read "x", which fails if the two
  // share inner values.
  c.AsFunction().Field("inner").AsRecord().SetText("a", "changed");
  EXPECT_EQ(v.AsFunction()["inner"].AsRecord().AsText("a"), "x");
  EXPECT_FALSE(c.Equals(v));
}

TEST(ValueTest, SimpleEqualityNeedsSameKindAndContent) {
  EXPECT_TRUE(Value::Integer(1).Equals(Value::Integer(1)));
  EXPECT_FALSE(Value::Integer(1).Equals(Value::LargeInt(1)));
  EXPECT_FALSE(Value::String("a").Equals(Value::Text("a")));
  EXPECT_FALSE(Value::String("a").Equals(Value::ByteStream("a")));
  // Differs from ==, under which NaN never equals itself; round-trip checks of NaN samples rely on
  // this.
  EXPECT_TRUE(Value::Float(NAN).Equals(Value::Float(NAN)));
  EXPECT_TRUE(Value::Null().Equals(Value()));
}

TEST(ValueTest, ConversionsOfSimpleValues) {
  struct Case {
    Value value;
    std::string text;
    // -1 marks a value whose conversion to an integer must throw, so a real -1 cannot be listed as
    // a case.
    int64_t integer;
    bool boolean;
  };
  // Text may have spaces around its number: " 17 " converts to 17 but keeps its spaces as text.
  // Float 2.5 loses its fraction and gives 2, and "true" is a boolean but not an integer.
  Case cases[] = {
      {Value::Boolean(true), "True", 1, true},
      {Value::Boolean(false), "False", 0, false},
      {Value::Integer(-42), "-42", -42, true},
      {Value::LargeInt(int64_t{1} << 40), "1099511627776", int64_t{1} << 40, true},
      {Value::Text(" 17 "), " 17 ", 17, true},
      {Value::String("0"), "0", 0, false},
      {Value::Text("true"), "true", -1, true},
      {Value::Float(2.5), "2.5", 2, true},
      {Value::WideString(u"ß"), "ß", -1, false},
      {Value::Null(), "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value.AsText(), c.text);
    EXPECT_EQ(c.value.AsString(), c.text);
    if (c.integer != -1) {
      EXPECT_EQ(c.value.AsLargeInt(), c.integer);
    } else {
      EXPECT_THROW(c.value.AsLargeInt(), ValueError);
    }
    // The boolean listed for "ß" is only a filler and is not checked.
    if (c.text != "ß") {
      EXPECT_EQ(c.value.AsBoolean(), c.boolean);
    }
  }
  EXPECT_EQ(Value::Text("ß").AsWideString(), u"ß");
  // Two to the power of 40 does not fit a 32-bit integer, and the conversion throws instead of
  // cutting it off.
  EXPECT_THROW(Value::LargeInt(int64_t{1} << 40).AsInteger(), ValueError);
  EXPECT_THROW(Value::FromRecord(Record{}).AsText(), ValueError);
  EXPECT_THROW(Value::Integer(1).AsRecord(), ValueError);
  EXPECT_THROW(Value::Text("x").AsException(), ValueError);
  EXPECT_EQ(Value::Exception("Logged out").AsException(), "Logged out");
}

TEST(ValueTest, SharedValueReachesManyReceiversWithoutCopies) {
  Value v;
  v.NewFunction("desk").SetString("next", std::string(1 << 20, 'n'));
  const char* bytes = v.AsFunction()["next"].Bytes().data();
  SharedValue shared = Share(std::move(v));
  std::vector<SharedValue> receivers(50, shared);
  for (const SharedValue& r : receivers) EXPECT_EQ(r->AsFunction()["next"].Bytes().data(), bytes);
  // 50 receivers and the original pointer make 51 references to one value.
  EXPECT_EQ(shared.use_count(), 51);
}

TEST(ValueTest, SharedReferenceReadsAndPacksAsTheValueWithoutCopies) {
  Value message;
  message.NewFunction("desk").SetString("next", std::string(1 << 20, 'n'));
  SharedValue shared = Share(std::move(message));
  const char* bytes = shared->AsFunction()["next"].Bytes().data();

  Record batch;
  Array& queue = batch.NewArray("host");
  for (int i = 0; i < 3; ++i) queue.Append(Value::Shared(shared));
  const Value& first = batch["host"].AsArray()[0];
  EXPECT_EQ(first.Kind(), ValueKind::kFunction);
  EXPECT_EQ(first.AsFunction()["next"].Bytes().data(), bytes);
  EXPECT_TRUE(first.Equals(*shared));
  EXPECT_TRUE(shared->Equals(first));

  Value copied = first.Copy();
  // Read through as_const to pick the const overload, since the non-const one throws for a shared
  // value.
  EXPECT_EQ(std::as_const(copied).AsFunction()["next"].Bytes().data(), bytes);
  // One reference in shared, three in the queue and one in copied make five: copying a shared
  // reference adds an owner and leaves the content alone.
  EXPECT_EQ(shared.use_count(), 5);
  EXPECT_THROW(copied.AsFunction(), ValueError);  // non-const access would change it
  EXPECT_THROW(Value::Shared(Share(Value::Text("x"))).Bytes().append("y"), ValueError);

  // The packed form is that of the value itself.
  Record plain;
  Array& plain_queue = plain.NewArray("host");
  for (int i = 0; i < 3; ++i) plain_queue.Append(shared->Copy());
  EXPECT_EQ(Pack(batch), Pack(plain));
}

TEST(DataSetTest, RowsAndCurrentRow) {
  DataSet d;
  EXPECT_TRUE(d.Eof());
  EXPECT_THROW(d.Current(), ValueError);
  d.Append().SetText("form", "text/plain");
  d.Append().SetInteger("fmt", 13);
  // Rows count from 0, and Append makes the new row current, so two rows give 1.
  EXPECT_EQ(d.Row(), 1u);
  std::vector<std::string> seen;
  for (d.First(); !d.Eof(); d.Next())
    seen.push_back(d.Current().AsText("form") + "|" + d.Current().AsText("fmt"));
  // Each row holds only one of the two fields, and the missing one reads as empty text.
  EXPECT_EQ(seen, (std::vector<std::string>{"text/plain|", "|13"}));
}

TEST(ArrayTest, GrowsWithNullsAndReadsPastTheEndAsNull) {
  Array a;
  // Writing at 2 grows the array to three elements, with nulls at 0 and 1. Reading at 10 below
  // gives null.
  a.At(2) = Value::Integer(5);
  EXPECT_EQ(a.Count(), 3u);
  EXPECT_TRUE(a[0].IsNull());
  EXPECT_EQ(a[2].AsInteger(), 5);
  EXPECT_TRUE(a[10].IsNull());
}

TEST(UtfTest, ConversionsRoundTripAndReplaceBrokenInput) {
  std::string utf8 = "aß€😀";
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(utf8)), utf8);
  EXPECT_EQ(Utf8ToUtf16("\xff"), u"\uFFFD");
  // A low surrogate without its partner becomes U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
  EXPECT_FALSE(IsValidUtf8("\xC0\x80"));      // overlong
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));  // surrogate
  EXPECT_TRUE(IsValidUtf8(utf8));
}

}  // namespace
}  // namespace konvero::pack

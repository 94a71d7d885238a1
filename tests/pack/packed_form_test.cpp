/*
 * Checks the packed form of values in both directions: Pack against hand-written CBOR bytes, and
 * Unpack against valid, damaged and oversized input. The sample values are packed, read back and
 * packed again, and each shorter one is also cut at every byte. Bad input has to end in a
 * PackedValueError whose text names the cause. The last test covers the readers for calls and
 * records, and packing onto the end of a string.
 */
#include "pack/packed_form.h"

#include <gtest/gtest.h>

#include "tests/pack/sample_values.h"

namespace konvero::pack {
namespace {

// Takes ints so that bytes above 0x7F can be listed without a cast, and appends one at a time so
// that zero bytes are kept.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(PackedFormTest, EveryKindRoundTripsExactly) {
  for (const auto& sample : testing::SampleValues()) {
    SCOPED_TRACE(sample.name);
    std::string packed = Pack(sample.value);
    EXPECT_EQ(packed.size(), PackedSize(sample.value));
    Value back = Unpack(packed);
    EXPECT_TRUE(back.Equals(sample.value));
    // Packing the copy again compares bytes, so a difference that Equals does not report would
    // still show here.
    EXPECT_EQ(Pack(back), packed);
  }
}

TEST(PackedFormTest, BytesAreStandardCbor) {
  struct Case {
    const char* name;
    Value value;
    std::string bytes;
  };
  Record rec;
  rec.SetInteger("a", 1);
  FunctionCall fn("Put");
  // CBOR stores a negative n as -1 - n: -500 becomes 499, which is 0x01F3 after the 0x39 head. The
  // kinds CBOR lacks are marked by a tag, 0xD9 and two bytes, with the content after it: 0xA000
  // for a large int, 0xA002 for a wide string in little-endian UTF-16.
  Case cases[] = {
      {"small int", Value::Integer(23), Bytes({0x17})},
      {"one-byte int", Value::Integer(24), Bytes({0x18, 0x18})},
      {"negative", Value::Integer(-500), Bytes({0x39, 0x01, 0xF3})},
      {"8-bit string", Value::String("ab"), Bytes({0x42, 'a', 'b'})},
      {"text", Value::Text("ab"), Bytes({0x62, 'a', 'b'})},
      {"null", Value::Null(), Bytes({0xF6})},
      {"true", Value::Boolean(true), Bytes({0xF5})},
      {"double", Value::Float(1.5), Bytes({0xFB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0})},
      {"record", Value::FromRecord(std::move(rec)), Bytes({0xA1, 0x61, 'a', 0x01})},
      {"large int", Value::LargeInt(5), Bytes({0xD9, 0xA0, 0x00, 0x05})},
      {"wide", Value::WideString(u"A"), Bytes({0xD9, 0xA0, 0x02, 0x42, 'A', 0})},
      {"exception", Value::Exception("x"), Bytes({0xD9, 0xA0, 0x04, 0x61, 'x'})},
      {"function", Value::FromFunction(std::move(fn)),
       Bytes({0xD9, 0xA0, 0x06, 0x82, 0x63, 'P', 'u', 't', 0xA0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Pack(c.value), c.bytes);
  }
  // Widths other writers may choose are read too.
  EXPECT_EQ(Unpack(Bytes({0x1A, 0, 0, 0, 7})).AsInteger(), 7);
  EXPECT_EQ(Unpack(Bytes({0xFA, 0x3F, 0xC0, 0, 0})).AsFloat(), 1.5);
  // Half precision: 0x3E00 has exponent 15, which is the bias, and the top fraction bit set, so it
  // is 1.5.
  EXPECT_EQ(Unpack(Bytes({0xF9, 0x3E, 0x00})).AsFloat(), 1.5);
  // 4294967296 does not fit 32 bits, so it is read as a large int although no tag says so.
  EXPECT_EQ(Unpack(Bytes({0x1B, 0, 0, 0, 1, 0, 0, 0, 0})).Kind(), ValueKind::kLargeInt);
}

TEST(PackedFormTest, HostileInputIsRejectedWithAClearError) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // A hundred one-element arrays inside each other around a single 0: well formed, but deeper than
  // the 64 levels allowed.
  std::string deep(100, static_cast<char>(0x81));
  deep.push_back(0);
  // A valid array: 0x98 says that a one-byte count follows, the count is 199, and the remaining
  // 199 bytes are nulls. It is refused only under the lower item limit set below.
  std::string many_items(1 + 200, static_cast<char>(0xF6));
  many_items[0] = static_cast<char>(0x98);
  many_items[1] = static_cast<char>(199);
  // Each message is matched as a part of the error text. Field names are compared without regard
  // to case, so "a" and "A" are duplicates. The negative number out of range stands for -1 - 2^63,
  // one below the smallest 64-bit integer.
  Case cases[] = {
      {"empty", "", "truncated at offset 0"},
      {"string longer than input", Bytes({0x45, 'a', 'b'}), "length 5 exceeds the 2 bytes that remain"},
      {"length field cut", Bytes({0x5A, 0, 0}), "truncated"},
      {"64-bit length", Bytes({0x5B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "exceeds"},
      {"huge array count", Bytes({0x9B, 0, 0, 0, 1, 0, 0, 0, 0, 0xF6}), "count 4294967296 exceeds"},
      {"huge map count", Bytes({0xBA, 0x7F, 0xFF, 0xFF, 0xFF}), "exceeds the remaining bytes"},
      {"indefinite", Bytes({0x5F, 0x41, 'a', 0xFF}), "indefinite lengths are not supported"},
      {"reserved", Bytes({0x1C}), "reserved additional information 28"},
      {"deep nesting", deep, "nesting deeper than 64"},
      {"map key not text", Bytes({0xA1, 0x01, 0x01}), "field name is not text"},
      {"duplicate field", Bytes({0xA2, 0x61, 'a', 0x01, 0x61, 'A', 0x02}), "duplicate field \"A\""},
      {"trailing bytes", Bytes({0x01, 0x02}), "1 trailing bytes"},
      {"negative out of range", Bytes({0x3B, 0x80, 0, 0, 0, 0, 0, 0, 0}), "integer out of range"},
      {"unknown tag", Bytes({0xC1, 0x00}), "unknown tag 1"},
      {"undefined", Bytes({0xF7}), "unsupported simple value 23"},
      {"wide odd", Bytes({0xD9, 0xA0, 0x02, 0x41, 'A'}), "wide string of odd byte length"},
      {"large int of text", Bytes({0xD9, 0xA0, 0x00, 0x61, 'x'}), "needs an integer"},
      {"function not a pair", Bytes({0xD9, 0xA0, 0x06, 0x81, 0x61, 'f'}),
       "function call is not [name, parameters]"},
      {"function params not map", Bytes({0xD9, 0xA0, 0x06, 0x82, 0x61, 'f', 0x01}), "expected a record"},
      {"data set row not map", Bytes({0xD9, 0xA0, 0x05, 0x81, 0x01}), "expected a record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Unpack(c.bytes);
      // Reached only when Unpack returns. An exception of another type passes the catch below and
      // fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const PackedValueError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Invalid packed value: ")) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  UnpackLimits few;
  few.max_items = 100;
  EXPECT_THROW(Unpack(many_items, few), PackedValueError);
  EXPECT_NO_THROW(Unpack(many_items));
}

TEST(PackedFormTest, EveryTruncationOfAValidValueIsRejected) {
  for (const auto& sample : testing::SampleValues()) {
    std::string packed = Pack(sample.value);
    // Every cut unpacks the prefix from its start, so the work grows with the square of the size;
    // large samples are left out.
    if (packed.size() > 2000) continue;
    for (size_t cut = 0; cut < packed.size(); ++cut)
      EXPECT_THROW(Unpack(std::string_view(packed).substr(0, cut)), PackedValueError)
          << sample.name << " " << cut;
  }
}

TEST(PackedFormTest, RecordAndFunctionReaders) {
  FunctionCall fn("desk");
  fn.SetString("next", "payload");
  std::string packed = Pack(fn);
  EXPECT_TRUE(UnpackFunction(packed).equals(fn));
  EXPECT_EQ(UnpackRecord(packed).AsString("next"), "payload");  // a call reads as its parameters
  EXPECT_THROW(UnpackFunction(Pack(Value::Integer(1))), PackedValueError);
  EXPECT_THROW(UnpackRecord(Pack(Value::Text("x"))), PackedValueError);

  // PackInto must append and keep what the string already holds; the packed call starts after the
  // 6 characters of "prefix".
  std::string appended = "prefix";
  PackInto(fn, appended);
  EXPECT_EQ(appended.substr(6), packed);
}

}  // namespace
}  // namespace konvero::pack

/*
 * Checks the text form of values, which is JSON with $-tagged objects for kinds that JSON cannot
 * express. Samples go to text and back, a few outputs are compared exactly, and malformed inputs
 * must raise TextValueError with a telling message.
 */
#include "pack/text_form.h"

#include <gtest/gtest.h>

#include "tests/pack/sample_values.h"

namespace konvero::pack {
namespace {

TEST(TextFormTest, EveryKindRoundTripsExactly) {
  for (const auto& sample : testing::SampleValues()) {
    SCOPED_TRACE(sample.name);
    std::string text = ToText(sample.value);
    Value back = FromText(text);
    EXPECT_TRUE(back.Equals(sample.value)) << text;
    // Writing the value again also catches differences that Equals might not look at.
    EXPECT_EQ(ToText(back), text);
  }
}

TEST(TextFormTest, PlainKindsArePlainJsonInFieldOrder) {
  Record users;
  Record& ann = users.NewRecord("zed");
  ann.SetText("pwd", "x");
  ann.SetBoolean("RestrictAccess", true);
  users.NewRecord("ann").NewRecord("AllowUsers").SetBoolean("bob", true);
  // "zed" stays before "ann": fields keep the order in which they were added and are not sorted.
  EXPECT_EQ(ToText(users), R"({"zed":{"pwd":"x","RestrictAccess":true},"ann":{"AllowUsers":{"bob":true}}})");
  // Each byte becomes the character of the same number: 0xFF turns into U+00FF, which is C3 BF in
  // UTF-8.
  EXPECT_EQ(ToText(Value::String("a\xff")), "{\"$string\":\"a\xc3\xbf\"}");
  EXPECT_EQ(ToText(Value::LargeInt(7)), R"({"$large":7})");
  EXPECT_TRUE(RecordFromText(ToText(users)).Equals(users));
}

TEST(TextFormTest, MalformedTextIsRejected) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // The messages are fragments to be found anywhere in the error text. The deep case opens 200
  // arrays against a limit of 64.
  Case cases[] = {
      {"not json", "{", "Invalid text value: "},
      {"unknown kind", R"({"$nope":1})", "unknown kind $nope"},
      {"large of text", R"({"$large":"1"})", "$large needs an integer"},
      {"byte string above U+00FF", R"({"$string":"€"})", "character above U+00FF"},
      {"bad base64", R"({"$stream":"!!!"})", "bad base64"},
      {"duplicate field", R"({"a":1,"A":2})", "duplicate field \"A\""},
      {"deep", std::string(200, '[') + std::string(200, ']'), "nesting deeper than 64"},
      {"function without name", R"({"$function":{}})", "$function needs a name"},
      {"too large", "18446744073709551615", "integer out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      FromText(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const TextValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(RecordFromText("[1]"), TextValueError);
}

}  // namespace
}  // namespace konvero::pack

// Text from outside on its way to a log line or a terminal: nothing in it may
// start a line, move the cursor, recolour the screen or reorder what follows,
// while names in any script stay readable.
#include "pack/control_escape.h"

#include <gtest/gtest.h>

namespace konvero::pack {
namespace {

TEST(EscapeControlsTest, EscapesWhatCouldForgeOutputAndKeepsEveryScript) {
  struct Case {
    const char* what;
    std::string_view text;
    std::string_view shown;
  } cases[] = {
      {"plain", "Ann O'Brien (10.0.0.7)", "Ann O'Brien (10.0.0.7)"},
      {"scripts", "Zoë 李小龙 Мария محمد अनिल", "Zoë 李小龙 Мария محمد अनिल"},
      {"joiner of a script", "می\u200Cخواهم", "می\u200Cخواهم"},
      {"forged line", "a\nJoined: the-boss (10.9.9.9)", "a\\x0AJoined: the-boss (10.9.9.9)"},
      {"overwritten line", "ann\rJoined: eve", "ann\\x0DJoined: eve"},
      {"clear screen, red", "T\x1b[2J\x1b[H\x1b[31mPWNED", "T\\x1B[2J\\x1B[H\\x1B[31mPWNED"},
      {"tab, bell, backspace, DEL", "a\tb\a\b\x7f", "a\\x09b\\x07\\x08\\x7F"},
      {"NUL", std::string_view("a\0b", 3), "a\\x00b"},
      {"backslash cannot pose as an escape", "\\x1B", "\\\\x1B"},
      {"C1 control (CSI)", "a\u009B2Jb", "a\\u009B2Jb"},
      {"C1 next line", "a\u0085b", "a\\u0085b"},
      {"right-to-left override", "evil\u202Egpj.exe", "evil\\u202Egpj.exe"},
      {"isolates and marks", "\u2066x\u2069\u200F\u061C", "\\u2066x\\u2069\\u200F\\u061C"},
      {"line separator", "a\u2028b", "a\\u2028b"},
      {"stray continuation byte", "a\x80z", "a\\x80z"},
      {"lead byte cut short", "ab\xe2\x82", "ab\\xE2\\x82"},
      {"overlong slash", "\xc0\xaf", "\\xC0\\xAF"},
      {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"raw C1 byte", "\x9b[2J", "\\x9B[2J"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.text), c.shown) << c.what;
}

}  // namespace
}  // namespace konvero::pack

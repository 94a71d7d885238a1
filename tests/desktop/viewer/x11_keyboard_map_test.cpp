// The X11 keyboard map on a private Xvfb with its default (United States) keymap; modifiers are
// pressed and locks set through XTest from a second connection, as a user's keyboard would.
#include "desktop/viewer/x11_keyboard_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/x11_display.h"
#include "tests/platform/x11/xvfb_display.h"

// Xlib last: its macros (None, Bool, ...) must not meet the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace konvero::desktop::viewer {
namespace {

enum Modifier : unsigned { kShift = 1, kControl = 2, kCapsLock = 4, kNumLock = 8 };

// Holds Shift and Control down and switches Caps Lock and Num Lock on for its lifetime; the server
// has them all released and off again afterwards.
class ModifiersHeld {
 public:
  ModifiersHeld(Display* dpy, unsigned modifiers) : dpy_(dpy), modifiers_(modifiers) {
    if (modifiers_ & kCapsLock) Tap(XK_Caps_Lock);
    if (modifiers_ & kNumLock) Tap(XK_Num_Lock);
    if (modifiers_ & kShift) Key(XK_Shift_L, true);
    if (modifiers_ & kControl) Key(XK_Control_L, true);
    XSync(dpy_, False);
  }
  ~ModifiersHeld() {
    if (modifiers_ & kControl) Key(XK_Control_L, false);
    if (modifiers_ & kShift) Key(XK_Shift_L, false);
    if (modifiers_ & kNumLock) Tap(XK_Num_Lock);
    if (modifiers_ & kCapsLock) Tap(XK_Caps_Lock);
    XSync(dpy_, False);
  }
  ModifiersHeld(const ModifiersHeld&) = delete;
  ModifiersHeld& operator=(const ModifiersHeld&) = delete;

 private:
  void Key(KeySym keysym, bool down) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, keysym), down ? True : False, CurrentTime);
  }
  void Tap(KeySym keysym) {
    Key(keysym, true);
    Key(keysym, false);
  }

  Display* dpy_;
  unsigned modifiers_;
};

class X11KeyboardMapTest : public ::testing::Test {
 protected:
  Display* Keyboard() const { return keyboard_->Native(); }
  // The modifiers in effect on the server, held or locked.
  unsigned ServerModifiers() const {
    XkbStateRec state{};
    XkbGetState(Keyboard(), XkbUseCoreKbd, &state);
    return state.mods;
  }

  platform::testing::XvfbDisplay xvfb_{"320x200x24"};
  std::unique_ptr<platform::X11Display> keyboard_ = platform::X11Display::Open(xvfb_.Name());
  X11KeyboardMap map_{platform::X11Display::Open(xvfb_.Name())};
};

TEST_F(X11KeyboardMapTest, KeysTypeTheirCharacterInTheCurrentStateOnlyWhenTheCharacterLeadsBack) {
  struct Case {
    const char* name;
    std::uint16_t virtual_key;
    unsigned modifiers;
    std::optional<char> expected;
  };
  const std::vector<Case> cases = {
      {"letter", 'A', 0, 'a'},
      {"Shift+letter", 'A', kShift, 'A'},
      {"Caps Lock+letter", 'A', kCapsLock, 'A'},
      {"digit", '1', 0, '1'},
      {"Shift+digit", '1', kShift, '!'},
      {"semicolon key", 0xBA, 0, ';'},
      {"quote key", 0xDE, 0, '\''},
      {"Shift+quote key", 0xDE, kShift, '"'},
      {"Ctrl+letter is a control character", 'A', kControl, '\x01'},
      {"Ctrl+M types Return's character", 'M', kControl, std::nullopt},
      {"space", 0x20, 0, ' '},
      {"Return", 0x0D, 0, '\r'},
      {"keypad digit types nothing", 0x60, 0, std::nullopt},
      {"keypad digit with Num Lock leads to the top-row digit", 0x60, kNumLock, std::nullopt},
      {"function key", 0x70, 0, std::nullopt},
      {"virtual key without a key", 0x07, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ServerModifiers(), 0u) << "a modifier is left from the case before";
    const ModifiersHeld held(Keyboard(), c.modifiers);
    EXPECT_EQ(map_.CharacterOf(c.virtual_key, 0), c.expected);
  }
}

TEST_F(X11KeyboardMapTest, FollowsAKeymapChangedAfterItsFirstUse) {
  ASSERT_EQ(map_.CharacterOf(0xC0, 0), '`');
  // The grave key becomes a dead key, as on layouts that put accents there.
  const KeyCode code = XKeysymToKeycode(Keyboard(), XK_grave);
  ASSERT_NE(code, 0);
  int per_keycode = 0;
  KeySym* old = XGetKeyboardMapping(Keyboard(), code, 1, &per_keycode);
  XFree(old);
  std::vector<KeySym> dead(per_keycode, NoSymbol);
  dead[0] = XK_dead_grave;
  if (per_keycode > 1) dead[1] = XK_dead_tilde;
  XChangeKeyboardMapping(Keyboard(), code, per_keycode, dead.data(), 1);
  XSync(Keyboard(), False);

  EXPECT_EQ(map_.CharacterOf(0xC0, 0), std::nullopt);
}

}  // namespace
}  // namespace konvero::desktop::viewer

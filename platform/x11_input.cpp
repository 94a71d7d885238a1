// Synthesised input on an X display through XTest; virtual keys become keysyms and keysyms the
// keycodes of the current keyboard map.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/virtual_keys.h"
#include "platform/x11_devices.h"

namespace konvero::platform {
namespace {

// The keysym of a character (0 when it has none): Latin-1 directly, the rest by code point.
KeySym KeysymForCharacter(char32_t c) {
  // Control characters go to the keysym of the key that types them; both line endings become
  // Return.
  switch (c) {
    case U'\r':
    case U'\n':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    case U'\b':
      return XK_BackSpace;
    case 0x1B:
      return XK_Escape;
    default:
      break;
  }
  // Latin-1 keysyms equal their code points, so 0xE9 stays 0xE9. The gap from 0x7F to 0x9F holds
  // control codes and falls through to 0.
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  // X's rule for other Unicode characters is the code point plus 0x01000000, so U+0416 becomes
  // 0x01000416.
  if (c > 0xFF && c <= 0x10FFFF) return 0x01000000 | c;
  return 0;
}

class X11InputInjector final : public InputInjector {
 public:
  explicit X11InputInjector(std::unique_ptr<X11Display> display) : display_(std::move(display)) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // Asked at construction, so that a display without XTest fails here and not at the first
    // event.
    if (!XTestQueryExtension(display_->Native(), &event_base, &error_base, &major, &minor))
      throw DisplayError("display \"" + display_->Name() + "\" cannot take synthesised input (no XTEST)");
  }

  void Button(MouseButton button, bool down) override {
    const unsigned number = button == MouseButton::kLeft ? 1 : button == MouseButton::kRight ? 3 : 2;
    XTestFakeButtonEvent(Dpy(), number, down ? True : False, CurrentTime);
    // Xlib only buffers the request; without the flush the event could wait for some later call.
    XFlush(Dpy());
  }

  void MoveTo(int x, int y) override {
    XTestFakeMotionEvent(Dpy(), -1, x, y, CurrentTime);
    XFlush(Dpy());
  }

  void Wheel(int clicks) override {
    // The wheel is a pair of buttons in the core protocol: 4 is one click up and 5 one click down,
    // each a press and a release. -2 clicks send two such pairs of button 5; 0 sends none.
    const unsigned number = clicks > 0 ? 4 : 5;
    for (int n = clicks > 0 ? clicks : -clicks; n > 0; --n) {
      XTestFakeButtonEvent(Dpy(), number, True, CurrentTime);
      XTestFakeButtonEvent(Dpy(), number, False, CurrentTime);
    }
    XFlush(Dpy());
  }

  void Key(std::uint8_t virtual_key, bool down) override {
    const KeySym keysym = KeysymForVirtualKey(virtual_key);
    if (keysym == 0) return;
    const KeyCode code = XKeysymToKeycode(Dpy(), keysym);
    if (code == 0) return;
    XTestFakeKeyEvent(Dpy(), code, down ? True : False, CurrentTime);
    XFlush(Dpy());
  }

  bool ButtonsSwapped() override {
    unsigned char map[8] = {};
    const int count = XGetPointerMapping(Dpy(), map, 8);
    return count >= 3 && map[0] == 3 && map[2] == 1;
  }

  bool CapsLockOn() override { return (LockedModifiers() & LockMask) != 0; }

  bool NumLockOn() override {
    // Num Lock has no fixed modifier bit as Caps Lock has, so the keyboard map is asked; 0 means
    // that no modifier carries it.
    const unsigned num_lock = XkbKeysymToModifiers(Dpy(), XK_Num_Lock);
    return num_lock != 0 && (LockedModifiers() & num_lock) != 0;
  }

  std::optional<KeyStroke> KeyForCharacter(char32_t character) override {
    const KeySym keysym = KeysymForCharacter(character);
    if (keysym == 0) return std::nullopt;
    const KeyCode code = XKeysymToKeycode(Dpy(), keysym);
    if (code == 0) return std::nullopt;
    // The keycode may hold the keysym at any level, so the two levels that a plain or a shifted
    // press can reach are compared. For 'A' on a US map, plain is 'a' and shifted is 'A': the
    // stroke is the key of 'a' with shift.
    const KeySym plain = XkbKeycodeToKeysym(Dpy(), code, 0, 0);
    const KeySym shifted = XkbKeycodeToKeysym(Dpy(), code, 0, 1);
    KeyStroke stroke;
    stroke.virtual_key = VirtualKeyForKeysym(static_cast<std::uint32_t>(plain));
    if (stroke.virtual_key == 0) return std::nullopt;
    if (plain == keysym) return stroke;
    // Letters are found under their upper-case keysym at level 0 on some maps.
    if (shifted == keysym) {
      stroke.shift = true;
      return stroke;
    }
    return std::nullopt;  // only on another level (AltGr): not typed through its key
  }

 private:
  Display* Dpy() const { return display_->Native(); }

  // Covers locked modifiers, not ones merely held down; a failed query reads as nothing locked.
  unsigned LockedModifiers() {
    XkbStateRec state{};
    if (XkbGetState(Dpy(), XkbUseCoreKbd, &state) != Success) return 0;
    return state.locked_mods;
  }

  std::unique_ptr<X11Display> display_;
};

}  // namespace

std::unique_ptr<InputInjector> MakeX11InputInjector(std::unique_ptr<X11Display> display) {
  return std::make_unique<X11InputInjector>(std::move(display));
}

}  // namespace konvero::platform

#include "desktop/viewer/x11_keyboard_map.h"

#include "platform/screen_source.h"
#include "platform/virtual_keys.h"

// Xlib last: its macros (None, Bool, ...) must not meet the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace konvero::desktop::viewer {
namespace {

// Takes the events queued on the connection: the keymap notifications selected in the constructor
// (Xlib brings its copy of the keymap up to date as it reads them) and whatever else the server
// sends, which would otherwise pile up.
void TakeQueuedEvents(Display* dpy) {
  while (XPending(dpy) > 0) {
    XEvent event;
    XNextEvent(dpy, &event);
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
  }
}

// The state a key event carries now: modifiers held or locked, and the keyboard group.
unsigned CurrentKeyState(Display* dpy) {
  XkbStateRec state{};
  if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) return 0;
  return XkbBuildCoreState(state.mods, state.group);
}

// The text that pressing `keycode` in `state` types, when it is exactly one byte.
std::optional<char> TypedByte(Display* dpy, KeyCode keycode, unsigned state) {
  XKeyEvent event{};
  event.type = KeyPress;
  event.display = dpy;
  event.keycode = keycode;
  event.state = state;
  char text[16];
  KeySym keysym = NoSymbol;
  if (XLookupString(&event, text, sizeof text, &keysym, nullptr) != 1) return std::nullopt;
  return text[0];
}

// The keysym of the key that types `c`: control characters through their own keys or as
// Ctrl+letter, printable Latin-1 by value; NoSymbol for the rest.
KeySym KeysymForCharacter(unsigned char c) {
  switch (c) {
    case '\r':
      return XK_Return;
    case '\t':
      return XK_Tab;
    case '\b':
      return XK_BackSpace;
    case 0x1B:
      return XK_Escape;
    default:
      break;
  }
  if (c >= 0x01 && c <= 0x1A) return XK_a + (c - 0x01);
  if ((c >= 0x20 && c <= 0x7E) || c >= 0xA0) return c;
  return NoSymbol;
}

// The virtual key of the key that types `c`, named by that key's base keysym; 0 when no key does.
std::uint8_t VirtualKeyForCharacter(Display* dpy, char c) {
  const KeySym keysym = KeysymForCharacter(static_cast<unsigned char>(c));
  if (keysym == NoSymbol) return 0;
  const KeyCode keycode = XKeysymToKeycode(dpy, keysym);
  if (keycode == 0) return 0;
  return platform::VirtualKeyForKeysym(static_cast<std::uint32_t>(XkbKeycodeToKeysym(dpy, keycode, 0, 0)));
}

}  // namespace

X11KeyboardMap::X11KeyboardMap(std::unique_ptr<platform::X11Display> display) : display_(std::move(display)) {
  int opcode = 0, event_base = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(display_->Native(), &opcode, &event_base, &error_base, &major, &minor))
    throw platform::DisplayError("display \"" + display_->Name() + "\" has no keyboard extension (XKB)");
  // Without these the server does not tell this connection of keymap changes, and Xlib keeps
  // translating with the keymap it read first.
  constexpr unsigned long kKeymapChanges = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
  XkbSelectEvents(display_->Native(), XkbUseCoreKbd, kKeymapChanges, kKeymapChanges);
  XSync(display_->Native(), False);
}

std::optional<char> X11KeyboardMap::CharacterOf(std::uint16_t virtual_key, std::uint32_t) const {
  Display* dpy = display_->Native();
  // Reading the state is a round trip: keymap changes the server made before it are queued by now.
  const unsigned state = CurrentKeyState(dpy);
  TakeQueuedEvents(dpy);
  const auto key = static_cast<std::uint8_t>(virtual_key & 0xFF);
  const KeySym keysym = platform::KeysymForVirtualKey(key);
  if (keysym == 0) return std::nullopt;
  const KeyCode keycode = XKeysymToKeycode(dpy, keysym);
  if (keycode == 0) return std::nullopt;
  const std::optional<char> typed = TypedByte(dpy, keycode, state);
  if (!typed || VirtualKeyForCharacter(dpy, *typed) != key) return std::nullopt;
  return typed;
}

}  // namespace konvero::desktop::viewer

// The keyboard map of the local X display: the character a key types is read from the server's
// keymap and keyboard state at the moment of asking.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "desktop/viewer/keyboard_map.h"
#include "platform/x11_display.h"

namespace konvero::desktop::viewer {

// Owns its display connection. CharacterOf uses that connection, so the object is not thread-safe:
// one thread at a time asks it.
class X11KeyboardMap final : public KeyboardMap {
 public:
  // Raises platform::DisplayError when the display has no keyboard extension (XKB).
  explicit X11KeyboardMap(std::unique_ptr<platform::X11Display> display);

  // The character `virtual_key` types with the modifiers and locks now in effect, when typing that
  // character takes the same key again. The keycode comes from the keymap; `scan_code` is unused.
  std::optional<char> CharacterOf(std::uint16_t virtual_key, std::uint32_t scan_code) const override;

 private:
  std::unique_ptr<platform::X11Display> display_;
};

}  // namespace konvero::desktop::viewer

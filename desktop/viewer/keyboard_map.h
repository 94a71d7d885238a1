// The character a key types on the local keyboard, for sending character
// keys as characters. The desktop control asks it; a platform implementation
// (X11 keyboard map) and the table below answer.
#pragma once

#include <cstdint>
#include <optional>

namespace konvero::desktop::viewer {

class KeyboardMap {
 public:
  virtual ~KeyboardMap() = default;
  // The one character that `virtual_key` types in the keyboard's current
  // state, provided that typing that character takes the same key again;
  // nothing otherwise (dead keys, keys without a character, keypad digits).
  virtual std::optional<char> CharacterOf(std::uint16_t virtual_key, std::uint32_t scan_code) const = 0;
};

// A United States keyboard from a fixed table; the modifier state is set by
// its owner rather than read from a device.
class TableKeyboardMap final : public KeyboardMap {
 public:
  bool shift_down = false;
  bool control_down = false;
  bool caps_lock_on = false;

  std::optional<char> CharacterOf(std::uint16_t virtual_key, std::uint32_t scan_code) const override;
};

}  // namespace konvero::desktop::viewer

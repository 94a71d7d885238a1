// Synthesised mouse and keyboard input, and the keyboard state that decides how to send it.
#pragma once

#include <cstdint>
#include <optional>

namespace konvero::platform {

enum class MouseButton : std::uint8_t { kLeft, kRight, kMiddle };

// How a character is typed: a virtual key and the modifiers held with it.
struct KeyStroke {
  std::uint8_t virtual_key = 0;
  bool shift = false, control = false, alt = false;
  friend bool operator==(const KeyStroke&, const KeyStroke&) = default;
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // Physical button events (a system that swaps buttons swaps them after this).
  virtual void Button(MouseButton button, bool down) = 0;
  // Moves the pointer to screen coordinates.
  virtual void MoveTo(int x, int y) = 0;
  // Wheel clicks: positive turns away from the user.
  virtual void Wheel(int clicks) = 0;
  // A virtual key pressed or released; keys this system has no key for are dropped.
  virtual void Key(std::uint8_t virtual_key, bool down) = 0;

  virtual bool ButtonsSwapped() = 0;
  virtual bool CapsLockOn() = 0;
  virtual bool NumLockOn() = 0;
  // The key that types a character on the current keyboard map, or nullopt.
  virtual std::optional<KeyStroke> KeyForCharacter(char32_t character) = 0;
};

}  // namespace konvero::platform

// The mouse driver library, used for pointer input when a capture turns its mouse driver on.
// Captures count themselves as users; the library is loaded for the first user and unloaded
// after the last. Where the library does not exist, no capture becomes a user.
#pragma once

#include <cstdint>

namespace konvero::desktop::host {

class MouseDriver {
 public:
  enum Kind : std::uint32_t { kButtons = 0, kMove = 1 };
  enum Button : std::uint32_t { kLeftDown = 1, kLeftUp = 2, kRightDown = 4, kRightUp = 8 };

  // Counts one more user; false (and no count) when the library cannot be loaded or initialised.
  static bool Acquire();
  // Counts one user less; the library goes with the last.
  static void Release();
  static bool Active();
  // Buttons (x, y 0) or an absolute move (0 to 65535); false when not active.
  static bool Imitation(Kind kind, std::uint32_t button, std::uint32_t x, std::uint32_t y);
};

}  // namespace konvero::desktop::host

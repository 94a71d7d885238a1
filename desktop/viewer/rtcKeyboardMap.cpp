/*
 * Turns a virtual key code into the character it types on a US keyboard, using the modifier flags:
 * letters are computed, other keys come from a table, and keys without a character give nullopt.
 */
#include "desktop/viewer/rtcKeyboardMap.h"

#include <array>

namespace konvero {
namespace {

struct KeyChars {
  std::uint8_t virtualKey;
  char plain;
  char shifted;
};

// Keys that type a character; letters are handled apart.
constexpr std::array<KeyChars, 26> kKeys{{
    {0x08, '\b', '\b'}, {0x09, '\t', '\t'}, {0x0D, '\r', '\r'}, {0x1B, '\x1B', '\x1B'}, {0x20, ' ', ' '},
    {0x30, '0', ')'},   {0x31, '1', '!'},   {0x32, '2', '@'},   {0x33, '3', '#'},       {0x34, '4', '$'},
    {0x35, '5', '%'},   {0x36, '6', '^'},   {0x37, '7', '&'},   {0x38, '8', '*'},       {0x39, '9', '('},
    {0xBA, ';', ':'},   {0xBB, '=', '+'},   {0xBC, ',', '<'},   {0xBD, '-', '_'},       {0xBE, '.', '>'},
    {0xBF, '/', '?'},   {0xC0, '`', '~'},   {0xDB, '[', '{'},   {0xDC, '\\', '|'},      {0xDD, ']', '}'},
    {0xDE, '\'', '"'},
}};

}  // namespace

std::optional<char> TableKeyboardMap::CharacterOf(std::uint16_t virtualKey, std::uint32_t) const {
  if (virtualKey >= 'A' && virtualKey <= 'Z') {
    if (ControlDown) return static_cast<char>(virtualKey - 'A' + 1);  // Ctrl+A is 0x01, and 0x01 is Ctrl+A
    // Shift and Caps Lock cancel out: with both on, 'A' (65) becomes 65 - 65 + 97, which is 'a'.
    bool upper = ShiftDown != CapsLockOn;
    return static_cast<char>(upper ? virtualKey : virtualKey - 'A' + 'a');
  }
  // Ctrl blocks the table keys, so Ctrl+Enter gives no character.
  if (ControlDown) return std::nullopt;
  for (const KeyChars& k : kKeys)
    if (k.virtualKey == virtualKey) return ShiftDown ? k.shifted : k.plain;
  return std::nullopt;
}

}  // namespace konvero

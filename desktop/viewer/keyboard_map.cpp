/*
 * Finds the character for a virtual key by calculation for letters and by searching a fixed table
 * for the other keys. The result depends on the modifier flags, which the owner must set before
 * asking.
 */
#include "desktop/viewer/keyboard_map.h"

#include <array>

namespace konvero::desktop::viewer {
namespace {

struct KeyChars {
  std::uint8_t virtual_key;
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

std::optional<char> TableKeyboardMap::CharacterOf(std::uint16_t virtual_key, std::uint32_t) const {
  if (virtual_key >= 'A' && virtual_key <= 'Z') {
    if (control_down) return static_cast<char>(virtual_key - 'A' + 1);  // Ctrl+A is 0x01, and 0x01 is Ctrl+A
    // Shift and Caps Lock cancel each other, so with both on, key 0x41 types 'a'. Caps Lock has no
    // effect on the table keys below.
    bool upper = shift_down != caps_lock_on;
    return static_cast<char>(upper ? virtual_key : virtual_key - 'A' + 'a');
  }
  // Ctrl gives a character with letters alone; other keys then report nothing.
  if (control_down) return std::nullopt;
  for (const KeyChars& k : kKeys)
    if (k.virtual_key == virtual_key) return shift_down ? k.shifted : k.plain;
  return std::nullopt;
}

}  // namespace konvero::desktop::viewer

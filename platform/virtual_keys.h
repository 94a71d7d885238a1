// The virtual-key codes that travel on the wire in "key" messages, and the keys they stand for.
#pragma once

#include <cstdint>

namespace konvero::platform::vk {

inline constexpr std::uint8_t kBack = 0x08, kTab = 0x09, kReturn = 0x0D, kShift = 0x10, kControl = 0x11,
                              kMenu = 0x12, kPause = 0x13, kCapital = 0x14, kEscape = 0x1B, kSpace = 0x20,
                              kPrior = 0x21, kNext = 0x22, kEnd = 0x23, kHome = 0x24, kLeft = 0x25,
                              kUp = 0x26, kRight = 0x27, kDown = 0x28, kSnapshot = 0x2C, kInsert = 0x2D,
                              kDelete = 0x2E, kLWin = 0x5B, kRWin = 0x5C, kApps = 0x5D, kNumpad0 = 0x60,
                              kF1 = 0x70, kNumLock = 0x90, kScroll = 0x91, kLShift = 0xA0, kRShift = 0xA1,
                              kLControl = 0xA2, kRControl = 0xA3, kLMenu = 0xA4, kRMenu = 0xA5;

// Key events of the keyboard-event job.
inline constexpr std::uint32_t kKeyUpFlag = 0x0002;

}  // namespace konvero::platform::vk

namespace konvero::platform {

// The X keysym a virtual key stands for (0 when it has none), and back (0 when none).
std::uint32_t KeysymForVirtualKey(std::uint8_t virtual_key);
std::uint8_t VirtualKeyForKeysym(std::uint32_t keysym);

}  // namespace konvero::platform

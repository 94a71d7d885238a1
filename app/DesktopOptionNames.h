// Command-line names of the desktop host's settings.
#pragma once

#include <map>
#include <string>

#include "desktop/host/rtcpDesktopConst.h"

namespace konvero {

// Maps the words accepted on a command line to the desktop host's enum values, with one table for
// color limits and one for frame rates. Each table is a function-local static, built on the first
// call and then shared by reference.
inline const std::map<std::string, desktop::TrdColorLimit>& ColorLimitNames() {
  using namespace desktop;
  static const std::map<std::string, TrdColorLimit> names = {
      {"4bit", rdColor4bit},   {"6bit", rdColor6bit},   {"8bit", rdColor8bit},   {"9bit", rdColor9bit},
      {"12bit", rdColor12bit}, {"15bit", rdColor15bit}, {"16bit", rdColor16bit}, {"18bit", rdColor18bit},
      {"21bit", rdColor21bit}, {"32bit", rdColor32bit}};
  return names;
}

// Frames per second, or "max".
inline const std::map<std::string, desktop::TrdFrameRate>& FrameRateNames() {
  using namespace desktop;
  // std::map sorts the keys as text, so a listing runs 1, 10, 2, 20 and not in this order.
  static const std::map<std::string, TrdFrameRate> names = {
      {"max", rdFramesMax}, {"50", rdFrames50}, {"40", rdFrames40}, {"25", rdFrames25},
      {"20", rdFrames20},   {"10", rdFrames10}, {"8", rdFrames8},   {"5", rdFrames5},
      {"4", rdFrames4},     {"2", rdFrames2},   {"1", rdFrames1}};
  return names;
}

}  // namespace konvero

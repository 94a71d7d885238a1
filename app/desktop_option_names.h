// Command-line names of the desktop host's settings.
#pragma once

#include <map>
#include <string>

#include "desktop/protocol/desktop_constants.h"

namespace konvero::app {

inline const std::map<std::string, desktop::ColorLimit>& ColorLimitNames() {
  using namespace desktop;
  static const std::map<std::string, ColorLimit> kNames = {
      {"4bit", ColorLimit::k4bit},   {"6bit", ColorLimit::k6bit},   {"8bit", ColorLimit::k8bit},
      {"9bit", ColorLimit::k9bit},   {"12bit", ColorLimit::k12bit}, {"15bit", ColorLimit::k15bit},
      {"16bit", ColorLimit::k16bit}, {"18bit", ColorLimit::k18bit}, {"21bit", ColorLimit::k21bit},
      {"32bit", ColorLimit::k32bit}};
  return kNames;
}

// Frames per second, or "max".
inline const std::map<std::string, desktop::FrameRate>& FrameRateNames() {
  using namespace desktop;
  static const std::map<std::string, FrameRate> kNames = {
      {"max", FrameRate::kMax}, {"50", FrameRate::k50}, {"40", FrameRate::k40}, {"25", FrameRate::k25},
      {"20", FrameRate::k20},   {"10", FrameRate::k10}, {"8", FrameRate::k8},   {"5", FrameRate::k5},
      {"4", FrameRate::k4},     {"2", FrameRate::k2},   {"1", FrameRate::k1}};
  return kNames;
}

}  // namespace konvero::app

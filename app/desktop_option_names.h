// Command-line names of the desktop host's settings.
#pragma once

#include <map>
#include <string>

#include "desktop/host/screen_encoder.h"
#include "desktop/protocol/desktop_constants.h"

namespace konvero::app {

// The colours a presenter sends unless told otherwise: every colour exactly as on screen. The
// 8-bit palette bands gradients and shifts saturated colours; 16-bit still shifts them and, on
// text and windows, saves little over exact with the zstd rows. Exact costs more bytes than the
// palette (on text and windows about 1.4 to 2 times, on photos far more), which a local network
// carries; the palette stays one choice away for slow links.
inline constexpr desktop::ColorLimit kDefaultColorLimit = desktop::ColorLimit::k32bit;

// "exact" is 32bit; "palette" is 8bit (a fixed 256-colour palette, the fewest bytes).
inline const std::map<std::string, desktop::ColorLimit>& ColorLimitNames() {
  using namespace desktop;
  static const std::map<std::string, ColorLimit> kNames = {
      {"4bit", ColorLimit::k4bit},   {"6bit", ColorLimit::k6bit},   {"8bit", ColorLimit::k8bit},
      {"9bit", ColorLimit::k9bit},   {"12bit", ColorLimit::k12bit}, {"15bit", ColorLimit::k15bit},
      {"16bit", ColorLimit::k16bit}, {"18bit", ColorLimit::k18bit}, {"21bit", ColorLimit::k21bit},
      {"32bit", ColorLimit::k32bit}, {"exact", ColorLimit::k32bit}, {"palette", ColorLimit::k8bit}};
  return kNames;
}

// The colour choice as `konvero present --help` explains it.
inline constexpr const char* kColorLimitHelp =
    "Colours sent: exact (the default: every colour as on screen), 16bit (65,536 colours), "
    "8bit or palette (a 256-colour palette: fewest bytes, for slow networks); also 4bit, 6bit, "
    "9bit, 12bit, 15bit, 18bit, 21bit, and 32bit (the same as exact)";

// The screen encoders by the names users read; the host's own names stay accepted as well.
inline const std::map<std::string, std::string>& EncoderNames() {
  static const std::map<std::string, std::string> kNames = {
      {"changes", std::string(desktop::host::kMirrorEncoderName)},
      {"compare", std::string(desktop::host::kGDIEncoderName)}};
  return kNames;
}

// The user's name of the host's encoder `name` (itself when it has none).
inline std::string UserEncoderName(const std::string& name) {
  for (const auto& [user, host] : EncoderNames())
    if (host == name) return user;
  return name;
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

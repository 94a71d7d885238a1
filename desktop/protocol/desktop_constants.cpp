/*
 * Translates the ordinals that settings travel as into milliseconds, bytes and colour masks. The
 * tables are indexed by the order of their enumerations, so a change to that order needs the same
 * change here. The ordinals can come from a viewer, so the table lookups check the range first and
 * fall back to a fixed answer.
 */
#include "desktop/protocol/desktop_constants.h"

#include <array>

namespace konvero::desktop {

// A value outside the enumeration is paced like kMax, at 16 ms. The sleep rates give 0 because
// their wait comes from FrameSleepOf: ordinal 13 pauses 0 and sleeps 40.
int FramePauseOf(int frame_rate) {
  static constexpr std::array<int, 11> kPause = {16, 20, 25, 40, 50, 100, 125, 200, 250, 500, 1000};
  if (frame_rate >= 0 && frame_rate <= Ordinal(FrameRate::k1)) return kPause[frame_rate];
  if (frame_rate > kFrameRateLast || frame_rate < 0) return kPause[0];
  return 0;
}

int FrameSleepOf(int frame_rate) {
  static constexpr std::array<int, 10> kSleep = {10, 20, 40, 50, 80, 100, 200, 250, 400, 500};
  if (frame_rate >= Ordinal(FrameRate::kSleep10) && frame_rate <= kFrameRateLast)
    return kSleep[frame_rate - Ordinal(FrameRate::kSleep10)];
  return 0;
}

int MaxTotalSizeOf(int screen_limit) {
  static constexpr std::array<int, 17> kBytes = {0,      1024,   2048,   4096,   8192,  12288,
                                                 16384,  24576,  32768,  49152,  65536, 98304,
                                                 131072, 196608, 262144, 393216, 524288};
  if (screen_limit >= 0 && screen_limit <= kScreenLimitLast) return kBytes[screen_limit];
  return 0;
}

ColorLimitValues ColorLimitValuesOf(int color_limit) {
  struct Row {
    int bpp;
    // Signed 64-bit, so that a mask with its top bit set, such as 0xCF38CF38, stays positive and
    // only -1 tests as negative.
    std::int64_t mask16, mask32;  // -1: keep
  };
  static constexpr Row kRows[] = {
      {1, 0xCF38CF38, 0x00E0E0E0},  {2, -1, 0x80F8F8F8},
      {0, 0x8E308E30, 0x00C0C0C0},  {-1, 0x8E308E30, 0x00C0C0C0},
      {-1, 0xCF38CF38, 0x00E0E0E0}, {-1, 0xEFBCEFBC, 0x00F0F0F0},
      {-1, 0xFFF0FFF0, 0x00F8F8F8}, {-1, -1, 0x00FCFCFC},
      {-1, -1, 0x00FEFEFE},         {-1, -1, -1},
  };
  ColorLimitValues v;
  if (color_limit < 0 || color_limit > kColorLimitLast) return v;
  const Row& r = kRows[color_limit];
  v.bpp_limit = r.bpp;
  v.keep16bit = r.mask16 < 0;
  v.keep32bit = r.mask32 < 0;
  v.reduce16bit = v.keep16bit ? 0 : static_cast<std::uint32_t>(r.mask16);
  v.reduce32bit = v.keep32bit ? 0 : static_cast<std::uint32_t>(r.mask32);
  return v;
}

// Mapped case by case because the ordinals differ: k12bit is 5 in one enumeration and 3 in the
// other.
LowColorLimit LowColorLimitFor(ColorLimit colors) {
  switch (colors) {
    case ColorLimit::k8bit:
    case ColorLimit::k9bit:
      return LowColorLimit::k9bit;
    case ColorLimit::k16bit:
    case ColorLimit::k18bit:
      return LowColorLimit::k18bit;
    case ColorLimit::k4bit:
    case ColorLimit::k6bit:
      return LowColorLimit::k6bit;
    case ColorLimit::k12bit:
      return LowColorLimit::k12bit;
    case ColorLimit::k15bit:
      return LowColorLimit::k15bit;
    case ColorLimit::k21bit:
      return LowColorLimit::k21bit;
    default:
      return LowColorLimit::kHigh;
  }
}

}  // namespace konvero::desktop

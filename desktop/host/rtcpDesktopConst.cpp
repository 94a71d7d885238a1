/*
 * Translates setting ordinals into the numbers a capture works with. The tables are indexed by
 * ordinal, so their order must follow the enumerations in the header. Ordinals out of range get a
 * fallback value instead of reading past a table.
 */
#include "desktop/host/rtcpDesktopConst.h"

#include <array>

namespace konvero::desktop {

int FramePauseOf(int frameRate) {
  static constexpr std::array<int, 11> kPause = {16, 20, 25, 40, 50, 100, 125, 200, 250, 500, 1000};
  // rdFrames25 has ordinal 3 and gives 40 ms, that is 1000 / 25.
  if (frameRate >= 0 && frameRate <= rdFrames1) return kPause[frameRate];
  if (frameRate > kFrameRateLast || frameRate < 0) return kPause[0];
  // The rdFrameSleep ordinals have no pause; FrameSleepOf supplies their time instead.
  return 0;
}

int FrameSleepOf(int frameRate) {
  static constexpr std::array<int, 10> kSleep = {10, 20, 40, 50, 80, 100, 200, 250, 400, 500};
  // rdFrameSleep40 is ordinal 13, so index 13 - 11 = 2 gives 40.
  if (frameRate >= rdFrameSleep10 && frameRate <= kFrameRateLast) return kSleep[frameRate - rdFrameSleep10];
  return 0;
}

int MaxTotalSizeOf(int screenLimit) {
  static constexpr std::array<int, 17> kBytes = {0,     1024,  2048,  4096,   8192,   12288,  16384,  24576, 32768,
                                                 49152, 65536, 98304, 131072, 196608, 262144, 393216, 524288};
  if (screenLimit >= 0 && screenLimit <= kScreenLimitLast) return kBytes[screenLimit];
  return 0;
}

TColorLimitValues ColorLimitValues(int colorLimit) {
  struct Row {
    int bpp;
    // 64 bits wide so that -1 stays distinct from masks whose top bit is set.
    std::int64_t mask16, mask32;  // -1: keep
  };
  static constexpr Row kRows[] = {
      {1, 0xCF38CF38, 0x00E0E0E0}, {2, -1, 0x80F8F8F8},         {0, 0x8E308E30, 0x00C0C0C0},
      {-1, 0x8E308E30, 0x00C0C0C0}, {-1, 0xCF38CF38, 0x00E0E0E0}, {-1, 0xEFBCEFBC, 0x00F0F0F0},
      {-1, 0xFFF0FFF0, 0x00F8F8F8}, {-1, -1, 0x00FCFCFC},         {-1, -1, 0x00FEFEFE},
      {-1, -1, -1},
  };
  TColorLimitValues v;
  // An unknown ordinal returns the defaults, which keep everything.
  if (colorLimit < 0 || colorLimit > kColorLimitLast) return v;
  const Row& r = kRows[colorLimit];
  v.BPPLimit = r.bpp;
  v.Keep16bit = r.mask16 < 0;
  v.Keep32bit = r.mask32 < 0;
  v.Reduce16bit = v.Keep16bit ? 0 : static_cast<std::uint32_t>(r.mask16);
  v.Reduce32bit = v.Keep32bit ? 0 : static_cast<std::uint32_t>(r.mask32);
  return v;
}

}  // namespace konvero::desktop

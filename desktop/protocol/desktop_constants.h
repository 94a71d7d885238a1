// The message set of a desktop session between host and viewer: setting enumerations (sent as
// their ordinals), message names, parameter names, special keys and the payload fields.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/rect.h"

namespace konvero::desktop {

enum class ColorLimit : int {
  k8bit,
  k16bit,
  k4bit,
  k6bit,
  k9bit,
  k12bit,
  k15bit,
  k18bit,
  k21bit,
  k32bit,
};

enum class LowColorLimit : int {
  kHigh,
  k6bit,
  k9bit,
  k12bit,
  k15bit,
  k18bit,
  k21bit,
  kHigh6bit,
  kHigh9bit,
  kHigh12bit,
  kHigh15bit,
  kHigh18bit,
  kHigh21bit,
};

enum class ScreenBlocks : int {
  k1,
  k2,
  k3,
  k4,
  k5,
  k6,
  k7,
  k8,
  k9,
  k10,
  k11,
  k12,
};

enum class ScreenLimit : int {
  kAnySize,
  k1KB,
  k2KB,
  k4KB,
  k8KB,
  k12KB,
  k16KB,
  k24KB,
  k32KB,
  k48KB,
  k64KB,
  k96KB,
  k128KB,
  k192KB,
  k256KB,
  k384KB,
  k512KB,
};

enum class FrameRate : int {
  kMax,
  k50,
  k40,
  k25,
  k20,
  k10,
  k8,
  k5,
  k4,
  k2,
  k1,
  kSleep10,
  kSleep20,
  kSleep40,
  kSleep50,
  kSleep80,
  kSleep100,
  kSleep200,
  kSleep250,
  kSleep400,
  kSleep500,
};

// Highest ordinal of each enumeration, for checking what arrives from a viewer.
// The ordinal a setting travels as.
template <class Enum>
constexpr int Ordinal(Enum value) {
  return static_cast<int>(value);
}

inline constexpr int kColorLimitLast = Ordinal(ColorLimit::k32bit);
inline constexpr int kLowColorLimitLast = Ordinal(LowColorLimit::kHigh21bit);
inline constexpr int kScreenBlocksLast = Ordinal(ScreenBlocks::k12);
inline constexpr int kScreenLimitLast = Ordinal(ScreenLimit::k512KB);
inline constexpr int kFrameRateLast = Ordinal(FrameRate::kSleep500);

using platform::Rect;

namespace msg {
// Host to viewer.
inline constexpr std::string_view kDesk = "desk";
inline constexpr std::string_view kHostParams = "hostparams";
inline constexpr std::string_view kClipboard = "cbrd";
// Sent just before the host takes a viewer out of its group: the presenter removed this viewer (a
// viewer that sees its group end without it, the meeting ended). Older viewers ignore it.
inline constexpr std::string_view kRemoved = "removed";
// Viewer to host ("desk" and "cbrd" go both ways).
inline constexpr std::string_view kGetHostParams = "gethostparams";
inline constexpr std::string_view kChangeDesk = "chgdesk";
inline constexpr std::string_view kMouse = "mouse";
inline constexpr std::string_view kKey = "key";
inline constexpr std::string_view kGetClipboard = "gcbrd";
inline constexpr std::string_view kBlankScreen = "blankscreen";
inline constexpr std::string_view kLockInputs = "lockinputs";
inline constexpr std::string_view kDialog = "dialog";
inline constexpr std::string_view kRefreshDesk = "refreshdesk";
}  // namespace msg

// The host's groups.
namespace group {
inline constexpr std::string_view kWaiting = "idesk";  // admitted, waiting for the first picture
inline constexpr std::string_view kViewing = "desk";   // has a picture, receives changes
}  // namespace group

// Parameters of the messages.
namespace param {
// "desk"
inline constexpr std::string_view kInit = "init", kNext = "next", kCursor = "cur";
// "hostparams" and "chgdesk"
inline constexpr std::string_view kColor = "color", kColorLow = "colorlow", kFrame = "frame",
                                  kScreenBlocks = "scrblocks", kScreenBlocks2 = "scrblocks2",
                                  kScreenLimit = "scrlimit", kColorPercent = "colorpercent",
                                  kScreen2Delay = "scr2delay", kMirror = "mirror", kMouseDriver = "mouse",
                                  kMonitors = "monitors", kLayered = "layered",
                                  kEncoderClassName = "EncoderClassName";
// "mouse"
inline constexpr std::string_view kButtonDown = "d", kButtonUp = "u", kWheel = "w", kX = "x", kY = "y";
// "key"
inline constexpr std::string_view kKeyDown = "d", kKeyUp = "u", kPress = "p", kPressKey = "k", kScan = "scan",
                                  kLeftWin = "lw", kRightWin = "rw", kSpecial = "s";
// "cbrd"
inline constexpr std::string_view kClipboardData = "s";
// "lockinputs", "dialog"
inline constexpr std::string_view kLocked = "locked", kMessage = "m";
}  // namespace param

// Special keys ("s" of "key").
namespace special {
inline constexpr std::string_view kCad = "CAD", kCopy = "COPY", kAltTab = "AT", kShiftAltTab = "SAT",
                                  kCtrlAltTab = "CAT", kShiftCtrlAltTab = "SCAT", kWin = "WIN",
                                  kRightWin = "RWIN", kHideDesktop = "HDESK", kShowDesktop = "SDESK",
                                  kToggleAero = "TAERO";
}  // namespace special

// Fields of the screen payload ("init", "next").
namespace screen_field {
inline constexpr std::string_view kResolution = "res", kPalette = "pal", kBands = "scr", kAt = "at",
                                  kImage = "img", kZip = "zip", kLineData = "di", kLinePut = "pu",
                                  kWidth = "Width", kHeight = "Height", kBits = "Bits", kBytes = "Bytes";
}  // namespace screen_field

// Fields of the cursor payload ("cur").
namespace cursor_field {
inline constexpr std::string_view kVisible = "V", kX = "X", kY = "Y", kUser = "U", kHotX = "HX", kHotY = "HY",
                                  kImage = "I", kMask = "M", kStandard = "C";
}  // namespace cursor_field

// Fields of a packed clipboard row.
namespace clipboard_field {
inline constexpr std::string_view kForm = "form", kFormat = "fmt", kData = "data";
}  // namespace clipboard_field

// The enumerations in numbers.
// Milliseconds between captures (`FramePause`) and before each capture (`FrameSleep`).
int FramePauseOf(int frame_rate);
int FrameSleepOf(int frame_rate);
// Bytes per update of a size limit (0: any size).
int MaxTotalSizeOf(int screen_limit);

struct ColorLimitValues {
  int bpp_limit = -1;  // -1: keep
  std::uint32_t reduce16bit = 0;
  std::uint32_t reduce32bit = 0;
  bool keep16bit = true;  // the 16-bit mask is left as it was
  bool keep32bit = true;
};
ColorLimitValues ColorLimitValuesOf(int color_limit);

// The low colour of a viewer's first pass that goes with a colour limit.
LowColorLimit LowColorLimitFor(ColorLimit colors);

}  // namespace konvero::desktop

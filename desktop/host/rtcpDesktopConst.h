// The message set of a desktop session between host and viewer: setting enumerations (sent as
// their ordinals), message names, parameter names, special keys and the payload fields.
#pragma once

#include <cstdint>
#include <string_view>

namespace konvero::desktop {

enum TrdColorLimit : int {
  rdColor8bit, rdColor16bit, rdColor4bit, rdColor6bit, rdColor9bit,
  rdColor12bit, rdColor15bit, rdColor18bit, rdColor21bit, rdColor32bit,
};

enum TrdLowColorLimit : int {
  rd_ColorHigh, rd_Color6bit, rd_Color9bit, rd_Color12bit, rd_Color15bit, rd_Color18bit, rd_Color21bit,
  rd_ColorHigh6bit, rd_ColorHigh9bit, rd_ColorHigh12bit, rd_ColorHigh15bit, rd_ColorHigh18bit, rd_ColorHigh21bit,
};

enum TrdScreenBlocks : int {
  rdBlocks1, rdBlocks2, rdBlocks3, rdBlocks4, rdBlocks5, rdBlocks6,
  rdBlocks7, rdBlocks8, rdBlocks9, rdBlocks10, rdBlocks11, rdBlocks12,
};

enum TrdScreenLimit : int {
  rdBlockAnySize, rdBlock1KB, rdBlock2KB, rdBlock4KB, rdBlock8KB, rdBlock12KB, rdBlock16KB, rdBlock24KB,
  rdBlock32KB, rdBlock48KB, rdBlock64KB, rdBlock96KB, rdBlock128KB, rdBlock192KB, rdBlock256KB,
  rdBlock384KB, rdBlock512KB,
};

enum TrdFrameRate : int {
  rdFramesMax, rdFrames50, rdFrames40, rdFrames25, rdFrames20, rdFrames10, rdFrames8, rdFrames5, rdFrames4,
  rdFrames2, rdFrames1, rdFrameSleep10, rdFrameSleep20, rdFrameSleep40, rdFrameSleep50, rdFrameSleep80,
  rdFrameSleep100, rdFrameSleep200, rdFrameSleep250, rdFrameSleep400, rdFrameSleep500,
};

// Highest ordinal of each enumeration, for checking what arrives from a viewer.
inline constexpr int kColorLimitLast = rdColor32bit;
inline constexpr int kLowColorLimitLast = rd_ColorHigh21bit;
inline constexpr int kScreenBlocksLast = rdBlocks12;
inline constexpr int kScreenLimitLast = rdBlock512KB;
inline constexpr int kFrameRateLast = rdFrameSleep500;

// A rectangle by its edges (right and bottom exclusive).
struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  bool IsEmpty() const { return Right <= Left || Bottom <= Top; }
  friend bool operator==(const TRect&, const TRect&) = default;
};

namespace msg {
// Host to viewer.
inline constexpr std::string_view kDesk = "desk";
inline constexpr std::string_view kHostParams = "hostparams";
inline constexpr std::string_view kClipboard = "cbrd";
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
                                  kCtrlAltTab = "CAT", kShiftCtrlAltTab = "SCAT", kWin = "WIN", kRightWin = "RWIN",
                                  kHideDesktop = "HDESK", kShowDesktop = "SDESK", kToggleAero = "TAERO";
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
int FramePauseOf(int frameRate);
int FrameSleepOf(int frameRate);
// Bytes per update of a size limit (0: any size).
int MaxTotalSizeOf(int screenLimit);

struct TColorLimitValues {
  int BPPLimit = -1;           // -1: keep
  std::uint32_t Reduce16bit = 0;
  std::uint32_t Reduce32bit = 0;
  bool Keep16bit = true;       // the 16-bit mask is left as it was
  bool Keep32bit = true;
};
TColorLimitValues ColorLimitValues(int colorLimit);

}  // namespace konvero::desktop

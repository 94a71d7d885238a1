/*
 * Drives one screen encoder, one pointer source and one input injector, each opened on first use.
 * Most setters drop the encoder, and the next call that needs one builds it from the stored
 * settings, refreshing the screen geometry on the way. GrabMouse compares the pointer with the
 * last known state and sets change flags, which GetMouseDelta packs into a record and clears.
 * Viewer coordinates are relative to the capture area: its offset is added for incoming input and
 * subtracted for outgoing pointer positions. Held Shift, Ctrl and Alt are recorded, so that typed
 * characters and shortcuts can change them for a moment and then put them back.
 */
#include "desktop/host/rtcScrCapture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <stdexcept>

#include "desktop/host/MouseAInf.h"
#include "desktop/host/rtcScrUtils.h"
#include "pack/log_writer.h"
#include "pack/packed_form.h"
#include "platform/virtual_keys.h"

namespace konvero::desktop {
namespace {

namespace vk = platform::vk;

bool IsShift(int key) { return key == vk::kShift || key == vk::kLShift || key == vk::kRShift; }
bool IsControl(int key) { return key == vk::kControl || key == vk::kLControl || key == vk::kRControl; }
bool IsAlt(int key) { return key == vk::kMenu || key == vk::kLMenu || key == vk::kRMenu; }

// ---- Cursor bitmaps as bitmap files (bottom-up rows, each padded to 4 bytes).

void PutLE(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

template <class Palette>
std::string BitmapFile(int width, int height, int bitsPerPixel, const Palette* palette, std::size_t paletteSize,
                       const std::function<void(int y, std::uint8_t* row)>& writeRow) {
  // Rounds the row up to whole 32-bit words: 33 pixels at 4 bits are 132 bits, (132 + 31) / 32 = 5
  // words, so 20 bytes.
  const std::size_t stride = ((static_cast<std::size_t>(width) * bitsPerPixel + 31) / 32) * 4;
  const std::size_t pixelBytes = stride * static_cast<std::size_t>(height);
  // Pixels start after the 14-byte file header, the 40-byte info header and 4 bytes per palette
  // entry: 118 for 16 colours, 54 without a palette.
  const std::size_t offset = 14 + 40 + 4 * paletteSize;
  std::string out;
  out.reserve(offset + pixelBytes);
  out += "BM";
  PutLE(out, static_cast<std::uint32_t>(offset + pixelBytes), 4);
  PutLE(out, 0, 4);
  PutLE(out, static_cast<std::uint32_t>(offset), 4);
  PutLE(out, 40, 4);
  PutLE(out, static_cast<std::uint32_t>(width), 4);
  PutLE(out, static_cast<std::uint32_t>(height), 4);
  PutLE(out, 1, 2);
  PutLE(out, static_cast<std::uint32_t>(bitsPerPixel), 2);
  PutLE(out, 0, 4);  // no compression
  PutLE(out, static_cast<std::uint32_t>(pixelBytes), 4);
  PutLE(out, 2835, 4);
  PutLE(out, 2835, 4);
  PutLE(out, static_cast<std::uint32_t>(paletteSize), 4);
  PutLE(out, 0, 4);
  for (std::size_t n = 0; n < paletteSize; ++n) {
    out.push_back(static_cast<char>(palette[n].blue));
    out.push_back(static_cast<char>(palette[n].green));
    out.push_back(static_cast<char>(palette[n].red));
    out.push_back(0);
  }
  std::string row(stride, '\0');
  // A positive height in the header means bottom-up storage, so the last row is written first;
  // writeRow still receives the top-down y.
  for (int y = height - 1; y >= 0; --y) {
    // The row buffer is reused and the 4-bit writers OR their pixels into it, so the pixels of the
    // previous row must be cleared first.
    std::fill(row.begin(), row.end(), '\0');
    writeRow(y, reinterpret_cast<std::uint8_t*>(row.data()));
    out += row;
  }
  return out;
}

// A cursor's premultiplied ARGB pixel as an opaque screen pixel (B, G, R, X), or nullopt when it
// is mostly transparent.
std::optional<std::uint32_t> OpaquePixel(std::uint32_t argb) {
  const std::uint32_t a = argb >> 24;
  // This test also keeps the division below away from zero.
  if (a < 128) return std::nullopt;
  // Undoes the premultiplication: with alpha 128 a stored 64 becomes 64 * 255 / 128 = 127. The cap
  // at 255 catches a channel larger than its alpha, which would otherwise spill into the
  // neighbouring one.
  const auto channel = [a](std::uint32_t c) { return std::min<std::uint32_t>(255, c * 255 / a); };
  return (channel((argb >> 16) & 0xFF) << 16) | (channel((argb >> 8) & 0xFF) << 8) | channel(argb & 0xFF);
}

// The colour bitmap: black where the cursor is transparent; its depth follows the band limit
// (4, 8, 16 or 32 bits per pixel).
std::string ColourBitmap(const platform::PointerShape& shape, int bppLimit) {
  const auto pixel = [&](int x, int y) {
    return OpaquePixel(shape.argb[static_cast<std::size_t>(y) * shape.width + x]).value_or(0u);
  };
  // A typed null lets the template deduce Palette for the depths that have no colour table; with a
  // size of 0 it is never read.
  const platform::PaletteEntry* none = nullptr;
  switch (bppLimit) {
    case 0:
      return BitmapFile(shape.width, shape.height, 4, platform::SystemPalette16().data(), 16, [&](int y, std::uint8_t* row) {
        // Two pixels share a byte, the left one in the high half: x = 4 goes to the upper four
        // bits of row[2], x = 5 to the lower four.
        for (int x = 0; x < shape.width; ++x)
          row[x / 2] |= static_cast<std::uint8_t>(platform::ToSystemIndex16(pixel(x, y)) << (x % 2 == 0 ? 4 : 0));
      });
    case 1:
      return BitmapFile(shape.width, shape.height, 8, platform::BandPalette256().data(), 256, [&](int y, std::uint8_t* row) {
        for (int x = 0; x < shape.width; ++x) row[x] = platform::ToPaletteIndex256(pixel(x, y));
      });
    case 2:
      return BitmapFile(shape.width, shape.height, 16, none, 0, [&](int y, std::uint8_t* row) {
        for (int x = 0; x < shape.width; ++x) {
          const std::uint32_t p = pixel(x, y);
          // Keeps the top five bits of each channel as 5-5-5: 0x00FF8040 gives 0x7C00 | 0x0200 |
          // 0x0008 = 0x7E08, stored low byte first as 08 7E.
          const auto v = static_cast<std::uint16_t>(((p >> 9) & 0x7C00) | ((p >> 6) & 0x03E0) | ((p >> 3) & 0x001F));
          row[2 * x] = static_cast<std::uint8_t>(v);
          row[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
        }
      });
    // Takes every limit other than 0, 1 and 2. The fourth byte of each pixel is 0, because
    // OpaquePixel leaves the top byte empty.
    default:
      return BitmapFile(shape.width, shape.height, 32, none, 0, [&](int y, std::uint8_t* row) {
        for (int x = 0; x < shape.width; ++x) {
          const std::uint32_t p = pixel(x, y);
          for (int b = 0; b < 4; ++b) row[4 * x + b] = static_cast<std::uint8_t>(p >> (8 * b));
        }
      });
  }
}

// The mask bitmap, 4 bits per pixel: white (15) where the screen shows through, black (0) where
// the cursor covers it.
std::string MaskBitmap(const platform::PointerShape& shape) {
  return BitmapFile(shape.width, shape.height, 4, platform::SystemPalette16().data(), 16, [&](int y, std::uint8_t* row) {
    for (int x = 0; x < shape.width; ++x) {
      // Uses the same threshold as ColourBitmap, so the pixels that are blacked out there are
      // exactly the white ones here.
      const bool transparent = !OpaquePixel(shape.argb[static_cast<std::size_t>(y) * shape.width + x]);
      if (transparent) row[x / 2] |= static_cast<std::uint8_t>(15 << (x % 2 == 0 ? 4 : 0));
    }
  });
}

// ---- Text of "key" presses.

std::u32string DecodeUtf16(std::u16string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++i then skips the
      // second half of the pair.
      out.push_back(0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (c < 0xD800 || c > 0xDFFF) {
      out.push_back(c);
    }
  }
  return out;
}

// 8-bit text: UTF-8 when it is valid UTF-8, otherwise Latin-1.
std::u32string Decode8bit(std::string_view text) {
  if (IsValidUtf8(text)) return DecodeUtf16(Utf8ToUtf16(text));
  std::u32string out;
  // Without the cast a byte such as 0xE9 could be sign-extended to a huge code point instead of
  // U+00E9.
  for (char c : text) out.push_back(static_cast<unsigned char>(c));
  return out;
}

// Indexes are stored as zero or negative numbers, which leaves 1 free to mean "no standard
// cursor".
struct NamedCursor {
  std::string_view name;
  int index;
};

// Pointer shape names of cursor themes and the X cursor font, by standard cursor index.
constexpr NamedCursor kStandardCursors[] = {
    {"left_ptr", -2},           {"default", -2},           {"arrow", -2},           {"top_left_arrow", -2},
    {"crosshair", -3},          {"cross", -3},             {"tcross", -3},          {"xterm", -4},
    {"text", -4},               {"ibeam", -4},             {"nesw-resize", -6},     {"size_bdiag", -6},
    {"bottom_left_corner", -6}, {"top_right_corner", -6},  {"ns-resize", -7},       {"size_ver", -7},
    {"sb_v_double_arrow", -7},  {"v_double_arrow", -7},    {"row-resize", -7},      {"nwse-resize", -8},
    {"size_fdiag", -8},         {"bottom_right_corner", -8}, {"top_left_corner", -8}, {"ew-resize", -9},
    {"size_hor", -9},           {"sb_h_double_arrow", -9}, {"h_double_arrow", -9},  {"col-resize", -9},
    {"up-arrow", -10},          {"sb_up_arrow", -10},      {"center_ptr", -10},     {"watch", -11},
    {"wait", -11},              {"dnd-move", -12},         {"dnd-copy", -12},       {"no-drop", -13},
    {"dnd-none", -13},          {"not-allowed", -18},      {"crossed_circle", -18}, {"forbidden", -18},
    {"circle", -18},            {"progress", -19},         {"left_ptr_watch", -19}, {"half-busy", -19},
    {"help", -20},              {"question_arrow", -20},   {"whats_this", -20},     {"pointer", -21},
    {"hand1", -21},             {"hand2", -21},            {"pointing_hand", -21},  {"fleur", -22},
    {"move", -22},              {"all-scroll", -22},       {"size_all", -22},
};

}  // namespace

// Compares names exactly, case included. The result 1 for an unknown or empty name makes GrabMouse
// build the cursor's own bitmaps.
int StandardCursorIndex(std::string_view shapeName) {
  for (const NamedCursor& c : kStandardCursors)
    if (c.name == shapeName) return c.index;
  return 1;
}

// ------------------------------------------------------------------ life and properties

TRtcScreenCapture::TRtcScreenCapture(std::shared_ptr<platform::DesktopDevices> devices, LogWriter* log)
    : devices_(std::move(devices)), log_(log) {
  if (devices_ == nullptr) throw std::invalid_argument("A screen capture needs the desktop's devices");
}

TRtcScreenCapture::~TRtcScreenCapture() {
  try {
    // Keys are released through the encoder, so this comes before ReleaseEncoder. The test avoids
    // building a new encoder just to tear it down.
    if (encoder_ != nullptr) ReleaseAllKeys();
  } catch (...) {
    // The display went away; there is nothing left to release keys on.
  }
  ReleaseEncoder();
  setMouseDriver(false);
}

void TRtcScreenCapture::Log(std::string_view text) const {
  if (log_ != nullptr) log_->Write("Screen", text);
}

void TRtcScreenCapture::setScreenBlockCount(int v) {
  // Two fields have to change together here, so the setter repeats the compare-and-release steps
  // of Change instead of calling it.
  if (settings_.Screen1BlockCount == v) return;
  settings_.Screen1BlockCount = v;
  settings_.MaxBlockCount = v;
  ReleaseEncoder();
}

void TRtcScreenCapture::setFixedRegion(const TRect& region) {
  TRect widened = region;
  // Grows to the left when there is room, otherwise to the right. Left 2 with width 10 lacks 2
  // columns and becomes Left 0, width 12; Left 1 with width 10 can't move by 2, so Right grows
  // instead. An empty or negative width is left alone.
  const int remainder = widened.Width() % 4;
  if (widened.Width() > 0 && remainder != 0) {
    const int missing = 4 - remainder;
    if (widened.Left - missing >= 0) widened.Left -= missing;
    else widened.Right += missing;
  }
  settings_.FullScreen = false;
  settings_.FixedRegion = widened;
  UpdateCaptureArea();
  ReleaseEncoder();
}

// Must run again whenever the screen geometry, FullScreen or the region changes, because pointer
// input and pointer reports both use these offsets. In full screen mode they stay 0 until
// InitEncoder has read the screen.
void TRtcScreenCapture::UpdateCaptureArea() {
  if (settings_.FullScreen) {
    FCaptureLeft = screenLeft_;
    FCaptureTop = screenTop_;
    FCaptureWidth = screenWidth_;
    FCaptureHeight = screenHeight_;
  } else {
    FCaptureLeft = settings_.FixedRegion.Left;
    FCaptureTop = settings_.FixedRegion.Top;
    FCaptureWidth = settings_.FixedRegion.Width();
    FCaptureHeight = settings_.FixedRegion.Height();
  }
}

void TRtcScreenCapture::setLayeredWindows(bool v) {
  // The mask is kept here as well as sent to a live encoder, so InitEncoder can pass it to the
  // next one.
  FCaptureMask = v ? (FCaptureMask | kCaptureLayeredWindows) : (FCaptureMask & ~kCaptureLayeredWindows);
  if (encoder_ != nullptr) encoder_->SetCaptureMask(FCaptureMask);
}

void TRtcScreenCapture::setEncoderClassName(std::string v) {
  if (encoderClassName_ == v) return;
  encoderClassName_ = std::move(v);
  ReleaseEncoder();
}

void TRtcScreenCapture::setMouseDriver(bool v) {
  mouseDriver_ = v;
  // The flag records a successful Acquire, so setting true twice takes one reference and a failed
  // attempt is tried again on the next call. Release is called only for a reference really held.
  if (v && !mouseDriverCounted_) mouseDriverCounted_ = TMouseDriver::Acquire();
  if (!v && mouseDriverCounted_) {
    TMouseDriver::Release();
    mouseDriverCounted_ = false;
  }
}

// ------------------------------------------------------------------ encoder

void TRtcScreenCapture::ReleaseEncoder() {
  if (encoder_ == nullptr) return;
  // The encoder is stopped before it is destroyed, in the same order as InitEncoder uses for one
  // it rejects.
  encoder_->Stop();
  encoder_.reset();
}

// Returns null when the name isn't listed or the encoder reports itself unsupported. Errors from
// opening the devices pass through to EnsureEncoder, which logs them for the chosen encoder and
// lets them out for the fallback.
std::unique_ptr<TRtcAbstractScreenEncoder> TRtcScreenCapture::InitEncoder(const std::string& name) {
  Log("TRtcScreenCapture.InitEncoder - " + name);
  std::unique_ptr<TRtcAbstractScreenEncoder> encoder;
  if (const auto encoderClass = TRtcAbstractScreenEncoder::FindEncoderClass(name)) {
    TRtcEncoderDevices devices;
    devices.screen = devices_->OpenScreen();
    const platform::ScreenInfo info = devices.screen->Info();
    // Without MultiMonitor just the primary screen is captured. primary_ is stored in both cases,
    // since absolute pointer moves are scaled to it.
    const platform::ScreenRect& screen = settings_.MultiMonitor ? info.virtualDesktop : info.primary;
    screenWidth_ = screen.width;
    screenHeight_ = screen.height;
    screenLeft_ = screen.left;
    screenTop_ = screen.top;
    primary_ = info.primary;
    // Has to follow the four assignments above, from which a full screen capture area is copied.
    UpdateCaptureArea();
    devices.input = devices_->OpenInput();
    devices.log = log_;
    encoder = encoderClass(std::move(devices));
    // A copy is adjusted, so settings_ keeps the values the properties report. The capture mask
    // lives in FCaptureMask and has to be filled in here.
    TRtcEncoderSettings settings = settings_;
    settings.MaxBlockCount = settings_.Screen1BlockCount;
    settings.CaptureMask = FCaptureMask;
    settings.UseCaptureMarks = false;
    encoder->Setup(settings);
    // Asked after Setup, so the encoder can judge the actual settings; a rejected one is stopped
    // before it goes.
    if (!encoder->GetSupported()) {
      encoder->Stop();
      encoder.reset();
    }
  }
  Log(std::string("TRtcScreenCapture.InitEncoder - Result = ") + (encoder != nullptr ? "True" : "False"));
  return encoder;
}

TRtcAbstractScreenEncoder& TRtcScreenCapture::EnsureEncoder() {
  if (encoder_ != nullptr) return *encoder_;
  try {
    // A failure here is logged and not passed on, so that a broken or unknown choice still leads
    // to the fallback below.
    encoder_ = InitEncoder(encoderClassName_);
  } catch (const std::exception& e) {
    Log(std::string("TRtcScreenCapture.InitEncoder - ") + e.what());
  }
  // The band encoder is the fallback; its own failure (no display) reaches the caller.
  if (encoder_ == nullptr) encoder_ = InitEncoder(std::string(kGDIEncoderName));
  if (encoder_ == nullptr) throw std::runtime_error("Error creating screen encoder");
  return *encoder_;
}

void TRtcScreenCapture::GrabScreen() {
  EnsureEncoder().Capture(0, false);
}

const std::string& TRtcScreenCapture::GetScreenDelta() {
  // The result is a reference, so the case without an encoder needs a string that outlives the
  // call: empty_.
  return encoder_ != nullptr ? encoder_->GetScreenDelta() : empty_;
}

const std::string& TRtcScreenCapture::GetScreen() {
  return encoder_ != nullptr ? encoder_->GetScreen() : empty_;
}

void TRtcScreenCapture::Clear() {
  // Held keys are let go through the encoder before it goes.
  if (encoder_ != nullptr) ReleaseAllKeys();
  ReleaseEncoder();
  FMouseInit = true;
}

platform::InputInjector& TRtcScreenCapture::Input() {
  // This injector is separate from the one handed to the encoder and survives ReleaseEncoder, so
  // lock states can be read while no encoder exists.
  if (input_ == nullptr) input_ = devices_->OpenInput();
  return *input_;
}

// ------------------------------------------------------------------ pointer

void TRtcScreenCapture::GrabMouse() {
  if (pointer_ == nullptr) pointer_ = devices_->OpenPointer();
  const std::optional<TCursorInfo> info = CursorInformation(*pointer_);
  if (!info || info->flags != kCursorShowing) {
    // Returns with FMouseInit and the stored position untouched, so a pointer that starts hidden
    // is still reported in full once it appears.
    FMouseVisible = false;
    return;
  }
  FMouseVisible = true;
  if (FMouseInit || info->x != FMouseX || info->y != FMouseY) {
    FMouseMoved = true;
    FMouseX = info->x;
    FMouseY = info->y;
    // A move is credited to a viewer only if the pointer stands exactly where that viewer's last
    // command put it. Any other position counts as moved locally and clears the name.
    FMouseUser = (!FLastMouseUser.empty() && FMouseX == FLastMouseX && FMouseY == FLastMouseY) ? FLastMouseUser : "";
  }
  // The shape is read only when the handle changes, which spares fetching and converting the
  // bitmap on every grab.
  if (FMouseInit || info->handle != FMouseHandle) {
    FMouseChangedShape = true;
    FMouseHandle = info->handle;
    FMouseIcon.clear();
    FMouseIconMask.clear();
    platform::PointerShape shape;
    const bool read = pointer_->ReadShape(shape);
    // A failed read is treated as an own shape without bitmaps and with its hot spot at 0, 0.
    FMouseShape = read ? StandardCursorIndex(shape.name) : 1;
    FMouseHotX = read ? shape.hotX : 0;
    FMouseHotY = read ? shape.hotY : 0;
    // Standard cursors travel as an index alone; bitmaps are built just for the shapes that have
    // none.
    if (read && FMouseShape == 1 && shape.width > 0 && shape.height > 0) {
      FMouseIcon = ColourBitmap(shape, settings_.BPPLimit);
      FMouseIconMask = MaskBitmap(shape);
    }
  }
  FMouseInit = false;
}

std::string TRtcScreenCapture::GetMouseDelta() {
  // An empty string means nothing has changed since the last report, and no record is packed.
  if (!FMouseMoved && !FMouseChangedShape && FMouseVisible == FMouseLastVisible) return {};
  TRtcRecord rec;
  if (FMouseVisible != FMouseLastVisible) rec.setBoolean(cursor_field::kVisible, FMouseVisible);
  if (FMouseMoved) {
    rec.setInteger(cursor_field::kX, FMouseX - FCaptureLeft);
    rec.setInteger(cursor_field::kY, FMouseY - FCaptureTop);
    if (!FMouseUser.empty()) rec.setText(cursor_field::kUser, FMouseUser);
  }
  if (FMouseChangedShape) {
    if (FMouseShape == 1) {
      rec.setInteger(cursor_field::kHotX, FMouseHotX);
      rec.setInteger(cursor_field::kHotY, FMouseHotY);
      if (!FMouseIcon.empty()) rec.setByteStream(cursor_field::kImage, FMouseIcon);
      if (!FMouseIconMask.empty()) rec.setByteStream(cursor_field::kMask, FMouseIconMask);
    } else {
      // The sign is flipped for the record, so index -6 is sent as 6.
      rec.setInteger(cursor_field::kStandard, -FMouseShape);
    }
  }
  // From here the changes count as delivered. The caller must pass the packed record on, since the
  // next call won't repeat them.
  FMouseMoved = false;
  FMouseChangedShape = false;
  FMouseLastVisible = FMouseVisible;
  return Pack(rec);
}

std::string TRtcScreenCapture::GetMouse() {
  FMouseMoved = true;
  FMouseChangedShape = true;
  // Pretends the last reported visibility was the opposite, which forces the visible field into
  // the record. The pointer isn't read here, so the record describes the state of the latest
  // GrabMouse.
  FMouseLastVisible = !FMouseVisible;
  return GetMouseDelta();
}

// ------------------------------------------------------------------ pointer input

void TRtcScreenCapture::MouseButton(const std::string& user, int X, int Y, int Button, bool down) {
  // Noted before the button is checked, so even an unsupported button updates the position
  // GrabMouse uses to credit a move.
  FLastMouseUser = user;
  FLastMouseX = X + FCaptureLeft;
  FLastMouseY = Y + FCaptureTop;
  if (Button < 0 || Button > 2) return;
  // The system exchanges left and right itself when the buttons are swapped. Exchanging them
  // beforehand cancels that out: Button 0 is sent as 1 and arrives as a left click.
  if (Button < 2 && Input().ButtonsSwapped()) Button = 1 - Button;
  // The button events below carry no position, so the pointer has to be in place first.
  MoveMouseTo(FLastMouseX, FLastMouseY);
  // The driver is used for left and right only; the middle button goes through the encoder even
  // while the driver is active.
  if (mouseDriver_ && TMouseDriver::Active() && Button < 2) {
    const std::uint32_t code = Button == 0 ? (down ? TMouseDriver::kLeftDown : TMouseDriver::kLeftUp)
                                           : (down ? TMouseDriver::kRightDown : TMouseDriver::kRightUp);
    TMouseDriver::Imitation(TMouseDriver::kButtons, code, 0, 0);
    return;
  }
  static constexpr std::array<std::uint32_t, 3> kDown = {mouse_flag::kLeftDown, mouse_flag::kRightDown,
                                                         mouse_flag::kMiddleDown};
  static constexpr std::array<std::uint32_t, 3> kUp = {mouse_flag::kLeftUp, mouse_flag::kRightUp, mouse_flag::kMiddleUp};
  EnsureEncoder().mouse_event(down ? kDown[Button] : kUp[Button], 0, 0, 0, 0);
}

void TRtcScreenCapture::MouseDown(const std::string& user, int X, int Y, int Button) {
  MouseButton(user, X, Y, Button, true);
}

void TRtcScreenCapture::MouseUp(const std::string& user, int X, int Y, int Button) {
  MouseButton(user, X, Y, Button, false);
}

void TRtcScreenCapture::MouseMove(const std::string& user, int X, int Y) {
  FLastMouseUser = user;
  FLastMouseX = X + FCaptureLeft;
  FLastMouseY = Y + FCaptureTop;
  MoveMouseTo(FLastMouseX, FLastMouseY);
}

void TRtcScreenCapture::MoveMouseTo(int x, int y) {
  const auto absolute = [](int v, int origin, int size) {
    // Maps the primary screen to 0..65535. At width 1920, 960 becomes 960 * 65535 / 1919, rounded
    // to 32785, and the last column 1919 becomes exactly 65535. The max guards against dividing by
    // zero on a screen one pixel wide. A point left of or above the primary screen gives a
    // negative number.
    return static_cast<std::int32_t>(std::lround(static_cast<double>(v - origin) * 65535.0 / std::max(size - 1, 1)));
  };
  if (mouseDriver_ && TMouseDriver::Active()) {
    // With the driver active, points outside the captured screen are dropped, not clamped to its
    // edge.
    if (x < screenLeft_ || y < screenTop_ || x >= screenLeft_ + screenWidth_ || y >= screenTop_ + screenHeight_) return;
    if (screenWidth_ > 0)
      TMouseDriver::Imitation(TMouseDriver::kMove, 0, static_cast<std::uint32_t>(absolute(x, primary_.left, primary_.width)),
                              static_cast<std::uint32_t>(absolute(y, primary_.top, primary_.height)));
    return;
  }
  if (screenWidth_ > 0 && !primary_.empty()) {
    EnsureEncoder().mouse_event(mouse_flag::kMove | mouse_flag::kAbsolute, absolute(x, primary_.left, primary_.width),
                                absolute(y, primary_.top, primary_.height), 0, 0);
    return;
  }
  // Reached while no screen geometry is known, that is before the first InitEncoder; plain desktop
  // coordinates need no scaling.
  Input().MoveTo(x, y);
}

void TRtcScreenCapture::MouseWheel(int Wheel) {
  // Carries no position, so the wheel turns wherever the pointer stands; send a MouseMove first to
  // aim it.
  EnsureEncoder().mouse_event(mouse_flag::kWheel, 0, 0, Wheel, 0);
}

// ------------------------------------------------------------------ keyboard input

void TRtcScreenCapture::KeyEvent(int key, bool down) {
  // The scan code is not needed to synthesise a key here.
  EnsureEncoder().keybd_event(static_cast<std::uint8_t>(key), 0, down ? 0 : vk::kKeyUpFlag, 0);
}

void TRtcScreenCapture::KeyDown(int key) {
  bool* recorded = IsShift(key) ? &FShiftDown : IsControl(key) ? &FCtrlDown : IsAlt(key) ? &FAltDown : nullptr;
  if (recorded != nullptr) {
    // Repeated presses of a held modifier are swallowed. Left, right and plain variants share one
    // flag, so pressing right Shift while left Shift is held sends nothing.
    if (!*recorded) KeyEvent(key, true);
    *recorded = true;
    return;
  }
  // Keys that share the numeric keypad are sent with Num Lock off, then Num Lock is put back.
  if (key >= vk::kPrior && key <= vk::kDelete && Input().NumLockOn()) {
    // Num Lock toggles on each press, so a full press and release switches it off here and the
    // same pair after the key switches it back on.
    KeyEvent(vk::kNumLock, true);
    KeyEvent(vk::kNumLock, false);
    KeyEvent(key, true);
    KeyEvent(vk::kNumLock, true);
    KeyEvent(vk::kNumLock, false);
    return;
  }
  KeyEvent(key, true);
}

void TRtcScreenCapture::KeyUp(int key) {
  bool* recorded = IsShift(key) ? &FShiftDown : IsControl(key) ? &FCtrlDown : IsAlt(key) ? &FAltDown : nullptr;
  if (recorded != nullptr) {
    // A release is sent just for a modifier recorded as down, so a stray or second KeyUp has no
    // effect.
    if (*recorded) KeyEvent(key, false);
    *recorded = false;
    return;
  }
  // The same range and Num Lock handling as in KeyDown, so that the release reaches the same key
  // as the press did.
  if (key >= vk::kPrior && key <= vk::kDelete && Input().NumLockOn()) {
    KeyEvent(vk::kNumLock, true);
    KeyEvent(vk::kNumLock, false);
    KeyEvent(key, false);
    KeyEvent(vk::kNumLock, true);
    KeyEvent(vk::kNumLock, false);
    return;
  }
  KeyEvent(key, false);
}

// Sends only the differences between the wish and the recorded modifiers, and leaves the flags
// unchanged, because RestoreModifiers works out from them what to undo. With Shift held and a wish
// without it, Shift goes up here and down again there. `caps` means Caps Lock is on now and gets
// toggled off.
void TRtcScreenCapture::SetModifiers(const ModifierWish& wish) {
  if (wish.caps) {
    KeyEvent(vk::kCapital, true);
    KeyEvent(vk::kCapital, false);
  }
  if (wish.shift != FShiftDown) KeyEvent(vk::kShift, wish.shift);
  if (wish.control != FCtrlDown) KeyEvent(vk::kControl, wish.control);
  if (wish.alt != FAltDown) KeyEvent(vk::kMenu, wish.alt);
}

// Undoes SetModifiers in reverse order. It must get the same wish, with no change to the flags in
// between; otherwise a modifier or Caps Lock could stay in the wrong state.
void TRtcScreenCapture::RestoreModifiers(const ModifierWish& wish) {
  if (wish.alt != FAltDown) KeyEvent(vk::kMenu, FAltDown);
  if (wish.control != FCtrlDown) KeyEvent(vk::kControl, FCtrlDown);
  if (wish.shift != FShiftDown) KeyEvent(vk::kShift, FShiftDown);
  if (wish.caps) {
    KeyEvent(vk::kCapital, true);
    KeyEvent(vk::kCapital, false);
  }
}

void TRtcScreenCapture::WithModifiers(const ModifierWish& wish, std::uint8_t key) {
  SetModifiers(wish);
  KeyEvent(key, true);
  KeyEvent(key, false);
  RestoreModifiers(wish);
}

void TRtcScreenCapture::TypeCharacter(char32_t character, int AKey) {
  // The stroke describes the key with Caps Lock off, so a lit Caps Lock is switched off around it.
  // A viewer's held Shift doesn't leak into the character either.
  if (const std::optional<platform::KeyStroke> stroke = Input().KeyForCharacter(character)) {
    WithModifiers({Input().CapsLockOn(), stroke->shift, stroke->control, stroke->alt}, stroke->virtualKey);
    return;
  }
  // No key produces this character, so the viewer's own key code is pressed instead. Modifiers and
  // the two lock keys are left out, since they type nothing and pressing a lock would change its
  // state.
  if (IsShift(AKey) || IsControl(AKey) || IsAlt(AKey) || AKey == vk::kCapital || AKey == vk::kNumLock) return;
  KeyEvent(AKey, true);
  KeyEvent(AKey, false);
}

void TRtcScreenCapture::KeyPress(std::string_view AText, int AKey) {
  // Every character of the text shares the one AKey as its fallback; empty text presses nothing.
  for (char32_t c : Decode8bit(AText)) TypeCharacter(c, AKey);
}

void TRtcScreenCapture::KeyPressW(std::u16string_view AText, int AKey) {
  for (char32_t c : DecodeUtf16(AText)) TypeCharacter(c, AKey);
}

void TRtcScreenCapture::LWinKey(int key) {
  // An empty wish lifts the held Shift, Ctrl and Alt, so that they don't join the combination, and
  // leaves Caps Lock alone.
  const ModifierWish none;
  SetModifiers(none);
  KeyEvent(vk::kLWin, true);
  KeyEvent(key, true);
  KeyEvent(key, false);
  KeyEvent(vk::kLWin, false);
  RestoreModifiers(none);
}

void TRtcScreenCapture::RWinKey(int key) {
  const ModifierWish none;
  SetModifiers(none);
  // The Windows key goes down first and up last, so that `key` is pressed and released while it is
  // held.
  KeyEvent(vk::kRWin, true);
  KeyEvent(key, true);
  KeyEvent(key, false);
  KeyEvent(vk::kRWin, false);
  RestoreModifiers(none);
}

void TRtcScreenCapture::SpecialKey(std::string_view AKey) {
  if (AKey == special::kHideDesktop || AKey == special::kShowDesktop) {
    // Opened on the first request and then kept, so hiding and showing work on the same object.
    if (background_ == nullptr) background_ = devices_->OpenBackground();
    if (AKey == special::kHideDesktop) HideWallpaper(*background_);
    else ShowWallpaper(*background_);
    return;
  }
  if (AKey == special::kCad) {
    // Handed to the encoder whole, with no modifiers set or restored around it.
    EnsureEncoder().cad();
    return;
  }
  const bool caps = Input().CapsLockOn();
  // The braces hold caps, shift, control and alt in that order, so this is Ctrl+C. A name that
  // matches no branch does nothing.
  if (AKey == special::kCopy) WithModifiers({caps, false, true, false}, 'C');
  else if (AKey == special::kAltTab) WithModifiers({caps, false, false, true}, vk::kTab);
  else if (AKey == special::kShiftAltTab) WithModifiers({caps, true, false, true}, vk::kTab);
  else if (AKey == special::kCtrlAltTab) WithModifiers({caps, false, true, true}, vk::kTab);
  else if (AKey == special::kShiftCtrlAltTab) WithModifiers({caps, true, true, true}, vk::kTab);
  else if (AKey == special::kWin) WithModifiers({caps, false, false, false}, vk::kLWin);
  else if (AKey == special::kRightWin) WithModifiers({caps, false, false, false}, vk::kRWin);
}

// Covers the three recorded modifiers, the only keys whose held state is tracked. With none held
// it sends nothing and so creates no encoder. The flags are cleared last, so they stay set if
// sending a release throws.
void TRtcScreenCapture::ReleaseAllKeys() {
  if (FShiftDown) KeyEvent(vk::kShift, false);
  if (FAltDown) KeyEvent(vk::kMenu, false);
  if (FCtrlDown) KeyEvent(vk::kControl, false);
  FShiftDown = FAltDown = FCtrlDown = false;
}

}  // namespace konvero::desktop

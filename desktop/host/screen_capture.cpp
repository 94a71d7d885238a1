/*
 * Captures the desktop and pointer for viewers and replays their mouse and key messages as input
 * events. One lazily built encoder does both jobs: it grabs frames, and it sends most mouse and
 * key events, so even a key press can create it. Building it also measures the screen, which fixes
 * the capture origin that viewer coordinates are relative to. GrabScreen comes before
 * GetScreenDelta and GrabMouse before GetMouseDelta, since the second call of each pair only
 * reports what the first one found. Changing the block count, region or encoder name drops the
 * encoder, and the next use rebuilds it. Nothing here takes a lock, so callers must serialise
 * their calls, as TRtcPDesktopHost does with ModuleStateLock.
 */
#include "desktop/host/screen_capture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <stdexcept>

#include "desktop/host/mouse_driver.h"
#include "desktop/host/screen_utils.h"
#include "pack/log_writer.h"
#include "pack/packed_form.h"
#include "platform/virtual_keys.h"

namespace konvero::desktop::host {
namespace {

namespace vk = platform::vk;

bool IsShift(int key) {
  return key == vk::kShift || key == vk::kLShift || key == vk::kRShift;
}
bool IsControl(int key) {
  return key == vk::kControl || key == vk::kLControl || key == vk::kRControl;
}
bool IsAlt(int key) {
  return key == vk::kMenu || key == vk::kLMenu || key == vk::kRMenu;
}

// ---- Cursor bitmaps as bitmap files (bottom-up rows, each padded to 4 bytes).

void PutLE(std::string& out, std::uint32_t v, int bytes) {
  // Bytes go out lowest first whatever the machine's own byte order: 0x0102 written with two bytes
  // becomes 02 01.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Palette only needs blue, green and red members, and the pointer may be null when palette_size is
// 0. write_row receives y counted from the top and a zeroed buffer of one stride, and must not
// write beyond it.
template <class Palette>
std::string BitmapFile(int width, int height, int bits_per_pixel, const Palette* palette,
                       std::size_t palette_size,
                       const std::function<void(int y, std::uint8_t* row)>& write_row) {
  // Bits are rounded up to whole 32-bit units. A 9 pixel row at 4 bits needs 36 bits, so (36 + 31)
  // / 32 = 2 units, or 8 bytes.
  const std::size_t stride = ((static_cast<std::size_t>(width) * bits_per_pixel + 31) / 32) * 4;
  const std::size_t pixel_bytes = stride * static_cast<std::size_t>(height);
  // Pixels start after the 14-byte file header, the 40-byte info header and 4 bytes per palette
  // entry: 118 for 16 colours, 54 without a palette.
  const std::size_t offset = 14 + 40 + 4 * palette_size;
  std::string out;
  out.reserve(offset + pixel_bytes);
  out += "BM";
  PutLE(out, static_cast<std::uint32_t>(offset + pixel_bytes), 4);
  PutLE(out, 0, 4);
  PutLE(out, static_cast<std::uint32_t>(offset), 4);
  PutLE(out, 40, 4);
  PutLE(out, static_cast<std::uint32_t>(width), 4);
  PutLE(out, static_cast<std::uint32_t>(height), 4);
  PutLE(out, 1, 2);
  PutLE(out, static_cast<std::uint32_t>(bits_per_pixel), 2);
  PutLE(out, 0, 4);  // no compression
  PutLE(out, static_cast<std::uint32_t>(pixel_bytes), 4);
  PutLE(out, 2835, 4);
  PutLE(out, 2835, 4);
  PutLE(out, static_cast<std::uint32_t>(palette_size), 4);
  PutLE(out, 0, 4);
  for (std::size_t n = 0; n < palette_size; ++n) {
    out.push_back(static_cast<char>(palette[n].blue));
    out.push_back(static_cast<char>(palette[n].green));
    out.push_back(static_cast<char>(palette[n].red));
    out.push_back(0);
  }
  std::string row(stride, '\0');
  for (int y = height - 1; y >= 0; --y) {
    // The buffer is reused, and the 4-bit writers OR their halves into it, so pixels left over
    // from the previous row would mix with the new ones.
    std::fill(row.begin(), row.end(), '\0');
    write_row(y, reinterpret_cast<std::uint8_t*>(row.data()));
    out += row;
  }
  return out;
}

// A cursor's premultiplied ARGB pixel as an opaque screen pixel (B, G, R, X), or nullopt when it
// is mostly transparent.
std::optional<std::uint32_t> OpaquePixel(std::uint32_t argb) {
  const std::uint32_t a = argb >> 24;
  if (a < 128) return std::nullopt;
  // Undoes the premultiplication: with a = 128 a stored 64 becomes 64 * 255 / 128 = 127. The cap
  // at 255 handles a channel larger than its alpha, and the test above already excludes a division
  // by zero.
  const auto channel = [a](std::uint32_t c) { return std::min<std::uint32_t>(255, c * 255 / a); };
  return (channel((argb >> 16) & 0xFF) << 16) | (channel((argb >> 8) & 0xFF) << 8) | channel(argb & 0xFF);
}

// The colour bitmap: black where the cursor is transparent; its depth follows the band limit
// (4, 8, 16 or 32 bits per pixel).
std::string ColourBitmap(const platform::PointerShape& shape, int bpp_limit) {
  const auto pixel = [&](int x, int y) {
    return OpaquePixel(shape.argb[static_cast<std::size_t>(y) * shape.width + x]).value_or(0u);
  };
  // A typed null pointer, because the template cannot deduce Palette from a bare nullptr.
  const platform::PaletteEntry* none = nullptr;
  switch (bpp_limit) {
    case 0:
      return BitmapFile(shape.width, shape.height, 4, platform::SystemPalette16().data(), 16,
                        [&](int y, std::uint8_t* row) {
                          // Two pixels share a byte, the left one in the high half: indexes 3 and
                          // 10 give 0x3A. With an odd width the last low half stays 0.
                          for (int x = 0; x < shape.width; ++x)
                            row[x / 2] |= static_cast<std::uint8_t>(platform::ToSystemIndex16(pixel(x, y))
                                                                    << (x % 2 == 0 ? 4 : 0));
                        });
    case 1:
      return BitmapFile(shape.width, shape.height, 8, platform::BandPalette256().data(), 256,
                        [&](int y, std::uint8_t* row) {
                          for (int x = 0; x < shape.width; ++x)
                            row[x] = platform::ToPaletteIndex256(pixel(x, y));
                        });
    case 2:
      return BitmapFile(shape.width, shape.height, 16, none, 0, [&](int y, std::uint8_t* row) {
        for (int x = 0; x < shape.width; ++x) {
          const std::uint32_t p = pixel(x, y);
          // Keeps the top 5 bits of each channel, red highest. The pixel 0xFF8040 gives 0x7C00 |
          // 0x0200 | 0x0008 = 0x7E08, stored low byte first.
          const auto v =
              static_cast<std::uint16_t>(((p >> 9) & 0x7C00) | ((p >> 6) & 0x03E0) | ((p >> 3) & 0x001F));
          row[2 * x] = static_cast<std::uint8_t>(v);
          row[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
        }
      });
    // Any limit other than 0, 1 or 2 ends here. The fourth byte of each pixel is 0, since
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
  return BitmapFile(
      shape.width, shape.height, 4, platform::SystemPalette16().data(), 16, [&](int y, std::uint8_t* row) {
        for (int x = 0; x < shape.width; ++x) {
          // Uses the same opacity test as ColourBitmap, so a pixel left black there for
          // transparency is white here. A different threshold in one of them would leave black or
          // missing spots along the cursor's edge.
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
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra step of i skips the low half just used.
      out.push_back(0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (c < 0xD800 || c > 0xDFFF) {
      // Surrogates without a partner reach neither branch and are dropped, so the result holds
      // only whole characters.
      out.push_back(c);
    }
  }
  return out;
}

// 8-bit text: UTF-8 when it is valid UTF-8, otherwise Latin-1.
std::u32string Decode8bit(std::string_view text) {
  if (pack::IsValidUtf8(text)) return DecodeUtf16(pack::Utf8ToUtf16(text));
  std::u32string out;
  // A Latin-1 byte equals its code point, so 0xE9 becomes U+00E9. Without the unsigned cast, a
  // signed char would turn it into a huge value.
  for (char c : text) out.push_back(static_cast<unsigned char>(c));
  return out;
}

// The indexes in the table are negative, which keeps them apart from 1, the value for "not a
// standard shape". GetMouseDelta sends them negated, so "xterm" with -4 travels as 4.
struct NamedCursor {
  std::string_view name;
  int index;
};

// Pointer shape names of cursor themes and the X cursor font, by standard cursor index.
constexpr NamedCursor kStandardCursors[] = {
    {"left_ptr", -2},
    {"default", -2},
    {"arrow", -2},
    {"top_left_arrow", -2},
    {"crosshair", -3},
    {"cross", -3},
    {"tcross", -3},
    {"xterm", -4},
    {"text", -4},
    {"ibeam", -4},
    {"nesw-resize", -6},
    {"size_bdiag", -6},
    {"bottom_left_corner", -6},
    {"top_right_corner", -6},
    {"ns-resize", -7},
    {"size_ver", -7},
    {"sb_v_double_arrow", -7},
    {"v_double_arrow", -7},
    {"row-resize", -7},
    {"nwse-resize", -8},
    {"size_fdiag", -8},
    {"bottom_right_corner", -8},
    {"top_left_corner", -8},
    {"ew-resize", -9},
    {"size_hor", -9},
    {"sb_h_double_arrow", -9},
    {"h_double_arrow", -9},
    {"col-resize", -9},
    {"up-arrow", -10},
    {"sb_up_arrow", -10},
    {"center_ptr", -10},
    {"watch", -11},
    {"wait", -11},
    {"dnd-move", -12},
    {"dnd-copy", -12},
    {"no-drop", -13},
    {"dnd-none", -13},
    {"not-allowed", -18},
    {"crossed_circle", -18},
    {"forbidden", -18},
    {"circle", -18},
    {"progress", -19},
    {"left_ptr_watch", -19},
    {"half-busy", -19},
    {"help", -20},
    {"question_arrow", -20},
    {"whats_this", -20},
    {"pointer", -21},
    {"hand1", -21},
    {"hand2", -21},
    {"pointing_hand", -21},
    {"fleur", -22},
    {"move", -22},
    {"all-scroll", -22},
    {"size_all", -22},
};

}  // namespace

// The match is exact and case-sensitive. An unknown or empty name gives 1, which makes GrabMouse
// build bitmaps for the shape instead of naming it.
int StandardCursorIndex(std::string_view shape_name) {
  for (const NamedCursor& c : kStandardCursors)
    if (c.name == shape_name) return c.index;
  return 1;
}

// ------------------------------------------------------------------ life and properties

ScreenCapture::ScreenCapture(std::shared_ptr<platform::DesktopDevices> devices, pack::LogWriter* log)
    : devices_(std::move(devices)), log_(log) {
  // Tests the member, because the parameter has already been moved from.
  if (devices_ == nullptr) throw std::invalid_argument("A screen capture needs the desktop's devices");
}

ScreenCapture::~ScreenCapture() {
  try {
    // Without an encoder, releasing a held key would build a new one just to send the event. The
    // try block is needed because an exception must not leave a destructor.
    if (encoder_ != nullptr) ReleaseAllKeys();
  } catch (...) {
    // The display went away; there is nothing left to release keys on.
  }
  ReleaseEncoder();
  SetMouseDriver(false);
}

void ScreenCapture::Log(std::string_view text) const {
  if (log_ != nullptr) log_->Write("Screen", text);
}

void ScreenCapture::SetScreenBlockCount(int v) {
  // An unchanged value keeps the running encoder. A new one takes effect through Setup, which runs
  // only when an encoder is built.
  if (settings_.screen1_block_count == v) return;
  settings_.screen1_block_count = v;
  settings_.max_block_count = v;
  ReleaseEncoder();
}

void ScreenCapture::SetFixedRegion(const Rect& region) {
  Rect widened = region;
  const int remainder = widened.width % 4;
  // The width is rounded up to a multiple of 4, if possible by moving the left edge. Left 10,
  // width 101 becomes left 7, width 104, and the right edge stays at 111. Left 2 cannot move back
  // by 3, so there the right edge moves from 103 to 106.
  if (widened.width > 0 && remainder != 0) {
    const int missing = 4 - remainder;
    if (widened.left - missing >= 0) widened.left -= missing;  // the right edge stays
    widened.width += missing;
  }
  settings_.full_screen = false;
  settings_.fixed_region = widened;
  UpdateCaptureArea();
  ReleaseEncoder();
}

void ScreenCapture::UpdateCaptureArea() {
  // The screen values are those InitEncoder last measured. The capture origin set here is added to
  // viewer coordinates on input and subtracted from pointer positions on output, so both
  // directions must use the same one.
  if (settings_.full_screen) {
    capture_left_ = screen_left_;
    capture_top_ = screen_top_;
    capture_width_ = screen_width_;
    capture_height_ = screen_height_;
  } else {
    capture_left_ = settings_.fixed_region.left;
    capture_top_ = settings_.fixed_region.top;
    capture_width_ = settings_.fixed_region.width;
    capture_height_ = settings_.fixed_region.height;
  }
}

void ScreenCapture::SetLayeredWindows(bool v) {
  // The mask can change on a running encoder, so no rebuild is needed. It is also kept here
  // because InitEncoder hands it to each later encoder.
  capture_mask_ = v ? (capture_mask_ | kCaptureLayeredWindows) : (capture_mask_ & ~kCaptureLayeredWindows);
  if (encoder_ != nullptr) encoder_->SetCaptureMask(capture_mask_);
}

void ScreenCapture::SetEncoderClassName(std::string v) {
  if (encoder_class_name_ == v) return;
  encoder_class_name_ = std::move(v);
  ReleaseEncoder();
}

void ScreenCapture::SetMouseDriver(bool v) {
  // mouse_driver_counted_ lets one object hold at most one Acquire, however often this is called
  // with true. When Acquire returns false there is nothing to release, and the next call with true
  // tries again.
  mouse_driver_ = v;
  if (v && !mouse_driver_counted_) mouse_driver_counted_ = MouseDriver::Acquire();
  if (!v && mouse_driver_counted_) {
    MouseDriver::Release();
    mouse_driver_counted_ = false;
  }
}

std::string PreferredEncoderName(platform::DesktopDevices& devices) {
  try {
    // A trial run: the change-driven encoder is chosen only if damage reports can be opened and
    // attached now. The trial source is dropped on return, and an exception counts as unavailable.
    const std::unique_ptr<platform::DamageSource> damage = devices.OpenDamage();
    if (damage != nullptr && damage->Attach()) return std::string(kMirrorEncoderName);
  } catch (const std::exception&) {
  }
  return std::string(kGDIEncoderName);
}

// ------------------------------------------------------------------ encoder

void ScreenCapture::ReleaseEncoder() {
  if (encoder_ == nullptr) return;
  encoder_->Stop();
  encoder_.reset();
}

// Returns null for an unknown name or an unsupported encoder, while device errors leave as
// exceptions. The screen geometry is updated even when the encoder is then rejected.
std::unique_ptr<ScreenEncoder> ScreenCapture::InitEncoder(const std::string& name) {
  Log("ScreenCapture.InitEncoder - " + name);
  std::unique_ptr<ScreenEncoder> encoder;
  if (const auto encoder_class = ScreenEncoder::FindEncoderClass(name)) {
    EncoderDevices devices;
    devices.screen = devices_->OpenScreen();
    const platform::ScreenInfo info = devices.screen->Info();
    const platform::Rect& screen = settings_.multi_monitor ? info.virtual_desktop : info.primary;
    screen_width_ = screen.width;
    screen_height_ = screen.height;
    screen_left_ = screen.left;
    screen_top_ = screen.top;
    // The primary monitor is kept even when all monitors are captured, because MoveMouseTo scales
    // absolute positions to it. UpdateCaptureArea must follow the screen values set above, which
    // it copies in full-screen mode.
    primary_ = info.primary;
    UpdateCaptureArea();
    devices.input = devices_->OpenInput();
    // Only the change-driven encoder watches the screen's damage reports.
    if (pack::UpperName(name) == pack::UpperName(kMirrorEncoderName)) devices.damage = devices_->OpenDamage();
    devices.log = log_;
    encoder = encoder_class(std::move(devices));
    // The adjustments below go into a copy, so settings_ keeps what the callers chose for the next
    // build.
    EncoderSettings settings = settings_;
    settings.max_block_count = settings_.screen1_block_count;
    settings.capture_mask = capture_mask_;
    settings.use_capture_marks = false;
    encoder->Setup(settings);
    if (!encoder->GetSupported()) {
      encoder->Stop();
      encoder.reset();
    }
  }
  Log(std::string("ScreenCapture.InitEncoder - Result = ") + (encoder != nullptr ? "True" : "False"));
  return encoder;
}

// Builds the encoder on first use. A configured class that throws, is unknown or is unsupported
// leads to the fallback, so callers get a working reference or an exception. The reference is
// valid only until ReleaseEncoder.
ScreenEncoder& ScreenCapture::EnsureEncoder() {
  if (encoder_ != nullptr) return *encoder_;
  try {
    encoder_ = InitEncoder(encoder_class_name_);
  } catch (const std::exception& e) {
    Log(std::string("ScreenCapture.InitEncoder - ") + e.what());
  }
  // The band encoder is the fallback; its own failure (no display) reaches the caller.
  if (encoder_ == nullptr) encoder_ = InitEncoder(std::string(kGDIEncoderName));
  if (encoder_ == nullptr) throw std::runtime_error("Error creating screen encoder");
  return *encoder_;
}

void ScreenCapture::GrabScreen() {
  EnsureEncoder().Capture(0, false);
}

void ScreenCapture::NoteUpToDate(const std::string& user) {
  if (encoder_ != nullptr) encoder_->NoteUpToDate(user);
}

void ScreenCapture::ForgetViewer(const std::string& user) {
  if (encoder_ != nullptr) encoder_->ForgetViewer(user);
}

ScreenCapture::CatchUp ScreenCapture::GetCatchUp(const std::string& user) {
  CatchUp catch_up;
  // An encoder with nothing to offer for this viewer leads to the full screen, after which the
  // viewer is marked as up to date. Without an encoder the result is still marked full, but its
  // screen is empty.
  if (encoder_ != nullptr)
    if (std::optional<std::string> spans = encoder_->CatchUp(user)) catch_up.screen = std::move(*spans);
  if (catch_up.screen.empty()) {
    catch_up.full = true;
    catch_up.screen = GetScreen();
    NoteUpToDate(user);
  }
  return catch_up;
}

const std::string& ScreenCapture::GetScreenDelta() {
  // The result is a reference, so it must be copied before the encoder is released. PrepareSend
  // does that at once with assign.
  return encoder_ != nullptr ? encoder_->GetScreenDelta() : empty_;
}

const std::string& ScreenCapture::GetScreen() {
  return encoder_ != nullptr ? encoder_->GetScreen() : empty_;
}

void ScreenCapture::Clear() {
  // Held keys are let go through the encoder before it goes.
  if (encoder_ != nullptr) ReleaseAllKeys();
  ReleaseEncoder();
  // Makes the next GrabMouse report position and shape again even if neither has changed.
  mouse_init_ = true;
}

platform::InputInjector& ScreenCapture::Input() {
  // Opened on first use and separate from the input device given to the encoder. It answers
  // questions about locks, swapped buttons and layout, and moves the pointer while the screen is
  // unmeasured.
  if (input_ == nullptr) input_ = devices_->OpenInput();
  return *input_;
}

// ------------------------------------------------------------------ pointer

void ScreenCapture::GrabMouse() {
  if (pointer_ == nullptr) pointer_ = devices_->OpenPointer();
  const std::optional<CursorInfo> info = CursorInformation(*pointer_);
  // While the pointer is hidden its old position and shape are kept, so a change made meanwhile is
  // noticed once it shows again.
  if (!info || info->flags != kCursorShowing) {
    mouse_visible_ = false;
    return;
  }
  mouse_visible_ = true;
  if (mouse_init_ || info->x != mouse_x_ || info->y != mouse_y_) {
    mouse_moved_ = true;
    mouse_x_ = info->x;
    mouse_y_ = info->y;
    // The move is credited to a viewer only if the pointer stands exactly where that viewer's last
    // message put it. If the message said 300,200 and the pointer is at 301,200, no user is named.
    mouse_user_ = (!last_mouse_user_.empty() && mouse_x_ == last_mouse_x_ && mouse_y_ == last_mouse_y_)
                      ? last_mouse_user_
                      : "";
  }
  if (mouse_init_ || info->handle != mouse_handle_) {
    mouse_changed_shape_ = true;
    mouse_handle_ = info->handle;
    mouse_icon_.clear();
    mouse_icon_mask_.clear();
    platform::PointerShape shape;
    const bool read = pointer_->ReadShape(shape);
    // A shape that cannot be read counts as 1 with hot spot 0,0 and no bitmaps. Bitmaps are built
    // only for shapes without a standard index, as the others travel as a number.
    mouse_shape_ = read ? StandardCursorIndex(shape.name) : 1;
    mouse_hot_x_ = read ? shape.hot_x : 0;
    mouse_hot_y_ = read ? shape.hot_y : 0;
    if (read && mouse_shape_ == 1 && shape.width > 0 && shape.height > 0) {
      mouse_icon_ = ColourBitmap(shape, settings_.bpp_limit);
      mouse_icon_mask_ = MaskBitmap(shape);
    }
  }
  mouse_init_ = false;
}

std::string ScreenCapture::GetMouseDelta() {
  // An empty string means nothing changed, and ExecuteSend then leaves the cursor out of the
  // message. Changes from several GrabMouse calls add up until this method sends them and clears
  // the flags.
  if (!mouse_moved_ && !mouse_changed_shape_ && mouse_visible_ == mouse_last_visible_) return {};
  pack::Record rec;
  if (mouse_visible_ != mouse_last_visible_) rec.SetBoolean(cursor_field::kVisible, mouse_visible_);
  if (mouse_moved_) {
    // Positions are sent relative to the captured area: with capture_left_ at 100, screen position
    // 500 becomes 400.
    rec.SetInteger(cursor_field::kX, mouse_x_ - capture_left_);
    rec.SetInteger(cursor_field::kY, mouse_y_ - capture_top_);
    if (!mouse_user_.empty()) rec.SetText(cursor_field::kUser, mouse_user_);
  }
  if (mouse_changed_shape_) {
    if (mouse_shape_ == 1) {
      rec.SetInteger(cursor_field::kHotX, mouse_hot_x_);
      rec.SetInteger(cursor_field::kHotY, mouse_hot_y_);
      if (!mouse_icon_.empty()) rec.SetByteStream(cursor_field::kImage, mouse_icon_);
      if (!mouse_icon_mask_.empty()) rec.SetByteStream(cursor_field::kMask, mouse_icon_mask_);
    } else {
      rec.SetInteger(cursor_field::kStandard, -mouse_shape_);
    }
  }
  mouse_moved_ = false;
  mouse_changed_shape_ = false;
  mouse_last_visible_ = mouse_visible_;
  return pack::Pack(rec);
}

std::string ScreenCapture::GetMouse() {
  // Marks everything as changed, and the opposite visibility forces that field out too, so the
  // record is complete. It also uses up pending changes, so the next delta does not repeat them.
  mouse_moved_ = true;
  mouse_changed_shape_ = true;
  mouse_last_visible_ = !mouse_visible_;
  return GetMouseDelta();
}

// ------------------------------------------------------------------ pointer input

void ScreenCapture::MouseButton(const std::string& user, int x, int y, int button, bool down) {
  last_mouse_user_ = user;
  last_mouse_x_ = x + capture_left_;
  last_mouse_y_ = y + capture_top_;
  // CaptureButton passes -1 for an unknown button. The position is then remembered, but the
  // pointer stays and nothing is pressed.
  if (button < 0 || button > 2) return;
  // With swapped buttons 0 and 1 trade places, while the middle button, 2, is unaffected.
  if (button < 2 && Input().ButtonsSwapped()) button = 1 - button;
  // The move comes first so that the press or release lands on the viewer's point and not where
  // the pointer last stood.
  MoveMouseTo(last_mouse_x_, last_mouse_y_);
  // The driver path has codes for left and right only, so the middle button goes through the
  // encoder even while the driver is active.
  if (mouse_driver_ && MouseDriver::Active() && button < 2) {
    const std::uint32_t code = button == 0 ? (down ? MouseDriver::kLeftDown : MouseDriver::kLeftUp)
                                           : (down ? MouseDriver::kRightDown : MouseDriver::kRightUp);
    MouseDriver::Imitation(MouseDriver::kButtons, code, 0, 0);
    return;
  }
  static constexpr std::array<std::uint32_t, 3> kDown = {mouse_flag::kLeftDown, mouse_flag::kRightDown,
                                                         mouse_flag::kMiddleDown};
  static constexpr std::array<std::uint32_t, 3> kUp = {mouse_flag::kLeftUp, mouse_flag::kRightUp,
                                                       mouse_flag::kMiddleUp};
  EnsureEncoder().MouseEvent(down ? kDown[button] : kUp[button], 0, 0, 0, 0);
}

void ScreenCapture::MouseDown(const std::string& user, int x, int y, int button) {
  MouseButton(user, x, y, button, true);
}

void ScreenCapture::MouseUp(const std::string& user, int x, int y, int button) {
  MouseButton(user, x, y, button, false);
}

void ScreenCapture::MouseMove(const std::string& user, int x, int y) {
  last_mouse_user_ = user;
  last_mouse_x_ = x + capture_left_;
  last_mouse_y_ = y + capture_top_;
  MoveMouseTo(last_mouse_x_, last_mouse_y_);
}

void ScreenCapture::MoveMouseTo(int x, int y) {
  // Maps the primary monitor onto 0 to 65535. At width 1920, 0 gives 0, 960 gives 32785 and 1919
  // gives 65535. Points left of or above the primary give negative values. The max avoids a
  // division by zero for a size of 1.
  const auto absolute = [](int v, int origin, int size) {
    return static_cast<std::int32_t>(
        std::lround(static_cast<double>(v - origin) * 65535.0 / std::max(size - 1, 1)));
  };
  if (mouse_driver_ && MouseDriver::Active()) {
    // The right and bottom edges are exclusive: on a screen from 0 with width 1920, 1919 passes
    // and 1920 is ignored. Before the first measurement the width is 0 and each point is ignored.
    if (x < screen_left_ || y < screen_top_ || x >= screen_left_ + screen_width_ ||
        y >= screen_top_ + screen_height_)
      return;
    if (screen_width_ > 0)
      MouseDriver::Imitation(MouseDriver::kMove, 0,
                             static_cast<std::uint32_t>(absolute(x, primary_.left, primary_.width)),
                             static_cast<std::uint32_t>(absolute(y, primary_.top, primary_.height)));
    return;
  }
  if (screen_width_ > 0 && !primary_.empty()) {
    EnsureEncoder().MouseEvent(mouse_flag::kMove | mouse_flag::kAbsolute,
                               absolute(x, primary_.left, primary_.width),
                               absolute(y, primary_.top, primary_.height), 0, 0);
    return;
  }
  // Reached while no screen has been measured, when there is no size to scale by, so the position
  // goes out in plain pixels.
  Input().MoveTo(x, y);
}

void ScreenCapture::MouseWheel(int wheel) {
  EnsureEncoder().MouseEvent(mouse_flag::kWheel, 0, 0, wheel, 0);
}

// ------------------------------------------------------------------ keyboard input

void ScreenCapture::KeyEvent(int key, bool down) {
  // The scan code is not needed to synthesise a key here.
  EnsureEncoder().KeybdEvent(static_cast<std::uint8_t>(key), 0, down ? 0 : vk::kKeyUpFlag, 0);
}

void ScreenCapture::KeyDown(int key) {
  bool* recorded = IsShift(key)     ? &shift_down_
                   : IsControl(key) ? &ctrl_down_
                   : IsAlt(key)     ? &alt_down_
                                    : nullptr;
  // Shift, Control and Alt are recorded so that typing can lift them and put them back. A repeated
  // press of a held modifier sends nothing, while other keys repeat freely.
  if (recorded != nullptr) {
    if (!*recorded) KeyEvent(key, true);
    *recorded = true;
    return;
  }
  // Keys that share the numeric keypad are sent with Num Lock off, then Num Lock is put back.
  if (key >= vk::kPrior && key <= vk::kDelete && Input().NumLockOn()) {
    // Each press and release flips Num Lock, so the pair before the key needs the matching pair
    // after it.
    KeyEvent(vk::kNumLock, true);
    KeyEvent(vk::kNumLock, false);
    KeyEvent(key, true);
    KeyEvent(vk::kNumLock, true);
    KeyEvent(vk::kNumLock, false);
    return;
  }
  KeyEvent(key, true);
}

void ScreenCapture::KeyUp(int key) {
  bool* recorded = IsShift(key)     ? &shift_down_
                   : IsControl(key) ? &ctrl_down_
                   : IsAlt(key)     ? &alt_down_
                                    : nullptr;
  // A release is sent only for a modifier recorded as down, so a stray one does nothing.
  if (recorded != nullptr) {
    if (*recorded) KeyEvent(key, false);
    *recorded = false;
    return;
  }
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

void ScreenCapture::SetModifiers(const ModifierWish& wish) {
  // Sends only what differs from the recorded state and leaves the flags alone, because
  // RestoreModifiers compares with them again. If the viewer holds Shift and the wish has none,
  // Shift goes up here and down again afterwards. wish.caps means Caps Lock is on and must be off
  // for the stroke.
  if (wish.caps) {
    KeyEvent(vk::kCapital, true);
    KeyEvent(vk::kCapital, false);
  }
  if (wish.shift != shift_down_) KeyEvent(vk::kShift, wish.shift);
  if (wish.control != ctrl_down_) KeyEvent(vk::kControl, wish.control);
  if (wish.alt != alt_down_) KeyEvent(vk::kMenu, wish.alt);
}

void ScreenCapture::RestoreModifiers(const ModifierWish& wish) {
  // Undoes SetModifiers in reverse order. It needs the same wish and unchanged flags, or a
  // modifier would stay wrongly pressed or lifted.
  if (wish.alt != alt_down_) KeyEvent(vk::kMenu, alt_down_);
  if (wish.control != ctrl_down_) KeyEvent(vk::kControl, ctrl_down_);
  if (wish.shift != shift_down_) KeyEvent(vk::kShift, shift_down_);
  if (wish.caps) {
    KeyEvent(vk::kCapital, true);
    KeyEvent(vk::kCapital, false);
  }
}

void ScreenCapture::WithModifiers(const ModifierWish& wish, std::uint8_t key) {
  SetModifiers(wish);
  KeyEvent(key, true);
  KeyEvent(key, false);
  RestoreModifiers(wish);
}

void ScreenCapture::TypeCharacter(char32_t character, int a_key) {
  // The layout decides which key and modifiers produce the character, whatever the viewer's own
  // keyboard used. Caps Lock is read for each character, since it would change the case of
  // letters.
  if (const std::optional<platform::KeyStroke> stroke = Input().KeyForCharacter(character)) {
    WithModifiers({Input().CapsLockOn(), stroke->shift, stroke->control, stroke->alt}, stroke->virtual_key);
    return;
  }
  // Without a key for the character, the viewer's key is sent as it is. Modifiers and lock keys
  // are left out, as pressing them would change the keyboard's state instead of typing.
  if (IsShift(a_key) || IsControl(a_key) || IsAlt(a_key) || a_key == vk::kCapital || a_key == vk::kNumLock)
    return;
  KeyEvent(a_key, true);
  KeyEvent(a_key, false);
}

void ScreenCapture::KeyPress(std::string_view a_text, int a_key) {
  // a_key is only the fallback for characters the layout lacks, and it is sent once for each of
  // them.
  for (char32_t c : Decode8bit(a_text)) TypeCharacter(c, a_key);
}

void ScreenCapture::KeyPressW(std::u16string_view a_text, int a_key) {
  for (char32_t c : DecodeUtf16(a_text)) TypeCharacter(c, a_key);
}

void ScreenCapture::LWinKey(int key) {
  const ModifierWish none;
  // The default wish is applied before Win goes down and undone after it comes up, so modifier
  // changes do not mix into the combination. The key must go down and up while Win is held.
  SetModifiers(none);
  KeyEvent(vk::kLWin, true);
  KeyEvent(key, true);
  KeyEvent(key, false);
  KeyEvent(vk::kLWin, false);
  RestoreModifiers(none);
}

void ScreenCapture::RWinKey(int key) {
  const ModifierWish none;
  SetModifiers(none);
  KeyEvent(vk::kRWin, true);
  KeyEvent(key, true);
  KeyEvent(key, false);
  KeyEvent(vk::kRWin, false);
  RestoreModifiers(none);
}

void ScreenCapture::SpecialKey(std::string_view a_key) {
  if (a_key == special::kHideDesktop || a_key == special::kShowDesktop) {
    // TRtcPDesktopHost handles the wallpaper keys itself, so this branch serves other callers and
    // uses this object's own background.
    if (background_ == nullptr) background_ = devices_->OpenBackground();
    if (a_key == special::kHideDesktop)
      HideWallpaper(*background_);
    else
      ShowWallpaper(*background_);
    return;
  }
  if (a_key == special::kCad) {
    EnsureEncoder().Cad();
    return;
  }
  // The wishes below list Caps Lock, Shift, Control and Alt in that order, so {caps, true, false,
  // true} with Tab is Shift+Alt+Tab. A name that matches none of them sends nothing.
  const bool caps = Input().CapsLockOn();
  if (a_key == special::kCopy)
    WithModifiers({caps, false, true, false}, 'C');
  else if (a_key == special::kAltTab)
    WithModifiers({caps, false, false, true}, vk::kTab);
  else if (a_key == special::kShiftAltTab)
    WithModifiers({caps, true, false, true}, vk::kTab);
  else if (a_key == special::kCtrlAltTab)
    WithModifiers({caps, false, true, true}, vk::kTab);
  else if (a_key == special::kShiftCtrlAltTab)
    WithModifiers({caps, true, true, true}, vk::kTab);
  else if (a_key == special::kWin)
    WithModifiers({caps, false, false, false}, vk::kLWin);
  else if (a_key == special::kRightWin)
    WithModifiers({caps, false, false, false}, vk::kRWin);
}

void ScreenCapture::ReleaseAllKeys() {
  // Covers the three recorded modifiers. The flags are cleared after the events, so a second call
  // sends nothing.
  if (shift_down_) KeyEvent(vk::kShift, false);
  if (alt_down_) KeyEvent(vk::kMenu, false);
  if (ctrl_down_) KeyEvent(vk::kControl, false);
  shift_down_ = alt_down_ = ctrl_down_ = false;
}

}  // namespace konvero::desktop::host

// The C functions of the web viewer's screen decoder module: the desktop viewer's ScreenDecoder
// and PointerState behind a handle, with the picture kept as RGBA for a canvas (only the changed
// rectangles are converted on each update) and the pointer's picture composed for blending.
// zlib streams are inflated by the page: Module.konveroInflate(stream, into) inflates into a view
// of the module's memory and answers the length, or null.
//
// Every function that reads a payload catches what the decoder raises and answers -1; nothing a
// payload holds can stop the module.
#include <emscripten/emscripten.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/image_codec.h"
#include "desktop/viewer/bitmap_file.h"
#include "desktop/viewer/pointer_picture.h"
#include "desktop/viewer/pointer_state.h"
#include "desktop/viewer/screen_decoder.h"
#include "desktop/viewer/screen_image.h"
#include "pack/packed_form.h"

namespace {

// clang-format off
// The inflater writes straight into the module's memory at `out`. Nothing is allocated in that
// memory while it runs (the caller sized `out` beforehand, and the inflater only uses memory of
// its own), so the memory cannot grow and detach the views; should it have, the answer is refused.
EM_JS(int, JsInflate, (const std::uint8_t* stream, std::size_t size, std::uint8_t* out, std::size_t capacity), {
  const inflate = Module["konveroInflate"];
  if (typeof inflate !== "function") return -1;
  const into = HEAPU8.subarray(out, out + capacity);
  let n;
  try {
    n = inflate(HEAPU8.subarray(stream, stream + size), into);
  } catch (e) {
    return -1;
  }
  if (into.buffer !== HEAPU8.buffer) return -1;
  if (typeof n !== "number" || !(n >= 0 && n <= capacity)) return -1;
  return n;
});
// clang-format on

}  // namespace

namespace konvero::desktop::viewer {
namespace {

// Inflates through the page into a buffer of the module's memory that is kept from band to band
// (sized to the largest limit once, so no band pays for filling it), then copies what the band
// produced into `out`.
class PageInflater {
 public:
  bool operator()(std::string_view stream, std::size_t max_output, std::string& out) {
    std::vector<std::uint8_t>& buffer = *buffer_;
    if (buffer.size() < max_output) buffer.resize(max_output);
    const int n = JsInflate(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size(),
                            buffer.data(), max_output);
    if (n < 0) {
      out.clear();
      return false;
    }
    out.assign(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
    return true;
  }

 private:
  // Shared by the copies the decoder's inflater function makes of this one.
  std::shared_ptr<std::vector<std::uint8_t>> buffer_ = std::make_shared<std::vector<std::uint8_t>>();
};

// Answers of the apply functions.
constexpr int kApplyFailed = -1;

// Fields of kv_decoder_cursor_field.
enum class CursorField { kX = 0, kY, kHotX, kHotY, kImageWidth, kImageHeight, kStandard };
constexpr int kCursorVisible = 1;
constexpr int kCursorStandard = 2;

class WebDecoder {
 public:
  // The number of changed rectangles, or kApplyFailed.
  int ApplyScreen(std::string_view payload) {
    rects_.clear();
    if (payload.empty()) return 0;
    bool applied = false, entered = false;
    try {
      const pack::Record record = pack::UnpackRecord(payload);
      entered = true;
      screen_.SetScreenData(record);
      applied = true;
    } catch (const std::exception&) {
    }
    try {
      if (entered) Sync();
    } catch (const std::exception&) {
      Drop();
      return kApplyFailed;
    }
    return applied ? static_cast<int>(rects_.size() / 4) : kApplyFailed;
  }

  // 1 when the pointer changed, 0 when not, or kApplyFailed.
  int ApplyCursor(std::string_view payload) {
    if (payload.empty()) return 0;
    try {
      return pointer_.Apply(pack::UnpackRecord(payload)) ? 1 : 0;
    } catch (const std::exception&) {
      return kApplyFailed;
    }
  }

  int Width() const { return width_; }
  int Height() const { return height_; }
  std::uint8_t* Rgba() { return rgba_.data(); }
  const std::int32_t* Rects() const { return rects_.data(); }
  int RectCount() const { return static_cast<int>(rects_.size() / 4); }

  int CursorFlags() const {
    return (pointer_.Visible() ? kCursorVisible : 0) | (pointer_.Standard() ? kCursorStandard : 0);
  }
  int CursorField(CursorField which) {
    switch (which) {
      case CursorField::kX:
        return pointer_.X();
      case CursorField::kY:
        return pointer_.Y();
      case CursorField::kHotX:
        return pointer_.HotX();
      case CursorField::kHotY:
        return pointer_.HotY();
      case CursorField::kImageWidth:
        return Picture().width;
      case CursorField::kImageHeight:
        return Picture().height;
      case CursorField::kStandard:
        return pointer_.Shape();
    }
    return 0;
  }
  const std::string& CursorUser() const { return pointer_.User(); }
  const std::uint8_t* CursorRgba() { return Picture().rgba.data(); }

 private:
  // Brings the RGBA picture up to date for what the decoder changed.
  void Sync() {
    const ScreenImage* image = screen_.Image();
    if (!image) return Drop();
    std::vector<ScreenRect> whole;
    const std::vector<ScreenRect>* changed = &screen_.ChangedRects();
    if (image->Width() != width_ || image->Height() != height_) {
      Drop();
      rgba_.resize(static_cast<std::size_t>(image->Width()) * static_cast<std::size_t>(image->Height()) * 4);
      width_ = image->Width();
      height_ = image->Height();
      whole.push_back({0, 0, width_, height_});
      changed = &whole;
    }
    const std::size_t stride = static_cast<std::size_t>(width_) * 4;
    ConvertAreas(*image, *changed, rgba_.data(), stride, PixelOrder::kRgba8);
    for (const ScreenRect& r : *changed) rects_.insert(rects_.end(), {r.x, r.y, r.width, r.height});
  }

  void Drop() {
    width_ = height_ = 0;
    rgba_.clear();
    rgba_.shrink_to_fit();
    rects_.clear();
  }

  const PointerPicture& Picture() {
    if (picture_serial_ != pointer_.ShapeSerial()) {
      picture_ = pointer_.Standard() ? PointerPicture()
                                     : ComposePointer(ReadBitmapFile(pointer_.ImageFile()),
                                                      ReadBitmapFile(pointer_.MaskFile()));
      picture_serial_ = pointer_.ShapeSerial();
    }
    return picture_;
  }

  ScreenDecoder screen_{PageInflater()};
  PointerState pointer_;
  int width_ = 0, height_ = 0;
  std::vector<std::uint8_t> rgba_;
  std::vector<std::int32_t> rects_;  // x, y, width, height each
  PointerPicture picture_;
  std::uint64_t picture_serial_ = 0;
};

std::string_view View(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace
}  // namespace konvero::desktop::viewer

using konvero::desktop::viewer::WebDecoder;

extern "C" {

EMSCRIPTEN_KEEPALIVE WebDecoder* kv_decoder_create() {
  try {
    return std::make_unique<WebDecoder>().release();  // the page owns it until kv_decoder_destroy
  } catch (const std::exception&) {
    return nullptr;
  }
}

EMSCRIPTEN_KEEPALIVE void kv_decoder_destroy(WebDecoder* d) {
  std::unique_ptr<WebDecoder> owned(d);
}

EMSCRIPTEN_KEEPALIVE int kv_decoder_apply_screen(WebDecoder* d, const std::uint8_t* data, std::size_t size) {
  return d->ApplyScreen(konvero::desktop::viewer::View(data, size));
}
EMSCRIPTEN_KEEPALIVE int kv_decoder_rect_count(WebDecoder* d) {
  return d->RectCount();
}
EMSCRIPTEN_KEEPALIVE const std::int32_t* kv_decoder_rects(WebDecoder* d) {
  return d->Rects();
}
EMSCRIPTEN_KEEPALIVE int kv_decoder_width(WebDecoder* d) {
  return d->Width();
}
EMSCRIPTEN_KEEPALIVE int kv_decoder_height(WebDecoder* d) {
  return d->Height();
}
EMSCRIPTEN_KEEPALIVE std::uint8_t* kv_decoder_rgba(WebDecoder* d) {
  return d->Rgba();
}

EMSCRIPTEN_KEEPALIVE int kv_decoder_apply_cursor(WebDecoder* d, const std::uint8_t* data, std::size_t size) {
  return d->ApplyCursor(konvero::desktop::viewer::View(data, size));
}
EMSCRIPTEN_KEEPALIVE int kv_decoder_cursor_flags(WebDecoder* d) {
  return d->CursorFlags();
}
EMSCRIPTEN_KEEPALIVE int kv_decoder_cursor_field(WebDecoder* d, int which) {
  return d->CursorField(static_cast<konvero::desktop::viewer::CursorField>(which));
}
EMSCRIPTEN_KEEPALIVE const char* kv_decoder_cursor_user(WebDecoder* d) {
  return d->CursorUser().data();
}
EMSCRIPTEN_KEEPALIVE int kv_decoder_cursor_user_size(WebDecoder* d) {
  return static_cast<int>(d->CursorUser().size());
}
EMSCRIPTEN_KEEPALIVE const std::uint8_t* kv_decoder_cursor_rgba(WebDecoder* d) {
  return d->CursorRgba();
}

}  // extern "C"

#include "desktop/viewer/screen_playback.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "codec/image_codec.h"
#include "desktop/viewer/standard_cursors.h"
#include "pack/packed_form.h"
#include "pack/zlib_stream.h"

namespace konvero::desktop::viewer {

namespace {

[[noreturn]] void DecompressFailed() {
  throw ScreenDecodeError(kErrorDecompressingImage);
}

size_t BytesPerRowFor(int width, int pixel_code) {
  return pixel_code == 0 ? static_cast<size_t>(width) / 2 : static_cast<size_t>(pixel_code) * width;
}

codec::Bytes AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

uint32_t Opaque(uint8_t r, uint8_t g, uint8_t b) {
  return 0xFF000000u | (uint32_t{r} << 16) | (uint32_t{g} << 8) | b;
}

// A bitmap file from a cursor payload, as a 32-bit image (null when unreadable).
QImage ReadBitmapFile(const std::string& bytes) {
  QImage image =
      QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()), "BMP");
  if (image.isNull()) return image;
  return image.convertToFormat(QImage::Format_RGB32);
}

}  // namespace

// ------------------------------------------------------------------ ScreenImage

ScreenImage::ScreenImage(int width, int height, int pixel_code)
    : width_(width),
      height_(height),
      pixel_code_(pixel_code),
      bytes_per_row_(BytesPerRowFor(width, pixel_code)),
      pixels_(bytes_per_row_ * static_cast<size_t>(height), 0) {}

QImage ScreenImage::ToQImage() const {
  QImage out;
  CopyInto(out);
  return out;
}

void ScreenImage::CopyInto(QImage& out) const {
  if (out.size() != QSize(width_, height_) || out.format() != QImage::Format_RGB32)
    out = QImage(width_, height_, QImage::Format_RGB32);
  for (int y = 0; y < height_; ++y) {
    const uint8_t* row = pixels_.data() + bytes_per_row_ * static_cast<size_t>(y);
    auto* dst = reinterpret_cast<uint32_t*>(out.scanLine(y));
    switch (pixel_code_) {
      case 4:
        for (int x = 0; x < width_; ++x) dst[x] = Opaque(row[4 * x + 2], row[4 * x + 1], row[4 * x]);
        break;
      case 3:
        for (int x = 0; x < width_; ++x) dst[x] = Opaque(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
        break;
      case 2:
        for (int x = 0; x < width_; ++x) {
          uint16_t p = static_cast<uint16_t>(row[2 * x] | (row[2 * x + 1] << 8));
          uint8_t r = static_cast<uint8_t>((p >> 11) & 0x1F), g = static_cast<uint8_t>((p >> 5) & 0x3F),
                  b = static_cast<uint8_t>(p & 0x1F);
          dst[x] =
              Opaque(static_cast<uint8_t>((r << 3) | (r >> 2)), static_cast<uint8_t>((g << 2) | (g >> 4)),
                     static_cast<uint8_t>((b << 3) | (b >> 2)));
        }
        break;
      case 1:
        for (int x = 0; x < width_; ++x) dst[x] = palette_[row[x]] | 0xFF000000u;
        break;
      default:  // 0: two pixels a byte, the left one in the high nibble
        for (int x = 0; x < width_; ++x) {
          size_t i = static_cast<size_t>(x) / 2;
          uint8_t index = i < bytes_per_row_ ? static_cast<uint8_t>(x % 2 ? row[i] & 0x0F : row[i] >> 4) : 0;
          dst[x] = palette_[index] | 0xFF000000u;
        }
        break;
    }
  }
}

// ------------------------------------------------------------------ ScreenDecoder

bool ScreenDecoder::SetScreenData(const pack::Record& data) {
  bool result = false;
  if (data.KindOf("res") == pack::ValueKind::kRecord) {
    SetResolution(data["res"].AsRecord());
    result = true;
  }
  if (data.KindOf("pal") == pack::ValueKind::kString) {
    LoadPalette(data["pal"].Bytes());
    result = true;
  }
  if (!image_) return result;

  const pack::Value& at_value = data["at"];
  static const pack::Array kNoOffsets;
  const pack::Array& at = at_value.Kind() == pack::ValueKind::kArray ? at_value.AsArray() : kNoOffsets;
  auto lines = [&](const char* name, void (ScreenDecoder::*decode)(const pack::Value&, std::string_view)) {
    const pack::Array& entries = data[name].AsArray();
    for (size_t i = 0; i < entries.Count(); ++i)
      if (entries[i].Kind() == pack::ValueKind::kString) (this->*decode)(at[i], entries[i].Bytes());
    return !entries.empty();
  };
  if (data.KindOf("di") == pack::ValueKind::kArray)
    return lines("di", &ScreenDecoder::DecodeLineBlock) || result;
  if (data.KindOf("pu") == pack::ValueKind::kArray)
    return lines("pu", &ScreenDecoder::DecodeLineBlock) || result;
  if (data.KindOf("diff") == pack::ValueKind::kArray)
    return lines("diff", &ScreenDecoder::DecodeLineRuns) || result;
  if (data.KindOf("put") == pack::ValueKind::kArray)
    return lines("put", &ScreenDecoder::DecodeLineRuns) || result;
  if (data.KindOf("scr") == pack::ValueKind::kArray) {
    const pack::Array& bands = data["scr"].AsArray();
    if (bands.empty()) return result;
    for (const pack::Value& band : bands.Items()) {
      if (band.Kind() != pack::ValueKind::kRecord) continue;
      const pack::Record& b = band.AsRecord();
      if (b.KindOf("img") == pack::ValueKind::kString) {
        DecodeBand(b["at"], b["img"].Bytes());
      } else if (b.KindOf("zip") == pack::ValueKind::kString) {
        try {
          pack::ZDecompressInto(b["zip"].Bytes(), codec::RunsBound(block_size_), inflated_);
        } catch (const pack::ZlibError&) {
          DecompressFailed();
        }
        DecodeBand(b["at"], inflated_);
      }
    }
    return true;
  }
  return result;
}

void ScreenDecoder::SetResolution(const pack::Record& res) {
  int width, height, code;
  try {
    width = res.AsInteger("Width");
    height = res.AsInteger("Height");
    code = res.AsInteger("Bytes") & 0xFF;
  } catch (const pack::ValueError&) {
    DecompressFailed();
  }
  // Refused before anything changes: a geometry we cannot hold, or a pixel
  // code whose rows would not match the memory we allocate.
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || code > 4) DecompressFailed();
  screen_width_ = width;
  screen_height_ = height;
  bytes_per_pixel_ = code;
  fbpp_width_ = static_cast<int>(BytesPerRowFor(width, code));
  block_size_ = static_cast<size_t>(fbpp_width_) * static_cast<size_t>(screen_height_);
  RebuildImage();
}

void ScreenDecoder::RebuildImage() {
  FreeImage();
  image_.emplace(screen_width_, screen_height_, bytes_per_pixel_);
  temp_buff_.assign(kTempBuffSize, 0);
}

void ScreenDecoder::FreeImage() {
  temp_buff_.clear();
  temp_buff_.shrink_to_fit();
  image_.reset();
}

void ScreenDecoder::LoadPalette(const std::string& pal) {
  if (!image_ || pal.empty()) return;
  // Version and entry count (16-bit little-endian each), then red, green, blue, flags per entry.
  if (pal.size() < 4) DecompressFailed();
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(pal[i]); };
  size_t count = u8(2) | (size_t{u8(3)} << 8);
  if (count > 256 || pal.size() < 4 + 4 * count) DecompressFailed();
  std::array<uint32_t, 256> palette{};
  for (size_t i = 0; i < count; ++i) palette[i] = Opaque(u8(4 + 4 * i), u8(5 + 4 * i), u8(6 + 4 * i));
  image_->SetPalette(palette);
}

size_t ScreenDecoder::StartOffset(const pack::Value& at) const {
  int64_t offset;
  try {
    offset = at.AsLargeInt();
  } catch (const pack::ValueError&) {
    DecompressFailed();
  }
  // Rows are top-down here, so a line offset is never negative.
  if (offset < 0 || static_cast<uint64_t>(offset) > block_size_) DecompressFailed();
  return static_cast<size_t>(offset);
}

void ScreenDecoder::DecodeBand(const pack::Value& at, std::string_view bytes) {
  if (bytes.empty()) return;
  size_t start = StartOffset(at);
  codec::DecodeRuns(AsBytes(bytes), image_->Pixels(), start, block_size_ - start);
}

void ScreenDecoder::DecodeLineRuns(const pack::Value& at, std::string_view bytes) {
  // Top-down rows: the start of row 0 is the start of the pixel memory, so a
  // line offset addresses the same bytes as a band offset.
  DecodeBand(at, bytes);
}

void ScreenDecoder::DecodeLineBlock(const pack::Value& at, std::string_view bytes) {
  if (bytes.empty()) return;
  size_t start = StartOffset(at);
  if (!codec::DecodeBlock(AsBytes(bytes), image_->Pixels(), temp_buff_, start, block_size_ - start))
    DecompressFailed();
}

// ------------------------------------------------------------------ ScreenPlayback

bool ScreenPlayback::PaintScreen(std::string_view s) {
  if (s.empty()) return false;
  return scr_out_.SetScreenData(pack::UnpackRecord(s));
}

bool ScreenPlayback::PaintCursor(std::string_view s) {
  if (s.empty()) return false;
  pack::Record rec = pack::UnpackRecord(s);
  bool result = false;
  if (rec.Contains("X") || rec.Contains("Y")) {
    int x = rec.AsInteger("X"), y = rec.AsInteger("Y");
    if (cursor_visible_) {
      cursor_old_x_ = cursor_x_;
      cursor_old_y_ = cursor_y_;
    } else {
      cursor_old_x_ = x;
      cursor_old_y_ = y;
    }
    cursor_x_ = x;
    cursor_y_ = y;
    std::string user = rec.AsText("U");
    if (user != cursor_user_ || cursor_x_ != cursor_old_x_ || cursor_y_ != cursor_old_y_) result = true;
    cursor_user_ = std::move(user);
  }
  if (rec.Contains("V") && rec.AsBoolean("V") != cursor_visible_) {
    cursor_visible_ = !cursor_visible_;
    result = true;
  }
  if (!rec.Contains("C") && rec.Contains("HX")) {
    cursor_shape_ = 0;
    cursor_std_ = false;
    cursor_hot_x_ = rec.AsInteger("HX");
    cursor_hot_y_ = rec.AsInteger("HY");
    cursor_image_ = QImage();
    cursor_mask_ = QImage();
    if (rec.KindOf("I") == pack::ValueKind::kByteStream) cursor_image_ = ReadBitmapFile(rec["I"].Bytes());
    if (rec.KindOf("M") == pack::ValueKind::kByteStream) cursor_mask_ = ReadBitmapFile(rec["M"].Bytes());
    result = true;
  }
  if (rec.Contains("C")) {
    int64_t shape = -rec.AsLargeInt("C");
    if (!cursor_std_ || shape != cursor_shape_) {
      cursor_shape_ = static_cast<int>(std::clamp<int64_t>(shape, INT_MIN, INT_MAX));
      cursor_std_ = true;
      if (std::optional<CursorBitmaps> info = StandardCursorBitmaps(cursor_shape_)) {
        cursor_hot_x_ = info->hot_x;
        cursor_hot_y_ = info->hot_y;
        cursor_image_ = std::move(info->image);
        cursor_mask_ = std::move(info->mask);
      }
      result = true;
    }
  }
  return result;
}

}  // namespace konvero::desktop::viewer

/*
 * Applies screen payloads to a pixel buffer, converts that buffer to a 32-bit QImage for painting,
 * and tracks the remote pointer. A screen record is handled in a fixed order: geometry, then
 * palette, then one kind of pixel data. Geometry creates the image, and until then palettes and
 * pixels have nowhere to go and are ignored. Pixel data is decoded straight into the existing
 * buffer, so bytes a payload leaves alone keep their earlier contents. Pointer payloads take a
 * separate path and never touch the pixels.
 */
#include "desktop/viewer/rtcScrPlayback.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "desktop/viewer/StandardCursors.h"
#include "desktop/viewer/rtcCompress.h"
#include "pack/packed_form.h"
#include "pack/zlib_stream.h"

namespace konvero {

namespace {

// Being noreturn, it lets callers assign variables inside a try block and use them after a catch
// that calls this.
[[noreturn]] void DecompressFailed() { throw ScreenDecodeError(kErrorDecompressingImage); }

// Rows have no padding: width 5 with code 3 takes 15 bytes. Code 0 packs two pixels a byte and
// rounds down, so width 5 takes 2 bytes and the last pixel has no storage.
size_t BytesPerRowFor(int width, int pixelCode) {
  return pixelCode == 0 ? static_cast<size_t>(width) / 2 : static_cast<size_t>(pixelCode) * width;
}

codec::Bytes AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

uint32_t Opaque(uint8_t r, uint8_t g, uint8_t b) { return 0xFF000000u | (uint32_t{r} << 16) | (uint32_t{g} << 8) | b; }

// A bitmap file from a cursor payload, as a 32-bit image (null when unreadable).
QImage ReadBitmapFile(const std::string& bytes) {
  QImage image = QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()), "BMP");
  if (image.isNull()) return image;
  return image.convertToFormat(QImage::Format_RGB32);
}

}  // namespace

// ------------------------------------------------------------------ TRtcScreenImage

TRtcScreenImage::TRtcScreenImage(int width, int height, int pixelCode)
    : width_(width),
      height_(height),
      pixelCode_(pixelCode),
      bytesPerRow_(BytesPerRowFor(width, pixelCode)),
      pixels_(bytesPerRow_ * static_cast<size_t>(height), 0) {}

QImage TRtcScreenImage::ToQImage() const {
  QImage out;
  CopyInto(out);
  return out;
}

void TRtcScreenImage::CopyInto(QImage& out) const {
  if (out.size() != QSize(width_, height_) || out.format() != QImage::Format_RGB32)
    out = QImage(width_, height_, QImage::Format_RGB32);
  for (int y = 0; y < height_; ++y) {
    const uint8_t* row = pixels_.data() + bytesPerRow_ * static_cast<size_t>(y);
    // scanLine detaches an image whose data is shared, so QImage copies held elsewhere keep their
    // old picture.
    auto* dst = reinterpret_cast<uint32_t*>(out.scanLine(y));
    switch (pixelCode_) {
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
          // The top bits are repeated in the low ones so that full intensity reaches 255, not 248:
          // red 31 gives 248 | 7 = 255, and red 16 gives 128 | 4 = 132.
          dst[x] = Opaque(static_cast<uint8_t>((r << 3) | (r >> 2)), static_cast<uint8_t>((g << 2) | (g >> 4)),
                          static_cast<uint8_t>((b << 3) | (b >> 2)));
        }
        break;
      case 1:
        // Palette entries that were never loaded are 0; setting the alpha byte makes them opaque
        // black.
        for (int x = 0; x < width_; ++x) dst[x] = palette_[row[x]] | 0xFF000000u;
        break;
      default:  // 0: two pixels a byte, the left one in the high nibble
        for (int x = 0; x < width_; ++x) {
          size_t i = static_cast<size_t>(x) / 2;
          // With an odd width the last pixel lies past the row: at width 5, x = 4 needs byte 2 of
          // a 2-byte row. It takes index 0 instead of reading into the next row.
          uint8_t index = i < bytesPerRow_ ? static_cast<uint8_t>(x % 2 ? row[i] & 0x0F : row[i] >> 4) : 0;
          dst[x] = palette_[index] | 0xFF000000u;
        }
        break;
    }
  }
}

// ------------------------------------------------------------------ TRtcScreenDecoder

bool TRtcScreenDecoder::SetScreenData(const TRtcRecord& data) {
  bool result = false;
  // Must come before the palette: a new geometry replaces the image together with its palette, so
  // colours sent in the same record would be lost the other way round.
  if (data.kindOf("res") == ValueKind::Record) {
    SetResolution(data["res"].asRecord());
    result = true;
  }
  if (data.kindOf("pal") == ValueKind::String) {
    LoadPalette(data["pal"].bytes());
    result = true;
  }
  if (!FImage) return result;

  const TRtcValue& atValue = data["at"];
  static const TRtcArray kNoOffsets;
  const TRtcArray& at = atValue.kind() == ValueKind::Array ? atValue.asArray() : kNoOffsets;
  // Entry i is decoded at the byte offset at[i]. Entries that are not byte strings are skipped,
  // yet the result is true for any non-empty array.
  auto lines = [&](const char* name, void (TRtcScreenDecoder::*decode)(const TRtcValue&, std::string_view)) {
    const TRtcArray& entries = data[name].asArray();
    for (size_t i = 0; i < entries.count(); ++i)
      if (entries[i].kind() == ValueKind::String) (this->*decode)(at[i], entries[i].bytes());
    return !entries.empty();
  };
  // The first of these names that holds an array wins and the rest of the record is ignored. "di"
  // and "pu" go through the block decoder, "diff" and "put" through the run decoder.
  if (data.kindOf("di") == ValueKind::Array) return lines("di", &TRtcScreenDecoder::DecodeLineBlock) || result;
  if (data.kindOf("pu") == ValueKind::Array) return lines("pu", &TRtcScreenDecoder::DecodeLineBlock) || result;
  if (data.kindOf("diff") == ValueKind::Array) return lines("diff", &TRtcScreenDecoder::DecodeLineRuns) || result;
  if (data.kindOf("put") == ValueKind::Array) return lines("put", &TRtcScreenDecoder::DecodeLineRuns) || result;
  if (data.kindOf("scr") == ValueKind::Array) {
    const TRtcArray& bands = data["scr"].asArray();
    if (bands.empty()) return result;
    for (const TRtcValue& band : bands.items()) {
      if (band.kind() != ValueKind::Record) continue;
      const TRtcRecord& b = band.asRecord();
      if (b.kindOf("img") == ValueKind::String) {
        DecodeBand(b["at"], b["img"].bytes());
      } else if (b.kindOf("zip") == ValueKind::String) {
        // A broken zip stream is reported with the same exception as a bad offset or geometry, so
        // callers need not know about ZlibError.
        try {
          ZDecompressInto(b["zip"].bytes(), codec::RunsBound(FBlockSize), inflated_);
        } catch (const ZlibError&) {
          DecompressFailed();
        }
        DecodeBand(b["at"], inflated_);
      }
    }
    return true;
  }
  return result;
}

void TRtcScreenDecoder::SetResolution(const TRtcRecord& res) {
  int width, height, code;
  try {
    width = res.asInteger("Width");
    height = res.asInteger("Height");
    // Only the low byte counts: 260 is taken as 4, while -1 becomes 255 and is refused below.
    code = res.asInteger("Bytes") & 0xFF;
  } catch (const ValueError&) {
    DecompressFailed();
  }
  // Refused before anything changes: a geometry we cannot hold, or a pixel
  // code whose rows would not match the memory we allocate.
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || code > 4) DecompressFailed();
  FScreenWidth = width;
  FScreenHeight = height;
  FBytesPerPixel = code;
  FBPPWidth = static_cast<int>(BytesPerRowFor(width, code));
  // At most 65536 bytes a row times 16384 rows, which is 1 GiB. The offset checks treat this value
  // as the end of the pixel memory.
  FBlockSize = static_cast<size_t>(FBPPWidth) * static_cast<size_t>(FScreenHeight);
  // Runs even when the geometry is unchanged, so each "res" record starts again from zeroed pixels
  // and an empty palette.
  RebuildImage();
}

void TRtcScreenDecoder::RebuildImage() {
  FreeImage();
  FImage.emplace(FScreenWidth, FScreenHeight, FBytesPerPixel);
  TempBuff.assign(kTempBuffSize, 0);
}

void TRtcScreenDecoder::FreeImage() {
  TempBuff.clear();
  TempBuff.shrink_to_fit();
  FImage.reset();
}

void TRtcScreenDecoder::LoadPalette(const std::string& pal) {
  if (!FImage || pal.empty()) return;
  // Version and entry count (16-bit little-endian each), then red, green, blue, flags per entry.
  if (pal.size() < 4) DecompressFailed();
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(pal[i]); };
  // Bytes 00 01 give 0 | 1 << 8 = 256 entries, which need 4 + 4 * 256 = 1028 bytes. The u8 helper
  // matters here because a plain char may be negative.
  size_t count = u8(2) | (size_t{u8(3)} << 8);
  if (count > 256 || pal.size() < 4 + 4 * count) DecompressFailed();
  std::array<uint32_t, 256> palette{};
  for (size_t i = 0; i < count; ++i) palette[i] = Opaque(u8(4 + 4 * i), u8(5 + 4 * i), u8(6 + 4 * i));
  FImage->SetPalette(palette);
}

size_t TRtcScreenDecoder::StartOffset(const TRtcValue& at) const {
  int64_t offset;
  try {
    offset = at.asLargeInt();
  } catch (const ValueError&) {
    DecompressFailed();
  }
  // Rows are top-down here, so a line offset is never negative.
  if (offset < 0 || static_cast<uint64_t>(offset) > FBlockSize) DecompressFailed();
  // The offset may equal FBlockSize; the decoders are then given a remaining length of zero.
  return static_cast<size_t>(offset);
}

void TRtcScreenDecoder::DecodeBand(const TRtcValue& at, std::string_view bytes) {
  if (bytes.empty()) return;
  size_t start = StartOffset(at);
  // The subtraction cannot wrap, since StartOffset refuses offsets beyond FBlockSize.
  codec::DecodeRuns(AsBytes(bytes), FImage->Pixels(), start, FBlockSize - start);
}

void TRtcScreenDecoder::DecodeLineRuns(const TRtcValue& at, std::string_view bytes) {
  // Top-down rows: the start of row 0 is the start of the pixel memory, so a
  // line offset addresses the same bytes as a band offset.
  DecodeBand(at, bytes);
}

void TRtcScreenDecoder::DecodeLineBlock(const TRtcValue& at, std::string_view bytes) {
  if (bytes.empty()) return;
  size_t start = StartOffset(at);
  // A failure here does not undo the entries of the same record that were decoded before it.
  if (!codec::DecodeBlock(AsBytes(bytes), FImage->Pixels(), TempBuff, start, FBlockSize - start)) DecompressFailed();
}

// ------------------------------------------------------------------ TRtcScreenPlayback

bool TRtcScreenPlayback::PaintScreen(std::string_view s) {
  if (s.empty()) return false;
  return ScrOut.SetScreenData(UnpackRecord(s));
}

bool TRtcScreenPlayback::PaintCursor(std::string_view s) {
  if (s.empty()) return false;
  TRtcRecord rec = UnpackRecord(s);
  bool result = false;
  if (rec.contains("X") || rec.contains("Y")) {
    int x = rec.asInteger("X"), y = rec.asInteger("Y");
    // While the pointer is hidden the old position follows the new one, so a hidden move does not
    // count as a change.
    if (FCursorVisible) {
      FCursorOldX = FCursorX;
      FCursorOldY = FCursorY;
    } else {
      FCursorOldX = x;
      FCursorOldY = y;
    }
    FCursorX = x;
    FCursorY = y;
    std::string user = rec.asText("U");
    if (user != FCursorUser || FCursorX != FCursorOldX || FCursorY != FCursorOldY) result = true;
    FCursorUser = std::move(user);
  }
  // Checked after the position, so a record that both moves and hides the pointer still counts the
  // move against the visible state.
  if (rec.contains("V") && rec.asBoolean("V") != FCursorVisible) {
    FCursorVisible = !FCursorVisible;
    result = true;
  }
  // A custom shape, used only when no standard shape "C" is given. It is not compared with the
  // current one, so it reports a change each time.
  if (!rec.contains("C") && rec.contains("HX")) {
    FCursorShape = 0;
    FCursorStd = false;
    FCursorHotX = rec.asInteger("HX");
    FCursorHotY = rec.asInteger("HY");
    FCursorImage = QImage();
    FCursorMask = QImage();
    if (rec.kindOf("I") == ValueKind::ByteStream) FCursorImage = ReadBitmapFile(rec["I"].bytes());
    if (rec.kindOf("M") == ValueKind::ByteStream) FCursorMask = ReadBitmapFile(rec["M"].bytes());
    result = true;
  }
  if (rec.contains("C")) {
    // The shape number is sent negated: 12 on the wire becomes shape -12.
    int64_t shape = -rec.asLargeInt("C");
    // A custom shape leaves FCursorShape at 0, so the flag is tested too; otherwise a standard
    // shape 0 following it would be taken as unchanged.
    if (!FCursorStd || shape != FCursorShape) {
      FCursorShape = static_cast<int>(std::clamp<int64_t>(shape, INT_MIN, INT_MAX));
      FCursorStd = true;
      if (std::optional<CursorBitmaps> info = StandardCursorBitmaps(FCursorShape)) {
        FCursorHotX = info->hotX;
        FCursorHotY = info->hotY;
        FCursorImage = std::move(info->image);
        FCursorMask = std::move(info->mask);
      }
      result = true;
    }
  }
  return result;
}

}  // namespace konvero

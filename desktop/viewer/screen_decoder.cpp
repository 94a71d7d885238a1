#include "desktop/viewer/screen_decoder.h"

#include <algorithm>

#include "codec/image_codec.h"

namespace konvero::desktop::viewer {

namespace {

// Changed rows whose column spans come this close are reported as one rectangle.
constexpr int kJoinColumns = 64;

[[noreturn]] void DecompressFailed() {
  throw ScreenDecodeError(kErrorDecompressingImage);
}

codec::Bytes AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint32_t Opaque(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return 0xFF000000u | (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) | b;
}

// The first pixel whose bytes include byte `column` of a row, and one past the last.
int FirstPixelAt(std::size_t column, int pixel_code) {
  return static_cast<int>(pixel_code == kPixelCode4Bit ? column * 2
                                                       : column / static_cast<std::size_t>(pixel_code));
}
int EndPixelAt(std::size_t column, int pixel_code, int width) {
  const std::size_t end =
      pixel_code == kPixelCode4Bit ? column * 2 + 2 : column / static_cast<std::size_t>(pixel_code) + 1;
  return static_cast<int>(std::min<std::size_t>(end, static_cast<std::size_t>(width)));
}

}  // namespace

ScreenDecoder::ScreenDecoder(Inflater inflate) : inflate_(std::move(inflate)) {}

bool ScreenDecoder::SetScreenData(const pack::Record& data) {
  whole_changed_ = false;
  written_.clear();
  changed_rects_.clear();
  try {
    const bool changed = Apply(data);
    CollectChangedRects();
    return changed;
  } catch (...) {
    CollectChangedRects();
    throw;
  }
}

bool ScreenDecoder::Apply(const pack::Record& data) {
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
        if (!inflate_(b["zip"].Bytes(), codec::RunsBound(block_size_), inflated_)) DecompressFailed();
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
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || code > kHighestPixelCode)
    DecompressFailed();
  screen_width_ = width;
  screen_height_ = height;
  bytes_per_pixel_ = code;
  fbpp_width_ = static_cast<int>(BytesPerRowFor(width, code));
  block_size_ = static_cast<size_t>(fbpp_width_) * static_cast<size_t>(screen_height_);
  RebuildImage();
  whole_changed_ = true;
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
  auto u8 = [&](size_t i) { return static_cast<std::uint8_t>(pal[i]); };
  size_t count = u8(2) | (size_t{u8(3)} << 8);
  if (count > 256 || pal.size() < 4 + 4 * count) DecompressFailed();
  std::array<std::uint32_t, 256> palette{};
  for (size_t i = 0; i < count; ++i) palette[i] = Opaque(u8(4 + 4 * i), u8(5 + 4 * i), u8(6 + 4 * i));
  image_->SetPalette(palette);
  whole_changed_ = true;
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
  const size_t start = StartOffset(at);
  // Noted before decoding: if the stream fails part way, whatever came before the fault is in
  // the picture now. (No try block here: in the WebAssembly build every call inside one goes
  // through JavaScript.)
  written_.emplace_back(start, block_size_);
  const size_t advanced = codec::DecodeRuns(AsBytes(bytes), image_->Pixels(), start, block_size_ - start);
  written_.back().second = start + advanced;
}

void ScreenDecoder::DecodeLineRuns(const pack::Value& at, std::string_view bytes) {
  // Top-down rows: the start of row 0 is the start of the pixel memory, so a
  // line offset addresses the same bytes as a band offset.
  DecodeBand(at, bytes);
}

void ScreenDecoder::DecodeLineBlock(const pack::Value& at, std::string_view bytes) {
  if (bytes.empty()) return;
  const size_t start = StartOffset(at);
  // A line block stays on the row it starts on.
  const size_t row_bytes = static_cast<size_t>(fbpp_width_);
  const size_t row_end = row_bytes == 0 ? start : std::min(block_size_, (start / row_bytes + 1) * row_bytes);
  Wrote(start, row_end);
  if (!codec::DecodeBlock(AsBytes(bytes), image_->Pixels(), temp_buff_, start, row_end - start))
    DecompressFailed();
}

void ScreenDecoder::Wrote(size_t begin, size_t end) {
  if (end > begin) written_.emplace_back(begin, end);
}

void ScreenDecoder::CollectChangedRects() {
  if (!image_) return;
  const int width = image_->Width(), code = image_->PixelCode();
  if (whole_changed_) {
    changed_rects_.push_back({0, 0, width, image_->Height()});
    return;
  }
  const size_t row_bytes = image_->BytesPerRow();
  if (row_bytes == 0 || written_.empty()) return;
  std::sort(written_.begin(), written_.end());
  for (const auto& [begin, end] : written_) {
    if (end <= begin) continue;
    const int top = static_cast<int>(begin / row_bytes), bottom = static_cast<int>((end - 1) / row_bytes);
    ScreenRect r;
    if (top == bottom) {
      r = {FirstPixelAt(begin % row_bytes, code), top, 0, 1};
      r.width = EndPixelAt((end - 1) % row_bytes, code, width) - r.x;
    } else {
      r = {0, top, width, bottom - top + 1};
    }
    if (r.Empty()) continue;
    // Entries come in offset order: join one with a recent rectangle above it when they touch
    // and their columns come close (side-by-side changes keep a rectangle each).
    bool joined = false;
    const size_t recent = std::min<size_t>(changed_rects_.size(), 8);
    for (size_t k = changed_rects_.size(); k-- > changed_rects_.size() - recent;) {
      ScreenRect& near = changed_rects_[k];
      if (r.y <= near.Bottom() && r.x <= near.Right() + kJoinColumns && r.Right() + kJoinColumns >= near.x) {
        const int left = std::min(near.x, r.x), right = std::max(near.Right(), r.Right());
        near = {left, near.y, right - left, std::max(near.Bottom(), r.Bottom()) - near.y};
        joined = true;
        break;
      }
    }
    if (joined) continue;
    changed_rects_.push_back(r);
  }
}

}  // namespace konvero::desktop::viewer

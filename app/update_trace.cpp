#include "app/update_trace.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace konvero::app {

double MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::vector<platform::Rect> ChangedRects(const std::vector<uint8_t>& before,
                                         const std::vector<uint8_t>& after, size_t bytes_per_row, int width,
                                         int height, int bits_per_pixel) {
  std::vector<platform::Rect> rects;
  bool open = false;
  size_t lo = 0, hi = 0;  // byte columns of the open rectangle, hi exclusive
  int top = 0;
  auto close = [&](int end) {
    const int x0 = static_cast<int>(lo * 8 / static_cast<size_t>(bits_per_pixel));
    const int x1 = std::min(width, static_cast<int>((hi * 8 + static_cast<size_t>(bits_per_pixel) - 1) /
                                                    static_cast<size_t>(bits_per_pixel)));
    rects.push_back({x0, top, x1 - x0, end - top});
    open = false;
  };
  for (int y = 0; y < height; ++y) {
    const uint8_t* a = before.data() + static_cast<size_t>(y) * bytes_per_row;
    const uint8_t* b = after.data() + static_cast<size_t>(y) * bytes_per_row;
    size_t first = 0;
    while (first < bytes_per_row && a[first] == b[first]) ++first;
    if (first == bytes_per_row) {
      if (open) close(y);
      continue;
    }
    size_t last = bytes_per_row;
    while (a[last - 1] == b[last - 1]) --last;
    if (!open) {
      open = true;
      top = y;
      lo = first;
      hi = last;
    } else {
      lo = std::min(lo, first);
      hi = std::max(hi, last);
    }
  }
  if (open) close(height);
  return rects;
}

uint64_t PictureHash(const desktop::viewer::ScreenImage& image) {
  uint64_t h = 14695981039346656037u;
  auto add = [&h](const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (; size >= 8; size -= 8, p += 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      h = (h ^ word) * 1099511628211u;
    }
    for (; size > 0; --size, ++p) h = (h ^ *p) * 1099511628211u;
  };
  const int size[2] = {image.Width(), image.Height()};
  add(size, sizeof size);
  add(image.Pixels().data(), image.Pixels().size());
  add(image.Palette().data(), sizeof(uint32_t) * image.Palette().size());
  return h;
}

UpdateTrace::UpdateTrace(const std::string& path) : out_(path, std::ios::trunc) {
  if (!out_) throw std::runtime_error("cannot write the trace file " + path);
}

void UpdateTrace::Arrived(std::string_view screen_data) {
  arrived_ = MonotonicSeconds();
  pending_.assign(screen_data);
  has_pending_ = !pending_.empty();
}

void UpdateTrace::Applied() {
  if (!has_pending_) return;
  const double decoded = MonotonicSeconds();
  has_pending_ = false;
  const std::vector<platform::Rect> rects = ApplyToShadow(pending_);
  char head[128];
  std::snprintf(head, sizeof head, "{\"t0\":%.6f,\"t1\":%.6f,\"bytes\":%zu,\"rects\":[", arrived_, decoded,
                pending_.size());
  std::string line = head;
  for (size_t i = 0; i < rects.size(); ++i) {
    const platform::Rect& r = rects[i];
    line += (i ? ",[" : "[") + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
            std::to_string(r.width) + "," + std::to_string(r.height) + "]";
  }
  line += "]";
  if (const desktop::viewer::ScreenImage* image = shadow_.Image()) {
    char pic[40];
    std::snprintf(pic, sizeof pic, ",\"pic\":\"%016llx\"",
                  static_cast<unsigned long long>(PictureHash(*image)));
    line += pic;
  }
  line += "}\n";
  out_ << line;
  out_.flush();
}

std::vector<platform::Rect> UpdateTrace::ApplyToShadow(const std::string& payload) {
  static constexpr int kBits[] = {4, 8, 16, 24, 32};
  const desktop::viewer::ScreenImage* old = shadow_.Image();
  std::vector<uint8_t> before;
  std::array<uint32_t, 256> palette{};
  int width = 0, height = 0, code = -1;
  if (old) {
    before = old->Pixels();
    palette = old->Palette();
    width = old->Width();
    height = old->Height();
    code = old->PixelCode();
  }
  try {
    shadow_.PaintScreen(payload);
  } catch (const std::exception&) {
    return {};  // the viewer reports its own decoding failure
  }
  const desktop::viewer::ScreenImage* now = shadow_.Image();
  if (!now) return {};
  const platform::Rect whole{0, 0, now->Width(), now->Height()};
  // A new geometry or palette changes every pixel's meaning.
  if (!old || now->Width() != width || now->Height() != height || now->PixelCode() != code) return {whole};
  if (code <= 1 && now->Palette() != palette) return {whole};
  return ChangedRects(before, now->Pixels(), now->BytesPerRow(), width, height, kBits[code]);
}

}  // namespace konvero::app

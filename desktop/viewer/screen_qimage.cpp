#include "desktop/viewer/screen_qimage.h"

namespace konvero::desktop::viewer {

namespace {

void Convert(const ScreenImage& image, const ScreenRect& r, QImage& out) {
  ConvertArea(image, r, out.bits(), static_cast<std::size_t>(out.bytesPerLine()), PixelOrder::kXrgb32);
}

}  // namespace

QImage ToQImage(const ScreenImage& image) {
  QImage out(image.Width(), image.Height(), QImage::Format_RGB32);
  Convert(image, {0, 0, image.Width(), image.Height()}, out);
  return out;
}

bool CopyRectsInto(const ScreenImage& image, const std::vector<ScreenRect>& rects, QImage& out) {
  if (out.size() != QSize(image.Width(), image.Height()) || out.format() != QImage::Format_RGB32) {
    out = ToQImage(image);
    return true;
  }
  for (const ScreenRect& r : rects) Convert(image, r, out);
  return false;
}

}  // namespace konvero::desktop::viewer

/*
 * Converts decoded screen pixels straight into a QImage's own buffer, with Qt's row stride, either
 * whole or only in given rectangles.
 */
#include "desktop/viewer/screen_qimage.h"

namespace konvero::desktop::viewer {

QImage ToQImage(const ScreenImage& image) {
  QImage out(image.Width(), image.Height(), QImage::Format_RGB32);
  ConvertArea(image, {0, 0, image.Width(), image.Height()}, out.bits(),
              static_cast<std::size_t>(out.bytesPerLine()), PixelOrder::kXrgb32);
  return out;
}

bool CopyRectsInto(const ScreenImage& image, const std::vector<ScreenRect>& rects, QImage& out) {
  // A null QImage has Format_Invalid, so a first call with one converts everything.
  if (out.size() != QSize(image.Width(), image.Height()) || out.format() != QImage::Format_RGB32) {
    out = ToQImage(image);
    return true;
  }
  ConvertAreas(image, rects, out.bits(), static_cast<std::size_t>(out.bytesPerLine()), PixelOrder::kXrgb32);
  return false;
}

}  // namespace konvero::desktop::viewer

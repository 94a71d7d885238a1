// Where a remote screen of W x H goes in a box of CW x CH: scaled down to fit
// (aspect kept, centred on the free axis; halves round to even) when it is larger in either
// direction, else unscaled and centred. Never enlarged.
#pragma once

#include <QRect>
#include <QSize>
#include <cmath>

namespace konvero::app {

inline QRect FitPicture(QSize screen, QSize box) {
  const int w = screen.width(), h = screen.height(), cw = box.width(), ch = box.height();
  if (w <= 0 || h <= 0 || cw <= 0 || ch <= 0) return {};
  if (cw < w || ch < h) {
    const double r = static_cast<double>(w) / h;
    if (static_cast<double>(w) / cw > static_cast<double>(h) / ch) {
      const int height = static_cast<int>(std::nearbyint(cw / r));
      return QRect(0, (ch - height) / 2, cw, height);
    }
    const int width = static_cast<int>(std::nearbyint(r * ch));
    return QRect((cw - width) / 2, 0, width, ch);
  }
  return QRect(std::max(0, (cw - w) / 2), std::max(0, (ch - h) / 2), w, h);
}

}  // namespace konvero::app

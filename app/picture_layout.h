// The layout of a presenter's picture in a participant's window. FitPicture: where a remote
// screen of W x H goes in a box of CW x CH: scaled down to fit (aspect kept, centred on the free axis; halves
// round to even) when it is larger in either direction, else unscaled and centred. Never enlarged.
#pragma once

#include <QRect>
#include <QSize>
#include <algorithm>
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

// The window size that shows a picture of `picture` as large as fits: 1:1 when the window can be
// that large within `room`, else the largest scaled-down picture (aspect kept) that fits. `chrome`
// is what the window adds around the picture (tool bar, tabs, status bar). The result is at least
// `minimum` (a small picture then sits 1:1 in the middle) and never larger than `room`.
inline QSize WindowSizeForPicture(QSize picture, QSize chrome, QSize room, QSize minimum) {
  if (picture.isEmpty() || room.isEmpty()) return minimum.boundedTo(room);
  const QSize whole = picture + chrome;
  QSize size = whole;
  if (whole.width() > room.width() || whole.height() > room.height()) {
    const QSize space = room - chrome;
    if (space.isEmpty()) return room;
    size = picture.scaled(space, Qt::KeepAspectRatio) + chrome;
  }
  return size.expandedTo(minimum).boundedTo(room);
}

}  // namespace konvero::app

// The viewer widget's cost per screen update: a 1920 x 1080 remote screen shown scaled into
// 1280 x 720 with smooth filtering. Each update changes one block of 5 % of the screen (432 x 240,
// at a new place each time); the widget's canvas finds the changed rows and redraws only them. The
// peer, measured in the same run, is one QPainter draw of the whole frame scaled the same way,
// which is what redrawing the picture on every update costs.
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app/desktop_viewer_widget.h"

namespace {

using Clock = std::chrono::steady_clock;

QImage Screen() {
  QImage image(1920, 1080, QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x)
      row[x] = qRgb((x / 8) & 0xFF, (y / 4) & 0xFF, ((x ^ y) >> 3) & 0xFF);
  }
  return image;
}

// Median seconds of `runs` timed calls.
template <class Fn>
double Median(int runs, Fn fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    fn(i);
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
  return times[static_cast<size_t>(runs / 2)];
}

}  // namespace

int main() {
  using konvero::app::ChangedAreaCanvas;
  QImage frame = Screen();
  const QRect target(0, 0, 1280, 720);
  constexpr int kRuns = 60;

  QImage whole_picture(target.size(), QImage::Format_RGB32);
  const double whole = Median(kRuns, [&](int) {
    QPainter painter(&whole_picture);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(target, frame);
  });

  QImage picture(target.size(), QImage::Format_RGB32), shown;
  QRegion overlay;
  {
    ChangedAreaCanvas first(picture, shown, overlay);
    first.StretchImage(frame, target, true);
  }
  const QSize block(432, 240);  // 5 % of 1920 x 1080
  auto change = [&](int i) {
    const QPoint at((i * 397) % (frame.width() - block.width()),
                    (i * 211) % (frame.height() - block.height()));
    QPainter p(&frame);
    p.fillRect(QRect(at, block), QColor::fromHsv((i * 37) % 360, 200, 220));
  };
  // The change itself is made outside the timed part: the decoder's work, not the viewer's.
  int next = 0;
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    change(next++);
    const auto start = Clock::now();
    {
      ChangedAreaCanvas canvas(picture, shown, overlay);
      canvas.StretchImage(frame, target, true);
    }
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + kRuns / 2, times.end());
  const double update = times[kRuns / 2];

  const double unchanged = Median(kRuns, [&](int) {
    ChangedAreaCanvas canvas(picture, shown, overlay);
    canvas.StretchImage(frame, target, true);
  });

  std::printf("viewer paint per update, 1920x1080 scaled into 1280x720 (median of %d):\n", kRuns);
  std::printf("  whole frame, one smooth QImage draw (peer): %8.3f ms\n", whole * 1e3);
  std::printf("  update changing 5%% of the screen:          %8.3f ms  ratio %.3f (target < 0.25)\n",
              update * 1e3, update / whole);
  std::printf("  update changing nothing (compare only):     %8.3f ms  ratio %.3f\n", unchanged * 1e3,
              unchanged / whole);
  return 0;
}

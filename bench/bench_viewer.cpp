// The viewer widget's cost per screen update: a 1920 x 1080 remote screen shown scaled into
// 1280 x 720 with smooth filtering. Each update changes one block of 5 % of the screen (432 x 240,
// at a new place each time) in the decoded screen; the viewer converts the rectangle the decoder
// reports into its 32-bit picture and the widget's canvas redraws only that part of the picture
// (no compare, no whole-frame copy). The peer, measured in the same run, is one QPainter draw of
// the whole frame scaled the same way, which is what redrawing the picture on every update costs.
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app/desktop_viewer_widget.h"
#include "desktop/viewer/screen_changes.h"
#include "desktop/viewer/screen_image.h"
#include "desktop/viewer/screen_qimage.h"

namespace {

using Clock = std::chrono::steady_clock;
using konvero::desktop::viewer::ScreenImage;
using konvero::desktop::viewer::ScreenRect;

// The decoded screen: 32-bit pixels (B, G, R, X).
ScreenImage Screen() {
  ScreenImage image(1920, 1080, 4);
  std::uint8_t* p = image.Pixels().data();
  for (int y = 0; y < image.Height(); ++y) {
    for (int x = 0; x < image.Width(); ++x, p += 4) {
      p[0] = static_cast<std::uint8_t>(((x ^ y) >> 3) & 0xFF);
      p[1] = static_cast<std::uint8_t>((y / 4) & 0xFF);
      p[2] = static_cast<std::uint8_t>((x / 8) & 0xFF);
    }
  }
  return image;
}

// What the decoder does for one update (not timed: the decoder's work, not the viewer's): fills
// a block and reports it.
ScreenRect Change(ScreenImage& image, int i) {
  const ScreenRect r{(i * 397) % (image.Width() - 432), (i * 211) % (image.Height() - 240), 432, 240};
  const QColor colour = QColor::fromHsv((i * 37) % 360, 200, 220);
  for (int y = r.y; y < r.Bottom(); ++y) {
    std::uint8_t* p = image.Pixels().data() + image.BytesPerRow() * y + 4 * r.x;
    for (int x = 0; x < r.width; ++x, p += 4) {
      p[0] = static_cast<std::uint8_t>(colour.blue());
      p[1] = static_cast<std::uint8_t>(colour.green());
      p[2] = static_cast<std::uint8_t>(colour.red());
    }
  }
  return r;
}

double Median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  using konvero::app::ChangedAreaCanvas;
  using konvero::app::ShownPicture;
  using konvero::desktop::viewer::CopyRectsInto;
  using konvero::desktop::viewer::ScreenChanges;
  ScreenImage screen = Screen();
  QImage frame = konvero::desktop::viewer::ToQImage(screen);
  const QRect target(0, 0, 1280, 720);
  constexpr int kRuns = 200;

  QImage whole_picture(target.size(), QImage::Format_RGB32);
  const auto whole_draw = [&] {
    QPainter painter(&whole_picture);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(target, frame);
  };

  QImage picture(target.size(), QImage::Format_RGB32);
  ShownPicture shown;
  QRegion overlay;
  ScreenChanges changes;
  changes.Add(frame.rect());
  const auto paint = [&] {
    ChangedAreaCanvas canvas(picture, shown, overlay);
    canvas.SetScreenChanges(changes);
    canvas.StretchImage(frame, target, true);
  };
  paint();  // the first picture, whole

  // Each run times the peer and the update back to back, so that a busy machine weighs on both
  // alike; the ratios are the medians of the runs' own ratios.
  std::vector<double> whole_times, paint_ratios, update_ratios, unchanged_ratios;
  const auto seconds = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = Clock::now();
    whole_draw();
    const auto t1 = Clock::now();
    const ScreenRect r = Change(screen, i);
    changes.Add(QRect(r.x, r.y, r.width, r.height));
    const auto t2 = Clock::now();
    CopyRectsInto(screen, {r}, frame);
    const auto t3 = Clock::now();
    paint();
    const auto t4 = Clock::now();
    paint();  // nothing changed since
    const auto t5 = Clock::now();
    const double whole = seconds(t0, t1);
    whole_times.push_back(whole);
    paint_ratios.push_back(seconds(t3, t4) / whole);
    update_ratios.push_back(seconds(t2, t4) / whole);
    unchanged_ratios.push_back(seconds(t4, t5) / whole);
  }

  std::printf("viewer paint per update, 1920x1080 scaled into 1280x720 (median of %d runs):\n", kRuns);
  std::printf("  whole frame, one smooth QImage draw (peer):     %8.3f ms\n", Median(whole_times) * 1e3);
  std::printf("  update changing 5%% of the screen, paint:        ratio %.3f (target < 0.25)\n",
              Median(paint_ratios));
  std::printf("  the same with the 32-bit conversion of its rect: ratio %.3f\n", Median(update_ratios));
  std::printf("  update changing nothing:                         ratio %.3f\n", Median(unchanged_ratios));
  return 0;
}

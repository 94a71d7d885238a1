// The widget that shows one desktop UI's picture: the UI paints into the
// widget's own picture through a canvas that redraws only what changed, and
// the widget forwards the pointer (and, when the control mode allows it, the
// keyboard) to the UI.
#pragma once

#include <QImage>
#include <QRegion>
#include <QSize>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>

#include "desktop/viewer/desktop_canvas.h"
#include "desktop/viewer/screen_changes.h"

namespace konvero::desktop::viewer {
class DesktopControlUI;
}  // namespace konvero::desktop::viewer

namespace konvero::app {

// Which state of the remote screen's picture a viewer's picture shows: its serial in the UI's
// ScreenChanges and its size. The default shows nothing known.
struct ShownPicture {
  std::uint64_t serial = 0;
  QSize size;
};

// A canvas over a picture that remembers which state of the remote screen it last showed. Told
// what changed since (SetScreenChanges), a whole-screen copy or stretch redraws only those areas
// plus whatever the pointer and the background covered last time, so an update that changed a
// few percent of the screen costs a few percent of a full redraw: nothing is compared and no
// copy of the screen is kept. Not told, or too far behind, it redraws everything.
class ChangedAreaCanvas final : public desktop::viewer::DesktopCanvas {
 public:
  // `picture` is what the widget shows; `shown` which state of the screen it shows (updated
  // here); `overlay` the picture areas drawn over the screen last time (updated here).
  ChangedAreaCanvas(QImage& picture, ShownPicture& shown, QRegion& overlay);
  ~ChangedAreaCanvas() override;

  void CopyRect(const QImage& image, const QRect& area) override;
  void StretchImage(const QImage& image, const QRect& target, bool smooth) override;
  void Combine(const QImage& image, const QRect& source, QPoint at,
               desktop::viewer::PointerRasterOp op) override;
  void FillRect(const QRect& area, QRgb colour) override;
  void DrawEllipse(const QRect& box, QRgb brush, QRgb pen) override;
  void DrawRectangle(const QRect& box, QRgb brush, QRgb pen) override;
  void DrawLine(QPoint from, QPoint to, QRgb pen) override;
  void SetScreenChanges(const desktop::viewer::ScreenChanges& changes) override;

  // Picture areas this pass changed.
  const QRegion& Touched() const { return touched_; }

 private:
  // Source areas (in source pixels) inside `within` to draw: those changed since the shown state
  // (all of `within` when that is unknown) and those under last pass's overlay.
  QRegion TakeChanges(const QImage& image, const QRect& within, double scale_x, double scale_y);
  void Overdraw(const QRect& area);

  QImage& picture_;
  ShownPicture& shown_;
  QRegion& overlay_;
  QRegion old_overlay_;
  QRegion touched_;
  // What this pass was told and covered of the screen's picture.
  std::uint64_t serial_ = 0;      // the state it draws (0: not told)
  std::optional<QRegion> since_;  // source areas changed after the shown state, when known
  QRegion covered_;               // source areas drawn up to date this pass
  QSize source_size_;
  QPainter painter_;
};

class DesktopViewerWidget final : public QWidget, public desktop::viewer::DesktopViewerPort {
 public:
  explicit DesktopViewerWidget(QWidget* parent = nullptr);
  ~DesktopViewerWidget() override;

  desktop::viewer::DesktopControlUI* ui() const { return ui_; }
  // The picture as shown (for tests and screenshots).
  const QImage& Picture() const { return picture_; }
  // Redraws the whole picture from the UI.
  void RedrawAll();

  // ---- DesktopViewerPort
  // Device pixels: the picture is drawn at the screen's resolution.
  int Width() const override { return qRound(width() * devicePixelRatioF()); }
  int Height() const override { return qRound(height() * devicePixelRatioF()); }
  void Repaint(const std::function<void(desktop::viewer::DesktopCanvas& canvas)>& draw) override;
  int CursorShape() const override { return cursor_shape_; }
  void SetCursorShape(int shape) override;
  bool WindowIsForeground() const override;
  bool PointerOverViewer() const override;
  std::optional<ScrollBox> ScrollBoxState() const override;
  void SetScrollPositions(int horizontal, int vertical) override;
  void BringToFront() override;
  void UIChanged(desktop::viewer::DesktopControlUI* ui) override;

  // The text drawn over the picture when the host refuses this viewer.
  static constexpr const char* kNoAccessText = "No access to the remote desktop";
  void SetNoAccess(bool value);
  bool NoAccess() const { return no_access_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;

 private:
  void ForwardKey(QKeyEvent* event, bool down);

  desktop::viewer::DesktopControlUI* ui_ = nullptr;
  QImage picture_;      // what is shown, the widget's size
  ShownPicture shown_;  // the state of the remote screen picture_ shows
  QRegion overlay_;
  int cursor_shape_ = 0;
  bool no_access_ = false;
};

}  // namespace konvero::app

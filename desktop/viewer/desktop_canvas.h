// Where a desktop UI paints the remote screen, and what it needs from the
// viewer that shows it. The painter implementation works on any QPaintDevice
// (a QImage, or a widget's backing image).
#pragma once

#include <QImage>
#include <QPainter>
#include <QRect>
#include <QRegion>
#include <atomic>
#include <functional>
#include <optional>

namespace konvero::desktop::viewer {

class DesktopControlUI;
class ScreenChanges;

// How a pointer bitmap combines with the picture under it.
enum class PointerRasterOp { kAnd, kXor, kOr };

// The painter's raster operation of a pointer mask's operation.
constexpr QPainter::CompositionMode CompositionModeOf(PointerRasterOp op) {
  switch (op) {
    case PointerRasterOp::kAnd:
      return QPainter::RasterOp_SourceAndDestination;
    case PointerRasterOp::kXor:
      return QPainter::RasterOp_SourceXorDestination;
    case PointerRasterOp::kOr:
      break;
  }
  return QPainter::RasterOp_SourceOrDestination;
}

class DesktopCanvas {
 public:
  virtual ~DesktopCanvas() = default;
  // Copies `area` of `image` to the same place on the canvas, unscaled.
  virtual void CopyRect(const QImage& image, const QRect& area) = 0;
  // Draws all of `image` into `target`, resampled smoothly or by nearest pixel.
  virtual void StretchImage(const QImage& image, const QRect& target, bool smooth) = 0;
  // Combines `source` of `image` with the canvas at `at`.
  virtual void Combine(const QImage& image, const QRect& source, QPoint at, PointerRasterOp op) = 0;
  virtual void FillRect(const QRect& area, QRgb colour) = 0;
  virtual void DrawEllipse(const QRect& box, QRgb brush, QRgb pen) = 0;
  virtual void DrawRectangle(const QRect& box, QRgb brush, QRgb pen) = 0;
  virtual void DrawLine(QPoint from, QPoint to, QRgb pen) = 0;
  // Before the remote screen's picture is drawn (copied or stretched) on this pass: what changed
  // in it, update by update. A canvas that keeps what it showed may then redraw only the areas
  // changed since; without this call it draws everything it is asked to. The default ignores it.
  virtual void SetScreenChanges(const ScreenChanges& /*changes*/) {}
};

// A canvas over a QPainter; remembers every area it touched.
class PainterCanvas final : public DesktopCanvas {
 public:
  explicit PainterCanvas(QPainter& painter) : painter_(painter) {}

  void CopyRect(const QImage& image, const QRect& area) override;
  void StretchImage(const QImage& image, const QRect& target, bool smooth) override;
  void Combine(const QImage& image, const QRect& source, QPoint at, PointerRasterOp op) override;
  void FillRect(const QRect& area, QRgb colour) override;
  void DrawEllipse(const QRect& box, QRgb brush, QRgb pen) override;
  void DrawRectangle(const QRect& box, QRgb brush, QRgb pen) override;
  void DrawLine(QPoint from, QPoint to, QRgb pen) override;

  const QRegion& Touched() const { return touched_; }

 private:
  QPainter& painter_;
  QRegion touched_;
};

// Cursor shapes a viewer shows: the standard cursor indexes (0 to -22, see
// standard_cursors.h) and the program's own pointer.
inline constexpr int kPointCursor = 200;

// What a desktop UI needs from the viewer widget that shows its picture.
class DesktopViewerPort {
 public:
  struct ScrollBar {
    bool visible = false;
    int position = 0;
  };
  struct ScrollBox {
    ScrollBar horizontal, vertical;
    int width = 0, height = 0;
  };

  // A viewer that goes away while a UI shows on it detaches from that UI.
  virtual ~DesktopViewerPort();
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  // Runs `draw` with a canvas over the viewer's picture, then shows what it touched.
  virtual void Repaint(const std::function<void(DesktopCanvas& canvas)>& draw) = 0;
  virtual int CursorShape() const = 0;
  virtual void SetCursorShape(int shape) = 0;
  // Makes a new cursor shape show at once, without waiting for the pointer to move.
  virtual void RefreshPointer() {}
  // The window holding the viewer is the active one.
  virtual bool WindowIsForeground() const = 0;
  // The local pointer stands over the viewer.
  virtual bool PointerOverViewer() const = 0;
  // The scroll box around the viewer, when it sits in one without filling it.
  virtual std::optional<ScrollBox> ScrollBoxState() const { return std::nullopt; }
  virtual void SetScrollPositions(int /*horizontal*/, int /*vertical*/) {}
  // Restores the window if minimised and brings it to the front.
  virtual void BringToFront() {}
  // The UI shown by this viewer changed (none: detached).
  virtual void UIChanged(DesktopControlUI* /*ui*/) {}

 private:
  friend class DesktopControlUI;
  std::atomic<DesktopControlUI*> shown_by_{nullptr};  // set by the UI's SetViewer
};

}  // namespace konvero::desktop::viewer

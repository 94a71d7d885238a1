/*
 * Paints through a borrowed QPainter and adds the area of each draw to one region, from which the
 * user of the canvas learns what to show. Picture copies and pointer masks change the composition
 * mode for a single draw and then put SourceOver back, the mode the fills and outlines are drawn
 * in.
 */
#include "desktop/viewer/desktop_canvas.h"

namespace konvero::desktop::viewer {

void PainterCanvas::CopyRect(const QImage& image, const QRect& area) {
  if (area.isEmpty()) return;
  // Source mode replaces the pixels underneath, alpha included, instead of blending with them.
  painter_.setCompositionMode(QPainter::CompositionMode_Source);
  painter_.drawImage(area.topLeft(), image, area);
  painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
  touched_ += area;
}

void PainterCanvas::StretchImage(const QImage& image, const QRect& target, bool smooth) {
  painter_.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
  painter_.setCompositionMode(QPainter::CompositionMode_Source);
  painter_.drawImage(target, image);
  painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter_.setRenderHint(QPainter::SmoothPixmapTransform, false);
  touched_ += target;
}

void PainterCanvas::Combine(const QImage& image, const QRect& source, QPoint at, PointerRasterOp op) {
  painter_.setCompositionMode(CompositionModeOf(op));
  painter_.drawImage(at, image, source);
  painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
  touched_ += QRect(at, source.size());
}

void PainterCanvas::FillRect(const QRect& area, QRgb colour) {
  if (area.isEmpty()) return;
  painter_.fillRect(area, QColor::fromRgb(colour));
  touched_ += area;
}

void PainterCanvas::DrawEllipse(const QRect& box, QRgb brush, QRgb pen) {
  painter_.setBrush(QColor::fromRgb(brush));
  painter_.setPen(QColor::fromRgb(pen));
  painter_.drawEllipse(box);
  // A one-pixel outline reaches one pixel past the box on the right and bottom: a 10x10 box paints
  // 11x11, so the touched area grows to match.
  touched_ += box.adjusted(0, 0, 1, 1);
}

void PainterCanvas::DrawRectangle(const QRect& box, QRgb brush, QRgb pen) {
  painter_.setBrush(QColor::fromRgb(brush));
  painter_.setPen(QColor::fromRgb(pen));
  painter_.drawRect(box);
  touched_ += box.adjusted(0, 0, 1, 1);
}

void PainterCanvas::DrawLine(QPoint from, QPoint to, QRgb pen) {
  painter_.setPen(QColor::fromRgb(pen));
  painter_.drawLine(from, to);
  // The ends may come in either order; normalized() keeps a line drawn leftwards or upwards from
  // giving an invalid rectangle.
  touched_ += QRect(from, to).normalized().adjusted(0, 0, 1, 1);
}

}  // namespace konvero::desktop::viewer

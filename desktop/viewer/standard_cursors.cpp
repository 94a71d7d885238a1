/*
 * Draws the standard cursors as vector paths and turns them into bitmap pairs, and separately maps
 * the same indexes to Qt's window cursor shapes. For bitmaps, an index first selects a path with
 * its hot spot, then that one path is painted into both a mask and an image. The two lookups share
 * no state and differ in detail: several cursors drawn alike get distinct Qt shapes, and an
 * unknown index yields no bitmaps but still yields an arrow shape.
 */
#include "desktop/viewer/standard_cursors.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace konvero::desktop::viewer {

namespace {

// Paths are given in pixels of this square and are not scaled. The largest coordinate in use is
// 28, so a larger shape needs a larger side or it is clipped.
constexpr int kSide = 32;

QPainterPath Arrow() {
  QPainterPath p;
  p.addPolygon(QPolygonF({{0, 0}, {0, 17}, {4.5, 13}, {7.5, 19.5}, {10, 18.5}, {7, 12}, {12, 12}, {0, 0}}));
  return p;
}

// A double-headed arrow from (x1,y1) to (x2,y2).
QPainterPath DoubleArrow(QPointF a, QPointF b) {
  QPainterPath p;
  QLineF line(a, b);
  QLineF unit = line.unitVector();
  // `d` points from `a` to `b` and `n` is `d` turned by a quarter. For (4,15.5) to (27,15.5), d is
  // (1,0) and n is (0,1).
  QPointF d(unit.dx(), unit.dy()), n(-unit.dy(), unit.dx());
  // `dir` leads from the tip back along the shaft, hence -d for the second head. A tip at (4,15.5)
  // gets its base corners at (9,19.5) and (9,11.5).
  auto head = [&](QPointF tip, QPointF dir) {
    p.addPolygon(QPolygonF({tip, tip + dir * 5 + n * 4, tip + dir * 5 - n * 4, tip}));
  };
  head(a, d);
  head(b, -d);
  // The shaft is 3 wide and runs between the two head bases, x 9 to 22 in that example, so the
  // ends must lie more than 10 apart.
  p.addPolygon(QPolygonF({a + d * 5 + n * 1.5, b - d * 5 + n * 1.5, b - d * 5 - n * 1.5, a + d * 5 - n * 1.5,
                          a + d * 5 + n * 1.5}));
  // Merged into one outline; otherwise the pen would also stroke the edges where heads and shaft
  // meet.
  return p.simplified();
}

QPainterPath Rect(double x, double y, double w, double h) {
  QPainterPath p;
  p.addRect(x, y, w, h);
  return p;
}

struct Drawing {
  QPainterPath shape;
  int hot_x, hot_y;
};

std::optional<Drawing> DrawingFor(int index) {
  switch (index) {
    case kCursorDefault:
    case kCursorArrow:
    case kCursorDrag:
    case kCursorMultiDrag:
    case kCursorAppStart:
    case kCursorHelp:
    case kCursorSQLWait:
      return Drawing{Arrow(), 0, 0};
    case kCursorNone:
      // An empty shape is still a result: the caller gets bitmaps that cover nothing, unlike the
      // nullopt of an unknown index.
      return Drawing{QPainterPath(), 0, 0};
    case kCursorCross:
      return Drawing{(Rect(15, 4, 2, 24) + Rect(4, 15, 24, 2)).simplified(), 15, 15};
    case kCursorIBeam:
      return Drawing{(Rect(15, 5, 2, 22) + Rect(11, 4, 10, 2) + Rect(11, 26, 10, 2)).simplified(), 15, 15};
    case kCursorSizeNS:
    case kCursorVSplit:
      return Drawing{DoubleArrow({15.5, 4}, {15.5, 27}), 15, 15};
    case kCursorSizeWE:
    case kCursorHSplit:
      return Drawing{DoubleArrow({4, 15.5}, {27, 15.5}), 15, 15};
    case kCursorSizeNESW:
      // y grows downwards, so this runs from upper right to lower left.
      return Drawing{DoubleArrow({25, 6}, {6, 25}), 15, 15};
    case kCursorSizeNWSE:
      return Drawing{DoubleArrow({6, 6}, {25, 25}), 15, 15};
    case kCursorSize:
    case kCursorSizeAll:
      return Drawing{(DoubleArrow({15.5, 4}, {15.5, 27}) + DoubleArrow({4, 15.5}, {27, 15.5})).simplified(),
                     15, 15};
    case kCursorUpArrow: {
      QPainterPath p;
      p.addPolygon(
          QPolygonF({{15.5, 2}, {23, 11}, {18, 11}, {18, 28}, {13, 28}, {13, 11}, {8, 11}, {15.5, 2}}));
      return Drawing{p, 15, 2};
    }
    case kCursorHourGlass: {
      QPainterPath p;
      p.addPolygon(QPolygonF({{8, 4},
                              {23, 4},
                              {23, 7},
                              {17, 15.5},
                              {23, 24},
                              {23, 27},
                              {8, 27},
                              {8, 24},
                              {14, 15.5},
                              {8, 7},
                              {8, 4}}));
      return Drawing{p, 15, 15};
    }
    case kCursorNo:
    case kCursorNoDrop: {
      QPainterPath ring;
      ring.addEllipse(QPointF(15.5, 15.5), 11, 11);
      QPainterPath hole;
      hole.addEllipse(QPointF(15.5, 15.5), 8, 8);
      QPainterPath bar;
      bar.addPolygon(QPolygonF({{8.5, 10.5}, {10.5, 8.5}, {22.5, 20.5}, {20.5, 22.5}, {8.5, 10.5}}));
      // Radius 11 less radius 8 leaves a band 3 wide; the bar crosses it from upper left to lower
      // right.
      return Drawing{((ring - hole) + bar).simplified(), 15, 15};
    }
    case kCursorHandPoint: {
      QPainterPath p = Rect(9, 1, 4, 14) + Rect(5, 12, 16, 14);
      p.addRoundedRect(13, 9, 4, 6, 2, 2);
      p.addRoundedRect(17, 10, 4, 6, 2, 2);
      p.addPolygon(QPolygonF({{5, 17}, {1, 13}, {3, 11}, {7, 14}, {5, 17}}));
      return Drawing{p.simplified(), 10, 1};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<CursorBitmaps> StandardCursorBitmaps(int index) {
  std::optional<Drawing> drawing = DrawingFor(index);
  if (!drawing) return std::nullopt;
  CursorBitmaps c;
  c.hot_x = drawing->hot_x;
  c.hot_y = drawing->hot_y;
  c.image = QImage(kSide, kSide, QImage::Format_RGB32);
  c.image.fill(Qt::black);
  c.mask = QImage(kSide, kSide, QImage::Format_RGB32);
  // All white means the screen shows through everywhere, which is the final state when the shape
  // is empty.
  c.mask.fill(Qt::white);
  if (!drawing->shape.isEmpty()) {
    QPen outline(Qt::black, 1.0);
    {
      QPainter p(&c.mask);  // black wherever the cursor covers the screen
      // Smoothed edges would put greys into the mask, which is meant to hold just black and white.
      p.setRenderHint(QPainter::Antialiasing, false);
      p.setPen(outline);
      p.setBrush(Qt::black);
      p.drawPath(drawing->shape);
    }
    {
      QPainter p(&c.image);  // white body with a black outline
      p.setRenderHint(QPainter::Antialiasing, false);
      // Same pen and path as for the mask, so the outline's pixels are covered there too and do
      // not get lost.
      p.setPen(outline);
      p.setBrush(Qt::white);
      p.drawPath(drawing->shape);
    }
  }
  return c;
}

Qt::CursorShape QtCursorShapeFor(int index) {
  switch (index) {
    case kCursorNone:
      return Qt::BlankCursor;
    case kCursorCross:
      return Qt::CrossCursor;
    case kCursorIBeam:
      return Qt::IBeamCursor;
    case kCursorSizeNESW:
      return Qt::SizeBDiagCursor;
    case kCursorSizeNS:
      return Qt::SizeVerCursor;
    case kCursorSizeNWSE:
      return Qt::SizeFDiagCursor;
    case kCursorSizeWE:
      return Qt::SizeHorCursor;
    case kCursorUpArrow:
      return Qt::UpArrowCursor;
    case kCursorHourGlass:
    case kCursorSQLWait:
      return Qt::WaitCursor;
    case kCursorDrag:
    case kCursorMultiDrag:
      return Qt::DragCopyCursor;
    case kCursorNoDrop:
    case kCursorNo:
      return Qt::ForbiddenCursor;
    case kCursorHSplit:
      return Qt::SplitHCursor;
    case kCursorVSplit:
      return Qt::SplitVCursor;
    case kCursorAppStart:
      return Qt::BusyCursor;
    case kCursorHelp:
      return Qt::WhatsThisCursor;
    case kCursorHandPoint:
      return Qt::PointingHandCursor;
    case kCursorSize:
    case kCursorSizeAll:
      return Qt::SizeAllCursor;
    default:
      // Also reached by kCursorDefault, kCursorArrow and indexes out of range.
      return Qt::ArrowCursor;
  }
}

}  // namespace konvero::desktop::viewer

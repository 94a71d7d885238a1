/*
 * Each function paints one picture with QPainter on a fresh transparent pixmap and returns it;
 * nothing is cached between calls. Blank sets up twice the resolution, so the shapes are given in
 * logical units, and the ButtonLook helpers choose ink and background for the tool-bar pictures.
 * LabelledToolPicture lays a finished ToolButtonPicture under its label, and Monitor gives the
 * tool glyphs, header, start page and icon their common shape. AppIcon alone does without Blank
 * and scales one 48-unit drawing to several real pixel sizes. Qt needs its GUI application object
 * before any of these pixmaps can be made.
 */
#include "app/window_art.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace konvero::app {

namespace {

constexpr qreal kRatio = 2.0;  // pictures are drawn at twice their size

// `size` is in logical units: 35 x 36 gives a pixmap of 70 x 72 pixels that still paints as 35 x
// 36. The ratio has to be set before a painter opens on the pixmap, or the shapes would fill only
// its top left quarter.
QPixmap Blank(QSize size, const QColor& fill = Qt::transparent) {
  QPixmap pixmap(size * kRatio);
  pixmap.setDevicePixelRatio(kRatio);
  pixmap.fill(fill);
  return pixmap;
}

// The switch has no default label, so a compiler can warn when a new look is not handled. kNormal
// leaves through the last return.
QColor GlyphColour(ButtonLook look) {
  switch (look) {
    case ButtonLook::kDisabled:
      return QColor(0x8C, 0x8C, 0x8C);
    case ButtonLook::kHot:
      return QColor(0x1F, 0x5F, 0xA8);
    case ButtonLook::kPressed:
      return QColor(0xFF, 0xFF, 0xFF);
    case ButtonLook::kNormal:
      break;
  }
  return QColor(0x2B, 0x2B, 0x2B);
}

void ButtonBackground(QPainter& p, const QRectF& r, ButtonLook look) {
  switch (look) {
    case ButtonLook::kHot:
      p.fillRect(r, QColor(0xD6, 0xD6, 0xD6));
      break;
    case ButtonLook::kPressed:
      p.fillRect(r, QColor(0x4A, 0x6F, 0x96));
      break;
    // Normal and disabled share this grey, so on the tool bar only the ink tells them apart.
    default:
      p.fillRect(r, QColor(0xB7, 0xB7, 0xB7));
      break;
  }
}

// A monitor outline with its stand, inside `r`.
void Monitor(QPainter& p, const QRectF& r) {
  // The screen takes the top 72 % of the height, about 13 of the tool glyph's 18 units, and the
  // stand gets the rest. Pen and brush are the caller's. The foot stays 8 units wide however large
  // `r` is.
  const QRectF screen(r.left(), r.top(), r.width(), r.height() * 0.72);
  p.drawRoundedRect(screen, 1.5, 1.5);
  p.drawLine(QPointF(r.center().x(), screen.bottom()), QPointF(r.center().x(), r.bottom() - 1));
  p.drawLine(QPointF(r.center().x() - 4, r.bottom() - 0.5), QPointF(r.center().x() + 4, r.bottom() - 0.5));
}

void Arrow(QPainter& p, QPointF from, QPointF to) {
  p.drawLine(from, to);
  // `d` is the unit vector along the shaft and `n` the same turned by a quarter. From (17.5, 19)
  // to (17.5, 11.5), d is (0, -1) and n is (1, 0), so the head's strokes end at (21, 15) and (14,
  // 15). The two points must differ, as their distance is the divisor.
  const QPointF d = (to - from) / std::hypot(to.x() - from.x(), to.y() - from.y());
  const QPointF n(-d.y(), d.x());
  p.drawLine(to, to - d * 3.5 + n * 3.5);
  p.drawLine(to, to - d * 3.5 - n * 3.5);
}

}  // namespace

QPixmap ToolButtonPicture(ToolGlyph glyph, ButtonLook look) {
  const QSize size = glyph == ToolGlyph::kAbout ? QSize(36, 36) : QSize(35, 36);
  QPixmap pixmap = Blank(size);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  ButtonBackground(p, QRectF(QPointF(0, 0), QSizeF(size)), look);
  const QColor ink = GlyphColour(look);
  p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  // Centred on 17.5, the middle of a 35 wide picture; the arrows and the cross are placed about
  // the same line and stay inside the monitor's screen.
  const QRectF monitor(8.5, 8.5, 18, 18);
  switch (glyph) {
    case ToolGlyph::kStartSession:
      Monitor(p, monitor);
      Arrow(p, QPointF(17.5, 19), QPointF(17.5, 11.5));  // sharing out
      break;
    case ToolGlyph::kJoinSession:
      Monitor(p, monitor);
      Arrow(p, QPointF(17.5, 10.5), QPointF(17.5, 18));  // coming in
      break;
    case ToolGlyph::kLeaveSession:
      Monitor(p, monitor);
      p.drawLine(QPointF(13.5, 11), QPointF(21.5, 18));
      p.drawLine(QPointF(21.5, 11), QPointF(13.5, 18));
      break;
    case ToolGlyph::kFullScreen: {
      // Each corner gets two strokes of 5 units running inwards. y grows downwards, so the top
      // corners add to y and the bottom ones subtract.
      const QRectF f(9.5, 10.5, 16, 15);
      p.drawLine(f.topLeft(), f.topLeft() + QPointF(5, 0));
      p.drawLine(f.topLeft(), f.topLeft() + QPointF(0, 5));
      p.drawLine(f.topRight(), f.topRight() - QPointF(5, 0));
      p.drawLine(f.topRight(), f.topRight() + QPointF(0, 5));
      p.drawLine(f.bottomLeft(), f.bottomLeft() + QPointF(5, 0));
      p.drawLine(f.bottomLeft(), f.bottomLeft() - QPointF(0, 5));
      p.drawLine(f.bottomRight(), f.bottomRight() - QPointF(5, 0));
      p.drawLine(f.bottomRight(), f.bottomRight() - QPointF(0, 5));
      break;
    }
    case ToolGlyph::kAbout: {
      // Centred on 18, the middle of this glyph's 36 wide picture.
      p.drawEllipse(QRectF(9, 9, 18, 18));
      QFont font("DejaVu Sans");
      // Pixels rather than points, so the mark fits its circle whatever the screen's DPI.
      font.setPixelSize(13);
      font.setBold(true);
      p.setFont(font);
      p.drawText(QRectF(9, 9, 18, 18), Qt::AlignCenter, "?");
      break;
    }
  }
  return pixmap;
}

QPixmap LabelledToolPicture(ToolGlyph glyph, const QString& label, QSize size, ButtonLook look) {
  QPixmap pixmap = Blank(size);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  ButtonBackground(p, QRectF(QPointF(0, 0), QSizeF(size)), look);
  // This picture brings its own background, in the same colour for the same look, so no edge shows
  // where it is laid over this one.
  const QPixmap glyph_picture = ToolButtonPicture(glyph, look);
  // size() counts real pixels, 70 x 72; dividing by the ratio gives the 35 x 36 needed for
  // centring.
  const QSizeF glyph_size = QSizeF(glyph_picture.size()) / glyph_picture.devicePixelRatio();
  p.drawPixmap(QPointF((size.width() - glyph_size.width()) / 2, -2), glyph_picture);
  QFont font("DejaVu Sans");
  font.setPixelSize(11);
  p.setFont(font);
  p.setPen(GlyphColour(look));
  // The glyph picture reaches down to y = 34 and the label begins at 32, so the label has to be
  // drawn second or its top would be covered.
  p.drawText(QRectF(0, 32, size.width(), size.height() - 33), Qt::AlignHCenter | Qt::AlignTop, label);
  return pixmap;
}

QPixmap TextButtonPicture(const QString& text, QSize size, ButtonLook look) {
  QPixmap pixmap = Blank(size);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(QPointF(0, 0), QSizeF(size)).adjusted(1, 1, -1, -1);
  QColor fill(0x2F, 0x6E, 0xB5);
  if (look == ButtonLook::kPressed) fill = QColor(0x22, 0x52, 0x88);
  if (look == ButtonLook::kHot) fill = QColor(0x3B, 0x82, 0xD0);
  if (look == ButtonLook::kDisabled) fill = QColor(0xA8, 0xA8, 0xA8);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(r, 4, 4);
  QFont font("DejaVu Sans");
  font.setPixelSize(14);
  font.setBold(true);
  p.setFont(font);
  p.setPen(Qt::white);
  // A pressed button's text moves one unit right and down while its box stays in place.
  p.drawText(r.translated(look == ButtonLook::kPressed ? QPointF(1, 1) : QPointF()), Qt::AlignCenter, text);
  return pixmap;
}

QPixmap CloseBoxPicture(ButtonLook look) {
  QPixmap pixmap = Blank(QSize(13, 12));
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box(0.5, 0.5, 12, 11);
  QColor ink(0xE0, 0xE0, 0xE0);
  if (look == ButtonLook::kHot) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xC8, 0x3C, 0x3C));
    p.drawRoundedRect(box, 2, 2);
    ink = Qt::white;
  } else if (look == ButtonLook::kPressed) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x8E, 0x22, 0x22));
    p.drawRoundedRect(box, 2, 2);
    ink = QColor(0xF0, 0xF0, 0xF0);
  } else {
    // Normal and disabled: no box, just a dark cross on the transparent picture, so the tab's own
    // colour shows through.
    ink = QColor(0x40, 0x40, 0x40);
  }
  p.setPen(QPen(ink, 1.5, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(3.5, 3), QPointF(9.5, 9));
  p.drawLine(QPointF(9.5, 3), QPointF(3.5, 9));
  return pixmap;
}

QPixmap HeaderPicture(QSize size, const QString& title) {
  QPixmap pixmap = Blank(size);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Both ends have y = 0, so the colour changes from left to right only.
  QLinearGradient shade(0, 0, size.width(), 0);
  shade.setColorAt(0, QColor(0x60, 0x7B, 0x95));
  shade.setColorAt(1, QColor(0x2E, 0x45, 0x5C));
  p.fillRect(QRectF(QPointF(0, 0), QSizeF(size)), shade);
  p.setPen(QPen(QColor(255, 255, 255, 200), 1.6));
  // Centred in the height: in a header 60 high the monitor starts at y = 17.
  Monitor(p, QRectF(14, (size.height() - 26) / 2.0, 28, 26));
  QFont font("DejaVu Sans");
  font.setPixelSize(20);
  font.setBold(true);
  p.setFont(font);
  p.setPen(Qt::white);
  // The title starts 12 units after the monitor's right edge at 42 and stops 6 short of the
  // header's end. It is not shortened to fit.
  p.drawText(QRectF(54, 0, size.width() - 60, size.height()), Qt::AlignVCenter | Qt::AlignLeft, title);
  return pixmap;
}

QPixmap StartPicture() {
  const QSize size(260, 200);
  QPixmap pixmap = Blank(size);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(255, 255, 255, 230), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  Monitor(p, QRectF(70, 20, 120, 110));
  p.setPen(QPen(QColor(255, 255, 255, 150), 2, Qt::SolidLine, Qt::RoundCap));
  // Three arcs about the same centre, (130, 66), with radii 22, 34 and 46: each step moves the
  // corner out by 12 and adds 24 to the side. Qt counts angles in sixteenths of a degree, so each
  // arc runs from 30 to 150 degrees, over the top.
  for (int i = 0; i < 3; ++i)
    p.drawArc(QRectF(108 - i * 12, 44 - i * 12, 44 + i * 24, 44 + i * 24), 30 * 16, 120 * 16);
  QFont font("DejaVu Sans");
  font.setPixelSize(16);
  font.setBold(true);
  p.setFont(font);
  p.setPen(Qt::white);
  p.drawText(QRectF(0, 150, size.width(), 24), Qt::AlignCenter, "Present, or join a meeting");
  font.setPixelSize(12);
  font.setBold(false);
  p.setFont(font);
  p.setPen(QColor(255, 255, 255, 200));
  p.drawText(QRectF(0, 174, size.width(), 20), Qt::AlignCenter, "with the buttons above");
  return pixmap;
}

QCursor PointCursor() {
  QPixmap pixmap = Blank(QSize(16, 16));
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // A small round dot with a ring: where the remote pointer is not drawn by the local one.
  p.setPen(QPen(Qt::black, 1));
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(4.5, 4.5, 7, 7));
  p.setBrush(Qt::black);
  p.setPen(Qt::NoPen);
  p.drawEllipse(QRectF(6.5, 6.5, 3, 3));
  p.end();
  // The hot spot is in logical units, at the centre of both circles: 4.5 + 3.5 and 6.5 + 1.5 are
  // both 8.
  return QCursor(pixmap, 8, 8);
}

QIcon AppIcon() {
  QIcon icon;
  for (int side : {16, 32, 48, 64, 128}) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The shapes below are laid out in a 48-unit square. At side 16 the factor is a third, which
    // makes the 3-unit pen one pixel wide.
    p.scale(side / 48.0, side / 48.0);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2F, 0x6E, 0xB5));
    p.drawRoundedRect(QRectF(2, 2, 44, 44), 9, 9);
    p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    Monitor(p, QRectF(10, 11, 28, 26));
    // The painter would otherwise still be open on the pixmap while the icon takes it.
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace konvero::app

/*
 * A button whose look is chosen anew at each paint. The mouse handlers, the setters and
 * changeEvent merely record state and call update(); paintEvent then asks Choose which picture or
 * frame fits the pressed, hot and enabled states and the pictures that are set. A picture replaces
 * the whole drawing, whereas a frame goes on to the caption, on_draw_button and the focus
 * rectangle. The functions at the end build ready sets of pictures for tool and text buttons.
 */
#include "app/image_button.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QStyle>
#include <QStyleOptionFocusRect>

namespace konvero::app {

ImageButton::ImageButton(QWidget* parent)
    : QAbstractButton(parent),
      color_(palette().color(QPalette::Base)),
      frame_color_(palette().color(QPalette::Dark)) {
  setAttribute(Qt::WA_Hover);
  setMouseTracking(true);
  // Every click flips Down (connected first, so it runs before the click's own handlers).
  connect(this, &QAbstractButton::clicked, this, [this] { SetDown(!down_); });
}

void ImageButton::SetPictures(Pictures pictures) {
  pictures_ = std::move(pictures);
  // Uses the device-independent size: a 70x70 pixmap with a pixel ratio of 2 makes a 35x35 button.
  // Without a normal picture the size stays as it was.
  if (pictures_.Has(ButtonLook::kNormal))
    setFixedSize(pictures_.Of(ButtonLook::kNormal).deviceIndependentSize().toSize());
  update();
}

void ImageButton::SetColor(const QColor& c) {
  color_ = c;
  update();
}

void ImageButton::SetFrameColor(const QColor& c) {
  frame_color_ = c;
  update();
}

void ImageButton::SetDown(bool value) {
  if (down_ == value) return;
  down_ = value;
  update();
}

void ImageButton::SetStayDown(bool value) {
  stay_down_ = value;
  update();
}

bool ImageButton::Pressed() const {
  // Down flips on each click in both modes, but it affects the look only with stay_down_;
  // otherwise the look follows the mouse through isDown().
  return stay_down_ ? down_ : isDown();
}

// The order of the tests sets the priority. Disabled wins, but only if it has a picture; otherwise
// the button is drawn as if enabled. Hot without a hot picture falls back to normal, while pressed
// without a pressed picture gets a frame even when a normal picture exists. With just normal and
// pressed pictures, pressed=false and hot=true passes the first four tests and ends at
// kNormalPicture.
ImageButton::Drawn ImageButton::Choose(bool pressed, bool hot, bool disabled, const Pictures& pictures) {
  if (disabled && pictures.Has(ButtonLook::kDisabled)) return Drawn::kDisabledPicture;
  if (!pressed && !hot) return pictures.Has(ButtonLook::kNormal) ? Drawn::kNormalPicture : Drawn::kFrame;
  if (!pressed && pictures.Has(ButtonLook::kHot)) return Drawn::kHotPicture;
  if (pressed) return pictures.Has(ButtonLook::kPressed) ? Drawn::kPressedPicture : Drawn::kPressedFrame;
  return pictures.Has(ButtonLook::kNormal) ? Drawn::kNormalPicture : Drawn::kFrame;
}

ImageButton::Drawn ImageButton::CurrentDrawing() const {
  return Choose(Pressed(), hot_, !isEnabled(), pictures_);
}

QSize ImageButton::sizeHint() const {
  if (pictures_.Has(ButtonLook::kNormal))
    return pictures_.Of(ButtonLook::kNormal).deviceIndependentSize().toSize();
  // Room around the caption: text of 60x16 asks for 84x28.
  return fontMetrics().size(Qt::TextSingleLine, text()) + QSize(24, 12);
}

void ImageButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QRect r = rect();
  const bool pressed = Pressed();
  const Drawn drawn = CurrentDrawing();
  switch (drawn) {
    case Drawn::kDisabledPicture:
      p.drawPixmap(0, 0, pictures_.Of(ButtonLook::kDisabled));
      // Returns at once, as the other picture cases do, so that no caption or focus rectangle is
      // drawn over a picture.
      return;
    case Drawn::kNormalPicture:
      p.drawPixmap(0, 0, pictures_.Of(ButtonLook::kNormal));
      return;
    case Drawn::kHotPicture:
      p.drawPixmap(0, 0, pictures_.Of(ButtonLook::kHot));
      return;
    case Drawn::kPressedPicture:
      p.drawPixmap(0, 0, pictures_.Of(ButtonLook::kPressed));
      return;
    case Drawn::kPressedFrame:
      p.setPen(palette().color(QPalette::Dark));
      p.setBrush(frame_color_);
      // A one-pixel pen paints one pixel beyond the rectangle's width and height, so a 100x30
      // button needs 99x29 to keep its right and bottom lines visible.
      p.drawRect(r.adjusted(0, 0, -1, -1));
      r.adjust(1, 1, -1, -1);
      break;
    case Drawn::kFrame:
      // At rest there are two nested outlines, when hot just the one in frame_color_. A 100x30
      // button thus leaves 96x26 for the caption at rest and 98x28 when hot.
      if (!pressed && !hot_) {
        p.setPen(palette().color(QPalette::WindowText));
        p.setBrush(Qt::NoBrush);
        p.drawRect(r.adjusted(0, 0, -1, -1));
        r.adjust(1, 1, -1, -1);
      }
      p.setPen(frame_color_);
      p.setBrush(color_);
      p.drawRect(r.adjusted(0, 0, -1, -1));
      r.adjust(1, 1, -1, -1);
      break;
  }
  // The shift moves the caption and its background together, which leaves a strip of frame_color_
  // along the top and left of a pressed frame.
  if (pressed) r.translate(1, 1);
  p.fillRect(r, color_);
  if (!isEnabled()) {
    // Embossed: a light copy one pixel down and right, the text in the disabled colour above it.
    p.setPen(palette().color(QPalette::Light));
    p.drawText(r.translated(1, 1), Qt::AlignCenter, text());
    p.setPen(palette().color(QPalette::Disabled, QPalette::ButtonText));
    p.drawText(r, Qt::AlignCenter, text());
  } else {
    p.setPen(palette().color(QPalette::ButtonText));
    p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, text());
  }
  if (on_draw_button) on_draw_button(*this, p, r);
  if (hasFocus()) {
    QStyleOptionFocusRect option;
    option.initFrom(this);
    option.rect = rect().adjusted(4, 4, -4, -4);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &p, this);
  }
}

void ImageButton::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  if (!hot_) {
    hot_ = true;
    update();
  }
}

void ImageButton::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  hot_ = false;
  update();
}

void ImageButton::mouseDoubleClickEvent(QMouseEvent* event) {
  // A double click is a second press.
  mousePressEvent(event);
}

void ImageButton::changeEvent(QEvent* event) {
  QAbstractButton::changeEvent(event);
  if (event->type() == QEvent::EnabledChange || event->type() == QEvent::FontChange) update();
}

ImageButton::Pictures ToolPictures(ToolGlyph glyph) {
  ImageButton::Pictures p;
  // The values of ButtonLook serve as indexes into by_look, so they must stay within its four
  // entries.
  for (ButtonLook look : {ButtonLook::kNormal, ButtonLook::kDisabled, ButtonLook::kHot, ButtonLook::kPressed})
    p.by_look[static_cast<int>(look)] = ToolButtonPicture(glyph, look);
  return p;
}

ImageButton::Pictures LabelledToolPictures(ToolGlyph glyph, const QString& label, QSize size) {
  ImageButton::Pictures p;
  for (ButtonLook look : {ButtonLook::kNormal, ButtonLook::kDisabled, ButtonLook::kHot, ButtonLook::kPressed})
    p.by_look[static_cast<int>(look)] = LabelledToolPicture(glyph, label, size, look);
  return p;
}

ImageButton::Pictures TextPictures(const QString& text, QSize size) {
  // Hot and disabled stay unset, so Choose shows the normal picture for them unless the button is
  // pressed.
  ImageButton::Pictures p;
  p.by_look[static_cast<int>(ButtonLook::kNormal)] = TextButtonPicture(text, size, ButtonLook::kNormal);
  p.by_look[static_cast<int>(ButtonLook::kPressed)] = TextButtonPicture(text, size, ButtonLook::kPressed);
  return p;
}

}  // namespace konvero::app

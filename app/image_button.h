// A push button that shows one picture per state (normal, disabled, hot,
// pressed), or draws a flat frame with its caption for a state without one.
// It can also stay pressed (a toggle).
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPixmap>
#include <array>
#include <functional>

#include "app/window_art.h"

namespace konvero::app {

class ImageButton : public QAbstractButton {
 public:
  // What a paint of the button shows.
  enum class Drawn { kDisabledPicture, kNormalPicture, kHotPicture, kPressedPicture, kPressedFrame, kFrame };
  struct Pictures {
    std::array<QPixmap, 4> by_look;  // indexed by ButtonLook; a null picture is "not set"
    bool Has(ButtonLook look) const { return !by_look[static_cast<int>(look)].isNull(); }
    const QPixmap& Of(ButtonLook look) const { return by_look[static_cast<int>(look)]; }
  };

  explicit ImageButton(QWidget* parent = nullptr);

  void SetPictures(Pictures pictures);
  QColor color() const { return color_; }
  void SetColor(const QColor& c);
  QColor frame_color() const { return frame_color_; }
  void SetFrameColor(const QColor& c);
  // Toggled on every click.
  bool down() const { return down_; }
  void SetDown(bool value);
  // Take the pressed look from Down instead of the mouse.
  bool stay_down() const { return stay_down_; }
  void SetStayDown(bool value);
  bool hot() const { return hot_; }

  // Called after the default drawing with the rectangle left for the caption.
  std::function<void(ImageButton& button, QPainter& painter, const QRect& rect)> on_draw_button;

  // The choice a paint makes for these states and these pictures.
  static Drawn Choose(bool pressed, bool hot, bool disabled, const Pictures& pictures);
  Drawn CurrentDrawing() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  bool Pressed() const;

  Pictures pictures_;
  QColor color_;
  QColor frame_color_;
  bool down_ = false;
  bool stay_down_ = false;
  bool hot_ = false;
};

// The four tool-bar pictures of one glyph.
ImageButton::Pictures ToolPictures(ToolGlyph glyph);
// The four tool-bar pictures of one glyph with its label under it, of this size.
ImageButton::Pictures LabelledToolPictures(ToolGlyph glyph, const QString& label, QSize size);
// Normal and pressed pictures of a text button of this size.
ImageButton::Pictures TextPictures(const QString& text, QSize size);

}  // namespace konvero::app

/*
 * Draws a tab bar by hand and tracks the mouse over its close boxes. Painting and left presses
 * refresh two vectors of rectangles, one entry per tab, and the move and release handlers test the
 * pointer against them. A press in a box is remembered by tab index, moves switch its pushed look
 * on and off, and a release inside the same box calls on_close_box_clicked. Inserting or removing
 * a tab resizes both vectors and forgets press and hover, since the indexes may have shifted.
 */
#include "app/session_tab_strip.h"

#include <QMouseEvent>
#include <QPainter>

#include "app/window_art.h"

namespace konvero::app {

namespace {
const QColor kStripColour(0x6B, 0x6B, 0x6B);
const QColor kSelectedFill(0xC4, 0xC4, 0xC4);
const QColor kTabFill(0x56, 0x56, 0x56);
constexpr int kFirstTabInset = 5;
constexpr int kCloseBoxSide = 12;
}  // namespace

SessionTabStrip::SessionTabStrip(QWidget* parent) : QTabBar(parent) {
  setMouseTracking(true);
  setDrawBase(false);
  setExpanding(false);
  setUsesScrollButtons(false);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, kStripColour);
  setPalette(pal);
  ResetTracking();
}

// The width is that of the caption with two spaces added, plus 35 pixels that leave room for the
// close box: 60 pixels of text give a tab of 95. The height is at least 24.
QSize SessionTabStrip::tabSizeHint(int index) const {
  const QSize base = QTabBar::tabSizeHint(index);
  return QSize(fontMetrics().horizontalAdvance(tabText(index) + "  ") + 35, std::max(base.height(), 24));
}

void SessionTabStrip::ResetTracking() {
  close_button_rects_.assign(static_cast<size_t>(count()), QRect());
  tab_rects_.assign(static_cast<size_t>(count()), QRect());
  close_button_mouse_down_index_ = -1;
  hot_index_ = -1;
  close_button_show_hot_ = false;
  close_button_show_pushed_ = false;
  PlaceTabs();
}

void SessionTabStrip::tabInserted(int index) {
  QTabBar::tabInserted(index);
  ResetTracking();
}

void SessionTabStrip::tabRemoved(int index) {
  QTabBar::tabRemoved(index);
  ResetTracking();
}

QRect SessionTabStrip::CloseBoxRect(int index) const {
  QRect r = tabRect(index);
  if (index == 0) r.setLeft(r.left() + kFirstTabInset);
  const bool selected = index == currentIndex();
  // QRect::right() is the last pixel inside, hence the + 1: a tab spanning x 0 to 99 gets a box
  // from 83 to 94, which leaves 5 pixels free at its right. The box of the selected tab sits one
  // pixel higher.
  return QRect(r.right() + 1 - 5 - kCloseBoxSide, r.top() + (selected ? 3 : 4), kCloseBoxSide, kCloseBoxSide);
}

void SessionTabStrip::PlaceTabs() {
  for (int i = 0; i < count() && i < static_cast<int>(tab_rects_.size()); ++i) {
    QRect r = tabRect(i);
    if (i == 0) r.setLeft(r.left() + kFirstTabInset);
    tab_rects_[static_cast<size_t>(i)] = r;
    close_button_rects_[static_cast<size_t>(i)] = CloseBoxRect(i);
  }
}

void SessionTabStrip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), kStripColour);
  for (int i = 0; i < count(); ++i) DrawTab(painter, i);
}

void SessionTabStrip::DrawTab(QPainter& p, int i) {
  QRect r = tabRect(i);
  const bool selected = i == currentIndex();
  if (i == 0) {
    // The first tab starts 5 pixels in; the gap shows the strip's colour.
    p.fillRect(QRect(r.left(), r.top(), kFirstTabInset, r.height() - (selected ? 1 : 0)), kStripColour);
    r.setLeft(r.left() + kFirstTabInset);
  }
  // A tab that has no entry yet is skipped, since the writes below would run past the end of the
  // vectors.
  if (i >= static_cast<int>(tab_rects_.size())) return;
  const QRect text_rect(QPoint(r.left() + (selected ? 3 : 6), r.top() + 3), r.bottomRight());
  const QRect close_box = CloseBoxRect(i);
  close_button_rects_[static_cast<size_t>(i)] = close_box;
  tab_rects_[static_cast<size_t>(i)] = r;
  p.fillRect(r, selected ? kSelectedFill : kTabFill);
  p.setPen(selected ? Qt::white : Qt::black);
  p.drawLine(r.topLeft(), r.bottomLeft());
  p.drawLine(r.topLeft(), r.topRight());
  p.drawLine(r.topRight(), r.bottomRight());
  p.setPen(selected ? Qt::black : Qt::white);
  p.drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter, tabText(i));
  ButtonLook look = ButtonLook::kNormal;
  // Hot means that the pointer is anywhere on the tab, not just on its box; the pushed look shows
  // only on the hot tab.
  if (hot_index_ == i && close_button_show_hot_)
    look = close_button_show_pushed_ ? ButtonLook::kPressed : ButtonLook::kHot;
  p.drawPixmap(close_box.left() - 1, close_box.top(), CloseBoxPicture(look));
}

void SessionTabStrip::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // The box moves by a pixel with the selection, so the rectangles are worked out afresh before
    // the hit test instead of relying on the last paint.
    PlaceTabs();
    const QPoint at = event->position().toPoint();
    for (size_t i = 0; i < close_button_rects_.size(); ++i) {
      if (close_button_rects_[i].contains(at)) {
        close_button_mouse_down_index_ = static_cast<int>(i);
        close_button_show_pushed_ = true;
        update();
        return;  // a press on a close box does not select the tab
      }
    }
  }
  QTabBar::mousePressEvent(event);
}

void SessionTabStrip::mouseMoveEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  // While the button is held, only the box that took the press can look pushed: leaving it lifts
  // the box, returning pushes it again.
  if ((event->buttons() & Qt::LeftButton) && close_button_mouse_down_index_ >= 0 &&
      close_button_mouse_down_index_ < static_cast<int>(close_button_rects_.size())) {
    const bool inside = close_button_rects_[static_cast<size_t>(close_button_mouse_down_index_)].contains(at);
    if (inside != close_button_show_pushed_) {
      close_button_show_pushed_ = inside;
      update();
    }
  }
  int index = -1;
  for (size_t i = 0; i < tab_rects_.size(); ++i) {
    if (tab_rects_[i].contains(at)) {
      index = static_cast<int>(i);
      break;
    }
  }
  const bool hot = index >= 0;
  if (hot != close_button_show_hot_ || index != hot_index_) {
    close_button_show_hot_ = hot;
    hot_index_ = index;
    update();
  }
  QTabBar::mouseMoveEvent(event);
}

void SessionTabStrip::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && close_button_mouse_down_index_ >= 0) {
    const int index = close_button_mouse_down_index_;
    const bool inside = index < static_cast<int>(close_button_rects_.size()) &&
                        close_button_rects_[static_cast<size_t>(index)].contains(event->position().toPoint());
    // A release anywhere ends the press, so a later drag into the box closes nothing.
    close_button_mouse_down_index_ = -1;
    close_button_show_pushed_ = false;
    update();
    // Called last, with the press already cleared: a handler that removes the tab runs
    // ResetTracking, which changes the vectors and the tracking state.
    if (inside && on_close_box_clicked) on_close_box_clicked(index);
    return;
  }
  QTabBar::mouseReleaseEvent(event);
}

// The pressed index is kept, so moving back into the box with the button still held shows it
// pushed again.
void SessionTabStrip::leaveEvent(QEvent* event) {
  close_button_show_pushed_ = false;
  close_button_show_hot_ = false;
  hot_index_ = -1;
  update();
  QTabBar::leaveEvent(event);
}

}  // namespace konvero::app

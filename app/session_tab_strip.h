// The main window's tab strip: owner-drawn tabs, each with a close box that
// tracks the pointer (hot, pushed) and closes its tab on a release inside it.
#pragma once

#include <QTabBar>
#include <functional>
#include <vector>

namespace konvero::app {

class SessionTabStrip final : public QTabBar {
 public:
  explicit SessionTabStrip(QWidget* parent = nullptr);

  // A click on the close box of this tab (press and release inside it, left button).
  std::function<void(int index)> on_close_box_clicked;

  // The per-tab rectangles are sized to the tab count and emptied; the tracking state is reset.
  void ResetTracking();

  // ---- state, for drawing and tests
  const std::vector<QRect>& close_button_rects() const { return close_button_rects_; }
  const std::vector<QRect>& tab_rects() const { return tab_rects_; }
  int hot_index() const { return hot_index_; }
  bool close_button_show_hot() const { return close_button_show_hot_; }
  int close_button_mouse_down_index() const { return close_button_mouse_down_index_; }
  bool close_button_show_pushed() const { return close_button_show_pushed_; }
  // The close box's rectangle of tab `index` (as it is drawn).
  QRect CloseBoxRect(int index) const;

  static constexpr const char* kTabCaption = "Shared Session";

 protected:
  QSize tabSizeHint(int index) const override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void tabInserted(int index) override;
  void tabRemoved(int index) override;

 private:
  void DrawTab(QPainter& painter, int index);
  void PlaceTabs();  // fills the per-tab rectangles as the drawing will use them

  std::vector<QRect> close_button_rects_;
  std::vector<QRect> tab_rects_;
  int hot_index_ = -1;
  bool close_button_show_hot_ = false;
  int close_button_mouse_down_index_ = -1;
  bool close_button_show_pushed_ = false;
};

}  // namespace konvero::app

// One session's picture over a whole monitor, unscaled with scroll bars, with
// a tool bar that slides in when the pointer reaches the top edge.
#pragma once

#include <QWidget>
#include <functional>

class QLabel;
class QScrollArea;

namespace konvero::app {

class DesktopViewerWidget;
class ImageButton;
class SessionTab;

class FullScreenWindow final : public QWidget {
 public:
  explicit FullScreenWindow(QWidget* parent = nullptr);
  ~FullScreenWindow() override;

  DesktopViewerWidget* image() const { return image_; }
  QLabel* status_label() const { return status_label_; }
  QScrollArea* scroll() const { return scroll_; }
  SessionTab* parent_tab() const { return parent_tab_; }
  void set_parent_tab(SessionTab* tab) { parent_tab_ = tab; }
  bool menu_shown() const { return menu_shown_; }
  QWidget* tool_bar() const { return tool_bar_; }
  ImageButton* close_session_button() const { return close_session_button_; }
  ImageButton* exit_button() const { return exit_button_; }

  // Places the window over `monitor` and shows it on top.
  void ShowOver(const QRect& monitor);
  // The picture's size (the host's screen); centred when smaller than the monitor.
  void SetPictureSize(QSize size);

  // The window closed while showing `tab`: hand the picture back to the main window.
  std::function<void(SessionTab* tab)> on_closed;
  // "Close active session": runs after the window has closed.
  std::function<void()> on_close_session;

  // The pointer moved to `y` (window coordinates): shows the tool bar at the top row, hides it below.
  void PointerAt(int y);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QScrollArea* scroll_;
  QWidget* canvas_;
  DesktopViewerWidget* image_;
  QLabel* status_label_;
  QWidget* tool_bar_;
  ImageButton* close_session_button_;
  ImageButton* exit_button_;
  SessionTab* parent_tab_ = nullptr;
  bool menu_shown_ = false;
  QPoint saved_image_pos_;
};

}  // namespace konvero::app

/*
 * Shows one session's picture, unscaled, in a black scroll area that fills a borderless window
 * over a monitor. ShowOver puts the bar, its buttons and the scroll position back to their
 * starting state before it shows the window. From then on mouse moves drive the tool bar:
 * eventFilter turns them into window coordinates and PointerAt shows or hides the bar, with
 * menu_shown_ keeping either step from running twice in a row. The keys and both active buttons
 * leave through close(), so closeEvent is the one place that hands the tab back.
 */
#include "app/full_screen_window.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include "app/desktop_viewer_widget.h"
#include "app/image_button.h"

namespace konvero::app {

namespace {
constexpr int kToolBarHeight = 36;
}

FullScreenWindow::FullScreenWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setWindowTitle("Konvero");
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0xC4, 0xC4, 0xC4));
  setPalette(pal);

  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setAlignment(Qt::AlignCenter);
  QPalette black = scroll_->palette();
  black.setColor(QPalette::Window, Qt::black);
  scroll_->setPalette(black);
  scroll_->setBackgroundRole(QPalette::Window);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  canvas_ = new QWidget;
  canvas_->setPalette(black);
  image_ = new DesktopViewerWidget(canvas_);
  image_->setObjectName("FImage");
  scroll_->setWidget(canvas_);
  // Keeps the canvas at the size SetPictureSize gives it: 2560x1440 on a 1920x1080 monitor gets
  // both scroll bars, while 1280x720 is centred with 320 black pixels left and right and 180 above
  // and below.
  scroll_->setWidgetResizable(false);

  status_label_ = new QLabel(this);
  QFont bold = status_label_->font();
  bold.setBold(true);
  bold.setPixelSize(24);
  status_label_->setFont(bold);
  status_label_->setTextFormat(Qt::PlainText);  // may show the presenter's error texts
  status_label_->hide();

  tool_bar_ = new QWidget(this);
  tool_bar_->setAutoFillBackground(true);
  QPalette bar = tool_bar_->palette();
  bar.setColor(QPalette::Window, QColor(0xB7, 0xB7, 0xB7));
  tool_bar_->setPalette(bar);
  auto make = [this](ToolGlyph glyph, const char* hint, int left) {
    auto* b = new ImageButton(tool_bar_);
    b->SetPictures(ToolPictures(glyph));
    b->setToolTip(hint);
    b->move(left, 0);
    return b;
  };
  ImageButton* start = make(ToolGlyph::kStartSession, "New Full Control connection", 0);
  ImageButton* join = make(ToolGlyph::kJoinSession, "New Vew Only connection", 35);
  // A child disabled by itself stays disabled when PointerAt enables the whole bar.
  start->setEnabled(false);
  join->setEnabled(false);
  close_session_button_ = make(ToolGlyph::kLeaveSession, "Leave this meeting", 70);
  exit_button_ = make(ToolGlyph::kFullScreen, "Leave full screen (Esc)", 105);
  exit_button_->SetStayDown(true);
  exit_button_->SetDown(true);
  connect(exit_button_, &QAbstractButton::clicked, this, [this] {
    // ImageButton's own click handler was connected first and has just flipped Down to false, so
    // it is set back here.
    exit_button_->SetDown(true);  // drawn pressed while full screen lasts
    close();
  });
  connect(close_session_button_, &QAbstractButton::clicked, this, [this] {
    close();
    // The main window closes the tab after this window has closed.
    if (on_close_session) QTimer::singleShot(0, this, [this] { on_close_session(); });
  });
  tool_bar_->hide();

  setMouseTracking(true);
  // Without tracking, Qt sends moves only while a mouse button is held. The tool bar is not
  // watched: a pointer going from y 0 to y 20 is over the bar and reports nothing, so the bar
  // stays until the pointer reaches the picture at y 36 or more.
  for (QWidget* w : {static_cast<QWidget*>(scroll_->viewport()), canvas_, static_cast<QWidget*>(image_)}) {
    w->setMouseTracking(true);
    w->installEventFilter(this);
  }
}

FullScreenWindow::~FullScreenWindow() = default;

void FullScreenWindow::ShowOver(const QRect& monitor) {
  setGeometry(monitor);
  scroll_->setGeometry(rect());
  tool_bar_->setGeometry(0, 0, width(), kToolBarHeight);
  tool_bar_->hide();
  menu_shown_ = false;
  close_session_button_->setEnabled(false);
  exit_button_->SetDown(true);
  exit_button_->setEnabled(false);
  scroll_->horizontalScrollBar()->setValue(0);
  scroll_->verticalScrollBar()->setValue(0);
  status_label_->move(20, 20);
  show();
  raise();
  activateWindow();
}

void FullScreenWindow::SetPictureSize(QSize size) {
  canvas_->resize(size);
  // The canvas has no layout, so the picture must be resized along with it.
  image_->setGeometry(QRect(QPoint(0, 0), size));
}

void FullScreenWindow::PointerAt(int y) {
  if (y == 0 && !menu_shown_) {
    saved_image_pos_ = image_->pos();
    tool_bar_->setGeometry(0, 0, width(), kToolBarHeight);
    tool_bar_->show();
    tool_bar_->raise();
    tool_bar_->setEnabled(true);
    close_session_button_->setEnabled(true);
    exit_button_->setEnabled(true);
    menu_shown_ = true;
  } else if (y != 0 && menu_shown_) {
    tool_bar_->hide();
    tool_bar_->setEnabled(false);
    close_session_button_->setEnabled(false);
    exit_button_->setEnabled(false);
    menu_shown_ = false;
    image_->move(saved_image_pos_);
    // A click on the bar can have taken the keyboard focus, so the picture gets it back.
    image_->setFocus();
  }
}

bool FullScreenWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseMove) {
    auto* w = static_cast<QWidget*>(watched);
    // The position is relative to the watched widget, which may be scrolled: with the canvas
    // scrolled down by 300, a move at picture y 300 is window y 0.
    const QPoint at = w->mapTo(this, static_cast<QMouseEvent*>(event)->position().toPoint());
    PointerAt(at.y());
  }
  return QWidget::eventFilter(watched, event);
}

void FullScreenWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_F11) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void FullScreenWindow::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  // Taken and cleared before the callback, so that a further close, even from inside on_closed,
  // does not report the same tab again.
  SessionTab* tab = parent_tab_;
  parent_tab_ = nullptr;
  if (tab && on_closed) on_closed(tab);
}

}  // namespace konvero::app

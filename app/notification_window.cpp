/*
 * Shows a message or an accept/refuse question in one reused window, and lets another thread wait
 * for the answer. A question is pending exactly while its callback is stored. Accept, Refuse,
 * closing, withdrawal and a newer question all end in the same step, which takes that callback out
 * and calls it once. Calls from other threads reach the window as tasks posted to the main thread,
 * while the asking thread blocks on a future that the callback fulfils.
 */
#include "app/notification_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <future>

#include "platform/main_thread.h"

namespace konvero::app {

NotificationWindow::NotificationWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint) {
  setWindowTitle("Notification from Remote Control");
  resize(352, 111);
  auto* layout = new QVBoxLayout(this);
  text_ = new QLabel(this);
  QFont bold = text_->font();
  bold.setBold(true);
  bold.setPixelSize(13);
  text_->setFont(bold);
  text_->setWordWrap(true);
  text_->setTextFormat(Qt::PlainText);  // the text carries participants' names and messages
  layout->addWidget(text_, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  accept_ = new QPushButton("Accept", this);
  refuse_ = new QPushButton("Refuse", this);
  buttons->addWidget(accept_);
  buttons->addWidget(refuse_);
  layout->addLayout(buttons);
  connect(accept_, &QPushButton::clicked, this, [this] { Answer(true); });
  connect(refuse_, &QPushButton::clicked, this, [this] { Answer(false); });
  accept_->hide();
  refuse_->hide();
}

void NotificationWindow::Present() {
  // On a 1920x1080 area at the origin the centres are (959, 539) and, for a 352x111 window, (175,
  // 55), so the window moves to (784, 484). Without any screen it is not moved.
  if (QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen())
    move(s->availableGeometry().center() - rect().center());
  show();
  raise();
  activateWindow();
}

void NotificationWindow::ShowMessage(const QString& title, const QString& text) {
  if (answer_) {
    // Replaces a message that already waits, so only the newest one is kept.
    waiting_message_.emplace(title, text);  // a message is no answer to the question
    return;
  }
  setWindowTitle(title);
  text_->setText(text);
  accept_->hide();
  refuse_->hide();
  Present();
}

int NotificationWindow::Ask(const QString& title, const QString& text, std::function<void(bool)> answer) {
  if (answer_) Answer(false);  // one question at a time: an unanswered one is refused
  answer_ = std::move(answer);
  // The first question gets number 1, so the 0 that Confirm starts with matches no question.
  ++question_;
  setWindowTitle(title);
  text_->setText(text);
  accept_->show();
  refuse_->show();
  refuse_->setDefault(true);
  Present();
  return question_;
}

void NotificationWindow::Withdraw(int question) {
  // close() refuses through closeEvent. If question 1 times out after question 2 took its place,
  // the numbers differ and question 2 stays open.
  if (answer_ && question == question_) close();
}

void NotificationWindow::Answer(bool accepted) {
  // Emptied before the callback runs, so that the callback may ask a new question and a later
  // close cannot answer twice; Confirm's promise would throw on a second value.
  std::function<void(bool)> answer = std::move(answer_);
  answer_ = nullptr;
  accept_->hide();
  refuse_->hide();
  hide();
  if (answer) answer(accepted);
  // If the callback asked again, the message goes on waiting for that answer.
  if (waiting_message_ && !answer_) {
    const auto [title, text] = *std::exchange(waiting_message_, std::nullopt);
    ShowMessage(title, text);
  }
}

void NotificationWindow::closeEvent(QCloseEvent* event) {
  if (answer_) Answer(false);
  QWidget::closeEvent(event);
}

// ---------------------------------------------------------------- WindowHostNotifications

WindowHostNotifications::WindowHostNotifications(platform::MainThreadDispatcher& main_thread, QWidget* owner,
                                                 std::chrono::seconds answer_time)
    : main_thread_(main_thread), owner_(owner), answer_time_(answer_time) {}

WindowHostNotifications::~WindowHostNotifications() = default;

NotificationWindow& WindowHostNotifications::Window() {
  if (!window_) window_ = std::make_unique<NotificationWindow>(owner_);
  return *window_;
}

void WindowHostNotifications::PostToMainWindow(unsigned, std::intptr_t, std::intptr_t) {
  // Blank-screen and lock-input requests have no meaning for a view-only presenter.
}

void WindowHostNotifications::ShowNotification(const std::string& title, const std::string& text) {
  // The task may run after this object is destroyed; the expired pointer then stops it before it
  // touches a member.
  std::weak_ptr<int> alive = alive_;
  main_thread_.Post([this, alive, title, text] {
    if (alive.expired()) return;
    try {
      Window().ShowMessage(QString::fromStdString(title), QString::fromStdString(text));
    } catch (const std::exception&) {
      // A message that cannot be shown is dropped.
    }
  });
}

bool WindowHostNotifications::Confirm(const std::string& title, const std::string& text) {
  if (main_thread_.IsMainThread()) return false;  // nothing could answer while this thread waits
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> result = answer->get_future();
  auto question = std::make_shared<int>(0);  // set and read on the main thread only
  std::weak_ptr<int> alive = alive_;
  main_thread_.Post([this, alive, answer, question, title, text] {
    if (alive.expired()) return;
    *question = Window().Ask(QString::fromStdString(title), QString::fromStdString(text),
                             [answer](bool accepted) { answer->set_value(accepted); });
  });
  // The time counts from posting, not from when the window appears. A later Accept still sets the
  // promise, but nobody reads it, so the refusal stands.
  if (result.wait_for(answer_time_) != std::future_status::ready) {
    // Refuses this question only: another participant's, asked meanwhile, stays open.
    main_thread_.Post([this, alive, question] {
      // Tests window_ rather than calling Window(), which would create a window just to withdraw
      // from it.
      if (!alive.expired() && window_) window_->Withdraw(*question);
    });
    return false;
  }
  try {
    return result.get();
  } catch (const std::future_error&) {
    return false;
  }
}

}  // namespace konvero::app

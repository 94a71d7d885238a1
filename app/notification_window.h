// The window in which the presenter sees a remote user's message, or answers
// whether a participant may watch (Accept / Refuse).
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "desktop/host/desktop_host.h"

class QLabel;
class QPushButton;

namespace konvero::platform {
class MainThreadDispatcher;
}  // namespace konvero::platform

namespace konvero::app {

class NotificationWindow final : public QWidget {
 public:
  explicit NotificationWindow(QWidget* parent = nullptr);

  // A message: the text and a window that only informs. While a question waits for its answer
  // the message waits too, and shows once the question is answered.
  void ShowMessage(const QString& title, const QString& text);
  // A question: Accept and Refuse answer it once; closing the window refuses. An unanswered
  // earlier question is refused. Returns the question's number, for Withdraw.
  int Ask(const QString& title, const QString& text, std::function<void(bool accepted)> answer);
  // Refuses and closes question `question` if it is still waiting; a later question stays.
  void Withdraw(int question);

  QLabel* text_label() const { return text_; }
  QPushButton* accept_button() const { return accept_; }
  QPushButton* refuse_button() const { return refuse_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void Answer(bool accepted);
  void Present();

  QLabel* text_;
  QPushButton* accept_;
  QPushButton* refuse_;
  std::function<void(bool)> answer_;
  int question_ = 0;                                            // the number of the last question asked
  std::optional<std::pair<QString, QString>> waiting_message_;  // title and text
};

// The host's notifications in the presenter's windows: messages and questions go to a
// notification window on the main thread; a question waits there for the presenter's answer
// (refused after `answer_time`).
class WindowHostNotifications final : public desktop::host::HostNotifications {
 public:
  WindowHostNotifications(platform::MainThreadDispatcher& main_thread, QWidget* owner,
                          std::chrono::seconds answer_time = std::chrono::seconds(60));
  ~WindowHostNotifications() override;

  void PostToMainWindow(unsigned message, std::intptr_t w_param, std::intptr_t l_param) override;
  void ShowNotification(const std::string& title, const std::string& text) override;
  bool Confirm(const std::string& title, const std::string& text) override;

  // The window, once made (main thread).
  NotificationWindow* window() const { return window_.get(); }

 private:
  NotificationWindow& Window();

  platform::MainThreadDispatcher& main_thread_;
  QWidget* owner_;
  std::chrono::seconds answer_time_;
  std::unique_ptr<NotificationWindow> window_;  // made on first use, main thread only
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace konvero::app

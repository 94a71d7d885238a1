// The presenter's window while a session runs: a desktop host logged into the
// embedded gateway shares this screen for viewing only; the window lists the
// meeting link of each address (with the presenter's identity in it, and a
// "Copy" button), the identity's short code to read aloud, the participants
// (each with "Disconnect"), the start time and the duration. "End meeting"
// (after a confirmation when participants are present) or closing it ends the
// presentation for everyone.
#pragma once

#include <QDateTime>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/participant_list.h"

class QAbstractButton;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTimer;

namespace konvero::desktop::host {
class DesktopHost;
}  // namespace konvero::desktop::host

namespace konvero::pack {
class IdentityKey;
class LogWriter;
}  // namespace konvero::pack

namespace konvero::platform {
class Clipboard;
class DesktopDevices;
class MainThreadDispatcher;
}  // namespace konvero::platform

namespace konvero::portal::client {
class HttpPortalClient;
}  // namespace konvero::portal::client

namespace konvero::app {

class ConnectionLossNotice;
class ImageButton;
class WindowHostNotifications;

inline constexpr const char* kPresenterUserName = "ZentavoQMR";

// The meeting's duration in whole minutes ("0 min", "59 min", "1 h 5 min"): the label changes
// once a minute, so that it is not a ticking part of the screen shared.
QString DurationText(qint64 seconds);
// "hh:mm AM/PM, dd-MMMM-yyyy" with "-" and ":" as separators.
QString StartTimeText(const QDateTime& time);

// The presenter's identity from its key file, made there on first use. When the file cannot be
// read or holds no valid key, an error box (child of `parent`) says so and the result is null: a
// damaged key is never replaced by a new identity behind the presenter's back. A key file that
// others could read is made private and used; that is said on the console and in `log` (if any).
std::shared_ptr<const pack::IdentityKey> LoadPresenterIdentity(const std::filesystem::path& file,
                                                               pack::LogWriter* log, QWidget* parent);

class PresenterWindow final : public QWidget {
 public:
  struct Services {
    platform::MainThreadDispatcher* dispatcher = nullptr;
    pack::LogWriter* log = nullptr;
    std::shared_ptr<platform::Clipboard> clipboard;
    // Opens the presented display; none: the host is not started (tests).
    std::function<std::shared_ptr<platform::DesktopDevices>()> devices;
  };

  PresenterWindow(Services services, QWidget* parent = nullptr);
  ~PresenterWindow() override;

  // Starts the host on the gateway at 127.0.0.1:`port`, or shows why participants cannot join
  // when the gateway is not listening (`gateway_error`). `fingerprint` is the identity the
  // gateway proves: it goes into every meeting link, and the host insists on it too.
  void Present(int port, const QString& gateway_error, const std::string& fingerprint = {});

  // ---- participants (main thread; the host's events arrive here)
  void ParticipantJoined(const std::string& user, const std::string& info_ip);
  void ParticipantLeft(const std::string& user);
  const ParticipantList& participants() const { return participants_; }
  QTableWidget* table() const { return table_; }
  QPushButton* disconnect_all_button() const { return disconnect_all_; }
  QLabel* problem_label() const { return problem_; }
  QLabel* duration_label() const { return duration_; }
  QLabel* started_label() const { return started_; }
  // One meeting link per local address, each with its "Copy" button.
  int link_count() const { return static_cast<int>(link_rows_.size()); }
  QLineEdit* link_edit(int row) const { return link_rows_.at(static_cast<size_t>(row)).link.get(); }
  QPushButton* copy_button(int row) const { return link_rows_.at(static_cast<size_t>(row)).copy.get(); }
  QLabel* short_code_label() const { return short_code_; }
  // "Exact colour" (index 0, the default) or "Fewer colours (for slow networks)" (index 1).
  QComboBox* colour_choice() const { return colour_choice_; }
  // The presenter's name as participants see it (remembered; a change applies from the next meeting).
  QLineEdit* name_edit() const { return name_edit_; }
  QAbstractButton* end_button() const { return end_button_; }
  // "End meeting": asks first when participants are present (the confirmation box), then closes.
  void EndMeeting();
  // Ends one participant's session (the host's Close; tests replace it).
  std::function<void(const std::string& user)> close_user;
  // Runs after the window closed (the main window comes back and stops the gateway).
  std::function<void()> on_closed;

  void DisconnectRow(int row);
  void DisconnectAll();
  void RefreshDuration();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void RebuildTable();
  // True when the meeting may end: nobody is watching, or the presenter confirmed.
  bool ConfirmEnd();
  void ShowLinks(int port, const std::string& fingerprint);
  void StopHost();
  // Gives the host the colours the choice stands for.
  void ApplyColourChoice();

  // Shows the problem line while the host's connection to the gateway stays lost.
  void ShowConnectionLost(bool lost);

  Services services_;
  // Made with the client and kept until the client is gone, whose events use it.
  std::unique_ptr<ConnectionLossNotice> loss_notice_;
  bool logged_in_before_ = false;
  std::unique_ptr<portal::client::HttpPortalClient> client_;
  std::unique_ptr<desktop::host::DesktopHost> host_;
  std::unique_ptr<WindowHostNotifications> notifications_;
  ParticipantList participants_;
  QDateTime session_start_;  // null: no session
  QTableWidget* table_;
  QPushButton* disconnect_all_;
  QLabel* started_;
  QLabel* share_;
  QLabel* duration_;
  QLabel* problem_;
  // Replaced on every Present; destroyed before the window's other children.
  struct LinkRow {
    std::unique_ptr<QLineEdit> link;
    std::unique_ptr<QPushButton> copy;
  };
  std::vector<LinkRow> link_rows_;
  QGridLayout* links_;
  QLabel* short_code_;
  QComboBox* colour_choice_;
  QLineEdit* name_edit_;
  QAbstractButton* end_button_;
  QTimer* timer_;
};

}  // namespace konvero::app

/*
 * Asks for a name and a meeting link or address, and accepts only when both pass their checks. The
 * button and the Enter key in either field all lead to TryJoin, which checks the name first and
 * then the address through JoinAddressProblem. The problem label shows the outcome, and the dialog
 * stays open until nothing is wrong.
 */
#include "app/join_dialog.h"

#include <arpa/inet.h>

#include <QLabel>
#include <QLineEdit>

#include "app/image_button.h"
#include "app/window_art.h"
#include "pack/meeting_link.h"
#include "portal/protocol/participant_name.h"

namespace konvero::app {

// Returns the text to show the user, or an empty string when the address can be used.
std::string JoinAddressProblem(const std::string& text) {
  if (text.empty()) return "Paste the meeting link the presenter shared, or type the presenter's address.";
  std::string error;
  const std::optional<pack::MeetingLink> link = pack::ParseMeetingLink(text, 1, error);
  if (!link) return error;
  in_addr address{};
  if (inet_pton(AF_INET, link->host.c_str(), &address) != 1 || address.s_addr == INADDR_NONE)
    return "Not an IPv4 address: " + link->host;
  return {};
}

JoinDialog::JoinDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Zentavo Konvero");
  setFixedSize(411, 350);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0xF2, 0xF2, 0xF2));
  pal.setColor(QPalette::WindowText, QColor(0x50, 0x50, 0x50));
  setPalette(pal);

  auto* header = new QLabel(this);
  header->setGeometry(0, 0, 411, 57);
  header->setPixmap(HeaderPicture(QSize(411, 57), "Konvero"));

  auto* title = new QLabel("Join a meeting", this);
  QFont bold = title->font();
  bold.setBold(true);
  bold.setPixelSize(18);
  title->setFont(bold);
  title->setGeometry(30, 72, 351, 28);

  QFont edit_font = font();
  edit_font.setBold(true);
  edit_font.setPixelSize(17);
  auto* name_label = new QLabel("Your name, as the presenter sees it", this);
  name_label->setGeometry(30, 110, 351, 22);
  user_name_ = new QLineEdit(this);
  user_name_->setObjectName("UsernameEdit");
  user_name_->setFont(edit_font);
  user_name_->setGeometry(30, 134, 351, 32);
  auto* address_label = new QLabel("Meeting link (or the presenter's address)", this);
  address_label->setGeometry(30, 178, 351, 22);
  address_ = new QLineEdit(this);
  address_->setObjectName("SessionIPEdit");
  address_->setFont(edit_font);
  address_->setGeometry(30, 202, 351, 32);
  // Short enough for the box in its large font; the label above says what else it takes.
  address_->setPlaceholderText("http://192.168.1.20:60443/#k=…");
  problem_ = new QLabel(this);
  // Beside the Join button, room for the four lines of the name rule.
  problem_->setGeometry(30, 238, 231, 72);
  problem_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  problem_->setWordWrap(true);
  problem_->setTextFormat(Qt::PlainText);
  problem_->setStyleSheet("QLabel { color: #B00000; }");

  join_ = new ImageButton(this);
  join_->setObjectName("JoinSessionButton");
  join_->SetPictures(TextPictures("Join", QSize(110, 39)));
  // Lines up with the fields: 271 + 110 = 381, the same right edge as 30 + 351. The problem text
  // ends at 30 + 231 = 261, ten pixels short of the button.
  join_->move(271, 270);
  connect(join_, &QAbstractButton::clicked, this, &JoinDialog::TryJoin);
  connect(user_name_, &QLineEdit::returnPressed, this, &JoinDialog::TryJoin);
  connect(address_, &QLineEdit::returnPressed, this, &JoinDialog::TryJoin);
}

void JoinDialog::TryJoin() {
  // The portal client sends the name trimmed; that is the name the rule applies to.
  const std::string name = user_name_->text().trimmed().toStdString();
  const std::string address = address_->text().trimmed().toStdString();
  std::string problem;
  // One problem is shown at a time, and a bad name hides a bad address. An empty name does not
  // stop the address from being checked.
  if (!name.empty() && !portal::IsValidParticipantName(name))
    problem = std::string(portal::kInvalidNameMessage);
  else if (!address.empty())
    problem = JoinAddressProblem(address);
  // Set even when there is no problem, which clears the message of an earlier try.
  problem_->setText(QString::fromStdString(problem));
  // An empty field gets no message of its own; the dialog simply stays open.
  if (name.empty() || address.empty() || !problem.empty()) return;
  accept();
}

}  // namespace konvero::app

#include "app/join_dialog.h"

#include <arpa/inet.h>

#include <QLabel>
#include <QLineEdit>

#include "app/image_button.h"
#include "app/window_art.h"

namespace konvero::app {

bool IsJoinableAddress(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  return address.s_addr != INADDR_NONE;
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

  auto* title = new QLabel("Join session", this);
  QFont bold = title->font();
  bold.setBold(true);
  bold.setPixelSize(18);
  title->setFont(bold);
  title->setGeometry(30, 72, 351, 28);

  QFont edit_font = font();
  edit_font.setBold(true);
  edit_font.setPixelSize(17);
  auto* name_label = new QLabel("Your Name", this);
  name_label->setGeometry(30, 110, 351, 22);
  user_name_ = new QLineEdit(this);
  user_name_->setObjectName("UsernameEdit");
  user_name_->setFont(edit_font);
  user_name_->setGeometry(30, 134, 351, 32);
  auto* address_label = new QLabel("Session IP", this);
  address_label->setGeometry(30, 178, 351, 22);
  address_ = new QLineEdit(this);
  address_->setObjectName("SessionIPEdit");
  address_->setFont(edit_font);
  address_->setGeometry(30, 202, 351, 32);
  address_->setPlaceholderText("for example 192.168.1.20");

  join_ = new ImageButton(this);
  join_->setObjectName("JoinSessionButton");
  join_->SetPictures(TextPictures("Join", QSize(110, 39)));
  join_->move(271, 270);
  connect(join_, &QAbstractButton::clicked, this, &JoinDialog::TryJoin);
  connect(user_name_, &QLineEdit::returnPressed, this, &JoinDialog::TryJoin);
  connect(address_, &QLineEdit::returnPressed, this, &JoinDialog::TryJoin);
}

void JoinDialog::TryJoin() {
  if (user_name_->text().isEmpty()) return;
  const std::string address = address_->text().trimmed().toStdString();
  if (address.empty() || !IsJoinableAddress(address)) return;
  accept();
}

}  // namespace konvero::app

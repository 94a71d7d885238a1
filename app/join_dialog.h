// The join dialog: the participant's name and the presenter's IPv4 address.
#pragma once

#include <QDialog>
#include <string>

class QLineEdit;

namespace konvero::app {

class ImageButton;

// A dotted IPv4 address (four parts 0..255), not the broadcast address 255.255.255.255.
bool IsJoinableAddress(const std::string& text);

class JoinDialog final : public QDialog {
 public:
  explicit JoinDialog(QWidget* parent = nullptr);

  QLineEdit* user_name_edit() const { return user_name_; }
  QLineEdit* address_edit() const { return address_; }
  ImageButton* join_button() const { return join_; }

  // Accepts when the name is not empty and the address is joinable; otherwise stays open.
  void TryJoin();

 private:
  QLineEdit* user_name_;
  QLineEdit* address_;
  ImageButton* join_;
};

}  // namespace konvero::app

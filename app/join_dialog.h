// The join dialog: the participant's name and the presenter's meeting link or IPv4 address.
#pragma once

#include <QDialog>
#include <string>

class QLabel;
class QLineEdit;

namespace konvero::app {

class ImageButton;

// Empty when `text` is a meeting link (http://ADDRESS:PORT/#k=IDENTITY) or a bare address
// (ADDRESS or ADDRESS:PORT) whose address is dotted IPv4 (four parts 0..255) and not the broadcast
// address 255.255.255.255; otherwise what is wrong with it.
std::string JoinAddressProblem(const std::string& text);
inline bool IsJoinableAddress(const std::string& text) {
  return JoinAddressProblem(text).empty();
}

class JoinDialog final : public QDialog {
 public:
  explicit JoinDialog(QWidget* parent = nullptr);

  QLineEdit* user_name_edit() const { return user_name_; }
  QLineEdit* address_edit() const { return address_; }
  ImageButton* join_button() const { return join_; }
  QLabel* problem_label() const { return problem_; }

  // Accepts when the name is not empty and the address is joinable; otherwise stays open (and says
  // what is wrong with a name that breaks the name rule or an address that is not joinable).
  void TryJoin();

 private:
  QLineEdit* user_name_;
  QLineEdit* address_;
  QLabel* problem_;
  ImageButton* join_;
};

}  // namespace konvero::app

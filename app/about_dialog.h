// The about box: version, help and support addresses.
#pragma once

#include <QDialog>
#include <QLabel>
#include <functional>

namespace konvero::app {

inline constexpr const char* kVersionText = "Version 1.2";
inline constexpr const char* kHelpAddress = "https://konvero.example.org/help";
inline constexpr const char* kSupportAddress = "https://konvero.example.org/support";
inline constexpr const char* kWebSiteAddress = "https://konvero.example.org";

// A label whose caption is an address: a click opens it, and the pointer over it changes its look.
class LinkLabel final : public QLabel {
 public:
  enum class Hover {
    kUnderline,              // underlined while the pointer is over it
    kHighlightAndUnderline,  // also in the highlight colour; window-text colour again on leaving
  };
  LinkLabel(const QString& address, Hover hover, QWidget* parent = nullptr);

  // Opens the address; the desktop's default browser unless replaced.
  std::function<void(const QString& address)> open;

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void SetUnderline(bool on);

  Hover hover_;
};

class AboutDialog final : public QDialog {
 public:
  explicit AboutDialog(QWidget* parent = nullptr);

  LinkLabel* help_link() const { return help_link_; }
  LinkLabel* support_link() const { return support_link_; }

 private:
  LinkLabel* help_link_;
  LinkLabel* support_link_;
};

}  // namespace konvero::app

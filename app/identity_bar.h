// The line under the tab strip that tells the participant whose identity the
// selected session's presenter proved: its short code to compare aloud, or a
// warning when it was refused, with "Join anyway" where the participant may
// overrule a changed identity.
#pragma once

#include <QFrame>
#include <QString>
#include <functional>

#include "app/presenter_identity_check.h"

class QLabel;
class QPushButton;

namespace konvero::app {

// What the bar says about one session.
struct IdentityNotice {
  enum class Look { kHidden, kInfo, kWarning };
  Look look = Look::kHidden;
  QString text;
  bool offer_join_anyway = false;
};

IdentityNotice DescribeIdentity(const PresenterIdentityCheck& check);

class IdentityBar final : public QFrame {
 public:
  explicit IdentityBar(QWidget* parent = nullptr);

  // Shows `notice` for the session `owner`; "Join anyway" then calls `join_anyway`.
  void Show(const void* owner, const IdentityNotice& notice, std::function<void()> join_anyway);
  // Hides the bar when it shows `owner`'s notice.
  void Release(const void* owner);

  const void* owner() const { return owner_; }
  QLabel* text_label() const { return text_; }
  QPushButton* join_anyway_button() const { return join_anyway_; }

 private:
  const void* owner_ = nullptr;
  std::function<void()> on_join_anyway_;
  QLabel* text_;
  QPushButton* join_anyway_;
};

}  // namespace konvero::app

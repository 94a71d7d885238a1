/*
 * Tells the participant what is known about the presenter's identity. DescribeIdentity turns the
 * state of a check into a notice, and IdentityBar::Show puts that notice on screen for one owner,
 * replacing whatever was there. The bar holds one notice at a time, so owner_ records whose it is,
 * and Release takes it down just for that owner. The owner pointer is compared and handed out but
 * never dereferenced here.
 */
#include "app/identity_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "pack/client_module.h"
#include "pack/identity_key.h"

namespace konvero::app {
namespace {

// Its groups kept on one line when the text wraps.
QString ShortCode(const std::string& fingerprint) {
  // A fingerprint that yields no short code shows as "?".
  return QString::fromStdString(pack::IdentityShortCode(fingerprint).value_or("?")).replace(' ', QChar(0xA0));
}

}  // namespace

IdentityNotice DescribeIdentity(const PresenterIdentityCheck& check) {
  using Verdict = PresenterIdentityCheck::Verdict;
  using Look = IdentityNotice::Look;
  const PresenterIdentityCheck::State s = check.state();
  const QString address = QString::fromStdString(check.address_key());
  const QString code = ShortCode(s.fingerprint);
  const QString mismatch = QString::fromUtf8(pack::kIdentityMismatchMessage.data(),
                                             static_cast<qsizetype>(pack::kIdentityMismatchMessage.size()));
  switch (s.verdict) {
    case Verdict::kPending:
      // A default notice has the look kHidden, on which Show hides the bar.
      return {};
    case Verdict::kLinkMatches:
      return {Look::kInfo, "Presenter's identity: " + code + " (as in the meeting link)", false};
    case Verdict::kFirstMeeting:
      return {Look::kInfo,
              "First meeting with " + address + ": its identity " + code +
                  " is remembered. Compare it aloud with the presenter's.",
              false};
    case Verdict::kKnown:
      return {Look::kInfo, "Presenter's identity: " + code + " (as remembered for " + address + ")", false};
    case Verdict::kReplaced:
      return {Look::kInfo, "The new identity " + code + " of " + address + " is remembered.", false};
    case Verdict::kLinkMismatch:
      return {};  // the session's status says it, once
    case Verdict::kChanged:
      // The one verdict that offers the button. It gives both the new and the remembered code, so
      // that the participant can tell which one the presenter reads out.
      return {Look::kWarning,
              mismatch + ". The presenter at " + address +
                  " has another identity than last time: short code " + code + " now, " +
                  ShortCode(s.remembered) + " before. Join anyway only if the presenter reads you " + code +
                  ".",
              true};
    case Verdict::kNoIdentity:
    case Verdict::kStoreFailed:
      return {Look::kWarning, QString::fromStdString(s.problem), false};
  }
  // The switch has no default case, so the compiler can warn when a new verdict is not handled.
  return {};
}

IdentityBar::IdentityBar(QWidget* parent) : QFrame(parent) {
  setObjectName("IdentityBar");
  setAutoFillBackground(true);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 4, 8, 4);
  text_ = new QLabel(this);
  text_->setWordWrap(true);
  text_->setTextFormat(Qt::PlainText);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(text_, 1);
  join_anyway_ = new QPushButton("Join anyway", this);
  join_anyway_->setToolTip("Remember the presenter's new identity and join");
  connect(join_anyway_, &QPushButton::clicked, this, [this] {
    // The call may replace this notice: keep the callback alive while it runs.
    std::function<void()> join = on_join_anyway_;
    if (join) join();
  });
  layout->addWidget(join_anyway_, 0, Qt::AlignVCenter);
  // An explicit hide keeps the bar hidden when its parent window is shown.
  hide();
}

void IdentityBar::Show(const void* owner, const IdentityNotice& notice, std::function<void()> join_anyway) {
  owner_ = owner;
  if (notice.look == IdentityNotice::Look::kHidden) {
    on_join_anyway_ = nullptr;
    hide();
    return;
  }
  const bool warning = notice.look == IdentityNotice::Look::kWarning;
  QPalette pal = palette();
  pal.setColor(QPalette::Window, warning ? QColor(0xFF, 0xE4, 0xE1) : QColor(0xE6, 0xEE, 0xE0));
  // The label sets no palette of its own, so it takes this text colour from the bar.
  pal.setColor(QPalette::WindowText, warning ? QColor(0x9A, 0x00, 0x00) : QColor(0x30, 0x30, 0x30));
  setPalette(pal);
  QFont font = text_->font();
  font.setBold(warning);
  text_->setFont(font);
  text_->setText(notice.text);
  // Without an offer the callback is cleared, so one left from an earlier notice cannot run under
  // this one.
  on_join_anyway_ = notice.offer_join_anyway ? std::move(join_anyway) : nullptr;
  join_anyway_->setVisible(notice.offer_join_anyway);
  show();
}

void IdentityBar::Release(const void* owner) {
  // After Show for session A and then for session B, a late Release from A finds B as the owner
  // and leaves B's notice alone.
  if (owner_ != owner) return;
  owner_ = nullptr;
  on_join_anyway_ = nullptr;
  hide();
}

}  // namespace konvero::app

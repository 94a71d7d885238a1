/*
 * Builds the About window from widgets at fixed pixel positions, together with the link labels it
 * shows. A LinkLabel displays an address, changes its look while the pointer is over it, and hands
 * its text to the `open` function on a left click. That function starts out as a call to the
 * desktop's URL handler, and a click does nothing if it is empty.
 */
#include "app/about_dialog.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QUrl>

#include "app/image_button.h"
#include "app/window_art.h"

namespace konvero::app {

LinkLabel::LinkLabel(const QString& address, Hover hover, QWidget* parent)
    : QLabel(address, parent), hover_(hover) {
  // The text is also the address that gets opened, so it must not be read as rich text.
  setTextFormat(Qt::PlainText);
  setCursor(Qt::PointingHandCursor);
  open = [](const QString& a) { QDesktopServices::openUrl(QUrl(a)); };
}

void LinkLabel::SetUnderline(bool on) {
  QFont f = font();
  f.setUnderline(on);
  setFont(f);
}

void LinkLabel::enterEvent(QEnterEvent* event) {
  QLabel::enterEvent(event);
  if (hover_ == Hover::kHighlightAndUnderline) {
    QPalette pal = palette();
    // Text that already has the highlight color is left as it is.
    if (pal.color(QPalette::WindowText) == pal.color(QPalette::Highlight)) return;
    pal.setColor(QPalette::WindowText, pal.color(QPalette::Highlight));
    setPalette(pal);
  }
  SetUnderline(true);
}

void LinkLabel::leaveEvent(QEvent* event) {
  QLabel::leaveEvent(event);
  if (hover_ == Hover::kHighlightAndUnderline) {
    QPalette pal = palette();
    // QPalette() carries the application's colors, so a color set on the label itself would be
    // lost here. The blue help link uses kUnderline, which leaves the palette alone.
    pal.setColor(QPalette::WindowText, QPalette().color(QPalette::WindowText));
    setPalette(pal);
  }
  SetUnderline(false);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  // Letting go outside the label cancels the click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && open) open(text());
}

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Konvero");
  setFixedSize(411, 334);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0xEF, 0xEF, 0xEF));
  setPalette(pal);

  // The dialog is the parent of these widgets and deletes them with itself.
  auto* header = new QLabel(this);
  header->setGeometry(0, 0, 411, 61);
  header->setPixmap(HeaderPicture(QSize(411, 61), "Konvero"));
  auto* version = new QLabel(kVersionText, this);
  version->setObjectName("VersionLabel");
  version->setGeometry(30, 80, 351, 24);
  auto* help = new QLabel("Help:", this);
  help->setGeometry(30, 120, 60, 24);
  help_link_ = new LinkLabel(kHelpAddress, LinkLabel::Hover::kUnderline, this);
  QFont link_font = help_link_->font();
  link_font.setPixelSize(17);
  help_link_->setFont(link_font);
  QPalette blue = help_link_->palette();
  blue.setColor(QPalette::WindowText, QColor(0x00, 0x00, 0xCE));
  help_link_->setPalette(blue);
  help_link_->setGeometry(90, 118, 300, 28);

  auto* strip = new QWidget(this);
  // Without this a plain child widget would show the dialog's gray and not its own white.
  strip->setAutoFillBackground(true);
  QPalette white = strip->palette();
  white.setColor(QPalette::Window, Qt::white);
  strip->setPalette(white);
  // 264 + 70 = 334, the dialog's height, so the strip ends at the bottom edge. Its labels are
  // placed relative to the strip.
  strip->setGeometry(0, 264, 411, 70);
  auto* support = new QLabel("Support: ", strip);
  support->setGeometry(20, 8, 70, 22);
  support_link_ = new LinkLabel(kSupportAddress, LinkLabel::Hover::kHighlightAndUnderline, strip);
  support_link_->setGeometry(90, 8, 300, 22);

  auto* ok = new ImageButton(this);
  ok->SetPictures(TextPictures("OK", QSize(100, 39)));
  ok->move(290, 212);
  connect(ok, &QAbstractButton::clicked, this, &QDialog::accept);
}

}  // namespace konvero::app

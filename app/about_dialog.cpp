#include "app/about_dialog.h"

#include <QLabel>

#include "app/image_button.h"
#include "app/window_art.h"

namespace konvero::app {

namespace {
QLabel* Link(const QString& address, QWidget* parent) {
  auto* label = new QLabel(QString("<a href=\"%1\">%1</a>").arg(address), parent);
  label->setTextFormat(Qt::RichText);
  label->setOpenExternalLinks(true);
  label->setTextInteractionFlags(Qt::TextBrowserInteraction);
  return label;
}
}  // namespace

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Konvero");
  setFixedSize(411, 334);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0xEF, 0xEF, 0xEF));
  setPalette(pal);

  auto* header = new QLabel(this);
  header->setGeometry(0, 0, 411, 61);
  header->setPixmap(HeaderPicture(QSize(411, 61), "Konvero"));
  auto* version = new QLabel(kVersionText, this);
  version->setObjectName("VersionLabel");
  version->setGeometry(30, 80, 351, 24);
  auto* help = new QLabel("Help:", this);
  help->setGeometry(30, 120, 60, 24);
  QLabel* help_link = Link(kHelpAddress, this);
  QFont link_font = help_link->font();
  link_font.setPixelSize(17);
  help_link->setFont(link_font);
  help_link->setGeometry(90, 118, 300, 28);

  auto* strip = new QWidget(this);
  strip->setAutoFillBackground(true);
  QPalette white = strip->palette();
  white.setColor(QPalette::Window, Qt::white);
  strip->setPalette(white);
  strip->setGeometry(0, 264, 411, 70);
  auto* support = new QLabel("Support: ", strip);
  support->setGeometry(20, 8, 70, 22);
  Link(kSupportAddress, strip)->setGeometry(90, 8, 300, 22);

  auto* ok = new ImageButton(this);
  ok->SetPictures(TextPictures("OK", QSize(100, 39)));
  ok->move(290, 212);
  connect(ok, &QAbstractButton::clicked, this, &QDialog::accept);
}

}  // namespace konvero::app

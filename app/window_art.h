// The program's pictures, drawn as vector shapes at twice the screen's
// resolution so they stay crisp on high-density displays.
#pragma once

#include <QCursor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace konvero::app {

// The tool-bar buttons of the main and full-screen windows.
enum class ToolGlyph { kStartSession, kJoinSession, kLeaveSession, kFullScreen, kAbout };
// Picture states, in the order the image buttons use them.
enum class ButtonLook { kNormal, kDisabled, kHot, kPressed };

// 35 x 36 (36 x 36 for kAbout) tool-bar picture.
QPixmap ToolButtonPicture(ToolGlyph glyph, ButtonLook look);
// A tool-bar picture of `size` with the glyph above and its label under it.
QPixmap LabelledToolPicture(ToolGlyph glyph, const QString& label, QSize size, ButtonLook look);
// A text button picture of the given size (the join, OK and close buttons).
QPixmap TextButtonPicture(const QString& text, QSize size, ButtonLook look);
// 13 x 12 close box of a tab: normal, hot or pushed.
QPixmap CloseBoxPicture(ButtonLook look);
// The header strip of the small windows.
QPixmap HeaderPicture(QSize size, const QString& title);
// The start page's centred picture.
QPixmap StartPicture();
// The pointer shown over a viewer when the local pointer does not stand in for the remote one.
QCursor PointCursor();
// The program's icon.
QIcon AppIcon();

}  // namespace konvero::app

// The standard cursors that a host names by number instead of sending a
// bitmap: the "C" field of a cursor payload is the negated index below.
#pragma once

#include <QtCore/qnamespace.h>

#include <QImage>
#include <optional>

namespace konvero::desktop::viewer {

// Standard cursor indexes, 0 down to -22.
enum StandardCursor : int {
  kCursorDefault = 0,
  kCursorNone = -1,
  kCursorArrow = -2,
  kCursorCross = -3,
  kCursorIBeam = -4,
  kCursorSize = -5,
  kCursorSizeNESW = -6,
  kCursorSizeNS = -7,
  kCursorSizeNWSE = -8,
  kCursorSizeWE = -9,
  kCursorUpArrow = -10,
  kCursorHourGlass = -11,
  kCursorDrag = -12,
  kCursorNoDrop = -13,
  kCursorHSplit = -14,
  kCursorVSplit = -15,
  kCursorMultiDrag = -16,
  kCursorSQLWait = -17,
  kCursorNo = -18,
  kCursorAppStart = -19,
  kCursorHelp = -20,
  kCursorHandPoint = -21,
  kCursorSizeAll = -22,
};

inline constexpr int kLowestStandardCursor = -22;

// Bitmaps of a cursor: where `mask` is white the screen stays, where it is
// black `image` replaces it (both 32-bit, same size).
struct CursorBitmaps {
  QImage image;
  QImage mask;
  int hot_x = 0;
  int hot_y = 0;
};

// The viewer's own drawing of a standard cursor; nothing for an index outside 0..-22.
std::optional<CursorBitmaps> StandardCursorBitmaps(int index);

// The shape a viewer window shows for a standard cursor index.
Qt::CursorShape QtCursorShapeFor(int index);

}  // namespace konvero::desktop::viewer

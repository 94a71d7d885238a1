// Drawing the remote screen and pointer: scale, the picture (whole when
// scaled, in pieces around the pointer at 1:1), background, pointer and mark.
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "desktop/viewer/StandardCursors.h"
#include "desktop/viewer/rtcpDesktopControlUI.h"

namespace konvero {

namespace {

int Round(double v) { return static_cast<int>(std::nearbyint(v)); }  // to nearest, ties to even

// TColor keeps red in the low byte, QRgb in the third: 0x0000FF becomes pure red and 0x000080 dark
// red.
QRgb ToRgb(TColor c) { return qRgb(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

// Rows per piece of a full repaint without a pointer.
constexpr int kBandRows = 32;
// Distance kept between the pointer and the scroll box's edges.
constexpr int kScrollMargin = 48, kScrollPage = 64;

}  // namespace

// Paints in a fixed order: picture, background strips, then the pointer on top. CS is held
// throughout, so DoData can't replace the frame midway. A need to end control is only noted in
// deactivate and acted on after unlocking.
void TRtcPDesktopControlUI::DrawScreen(TRtcDesktopCanvas& Image, int ImageWidth, int ImageHeight,
                                       TRtcDesktopViewerPort* Container, bool FullRepaint) {
  const std::string me = ViewerLoginName();
  // Window queries are answered before the lock is taken.
  const bool foreground = Container ? Container->WindowIsForeground() : true;
  const bool over = Container ? Container->PointerOverViewer() : true;
  TRtcDesktopViewerPort::ScrollBox box;
  bool inScrollBox = false;
  if (Container)
    if (std::optional<TRtcDesktopViewerPort::ScrollBox> state = Container->ScrollBoxState()) box = *state, inScrollBox = true;
  bool deactivate = false;
  {
    std::lock_guard lock(CS);
    // Starting from the last arrival's state means that a second drawing of the same data finds
    // its change flags again, although the first one cleared them in paint_.
    paint_ = stored_;
    if (Container) {
      if (!ControlMouse && !ControlKeyboard) {
        // A held button postpones all of this, so a drag may leave the window. Otherwise losing
        // the foreground ends control except in total control, and the pointer leaving the viewer
        // ends it except in full control.
        Container->SetCursorShape(kPointCursor);
      } else if (FMouseDown == 0) {
        if (!foreground) {
          if (FControlMode != rtcpTotalControl) {
            Container->SetCursorShape(kPointCursor);
            deactivate = true;
          }
        } else if (FControlMode != rtcpFullControl && !over) {
          deactivate = true;
        }
      }
    }
    const TRtcScreenImage* screen = FHaveScreen ? Scr.Image() : nullptr;
    if (!screen) {
      if (Container) {
        Container->SetCursorShape(kPointCursor);
        paint_.Scale = 1.0;
      }
    } else if (FullRepaint || paint_.ScreenChanged || paint_.CursorChanged) {
      const int w = screen->Width(), h = screen->Height();
      // Fits the whole screen and keeps its proportions: 1920x1080 on a 960x600 canvas gives
      // min(0.5, 0.556) = 0.5, a 960x540 picture. Exactly 1.0 selects the unscaled path in
      // DrawPictureLocked.
      paint_.Scale = (ImageWidth == w && ImageHeight == h)
                         ? 1.0
                         : std::min(static_cast<double>(ImageWidth) / w, static_cast<double>(ImageHeight) / h);
      DrawPictureLocked(Image, FullRepaint);
      // Must follow DrawPictureLocked, which computes pointer_. inScrollBox is set only with a
      // Container, so the call below has a viewer to act on.
      if (FAutoScroll && inScrollBox && pointer_.valid) {
        int hpos = box.horizontal.position, vpos = box.vertical.position;
        const int x = Scr.CursorX(), y = Scr.CursorY();
        if (box.horizontal.visible) {
          // Scrolls just far enough to bring the pointer inside the margins. With a width of 800,
          // position 0 and x = 1000, the far edge test gives 1000 - 736 = 264; if x then falls to
          // 100, the near edge test gives 52.
          if (x - kScrollMargin < hpos) hpos = x - kScrollMargin;
          if (hpos + (box.width - kScrollPage) < x) hpos = x - (box.width - kScrollPage);
        }
        if (box.vertical.visible) {
          if (y - kScrollMargin < vpos) vpos = y - kScrollMargin;
          if (vpos + (box.height - kScrollPage) < y) vpos = y - (box.height - kScrollPage);
        }
        if (hpos != box.horizontal.position || vpos != box.vertical.position) Container->SetScrollPositions(hpos, vpos);
      }
      FillBackgroundLocked(Image, ImageWidth, ImageHeight);
      if (PointerLocked(Image, Container, me)) deactivate = true;
    }
  }
  // Deactivated locks CS itself and sends messages, so it can't run inside the block above.
  if (deactivate) Deactivated(nullptr);
}

void TRtcPDesktopControlUI::DrawPictureLocked(TRtcDesktopCanvas& Image, bool FullRepaint) {
  const int w = frame_.width(), h = frame_.height();
  const double scale = paint_.Scale;
  if (scale != 1.0) {
    // The whole picture is redrawn when scaled, even for a pointer change alone. That wipes out
    // the old pointer, so no area is left to restore.
    paint_.ScreenChanged = paint_.CursorChanged = paint_.CurPaint = false;
    pointer_ = PlacePointerLocked(nullptr);
    const QRect target(0, 0, Round(w * scale), Round(h * scale));
    if (scale < 1.0 && FSmoothScale) {
      // The work picture is kept between drawings and reallocated only when the target size
      // changes.
      if (DestBitmap.size() != target.size()) DestBitmap = QImage(target.size(), QImage::Format_RGB32);
      {
        // The inner scope ends the painter before DestBitmap is read by CopyRect.
        QPainter smooth(&DestBitmap);
        smooth.setRenderHint(QPainter::SmoothPixmapTransform, true);
        smooth.drawImage(target, frame_);
      }
      Image.CopyRect(DestBitmap, target);
    } else {
      Image.StretchImage(frame_, target, false);
    }
    return;
  }
  if (FullRepaint || paint_.ScreenChanged) {
    paint_.ScreenChanged = paint_.CursorChanged = paint_.CurPaint = false;
    pointer_ = PlacePointerLocked(nullptr);
    // Four pieces surround the pointer and its own area is copied last, shortly before the pointer
    // is painted on it. For a pointer over rows 20 to 51 they are the rows above 20, those from 52
    // on, and the parts left and right between. QRect's bottom and right are inclusive, hence the
    // + 1 and - 1; at an edge a piece is empty.
    if (pointer_.valid) {
      const QRect& p = pointer_.area;
      Image.CopyRect(frame_, QRect(0, 0, w, p.top()));
      Image.CopyRect(frame_, QRect(QPoint(0, p.bottom() + 1), QPoint(w - 1, h - 1)));
      Image.CopyRect(frame_, QRect(QPoint(0, p.top()), QPoint(p.left() - 1, p.bottom())));
      Image.CopyRect(frame_, QRect(QPoint(p.right() + 1, p.top()), QPoint(w - 1, p.bottom())));
      Image.CopyRect(frame_, p);
    } else {
      // The last band is cut to what remains: 1080 rows make 33 bands of 32 and one of 24.
      for (int top = 0; top < h; top += kBandRows) Image.CopyRect(frame_, QRect(0, top, w, std::min(kBandRows, h - top)));
    }
  } else if (paint_.CursorChanged) {
    paint_.CursorChanged = false;
    // Only the pointer changed, so the picture under the old one is put back before the new place
    // is computed. CurPaint is false when no pointer was painted last time, and then nothing needs
    // restoring.
    if (paint_.CurPaint) {
      Image.CopyRect(frame_, paint_.CurPaintRect);
      paint_.CurPaint = false;
    }
    pointer_ = PlacePointerLocked(nullptr);
  }
}

TRtcPDesktopControlUI::PointerPlacement TRtcPDesktopControlUI::PlacePointerLocked(TRtcDesktopViewerPort*) {
  PointerPlacement p;
  const QImage& image = Scr.CursorImage();
  const QImage& mask = Scr.CursorMask();
  const int w = frame_.width(), h = frame_.height();
  const int x = Scr.CursorX(), y = Scr.CursorY();
  // Without a visible pointer, a bitmap or a position on the screen, the result stays invalid and
  // PaintPointerLocked does nothing.
  if (!Scr.CursorVisible() || (image.isNull() && mask.isNull()) || x < 0 || x > w || y < 0 || y > h) return p;
  p.valid = true;
  // The position is scaled but the hot spot isn't, because the bitmap is painted at its own size:
  // x = 200 at scale 0.5 with hot spot 4 starts at 96.
  p.origin = QPoint(Round(x * paint_.Scale - Scr.CursorHotX()), Round(y * paint_.Scale - Scr.CursorHotY()));
  const QSize size(std::max(image.width(), mask.width()), std::max(image.height(), mask.height()));
  // What the pointer covers, kept inside the picture; the bitmap itself is
  // painted at its true place, so a pointer at an edge is cut rather than moved.
  p.area = QRect(p.origin, size).intersected(QRect(0, 0, w, h));
  if (p.area.isEmpty()) p.valid = false;
  return p;
}

void TRtcPDesktopControlUI::FillBackgroundLocked(TRtcDesktopCanvas& Image, int ImageWidth, int ImageHeight) {
  // Rounded just as the target in DrawPictureLocked, so the strips begin right where the picture
  // ends. A 960x540 picture on a 960x600 canvas leaves rows 540 to 599 to fill.
  const int shownW = Round(frame_.width() * paint_.Scale), shownH = Round(frame_.height() * paint_.Scale);
  const QRgb colour = ToRgb(FBackgroundColor);
  if (shownW < ImageWidth) Image.FillRect(QRect(QPoint(shownW, 0), QPoint(ImageWidth - 1, ImageHeight - 1)), colour);
  if (shownH < ImageHeight) Image.FillRect(QRect(QPoint(0, shownH), QPoint(ImageWidth - 1, ImageHeight - 1)), colour);
}

// Chooses between painting the remote pointer and letting the local one represent it. True asks
// DrawScreen to end control.
bool TRtcPDesktopControlUI::PointerLocked(TRtcDesktopCanvas& Image, TRtcDesktopViewerPort* Container,
                                          const std::string& me) {
  if (!Scr.CursorVisible()) {
    if (Container && Container->CursorShape() != kPointCursor) {
      Container->SetCursorShape(kPointCursor);
      Container->RefreshPointer();
    }
    return false;
  }
  if (!Container) {
    PaintPointerLocked(Image, Scr.CursorUser() != me);
    return false;
  }
  if (Scr.CursorUser() != me) {
    // Another user moved the pointer.
    PaintPointerLocked(Image, true);
    // A different shape means the local pointer was representing the remote one until now. In
    // automatic control with no button held, the other user's move then takes control away; once
    // the shape is kPointCursor, later drawings don't ask again.
    if (Container->CursorShape() != kPointCursor) {
      Container->SetCursorShape(kPointCursor);
      return FMouseDown == 0 && FControlMode == rtcpAutoControl;
    }
    return false;
  }
  // Nothing is painted in this case, so CurPaint stays false and the next pointer change has no
  // area to restore.
  if (ControlMouse && (Scr.CursorStd() || !FExactCursor)) {
    // The local pointer stands in for the remote one.
    Container->SetCursorShape(Scr.CursorStd() ? Scr.CursorShape() : kCursorDefault);
    return false;
  }
  // This user moved the pointer, so it is painted without the mark.
  PaintPointerLocked(Image, false);
  Container->SetCursorShape(ControlMouse && Scr.CursorStd() ? Scr.CursorShape() : kPointCursor);
  return false;
}

void TRtcPDesktopControlUI::PaintPointerLocked(TRtcDesktopCanvas& Image, bool withMark) {
  if (!pointer_.valid) return;
  const QImage& image = Scr.CursorImage();
  const QImage& mask = Scr.CursorMask();
  const QPoint at = pointer_.origin;
  paint_.CurPaint = true;
  // Recorded so that the next pointer-only drawing can restore the picture here.
  paint_.CurPaintRect = pointer_.area;
  if (!mask.isNull()) {
    if (!image.isNull() && image.height() == mask.height()) {
      // AND first clears the pointer's shape where the mask is 0, then the OR below adds its
      // colours; in the reverse order the mask would erase them.
      Image.Combine(mask, mask.rect(), at, TPointerRasterOp::And);
    } else if (mask.height() > 1) {
      // A monochrome pointer: AND mask above, XOR mask below.
      const int half = mask.height() / 2;
      Image.Combine(mask, QRect(0, 0, mask.width(), half), at, TPointerRasterOp::And);
      Image.Combine(mask, QRect(0, half, mask.width(), half), at, TPointerRasterOp::Xor);
    }
  }
  if (!image.isNull()) Image.Combine(image, image.rect(), at, TPointerRasterOp::Or);
  if (!withMark || FMarkRemoteCursor.Style == rcm_None) return;

  const int s = FMarkRemoteCursor.Size;
  const QRgb fill = ToRgb(FMarkRemoteCursor.Color1), pen = ToRgb(FMarkRemoteCursor.Color2);
  // The mark is centred on the hot spot, not on the bitmap's corner, so the hot spot isn't
  // subtracted here.
  const int cx = Round(Scr.CursorX() * paint_.Scale), cy = Round(Scr.CursorY() * paint_.Scale);
  // The restore area grows by the mark's reach, or parts of the mark would remain after the
  // pointer moves. With size 3 it gains 3 pixels on each side.
  paint_.CurPaintRect = paint_.CurPaintRect.adjusted(-s, -s, s, s).intersected(frame_.rect());
  const QRect box(QPoint(cx - s, cy - s), QPoint(cx + s - 1, cy + s - 1));
  switch (FMarkRemoteCursor.Style) {
    case rcm_Circle: Image.DrawEllipse(box, fill, pen); break;
    case rcm_Square: Image.DrawRectangle(box, fill, pen); break;
    case rcm_Cross:
      Image.DrawLine(QPoint(cx - s, cy), QPoint(cx + s, cy), pen);
      Image.DrawLine(QPoint(cx, cy - s), QPoint(cx, cy + s), pen);
      // Drawn after the lines, so the 2x2 centre covers their crossing.
      Image.DrawRectangle(QRect(QPoint(cx - 1, cy - 1), QPoint(cx, cy)), fill, pen);
      break;
    case rcm_None: break;
  }
}

}  // namespace konvero

// Drawing the remote screen and pointer: scale, the picture (whole when
// scaled, in pieces around the pointer at 1:1), background, pointer and mark.
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "desktop/viewer/desktop_control_ui.h"
#include "desktop/viewer/standard_cursors.h"

namespace konvero::desktop::viewer {

namespace {

// For example 2.5 gives 2 and 3.5 gives 4 in the default rounding mode. Picture size, background
// and pointer all round through here, so their edges agree.
int Round(double v) {
  return static_cast<int>(std::nearbyint(v));
}  // to nearest, ties to even

// Red sits in the low byte of Color, so the default mark fill 0x000080 becomes qRgb(128, 0, 0).
QRgb ToRgb(Color c) {
  return qRgb(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

// Rows per piece of a full repaint without a pointer.
constexpr int kBandRows = 32;
// Distance kept between the pointer and the scroll box's edges.
constexpr int kScrollMargin = 48, kScrollPage = 64;

}  // namespace

// The steps depend on their order: the picture is drawn first and places the pointer, scrolling
// then relies on that placement, the background fills what the picture leaves free, and the
// pointer comes last because it is combined with the pixels already there. A call with neither a
// full repaint nor a change flag leaves the canvas untouched.
void DesktopControlUI::DrawScreen(DesktopCanvas& image, int image_width, int image_height,
                                  DesktopViewerPort* container, bool full_repaint) {
  const std::string me = ViewerLoginName();
  // Window queries are answered before the lock is taken.
  const bool foreground = container ? container->WindowIsForeground() : true;
  const bool over = container ? container->PointerOverViewer() : true;
  DesktopViewerPort::ScrollBox box;
  bool in_scroll_box = false;
  if (container)
    if (std::optional<DesktopViewerPort::ScrollBox> state = container->ScrollBoxState())
      box = *state, in_scroll_box = true;
  bool deactivate = false;
  {
    std::lock_guard lock(cs_);
    // Starts from the snapshot of the last data arrival. The flags cleared while drawing are those
    // of paint_; stored_ keeps its own, so drawing again from the same snapshot repeats the work.
    paint_ = stored_;
    if (container) {
      if (!control_mouse_ && !control_keyboard_) {
        container->SetCursorShape(kPointCursor);
      } else if (mouse_down_ == 0) {
        // Checked only with no button held, so a drag that leaves the viewer keeps control. In the
        // background control ends unless the mode is total control; in the foreground, leaving the
        // viewer ends it unless the mode is full control.
        if (!foreground) {
          if (control_mode_ != ControlMode::kTotalControl) {
            container->SetCursorShape(kPointCursor);
            deactivate = true;
          }
        } else if (control_mode_ != ControlMode::kFullControl && !over) {
          deactivate = true;
        }
      }
    }
    const ScreenImage* screen = have_screen_ ? scr_.Image() : nullptr;
    if (!screen) {
      if (container) {
        container->SetCursorShape(kPointCursor);
        paint_.scale = 1.0;
      }
    } else if (full_repaint || paint_.screen_changed || paint_.cursor_changed) {
      const int w = screen->Width(), h = screen->Height();
      // The smaller ratio keeps the proportions and fits the whole screen. A 1920x1080 screen on a
      // 960x600 canvas gives min(0.5, 0.556) = 0.5, so the picture is 960x540 and 60 rows are left
      // for the background.
      paint_.scale =
          (image_width == w && image_height == h)
              ? 1.0
              : std::min(static_cast<double>(image_width) / w, static_cast<double>(image_height) / h);
      DrawPictureLocked(image, full_repaint);
      // Scrolls just far enough to keep the pointer off the edges. With a box 800 wide at position
      // 0 and the pointer at x = 900, the right limit is 0 + 736, so the position becomes 900 -
      // 736 = 164.
      if (auto_scroll_ && in_scroll_box && pointer_.valid) {
        int hpos = box.horizontal.position, vpos = box.vertical.position;
        const int x = scr_.CursorX(), y = scr_.CursorY();
        if (box.horizontal.visible) {
          if (x - kScrollMargin < hpos) hpos = x - kScrollMargin;
          if (hpos + (box.width - kScrollPage) < x) hpos = x - (box.width - kScrollPage);
        }
        if (box.vertical.visible) {
          if (y - kScrollMargin < vpos) vpos = y - kScrollMargin;
          if (vpos + (box.height - kScrollPage) < y) vpos = y - (box.height - kScrollPage);
        }
        if (hpos != box.horizontal.position || vpos != box.vertical.position)
          container->SetScrollPositions(hpos, vpos);
      }
      FillBackgroundLocked(image, image_width, image_height);
      if (PointerLocked(image, container, me)) deactivate = true;
    }
  }
  // Waits until the lock is released, because ending control can send messages through the module
  // and cs_ must not be held then.
  if (deactivate) Deactivated(nullptr);
}

// Takes one of three ways: stretch the whole picture, copy it 1:1 in pieces, or, when just the
// pointer changed, restore the patch it covered. Each way sets pointer_ anew and clears the flags
// it has dealt with, so PointerLocked must follow to put the pointer back.
void DesktopControlUI::DrawPictureLocked(DesktopCanvas& image, bool full_repaint) {
  const int w = frame_.width(), h = frame_.height();
  const double scale = paint_.scale;
  // A full repaint draws everything; otherwise a canvas that keeps what it showed redraws only
  // what changed since.
  if (!full_repaint) image.SetScreenChanges(screen_changes_);
  // A canvas larger in one direction can still give exactly 1.0: 800x600 on 1000x600 yields
  // min(1.25, 1.0) and takes the 1:1 way. Stretching covers the old pointer too, so no patch needs
  // restoring.
  if (scale != 1.0) {
    paint_.screen_changed = paint_.cursor_changed = paint_.cur_paint = false;
    pointer_ = PlacePointerLocked(nullptr);
    const QRect target(0, 0, Round(w * scale), Round(h * scale));
    image.StretchImage(frame_, target, scale < 1.0 && smooth_scale_);
    return;
  }
  if (full_repaint || paint_.screen_changed) {
    paint_.screen_changed = paint_.cursor_changed = paint_.cur_paint = false;
    pointer_ = PlacePointerLocked(nullptr);
    // Copies the rows above, the rows below, then the left and right parts beside the pointer, and
    // its own area last, which keeps the time without a pointer short. QRect corners are
    // inclusive, hence the + 1 and - 1; an area touching an edge makes the piece on that side
    // empty.
    if (pointer_.valid) {
      const QRect& p = pointer_.area;
      image.CopyRect(frame_, QRect(0, 0, w, p.top()));
      image.CopyRect(frame_, QRect(QPoint(0, p.bottom() + 1), QPoint(w - 1, h - 1)));
      image.CopyRect(frame_, QRect(QPoint(0, p.top()), QPoint(p.left() - 1, p.bottom())));
      image.CopyRect(frame_, QRect(QPoint(p.right() + 1, p.top()), QPoint(w - 1, p.bottom())));
      image.CopyRect(frame_, p);
    } else {
      for (int top = 0; top < h; top += kBandRows)
        image.CopyRect(frame_, QRect(0, top, w, std::min(kBandRows, h - top)));
    }
  } else if (paint_.cursor_changed) {
    paint_.cursor_changed = false;
    // The old patch, mark included, must be restored before the pointer is placed and painted
    // elsewhere, or a copy of it would stay on the canvas.
    if (paint_.cur_paint) {
      image.CopyRect(frame_, paint_.cur_paint_rect);
      paint_.cur_paint = false;
    }
    pointer_ = PlacePointerLocked(nullptr);
  }
}

DesktopControlUI::PointerPlacement DesktopControlUI::PlacePointerLocked(DesktopViewerPort*) {
  PointerPlacement p;
  const QImage& image = scr_.CursorImage();
  const QImage& mask = scr_.CursorMask();
  const int w = frame_.width(), h = frame_.height();
  const int x = scr_.CursorX(), y = scr_.CursorY();
  if (!scr_.CursorVisible() || (image.isNull() && mask.isNull()) || x < 0 || x > w || y < 0 || y > h)
    return p;
  p.valid = true;
  // The hot spot is subtracted unscaled because the bitmap is painted at its own size. At scale
  // 0.5 with x = 200 and a hot spot of 4, the left edge is 100 - 4 = 96.
  p.origin = QPoint(Round(x * paint_.scale - scr_.CursorHotX()), Round(y * paint_.scale - scr_.CursorHotY()));
  // A monochrome mask counts with both halves, so its area reaches below what is painted; that
  // merely restores more picture than needed.
  const QSize size(std::max(image.width(), mask.width()), std::max(image.height(), mask.height()));
  // What the pointer covers, kept inside the picture; the bitmap itself is
  // painted at its true place, so a pointer at an edge is cut rather than moved.
  p.area = QRect(p.origin, size).intersected(QRect(0, 0, w, h));
  if (p.area.isEmpty()) p.valid = false;
  return p;
}

// Uses the same rounding as the stretched target, so the fill begins right where the picture ends.
// If both sides have room, the two rectangles overlap in the lower right corner.
void DesktopControlUI::FillBackgroundLocked(DesktopCanvas& image, int image_width, int image_height) {
  const int shown_w = Round(frame_.width() * paint_.scale), shown_h = Round(frame_.height() * paint_.scale);
  const QRgb colour = ToRgb(background_color_);
  if (shown_w < image_width)
    image.FillRect(QRect(QPoint(shown_w, 0), QPoint(image_width - 1, image_height - 1)), colour);
  if (shown_h < image_height)
    image.FillRect(QRect(QPoint(0, shown_h), QPoint(image_width - 1, image_height - 1)), colour);
}

// Decides who shows the pointer: the picture, the local cursor shape, or neither when the host
// hides it. Returns true when DrawScreen should end control, which happens in automatic control if
// another user moved the pointer, no button is held and the local shape was not yet kPointCursor.
bool DesktopControlUI::PointerLocked(DesktopCanvas& image, DesktopViewerPort* container,
                                     const std::string& me) {
  if (!scr_.CursorVisible()) {
    if (container && container->CursorShape() != kPointCursor) {
      container->SetCursorShape(kPointCursor);
      container->RefreshPointer();
    }
    return false;
  }
  if (!container) {
    PaintPointerLocked(image, scr_.CursorUser() != me);
    return false;
  }
  if (scr_.CursorUser() != me) {
    // Another user moved the pointer.
    PaintPointerLocked(image, true);
    if (container->CursorShape() != kPointCursor) {
      container->SetCursorShape(kPointCursor);
      return mouse_down_ == 0 && control_mode_ == ControlMode::kAutoControl;
    }
    return false;
  }
  // Nothing is painted here, as the user would otherwise see two pointers. A shape drawn by the
  // host is replaced by kCursorDefault unless exact_cursor_ asks for the real one.
  if (control_mouse_ && (scr_.CursorStd() || !exact_cursor_)) {
    // The local pointer stands in for the remote one.
    container->SetCursorShape(scr_.CursorStd() ? scr_.CursorShape() : kCursorDefault);
    return false;
  }
  // Reached without mouse control, or with exact_cursor_ and a shape drawn by the host. The
  // pointer is this user's own, so it gets no mark.
  PaintPointerLocked(image, false);
  container->SetCursorShape(control_mouse_ && scr_.CursorStd() ? scr_.CursorShape() : kPointCursor);
  return false;
}

void DesktopControlUI::PaintPointerLocked(DesktopCanvas& canvas, bool with_mark) {
  if (!pointer_.valid) return;
  const QImage& image = scr_.CursorImage();
  const QImage& mask = scr_.CursorMask();
  const QPoint at = pointer_.origin;
  // Remembers the covered patch so that a later update of the pointer alone can restore it.
  paint_.cur_paint = true;
  paint_.cur_paint_rect = pointer_.area;
  if (!mask.isNull()) {
    // With a colour bitmap of equal height the mask is a single AND plane: black clears the screen
    // pixel for the colour ORed on below, white keeps it.
    if (!image.isNull() && image.height() == mask.height()) {
      canvas.Combine(mask, mask.rect(), at, PointerRasterOp::kAnd);
    } else if (mask.height() > 1) {
      // A monochrome pointer: AND mask above, XOR mask below.
      const int half = mask.height() / 2;
      canvas.Combine(mask, QRect(0, 0, mask.width(), half), at, PointerRasterOp::kAnd);
      canvas.Combine(mask, QRect(0, half, mask.width(), half), at, PointerRasterOp::kXor);
    }
  }
  if (!image.isNull()) canvas.Combine(image, image.rect(), at, PointerRasterOp::kOr);
  if (!with_mark || mark_remote_cursor_.style == RemoteCursorMarkStyle::kNone) return;

  const int s = mark_remote_cursor_.size;
  const QRgb fill = ToRgb(mark_remote_cursor_.color1), pen = ToRgb(mark_remote_cursor_.color2);
  const int cx = Round(scr_.CursorX() * paint_.scale), cy = Round(scr_.CursorY() * paint_.scale);
  // The mark is centred on the hot spot and may stick out of the bitmap, so the patch grows by its
  // size, but stays inside the frame it is later copied from.
  paint_.cur_paint_rect = paint_.cur_paint_rect.adjusted(-s, -s, s, s).intersected(frame_.rect());
  // Size 3 at (100, 50) spans (97, 47) to (102, 52), six pixels each way.
  const QRect box(QPoint(cx - s, cy - s), QPoint(cx + s - 1, cy + s - 1));
  switch (mark_remote_cursor_.style) {
    case RemoteCursorMarkStyle::kCircle:
      canvas.DrawEllipse(box, fill, pen);
      break;
    case RemoteCursorMarkStyle::kSquare:
      canvas.DrawRectangle(box, fill, pen);
      break;
    case RemoteCursorMarkStyle::kCross:
      canvas.DrawLine(QPoint(cx - s, cy), QPoint(cx + s, cy), pen);
      canvas.DrawLine(QPoint(cx, cy - s), QPoint(cx, cy + s), pen);
      canvas.DrawRectangle(QRect(QPoint(cx - 1, cy - 1), QPoint(cx, cy)), fill, pen);
      break;
    case RemoteCursorMarkStyle::kNone:
      break;
  }
}

}  // namespace konvero::desktop::viewer

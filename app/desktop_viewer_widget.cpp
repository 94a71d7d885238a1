/*
 * Shows a remote screen in a Qt widget and sends pointer and key input back to the UI. The UI
 * draws into a picture kept in device pixels, through a canvas that lives for one Repaint call;
 * paintEvent then puts that picture on the window. Between passes the widget keeps the serial and
 * size of the screen state shown and the areas drawn over it, and the canvas uses them to redraw
 * only what differs. Resetting them, as RedrawAll does, forces a full redraw.
 */
#include "app/desktop_viewer_widget.h"

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "app/window_art.h"
#include "desktop/viewer/desktop_control_ui.h"
#include "desktop/viewer/standard_cursors.h"
#include "platform/virtual_keys.h"

namespace konvero::app {

namespace {

// Source pixels drawn around a changed area when scaling, so that the filter sees the same
// neighbours as in a whole-picture draw.
constexpr int kFilterMargin = 2;

// The cut at `bounds` matters to StretchImage, which turns the result into a memory address: an
// area at the image's edge gets a smaller margin there.
QRect Expanded(const QRect& r, int by, const QRect& bounds) {
  return r.adjusted(-by, -by, by, by).intersected(bounds);
}

// The picture rectangle a source rectangle lands on at this scale.
QRect ToPicture(const QRect& r, double sx, double sy) {
  // Rounds outwards, so a picture pixel covered only in part is included. QRect's right edge is
  // the last pixel inside, hence + 1 before scaling and - 1 after: at scale 0.5, source x 3 to 5
  // spans 1.5 to 3.0 and gives pixels 1 to 2.
  const int left = static_cast<int>(std::floor(r.left() * sx));
  const int top = static_cast<int>(std::floor(r.top() * sy));
  const int right = static_cast<int>(std::ceil((r.right() + 1) * sx));
  const int bottom = static_cast<int>(std::ceil((r.bottom() + 1) * sy));
  return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

// The way back from picture to source, with one more pixel on each side for rounding and
// filtering: at scale 0.5, picture x 1 to 2 gives source 1 to 6. The result may reach outside the
// image, so the caller has to cut it.
QRect ToSource(const QRect& r, double sx, double sy) {
  const int left = static_cast<int>(std::floor(r.left() / sx)) - 1;
  const int top = static_cast<int>(std::floor(r.top() / sy)) - 1;
  const int right = static_cast<int>(std::ceil((r.right() + 1) / sx)) + 1;
  const int bottom = static_cast<int>(std::ceil((r.bottom() + 1) / sy)) + 1;
  return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

}  // namespace

// ---------------------------------------------------------------- ChangedAreaCanvas

ChangedAreaCanvas::ChangedAreaCanvas(QImage& picture, ShownPicture& shown, QRegion& overlay)
    : picture_(picture), shown_(shown), overlay_(overlay), old_overlay_(overlay), painter_(&picture) {
  // old_overlay_ already holds its copy of the last pass's areas; from here on overlay_ collects
  // what this pass draws over the screen.
  overlay_ = QRegion();
}

ChangedAreaCanvas::~ChangedAreaCanvas() {
  painter_.end();
  // What was drawn over the picture before and not redrawn since is still there.
  overlay_ += old_overlay_;
  // The picture shows the told state once every change since the shown one was drawn (all of
  // the screen, when the shown one was unknown); otherwise the next pass draws them again.
  if (serial_ == 0 || source_size_.isEmpty()) return;
  // When the shown state is unknown or had another size, the whole source is due, so drawing just
  // a part of it does not count as showing the new state.
  const QRegion due =
      since_ && shown_.size == source_size_ ? *since_ : QRegion(QRect(QPoint(0, 0), source_size_));
  // If two areas changed and this pass covered only one, the old serial stays and the next pass
  // gets both again.
  if ((due - covered_).isEmpty()) shown_ = {serial_, source_size_};
}

// Has to come before the copy or stretch of the same pass, since TakeChanges uses since_ as it
// finds it and takes the whole area when it is unset.
void ChangedAreaCanvas::SetScreenChanges(const desktop::viewer::ScreenChanges& changes) {
  serial_ = changes.Serial();
  since_ = changes.Since(shown_.serial);
}

QRegion ChangedAreaCanvas::TakeChanges(const QImage& source, const QRect& within, double sx, double sy) {
  const QRect area = within.intersected(source.rect());
  if (area.isEmpty()) return {};
  source_size_ = source.size();
  // The whole area counts as covered, not just the parts returned, because the rest already shows
  // the current state. The caller must therefore draw everything it gets back.
  covered_ += area;
  // Changes since the shown state, when that state and its size are known; else everything.
  QRegion changes = since_ && shown_.size == source.size() ? *since_ & area : QRegion(area);
  // Under last pass's pointer, mark and background the picture differs from the source.
  for (const QRect& o : old_overlay_) {
    // At scale 1, a pointer box at x 10 to 19 brings in source columns 9 to 20, so the screen
    // under the old pointer is drawn again even where it did not change.
    const QRect s = ToSource(o, sx, sy).intersected(area);
    if (!s.isEmpty()) changes += s;
  }
  return changes;
}

// overlay_ outlives the pass and makes the next one restore the screen below this area; touched_
// tells Repaint which part of the widget to update.
void ChangedAreaCanvas::Overdraw(const QRect& area) {
  overlay_ += area;
  touched_ += area;
}

void ChangedAreaCanvas::CopyRect(const QImage& image, const QRect& area) {
  const QRegion changes = TakeChanges(image, area, 1.0, 1.0);
  // Source mode replaces the old pixels instead of blending with them, so nothing of a former
  // pointer or mark shines through.
  painter_.setCompositionMode(QPainter::CompositionMode_Source);
  for (const QRect& r : changes) painter_.drawImage(r.topLeft(), image, r);
  painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
  // Old overlay inside the redrawn parts is gone from the picture. What remains is still visible,
  // and the destructor hands it on to the next pass.
  old_overlay_ -= changes;
  touched_ += changes;
}

void ChangedAreaCanvas::StretchImage(const QImage& source_image, const QRect& target, bool smooth) {
  // Past this check both sizes are above zero, so the scales are too, and ToSource can divide by
  // them.
  if (source_image.isNull() || target.isEmpty()) return;
  // Areas are cut out of the image's memory below: 32-bit pixels.
  const QImage image =
      source_image.depth() == 32 ? source_image : source_image.convertToFormat(QImage::Format_RGB32);
  const double sx = static_cast<double>(target.width()) / image.width();
  const double sy = static_cast<double>(target.height()) / image.height();
  const QRegion changes = TakeChanges(image, image.rect(), sx, sy);
  // Scaling down always filters; scaling up keeps the pixels sharp unless asked.
  painter_.setRenderHint(QPainter::SmoothPixmapTransform, smooth || sx < 1.0 || sy < 1.0);
  painter_.setCompositionMode(QPainter::CompositionMode_Source);
  QRegion drawn;
  for (const QRect& r : changes) {
    const QRect inner = ToPicture(r, sx, sy).translated(target.topLeft()).intersected(target);
    // The changed area and a margin, drawn through an image that shares the source's memory:
    // the same sampling as a whole-picture draw inside `inner`, at the cost of the area alone
    // (drawing a source rectangle of the whole image costs far more in the raster engine).
    const QRect outer = Expanded(r, kFilterMargin, image.rect());
    // Points at the first pixel of `outer`, 4 bytes per pixel into its row, and keeps the full
    // image's bytesPerLine so that each step down lands in the same column. It owns no pixels:
    // `image` has to outlive the draw.
    const QImage part(image.constScanLine(outer.top()) + static_cast<qsizetype>(outer.left()) * 4,
                      outer.width(), outer.height(), image.bytesPerLine(), image.format());
    // The margin feeds the filter but must not be painted, as its own outer neighbours are
    // missing. At scale 2, a change at x 10 to 19 is drawn from source 8 to 21, yet only picture
    // columns 20 to 39 are written.
    painter_.setClipRect(inner);
    // The target stays fractional: rounding it for each part would shift its samples against the
    // picture around it and leave visible seams.
    painter_.drawImage(QRectF(target.left() + outer.left() * sx, target.top() + outer.top() * sy,
                              outer.width() * sx, outer.height() * sy),
                       part);
    drawn += inner;
  }
  // One painter serves the whole pass, so the clip, mode and hint are put back for the pointer and
  // marks drawn next.
  painter_.setClipping(false);
  painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter_.setRenderHint(QPainter::SmoothPixmapTransform, false);
  old_overlay_ -= drawn;
  touched_ += drawn;
}

void ChangedAreaCanvas::Combine(const QImage& image, const QRect& source, QPoint at,
                                desktop::viewer::PointerRasterOp op) {
  // The mode mixes the image with the pixels already in the picture, so the screen below has to be
  // drawn before the pointer.
  painter_.setCompositionMode(desktop::viewer::CompositionModeOf(op));
  painter_.drawImage(at, image, source);
  painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
  Overdraw(QRect(at, source.size()));
}

void ChangedAreaCanvas::FillRect(const QRect& area, QRgb colour) {
  if (area.isEmpty()) return;
  painter_.fillRect(area, QColor::fromRgb(colour));
  Overdraw(area);
}

void ChangedAreaCanvas::DrawEllipse(const QRect& box, QRgb brush, QRgb pen) {
  painter_.setBrush(QColor::fromRgb(brush));
  painter_.setPen(QColor::fromRgb(pen));
  painter_.drawEllipse(box);
  // The outline of a one-pixel pen reaches past the box on the right and bottom; the grown area
  // makes sure the next pass removes all of it.
  Overdraw(box.adjusted(-1, -1, 1, 1));
}

void ChangedAreaCanvas::DrawRectangle(const QRect& box, QRgb brush, QRgb pen) {
  painter_.setBrush(QColor::fromRgb(brush));
  painter_.setPen(QColor::fromRgb(pen));
  painter_.drawRect(box);
  Overdraw(box.adjusted(-1, -1, 1, 1));
}

void ChangedAreaCanvas::DrawLine(QPoint from, QPoint to, QRgb pen) {
  painter_.setPen(QColor::fromRgb(pen));
  painter_.drawLine(from, to);
  // A line running left or up gives a rectangle of negative size, which would add nothing to the
  // regions; normalized swaps the corners first.
  Overdraw(QRect(from, to).normalized().adjusted(-1, -1, 1, 1));
}

// ---------------------------------------------------------------- DesktopViewerWidget

DesktopViewerWidget::DesktopViewerWidget(QWidget* parent) : QWidget(parent) {
  // Promises Qt that paintEvent fills everything it is asked to, so the background is not cleared
  // first, which could flicker.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Without tracking, Qt reports moves only while a button is held.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  SetCursorShape(desktop::viewer::kPointCursor);
}

DesktopViewerWidget::~DesktopViewerWidget() = default;  // the port's destructor detaches the UI

void DesktopViewerWidget::Repaint(const std::function<void(desktop::viewer::DesktopCanvas& canvas)>& draw) {
  const qreal ratio = devicePixelRatioF();
  const QSize device_size(Width(), Height());
  if (device_size.isEmpty()) return;
  // A new picture starts out black, so what was remembered of the old one must go with it; with a
  // kept serial, unchanged areas would stay black.
  if (picture_.size() != device_size) {
    picture_ = QImage(device_size, QImage::Format_RGB32);
    picture_.fill(Qt::black);
    shown_ = {};
    overlay_ = QRegion();
  }
  // The canvas counts in picture pixels, and QPainter would scale its coordinates by any other
  // ratio.
  picture_.setDevicePixelRatio(1.0);
  QRegion touched;
  {
    ChangedAreaCanvas canvas(picture_, shown_, overlay_);
    draw(canvas);
    // Copied because the canvas ends with this block. Its destructor also ends the painter and
    // settles shown_ and overlay_ before the ratio is set again.
    touched = canvas.Touched();
  }
  picture_.setDevicePixelRatio(ratio);
  if (touched.isEmpty()) return;
  if (ratio == 1.0) {
    update(touched);
  } else {
    // update takes widget coordinates: at ratio 1.5, picture columns 30 to 59 become 20 to 39,
    // then 19 to 40 with the extra pixel that covers the rounding of the scaled draw.
    const QRectF box(touched.boundingRect());
    update(QRectF(box.topLeft() / ratio, box.size() / ratio).toAlignedRect().adjusted(-1, -1, 1, 1));
  }
}

void DesktopViewerWidget::RedrawAll() {
  shown_ = {};
  overlay_ = QRegion();
  if (ui_ && ui_->HaveScreen()) {
    Repaint([this](desktop::viewer::DesktopCanvas& canvas) {
      ui_->DrawScreen(canvas, Width(), Height(), this, true);
    });
  }
  // Needed without a UI or a screen too, where no Repaint ran and paintEvent has to fill the
  // widget with black.
  update();
}

void DesktopViewerWidget::SetCursorShape(int shape) {
  // A new widget has the arrow cursor, so the constructor's call gets through even if its shape
  // equals the initial cursor_shape_.
  if (shape == cursor_shape_ && cursor().shape() != Qt::ArrowCursor) return;
  cursor_shape_ = shape;
  if (shape == desktop::viewer::kPointCursor)
    setCursor(PointCursor());
  else
    setCursor(QCursor(desktop::viewer::QtCursorShapeFor(shape)));
}

bool DesktopViewerWidget::WindowIsForeground() const {
  return window()->isActiveWindow();
}

bool DesktopViewerWidget::PointerOverViewer() const {
  // Judged by position alone: another window lying over the viewer at that point makes no
  // difference.
  return rect().contains(mapFromGlobal(QCursor::pos()));
}

namespace {
QScrollArea* ScrollAreaAround(const QWidget* w) {
  // The search climbs the parents because QScrollArea puts its widget inside a viewport and so is
  // not the direct parent. The nearest area wins.
  for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
    if (auto* area = qobject_cast<QScrollArea*>(p)) return area;
  return nullptr;
}
}  // namespace

std::optional<desktop::viewer::DesktopViewerPort::ScrollBox> DesktopViewerWidget::ScrollBoxState() const {
  QScrollArea* area = ScrollAreaAround(this);
  if (!area) return std::nullopt;
  ScrollBox box;
  box.horizontal = {area->horizontalScrollBar()->isVisible(), area->horizontalScrollBar()->value()};
  box.vertical = {area->verticalScrollBar()->isVisible(), area->verticalScrollBar()->value()};
  box.width = area->width();
  box.height = area->height();
  return box;
}

void DesktopViewerWidget::SetScrollPositions(int horizontal, int vertical) {
  if (QScrollArea* area = ScrollAreaAround(this)) {
    // setValue clamps, so a position beyond the bar's range ends at its limit.
    area->horizontalScrollBar()->setValue(horizontal);
    area->verticalScrollBar()->setValue(vertical);
  }
}

void DesktopViewerWidget::BringToFront() {
  QWidget* w = window();
  if (w->isMinimized()) w->showNormal();
  w->raise();
  w->activateWindow();
}

// With a null `ui` the input handlers stop forwarding and the repaint shows black.
void DesktopViewerWidget::UIChanged(desktop::viewer::DesktopControlUI* ui) {
  ui_ = ui;
  RedrawAll();
}

void DesktopViewerWidget::SetNoAccess(bool value) {
  if (no_access_ == value) return;
  no_access_ = value;
  update();
}

void DesktopViewerWidget::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  // picture_ may still hold an earlier screen, so its having content is not enough to show it.
  const bool showing = ui_ && ui_->HaveScreen() && !picture_.isNull();
  if (showing) {
    painter.drawImage(rect(), picture_);
  } else {
    painter.fillRect(event->rect(), Qt::black);
  }
  // Painted on the widget and not into picture_, so turning the notice off takes only an update,
  // with no redraw from the UI.
  if (no_access_) {
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(rect().adjusted(20, 20, -20, -20), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                     kNoAccessText);
  }
}

void DesktopViewerWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  RedrawAll();
}

namespace {

// Packs held keys and buttons into one set of bits: Ctrl with the left button down gives kCtrl |
// kLeft.
desktop::viewer::ShiftState ShiftOf(Qt::KeyboardModifiers modifiers, Qt::MouseButtons buttons) {
  desktop::viewer::ShiftState s = 0;
  if (modifiers & Qt::ShiftModifier) s |= desktop::viewer::shift_state::kShift;
  if (modifiers & Qt::AltModifier) s |= desktop::viewer::shift_state::kAlt;
  if (modifiers & Qt::ControlModifier) s |= desktop::viewer::shift_state::kCtrl;
  if (buttons & Qt::LeftButton) s |= desktop::viewer::shift_state::kLeft;
  if (buttons & Qt::RightButton) s |= desktop::viewer::shift_state::kRight;
  if (buttons & Qt::MiddleButton) s |= desktop::viewer::shift_state::kMiddle;
  return s;
}

std::optional<desktop::viewer::ViewerMouseButton> ButtonOf(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton:
      return desktop::viewer::ViewerMouseButton::kLeft;
    case Qt::RightButton:
      return desktop::viewer::ViewerMouseButton::kRight;
    case Qt::MiddleButton:
      return desktop::viewer::ViewerMouseButton::kMiddle;
    default:
      // Callers drop buttons without a counterpart, such as the side buttons.
      return std::nullopt;
  }
}

// The wire's virtual key for a Qt key; 0 for keys without one.
std::uint16_t VirtualKeyOf(int key) {
  namespace vk = platform::vk;
  // Qt numbers letters, digits and function keys in unbroken runs, so an offset is enough: Key_C
  // lies 2 after Key_A and gives 'C'. Upper and lower case share one key; the shift state tells
  // them apart.
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<std::uint16_t>('A' + (key - Qt::Key_A));
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<std::uint16_t>('0' + (key - Qt::Key_0));
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
    return static_cast<std::uint16_t>(vk::kF1 + (key - Qt::Key_F1));
  switch (key) {
    case Qt::Key_Backspace:
      return vk::kBack;
    case Qt::Key_Tab:
      return vk::kTab;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return vk::kReturn;
    case Qt::Key_Shift:
      return vk::kShift;
    case Qt::Key_Control:
      return vk::kControl;
    case Qt::Key_Alt:
      return vk::kMenu;
    case Qt::Key_Escape:
      return vk::kEscape;
    case Qt::Key_Space:
      return vk::kSpace;
    case Qt::Key_PageUp:
      return vk::kPrior;
    case Qt::Key_PageDown:
      return vk::kNext;
    case Qt::Key_End:
      return vk::kEnd;
    case Qt::Key_Home:
      return vk::kHome;
    case Qt::Key_Left:
      return vk::kLeft;
    case Qt::Key_Up:
      return vk::kUp;
    case Qt::Key_Right:
      return vk::kRight;
    case Qt::Key_Down:
      return vk::kDown;
    case Qt::Key_Insert:
      return vk::kInsert;
    case Qt::Key_Delete:
      return vk::kDelete;
    default:
      return 0;
  }
}

}  // namespace

void DesktopViewerWidget::mousePressEvent(QMouseEvent* event) {
  // Comes before the checks, so a click gives the widget the keyboard even without a UI or with a
  // button that is not sent.
  setFocus(Qt::MouseFocusReason);
  const std::optional<desktop::viewer::ViewerMouseButton> button = ButtonOf(event->button());
  if (!ui_ || !button) return;
  // The UI counts in device pixels, as Width and Height do: at ratio 1.5, a click at (100, 40) is
  // sent as (150, 60).
  const QPoint at = (event->position() * devicePixelRatioF()).toPoint();
  ui_->SendMouseDown(at.x(), at.y(), ShiftOf(event->modifiers(), event->buttons()), *button);
}

void DesktopViewerWidget::mouseReleaseEvent(QMouseEvent* event) {
  const std::optional<desktop::viewer::ViewerMouseButton> button = ButtonOf(event->button());
  if (!ui_ || !button) return;
  const QPoint at = (event->position() * devicePixelRatioF()).toPoint();
  // On release, buttons() no longer contains the released button, so it travels as its own
  // argument.
  ui_->SendMouseUp(at.x(), at.y(), ShiftOf(event->modifiers(), event->buttons()), *button);
}

void DesktopViewerWidget::mouseMoveEvent(QMouseEvent* event) {
  if (!ui_) {
    QWidget::mouseMoveEvent(event);
    return;
  }
  const QPoint at = (event->position() * devicePixelRatioF()).toPoint();
  ui_->SendMouseMove(at.x(), at.y(), ShiftOf(event->modifiers(), event->buttons()));
  event->ignore();  // the full-screen window watches the top edge through its children too
}

void DesktopViewerWidget::wheelEvent(QWheelEvent* event) {
  if (!ui_ || ui_->control_mode() == desktop::viewer::ControlMode::kNoControl) {
    event->ignore();  // the scroll box scrolls instead
    return;
  }
  // Only the vertical turn is sent, in Qt's eighths of a degree: one notch of a usual wheel is
  // 120.
  ui_->SendMouseWheel(event->angleDelta().y(), ShiftOf(event->modifiers(), event->buttons()));
}

void DesktopViewerWidget::ForwardKey(QKeyEvent* event, bool down) {
  // A view-only session keeps the keyboard for the program (F11, Esc, shortcuts).
  if (!ui_ || ui_->control_mode() == desktop::viewer::ControlMode::kNoControl) {
    event->ignore();
    return;
  }
  const std::uint16_t key = VirtualKeyOf(event->key());
  // An ignored event goes on to the parent widget, so keys without a code can still serve the
  // program.
  if (key == 0) {
    event->ignore();
    return;
  }
  // A key event carries no mouse buttons, so the shift state holds modifiers only.
  const desktop::viewer::ShiftState shift = ShiftOf(event->modifiers(), Qt::NoButton);
  if (down)
    ui_->SendKeyDown(key, shift, event->nativeScanCode());
  else
    ui_->SendKeyUp(key, shift, event->nativeScanCode());
}

// Auto-repeat is passed on as Qt delivers it, so a held key reaches the UI as repeated events.
void DesktopViewerWidget::keyPressEvent(QKeyEvent* event) {
  ForwardKey(event, true);
}

void DesktopViewerWidget::keyReleaseEvent(QKeyEvent* event) {
  ForwardKey(event, false);
}

}  // namespace konvero::app

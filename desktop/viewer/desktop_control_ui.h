// The desktop UI: keeps one host's decoded screen and pointer, paints them
// scaled onto a canvas, and turns local pointer and key input into the
// module's messages according to a control mode.
//
// `CS` guards the decoded picture, the paint state and the control state;
// decoding (module thread) and drawing (main thread) take it in turn. It is
// never held while the module, the viewer's window queries or an event
// handler is called.
#pragma once

#include <QImage>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/viewer/desktop_canvas.h"
#include "desktop/viewer/desktop_control.h"
#include "desktop/viewer/screen_changes.h"
#include "desktop/viewer/screen_playback.h"

namespace konvero::desktop::viewer {

// Colours as 0x00BBGGRR.
using Color = std::uint32_t;

enum class RemoteCursorMarkStyle { kNone, kCircle, kSquare, kCross };

// The mark painted at the remote pointer when another user moved it.
struct RemoteCursorMark {
  RemoteCursorMarkStyle style = RemoteCursorMarkStyle::kCircle;
  int size = 3;
  Color color1 = 0x000080;  // fill, dark red
  Color color2 = 0x0000FF;  // outline, red
};

enum class ControlMode { kNoControl, kManualControl, kAutoControl, kFullControl, kTotalControl };

class DesktopControlUI;

using DesktopControlUIEvent = std::function<void(DesktopControlUI& sender)>;

class DesktopControlUI final : public DesktopControlUIBase {
 public:
  DesktopControlUI() = default;
  ~DesktopControlUI() override;

  // ---- events, delivered through the module's event delivery
  DesktopControlUIEvent on_open, on_close, on_data, on_error, on_log_out;

  // ---- properties
  bool Active() const;
  void SetActive(bool value);
  bool SmoothScale() const;
  void SetSmoothScale(bool value);
  bool ExactCursor() const;
  void SetExactCursor(bool value);
  ControlMode control_mode() const;
  void SetControlMode(ControlMode value);
  bool AutoScroll() const;
  void SetAutoScroll(bool value);
  RemoteCursorMark MarkRemoteCursor() const;
  void SetMarkRemoteCursor(const RemoteCursorMark& value);
  Color BackgroundColor() const;
  void SetBackgroundColor(Color value);
  DesktopViewerPort* Viewer() const;
  // Detaches from the old viewer and attaches to the new one. A viewer shows
  // one UI: a UI that showed on it before lets it go, and a viewer that is
  // destroyed detaches itself.
  void SetViewer(DesktopViewerPort* viewer);

  bool HaveScreen() const;
  int ScreenWidth() const;
  int ScreenHeight() const;
  // What the last screen payload changed, as its decoder reported it: line spans of what the
  // codec wrote (the whole screen after a new geometry or palette), not a pixel-exact difference.
  std::vector<ScreenRect> LastChangedRects() const;
  // PictureHash of the decoded screen; nothing without one.
  std::optional<std::uint64_t> ScreenHash() const;
  double Scale() const;
  bool ControllingMouse() const;
  bool ControllingKeyboard() const;

  // Paints the picture and the pointer onto `Image` (ImageWidth x ImageHeight
  // canvas pixels). `Container` is the viewer the canvas belongs to, if any.
  void DrawScreen(DesktopCanvas& image, int image_width, int image_height, DesktopViewerPort* container,
                  bool full_repaint);

  // ---- input, positions in canvas pixels
  void SendMouseDown(int x, int y, ShiftState shift, ViewerMouseButton button,
                     pack::Connection* sender = nullptr) override;
  void SendMouseUp(int x, int y, ShiftState shift, ViewerMouseButton button,
                   pack::Connection* sender = nullptr) override;
  void SendMouseMove(int x, int y, ShiftState shift, pack::Connection* sender = nullptr) override;
  void SendMouseWheel(int wheel, ShiftState shift, pack::Connection* sender = nullptr) override;
  void SendKeyDown(std::uint16_t key, ShiftState shift, std::uint32_t scan_code,
                   pack::Connection* sender = nullptr) override;
  void SendKeyUp(std::uint16_t key, ShiftState shift, std::uint32_t scan_code,
                 pack::Connection* sender = nullptr) override;
  // Ends pointer and keyboard control, releasing modifiers still down on the host.
  void Deactivated(pack::Connection* sender = nullptr);

  void BringToFront() override;
  void SendHideDesktop(pack::Connection* sender = nullptr);
  void SendShowDesktop(pack::Connection* sender = nullptr);
  void ChgDesktopBegin();
  void ChgDesktopEnd(pack::Connection* sender = nullptr);
  void ChgDesktopColorLimit(desktop::ColorLimit value, pack::Connection* sender = nullptr);

  // ---- notifications from the module
  void DoLogOut(pack::Connection* sender) override;
  void DoError(pack::Connection* sender) override;
  void DoOpen(pack::Connection* sender) override;
  void DoClose(pack::Connection* sender) override;
  void DoData(pack::Connection* sender, std::string_view screen_data, std::string_view cursor_data) override;
  void DoCommand(unsigned code) override;

 private:
  void ForgetViewer(DesktopViewerPort* viewer);
  // The paint state that each data arrival snapshots and each drawing starts from.
  struct PaintState {
    bool cur_paint = false;
    QRect cur_paint_rect;  // canvas pixels the pointer (and its mark) covered
    bool screen_changed = false, cursor_changed = false;
    double scale = 1.0;
  };
  // The pointer as it is to be painted this time.
  struct PointerPlacement {
    bool valid = false;
    QPoint origin;  // top-left of the pointer bitmap, canvas pixels
    QRect area;     // what it covers on the picture
  };
  enum class ControlChange { kNone, kStart };

  void ResetLocked();
  // Brings frame_ up to date for what the last screen payload changed, and notes the change.
  void TakeScreenChangesLocked();
  void RaiseEvent(pack::Connection* sender, const char* name, const DesktopControlUIEvent& handler);
  // Delivers OnData and the viewer's redraw; only with a screen and a viewer or OnData.
  void DeliverData(pack::Connection* sender, const char* name);
  // One field read or written under CS.
  template <class T>
  T ReadLocked(const T& field) const {
    std::lock_guard lock(cs_);
    return field;
  }
  template <class T>
  void WriteLocked(T& field, const T& value) {
    std::lock_guard lock(cs_);
    field = value;
  }
  std::string ViewerLoginName() const;

  // ---- drawing, with CS held
  bool ControlUpkeepLocked(DesktopViewerPort& container);
  void DrawPictureLocked(DesktopCanvas& image, bool full_repaint);
  PointerPlacement PlacePointerLocked(DesktopViewerPort* container);
  void FillBackgroundLocked(DesktopCanvas& image, int image_width, int image_height);
  bool PointerLocked(DesktopCanvas& image, DesktopViewerPort* container, const std::string& me);
  void PaintPointerLocked(DesktopCanvas& image, bool with_mark);
  int ToRemote(int canvas_position) const;
  // Switches control on for a press (or, in full control, a move); true when ControlStart is due.
  bool StartMouseControlLocked();
  void SendKey(bool down, std::uint16_t key, ShiftState shift, std::uint32_t scan_code,
               pack::Connection* sender);

  mutable std::mutex cs_;  // guards everything below
  int user_cnt_ = 0;
  DesktopViewerPort* viewer_ = nullptr;
  ScreenPlayback scr_;
  QImage frame_;                  // the decoded screen as a 32-bit picture
  ScreenChanges screen_changes_;  // what changed in frame_, update by update
  bool have_screen_ = false;
  PaintState paint_, stored_;
  PointerPlacement pointer_;
  int mouse_down_ = 0;  // 1 left, 2 right, 4 middle
  int last_x_ = 0, last_y_ = 0;
  bool control_mouse_ = false, control_keyboard_ = false;
  bool shift_down_ = false, ctrl_down_ = false, alt_down_ = false, fl_win_down_ = false, fr_win_down_ = false;
  bool auto_scroll_ = false, smooth_scale_ = false, exact_cursor_ = false;
  ControlMode control_mode_ = ControlMode::kNoControl;
  desktop::ColorLimit old_col_limit_ = desktop::ColorLimit::k8bit;
  RemoteCursorMark mark_remote_cursor_;
  Color background_color_ = 0;
  int chg_desk_cnt_ = 0;
  std::optional<pack::FunctionCall> chg_desktop_;
};

}  // namespace konvero::desktop::viewer

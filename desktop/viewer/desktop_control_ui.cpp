// The desktop UI: notifications from the module, properties, input and
// commands. Drawing is in desktop_control_ui_draw.cpp.
#include "desktop/viewer/desktop_control_ui.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "desktop/viewer/screen_qimage.h"
#include "platform/virtual_keys.h"
#include "portal/client/portal_client.h"

namespace konvero::desktop::viewer {

using namespace desktop;
namespace vk = platform::vk;

DesktopControlUI::~DesktopControlUI() {
  // An exception leaving a destructor would end the program, so a failure to unlink the module is
  // swallowed and the viewer is still unlinked afterwards.
  try {
    SetModule(nullptr);
  } catch (...) {
  }
  SetViewer(nullptr);
}

// ---------------------------------------------------------------- events

void DesktopControlUI::RaiseEvent(pack::Connection* sender, const char* name,
                                  const DesktopControlUIEvent& handler) {
  DesktopControl* module = Module();
  // Without a handler no event is queued at all, and without a module there is nothing to run it.
  if (!handler || !module) return;
  // The owner may clear its handler (a closing window) before the event reaches the thread
  // that runs it: asked again there.
  module->CallEvent(sender, name, [&] {
    if (handler) handler(*this);
  });
}

// Calls on_data and then repaints the viewer, both inside the module's event call. The property
// setters use it too, so on_data can run without new screen data.
void DesktopControlUI::DeliverData(pack::Connection* sender, const char* name) {
  DesktopControl* module = Module();
  if (!module) return;
  {
    std::lock_guard lock(cs_);
    // Nothing is posted before the first screen, or when neither a viewer nor a handler would take
    // it.
    if (!have_screen_ || (!viewer_ && !on_data)) return;
  }
  module->CallEvent(sender, name, [this] {
    if (on_data) on_data(*this);
    // Asked again inside the event, because the viewer may have been changed or removed since the
    // check above.
    DesktopViewerPort* viewer = Viewer();
    if (viewer)
      viewer->Repaint([&](DesktopCanvas& canvas) {
        DrawScreen(canvas, viewer->Width(), viewer->Height(), viewer, false);
      });
  });
}

std::string DesktopControlUI::ViewerLoginName() const {
  DesktopControl* module = Module();
  portal::client::PortalClientBase* client = module ? module->Client() : nullptr;
  return client ? client->LoginUserName() : std::string();
}

// ---------------------------------------------------------------- notifications

void DesktopControlUI::ResetLocked() {
  // The caller must hold cs_. Clearing have_screen_ stops input and delivery until the next screen
  // arrives, but the decoded picture itself stays in scr_.
  control_mouse_ = control_keyboard_ = have_screen_ = false;
  mouse_down_ = 0;
}

void DesktopControlUI::DoOpen(pack::Connection* sender) {
  bool first;
  {
    std::lock_guard lock(cs_);
    // Opens are counted: the first resets the state and raises the event, later ones only add to
    // the count.
    first = ++user_cnt_ == 1;
    if (first) ResetLocked();
  }
  if (first) RaiseEvent(sender, "Open", on_open);
}

void DesktopControlUI::DoClose(pack::Connection* sender) {
  bool last;
  {
    std::lock_guard lock(cs_);
    // A close without an open is ignored, which keeps the count from going negative, for instance
    // when DoError has already set it to 0.
    if (user_cnt_ <= 0) return;
    ResetLocked();
    // After two opens the first close leaves 1 and raises nothing; the second reaches 0 and raises
    // the event. The flags are reset both times.
    last = --user_cnt_ == 0;
  }
  if (last) RaiseEvent(sender, "Close", on_close);
}

// Ends all opens at once. Closes that arrive later find a count of 0 and return, so no Close event
// follows the Error event.
void DesktopControlUI::DoError(pack::Connection* sender) {
  {
    std::lock_guard lock(cs_);
    user_cnt_ = 0;
    ResetLocked();
  }
  RaiseEvent(sender, "Error", on_error);
}

void DesktopControlUI::DoLogOut(pack::Connection* sender) {
  {
    std::lock_guard lock(cs_);
    user_cnt_ = 0;
    ResetLocked();
  }
  RaiseEvent(sender, "LougOut", on_log_out);
}

// Decodes a payload under cs_ and keeps the flags consistent if it fails: they go back to their
// earlier values, while the picture keeps what was written. Delivery follows outside the lock,
// since DeliverData takes cs_ itself.
void DesktopControlUI::DoData(pack::Connection* sender, std::string_view screen_data,
                              std::string_view cursor_data) {
  bool changed;
  {
    std::lock_guard lock(cs_);
    const PaintState before = paint_;
    const bool had_screen = have_screen_;
    try {
      if (scr_.PaintScreen(screen_data)) {
        paint_.screen_changed = true;
        have_screen_ = true;
        TakeScreenChangesLocked();
      }
      // Pointer data before the first screen is dropped.
      if (have_screen_) {
        if (scr_.PaintCursor(cursor_data)) paint_.cursor_changed = true;
        // Set last, after both payloads were decoded, so an exception leaves stored_ at its last
        // good state.
        stored_ = paint_;
      }
    } catch (...) {
      // What a payload wrote before it failed is in the decoded screen: the picture follows it.
      TakeScreenChangesLocked();
      // Undoes a half-finished update of the flags. The rethrow below then skips delivery.
      paint_ = before;
      have_screen_ = had_screen;
      throw;
    }
    // The flags may still be set from an earlier payload, as this method never clears them on
    // success, so a payload that changes nothing can still lead to a delivery.
    changed = paint_.screen_changed || paint_.cursor_changed;
  }
  if (changed) DeliverData(sender, "Data");
}

// Copies the decoder's changed rectangles into frame_ and adds them to screen_changes_, which
// gathers over several payloads. The caller must hold cs_.
void DesktopControlUI::TakeScreenChangesLocked() {
  const ScreenImage* image = scr_.Image();
  if (!image) return;
  const std::vector<ScreenRect>& rects = scr_.Decoder().ChangedRects();
  // A true result makes the whole frame count as changed, so the single rectangles no longer
  // matter.
  if (CopyRectsInto(*image, rects, frame_)) {
    screen_changes_.Add(QRegion(frame_.rect()));
    return;
  }
  QRegion area;
  // The region is a union, so overlapping rectangles are not counted twice.
  for (const ScreenRect& r : rects) area += QRect(r.x, r.y, r.width, r.height);
  if (!area.isEmpty()) screen_changes_.Add(area);
}

// ---------------------------------------------------------------- properties

bool DesktopControlUI::Active() const {
  std::lock_guard lock(cs_);
  return user_cnt_ > 0;
}

void DesktopControlUI::SetActive(bool value) {
  if (value)
    Open(nullptr);
  else
    Close(nullptr);
}

bool DesktopControlUI::SmoothScale() const {
  return ReadLocked(smooth_scale_);
}

void DesktopControlUI::SetSmoothScale(bool value) {
  WriteLocked(smooth_scale_, value);
  // Repaints so that the new setting shows at once. The value is written first, under its own
  // lock, because DeliverData locks cs_ again.
  DeliverData(nullptr, "Smootscale");
}

bool DesktopControlUI::ExactCursor() const {
  return ReadLocked(exact_cursor_);
}

void DesktopControlUI::SetExactCursor(bool value) {
  WriteLocked(exact_cursor_, value);
  DeliverData(nullptr, "ExactCursor");
}

ControlMode DesktopControlUI::control_mode() const {
  return ReadLocked(control_mode_);
}

void DesktopControlUI::SetControlMode(ControlMode value) {
  WriteLocked(control_mode_, value);
  DeliverData(nullptr, "ControlMode");
}

bool DesktopControlUI::AutoScroll() const {
  return ReadLocked(auto_scroll_);
}

// Stores the value without asking for a repaint, unlike SetSmoothScale; the cursor mark and
// background colour below do the same.
void DesktopControlUI::SetAutoScroll(bool value) {
  WriteLocked(auto_scroll_, value);
}

RemoteCursorMark DesktopControlUI::MarkRemoteCursor() const {
  return ReadLocked(mark_remote_cursor_);
}

void DesktopControlUI::SetMarkRemoteCursor(const RemoteCursorMark& value) {
  WriteLocked(mark_remote_cursor_, value);
}

Color DesktopControlUI::BackgroundColor() const {
  return ReadLocked(background_color_);
}

void DesktopControlUI::SetBackgroundColor(Color value) {
  WriteLocked(background_color_, value);
}

DesktopViewerPort* DesktopControlUI::Viewer() const {
  return ReadLocked(viewer_);
}

// Keeps the link between UI and viewer equal on both sides: viewer_ here, under cs_, and the
// atomic shown_by_ in the viewer. The old viewer is released before the new one is taken, and the
// UIChanged calls run without the lock.
void DesktopControlUI::SetViewer(DesktopViewerPort* viewer) {
  DesktopViewerPort* old;
  {
    std::lock_guard lock(cs_);
    old = viewer_;
    // Setting the same viewer again does nothing, so it gets no needless UIChanged calls.
    if (old == viewer) return;
    viewer_ = viewer;
  }
  if (old) {
    old->shown_by_.store(nullptr);
    old->UIChanged(nullptr);
  }
  if (viewer) {
    // A viewer shows one UI: the one it showed before lets it go.
    DesktopControlUI* previous = viewer->shown_by_.exchange(this);
    // The previous UI only forgets its pointer. Calling its SetViewer(nullptr) would store null in
    // shown_by_, which has just been set to this UI.
    if (previous && previous != this) previous->ForgetViewer(viewer);
    viewer->UIChanged(this);
  }
}

void DesktopControlUI::ForgetViewer(DesktopViewerPort* viewer) {
  std::lock_guard lock(cs_);
  // The comparison matters because the previous UI may have taken another viewer in the meantime,
  // and that link must stay.
  if (viewer_ == viewer) viewer_ = nullptr;
}

DesktopViewerPort::~DesktopViewerPort() {
  // Clears the UI's pointer before the viewer is gone. If the UI was destroyed first, its own
  // destructor has already set shown_by_ to null.
  if (DesktopControlUI* ui = shown_by_.load()) ui->SetViewer(nullptr);
}

bool DesktopControlUI::HaveScreen() const {
  return ReadLocked(have_screen_);
}

int DesktopControlUI::ScreenWidth() const {
  std::lock_guard lock(cs_);
  // Depends on the decoded picture and not on have_screen_, so the size can still be read after a
  // close; it is 0 before any picture exists.
  return scr_.Image() ? scr_.Image()->Width() : 0;
}

int DesktopControlUI::ScreenHeight() const {
  std::lock_guard lock(cs_);
  return scr_.Image() ? scr_.Image()->Height() : 0;
}

std::vector<ScreenRect> DesktopControlUI::LastChangedRects() const {
  std::lock_guard lock(cs_);
  // Returns a copy made under the lock, so the caller's list does not change when the next payload
  // is decoded.
  return scr_.Image() ? scr_.Decoder().ChangedRects() : std::vector<ScreenRect>{};
}

std::optional<std::uint64_t> DesktopControlUI::ScreenHash() const {
  std::lock_guard lock(cs_);
  if (const ScreenImage* image = scr_.Image()) return PictureHash(*image);
  // An empty result tells "no picture" apart from a picture whose hash happens to be 0.
  return std::nullopt;
}

double DesktopControlUI::Scale() const {
  return ReadLocked(paint_.scale);
}

bool DesktopControlUI::ControllingMouse() const {
  return ReadLocked(control_mouse_);
}

bool DesktopControlUI::ControllingKeyboard() const {
  return ReadLocked(control_keyboard_);
}

// ---------------------------------------------------------------- input

int DesktopControlUI::ToRemote(int canvas_position) const {
  // Turns a canvas position into a host position; the caller holds cs_ and the scale must not be
  // 0. At scale 0.5, canvas 101 becomes 202. In the default rounding mode halves go to the even
  // number: at scale 2, canvas 5 gives 2.5 and so 2.
  return static_cast<int>(std::nearbyint(canvas_position / paint_.scale));
}

// Turns mouse control on and returns true only if the keyboard was not under control either, so
// that ControlStart runs once for both. With keyboard control already on, the flag is set but the
// result is false.
bool DesktopControlUI::StartMouseControlLocked() {
  if (control_mode_ == ControlMode::kNoControl || control_mouse_) return false;
  control_mouse_ = true;
  return !control_keyboard_;
}

namespace {
// Separate bits, unlike the codes sent to the host, because mouse_down_ combines them: left and
// middle together give 5.
int ButtonBit(ViewerMouseButton button) {
  return button == ViewerMouseButton::kLeft ? 1 : button == ViewerMouseButton::kRight ? 2 : 4;
}
}  // namespace

void DesktopControlUI::SendMouseDown(int x, int y, ShiftState shift, ViewerMouseButton button,
                                     pack::Connection* sender) {
  bool start, send;
  int remote_x = 0, remote_y = 0;
  {
    std::lock_guard lock(cs_);
    if (!have_screen_) return;
    // A click starts control in every mode except kNoControl; if control is neither on nor
    // started, the click goes no further.
    start = StartMouseControlLocked();
    send = control_mouse_;
    if (send) {
      last_x_ = x, last_y_ = y;
      mouse_down_ |= ButtonBit(button);
      remote_x = ToRemote(x), remote_y = ToRemote(y);
    }
  }
  // Control starts before the click is sent, and both happen after cs_ is released.
  if (start) ControlStart(sender);
  if (send) DesktopControlUIBase::SendMouseDown(remote_x, remote_y, shift, button, sender);
}

void DesktopControlUI::SendMouseMove(int x, int y, ShiftState shift, pack::Connection* sender) {
  bool start = false, send = false;
  int remote_x = 0, remote_y = 0;
  {
    std::lock_guard lock(cs_);
    if (!have_screen_) return;
    // Moving the pointer alone starts control only in full control mode; in the other modes it
    // takes a click, or a turn of the wheel.
    if (control_mode_ == ControlMode::kFullControl && !control_mouse_) {
      start = StartMouseControlLocked();
      // No longer equal to an ordinary canvas position, so the first move under control is not
      // taken for a repeat.
      last_x_ = last_y_ = -1;
    }
    // Repeats are recognised by canvas position, before scaling. At scale 2, positions 3 and 4
    // both map to host position 2, and both are sent.
    if (control_mouse_ && (x != last_x_ || y != last_y_)) {
      send = true;
      last_x_ = x, last_y_ = y;
      remote_x = ToRemote(x), remote_y = ToRemote(y);
    }
  }
  if (start) ControlStart(sender);
  if (send) DesktopControlUIBase::SendMouseMove(remote_x, remote_y, shift, sender);
}

void DesktopControlUI::SendMouseUp(int x, int y, ShiftState shift, ViewerMouseButton button,
                                   pack::Connection* sender) {
  int remote_x, remote_y;
  {
    std::lock_guard lock(cs_);
    // A release never starts control, so one whose press was not sent is dropped as well.
    if (!have_screen_ || !control_mouse_) return;
    last_x_ = x, last_y_ = y;
    mouse_down_ &= ~ButtonBit(button);
    remote_x = ToRemote(x), remote_y = ToRemote(y);
  }
  DesktopControlUIBase::SendMouseUp(remote_x, remote_y, shift, button, sender);
}

void DesktopControlUI::SendMouseWheel(int wheel, ShiftState shift, pack::Connection* sender) {
  bool start, send;
  {
    std::lock_guard lock(cs_);
    if (!have_screen_) return;
    // The wheel starts control under the same rule as a button press.
    start = StartMouseControlLocked();
    send = control_mouse_;
  }
  if (start) ControlStart(sender);
  if (send) DesktopControlUIBase::SendMouseWheel(wheel, shift, sender);
}

// Common path for presses and releases: starts keyboard control if the mode allows it, notes the
// held modifiers and then sends outside the lock.
void DesktopControlUI::SendKey(bool down, std::uint16_t key, ShiftState shift, std::uint32_t scan_code,
                               pack::Connection* sender) {
  bool start = false, send;
  {
    std::lock_guard lock(cs_);
    if (!have_screen_) return;
    if (control_mode_ != ControlMode::kNoControl && !control_keyboard_) {
      control_keyboard_ = true;
      // If the mouse already has control, ControlStart has run and is not repeated.
      start = !control_mouse_;
    }
    send = control_keyboard_;
    if (send) {
      // Deactivated needs to know which modifiers the host believes are held, so they are noted
      // only when the key is really passed on.
      switch (key) {
        case vk::kShift:
          shift_down_ = down;
          break;
        case vk::kControl:
          ctrl_down_ = down;
          break;
        case vk::kMenu:
          alt_down_ = down;
          break;
        case vk::kLWin:
          fl_win_down_ = down;
          break;
        case vk::kRWin:
          fr_win_down_ = down;
          break;
        default:
          break;
      }
    }
  }
  if (start) ControlStart(sender);
  if (!send) return;
  if (down) {
    DesktopControlUIBase::SendKeyDown(key, shift, scan_code, sender);
  } else {
    // The Tab key's press never reaches the viewer unless Control is held.
    if (key == vk::kTab && !(shift & shift_state::kCtrl))
      DesktopControlUIBase::SendKeyDown(key, shift, scan_code, sender);
    // For a Tab without Control the missing press has just been sent, so the host gets a complete
    // stroke.
    DesktopControlUIBase::SendKeyUp(key, shift, scan_code, sender);
  }
}

void DesktopControlUI::SendKeyDown(std::uint16_t key, ShiftState shift, std::uint32_t scan_code,
                                   pack::Connection* sender) {
  SendKey(true, key, shift, scan_code, sender);
}

void DesktopControlUI::SendKeyUp(std::uint16_t key, ShiftState shift, std::uint32_t scan_code,
                                 pack::Connection* sender) {
  SendKey(false, key, shift, scan_code, sender);
}

// Gives up control when the viewer loses focus: collects releases for the modifiers still held,
// clears the state under cs_, then sends them and calls ControlStop.
void DesktopControlUI::Deactivated(pack::Connection* sender) {
  struct KeyEvent {
    bool down;
    std::uint16_t key;
  };
  std::vector<KeyEvent> release;
  bool stop = false;
  {
    std::lock_guard lock(cs_);
    if (control_mouse_ || control_keyboard_) {
      stop = true;
      control_mouse_ = false;
      mouse_down_ = 0;
      if (control_keyboard_) {
        control_keyboard_ = false;
        if (fl_win_down_) release.push_back({false, vk::kLWin});
        if (fr_win_down_) release.push_back({false, vk::kRWin});
        if (shift_down_) release.push_back({false, vk::kShift});
        if (ctrl_down_) release.push_back({false, vk::kControl});
        // Alt released, pressed and released again, so that the host opens no menu.
        if (alt_down_)
          release.insert(release.end(), {{false, vk::kMenu}, {true, vk::kMenu}, {false, vk::kMenu}});
      }
    } else {
      mouse_down_ = 0;
    }
    // Cleared even when control was not on, so that no stale modifier is released later.
    shift_down_ = ctrl_down_ = alt_down_ = fl_win_down_ = fr_win_down_ = false;
  }
  // These go through the base class and not through SendKey, which would find keyboard control off
  // and start it again.
  for (const KeyEvent& e : release) {
    if (e.down)
      DesktopControlUIBase::SendKeyDown(e.key, 0, 0, sender);
    else
      DesktopControlUIBase::SendKeyUp(e.key, 0, 0, sender);
  }
  // Comes after the releases, and runs only if mouse or keyboard control was on, so a second call
  // in a row does nothing.
  if (stop) ControlStop(sender);
}

// ---------------------------------------------------------------- commands

void DesktopControlUI::BringToFront() {
  if (DesktopViewerPort* viewer = Viewer()) viewer->BringToFront();
}

void DesktopControlUI::SendHideDesktop(pack::Connection* sender) {
  std::string name;
  // LinkedModule supplies both the module and the user name to send to; without a module the
  // command is dropped.
  if (DesktopControl* m = LinkedModule(name)) m->SendHideDesktop(name, sender);
}

void DesktopControlUI::SendShowDesktop(pack::Connection* sender) {
  std::string name;
  if (DesktopControl* m = LinkedModule(name)) m->SendShowDesktop(name, sender);
}

// This batch belongs to the UI and has its own count, separate from the module's. It nests in the
// same way, so only the outermost End sends.
void DesktopControlUI::ChgDesktopBegin() {
  std::lock_guard lock(cs_);
  if (chg_desk_cnt_++ == 0) chg_desktop_.emplace(std::string(msg::kChangeDesk));
}

void DesktopControlUI::ChgDesktopEnd(pack::Connection* sender) {
  std::optional<pack::FunctionCall> message;
  {
    std::lock_guard lock(cs_);
    // An End without a Begin is ignored, and an inner End only lowers the count.
    if (chg_desk_cnt_ == 0 || --chg_desk_cnt_ > 0) return;
    message = std::move(chg_desktop_);
    chg_desktop_.reset();
  }
  std::string name;
  DesktopControl* module = LinkedModule(name);
  // With no linked module the gathered settings are lost, but the count is already 0 and the next
  // Begin starts a new message.
  if (message && module) module->SendTo(sender, name, std::move(*message));
}

void DesktopControlUI::ChgDesktopColorLimit(ColorLimit value, pack::Connection* sender) {
  ChgDesktopBegin();
  {
    std::lock_guard lock(cs_);
    // The Begin above ensures that the message exists. Inside an outer batch the value is only
    // added, and that batch's End sends it.
    chg_desktop_->SetInteger(param::kColor, Ordinal(value));
  }
  ChgDesktopEnd(sender);
}

// Maps command codes to settings in groups of ten, where the last digit is the value: 10 turns the
// exact cursor off and 11 turns it on. Unknown codes are ignored.
void DesktopControlUI::DoCommand(unsigned code) {
  switch (code) {
    case 0:
    case 1:
      SetSmoothScale(code == 1);
      break;
    case 10:
    case 11:
      SetExactCursor(code == 11);
      break;
    case 20:
    case 21:
    case 22:
    case 23:
    case 24:
      // The offset is cast straight to the enum, so 22 selects the mode with value 2. Reordering
      // ControlMode would change what these codes mean.
      SetControlMode(static_cast<ControlMode>(code - 20));
      break;
    case 30:
    case 31:
      SetMapKeys(code == 31);
      break;
    case 40:
      SendHideDesktop();
      break;
    case 41:
      SendShowDesktop();
      break;
    case 50:
      // Goes back to the limit that command 51 put aside.
      ChgDesktopColorLimit(old_col_limit_);
      break;
    case 51:
      if (DesktopControl* module = Module()) {
        ColorLimit current = module->HostColorLimit();
        // If the host is already at 8 bit, nothing is saved or sent. Otherwise a second 51 in a
        // row would overwrite the saved limit with 8 bit, and 50 could no longer restore the
        // earlier one.
        if (current != ColorLimit::k8bit) {
          old_col_limit_ = current;
          ChgDesktopColorLimit(ColorLimit::k8bit);
        }
      }
      break;
    default:
      break;
  }
}

}  // namespace konvero::desktop::viewer

// The desktop UI: notifications from the module, properties, input and
// commands. Drawing is in rtcpDesktopControlUIDraw.cpp.
#include "desktop/viewer/rtcpDesktopControlUI.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "platform/virtual_keys.h"
#include "portal/client/rtcPortalCli.h"

namespace konvero {

using namespace desktop;
namespace vk = platform::vk;

// Unlinks the module first, then the viewer. setViewer(nullptr) also clears the viewer's shownBy_,
// so the viewer's own destructor won't call back into a destroyed UI. Exceptions from setModule
// are swallowed because one leaving a destructor ends the program, and the viewer must be detached
// even then.
TRtcPDesktopControlUI::~TRtcPDesktopControlUI() {
  try {
    setModule(nullptr);
  } catch (...) {
  }
  setViewer(nullptr);
}

// ---------------------------------------------------------------- events

void TRtcPDesktopControlUI::RaiseEvent(TRtcConnection* Sender, const char* name,
                                       const TRtcPDesktopControlUIEvent& handler) {
  // An unset handler or an unlinked module makes this a silent no-op. Callers must not hold CS,
  // since handlers may use the properties, which lock it, and std::mutex is not recursive.
  TRtcPDesktopControl* module = Module();
  if (!handler || !module) return;
  module->CallEvent(Sender, name, [&] { handler(*this); });
}

void TRtcPDesktopControlUI::DeliverData(TRtcConnection* Sender, const char* name) {
  TRtcPDesktopControl* module = Module();
  if (!module) return;
  {
    // The check is made in its own scope so that CS is free again before CallEvent: the callback
    // reaches Viewer() and DrawScreen, which both lock it.
    std::lock_guard lock(CS);
    if (!FHaveScreen || (!FViewer && !OnData)) return;
  }
  module->CallEvent(Sender, name, [this] {
    if (OnData) OnData(*this);
    // Read after OnData has run, so a handler that switches or removes the viewer is respected.
    TRtcDesktopViewerPort* viewer = Viewer();
    if (viewer)
      viewer->Repaint([&](TRtcDesktopCanvas& canvas) {
        // FullRepaint is false, so DrawScreen paints only what the flags saved in stored_ call
        // for.
        DrawScreen(canvas, viewer->Width(), viewer->Height(), viewer, false);
      });
  });
}

std::string TRtcPDesktopControlUI::ViewerLoginName() const {
  TRtcPDesktopControl* module = Module();
  TAbsPortalClient* client = module ? module->Client() : nullptr;
  return client ? client->LoginUserName() : std::string();
}

// ---------------------------------------------------------------- notifications

void TRtcPDesktopControlUI::ResetLocked() {
  // Clearing FHaveScreen blocks input and drawing until PaintScreen next succeeds in DoData; the
  // decoded picture itself is left alone. The caller holds CS.
  ControlMouse = ControlKeyboard = FHaveScreen = false;
  FMouseDown = 0;
}

void TRtcPDesktopControlUI::DoOpen(TRtcConnection* Sender) {
  bool first;
  {
    std::lock_guard lock(CS);
    // Opens are counted, so two opens followed by two closes take the count 1, 2, 1, 0 and raise
    // Open at the first and Close at the last.
    first = ++FUserCnt == 1;
    if (first) ResetLocked();
  }
  if (first) RaiseEvent(Sender, "Open", OnOpen);
}

void TRtcPDesktopControlUI::DoClose(TRtcConnection* Sender) {
  bool last;
  {
    std::lock_guard lock(CS);
    // DoError and DoLogOut set the count to zero at once, so a close arriving after them ends here
    // and neither drives the count negative nor raises Close.
    if (FUserCnt <= 0) return;
    ResetLocked();
    last = --FUserCnt == 0;
  }
  if (last) RaiseEvent(Sender, "Close", OnClose);
}

void TRtcPDesktopControlUI::DoError(TRtcConnection* Sender) {
  {
    std::lock_guard lock(CS);
    FUserCnt = 0;
    ResetLocked();
  }
  RaiseEvent(Sender, "Error", OnError);
}

void TRtcPDesktopControlUI::DoLogOut(TRtcConnection* Sender) {
  {
    std::lock_guard lock(CS);
    FUserCnt = 0;
    ResetLocked();
  }
  RaiseEvent(Sender, "LougOut", OnLogOut);
}

// Decodes one arrival into Scr and frame_ under CS, marks what changed, and redraws once the lock
// is released.
void TRtcPDesktopControlUI::DoData(TRtcConnection* Sender, std::string_view ScreenData,
                                   std::string_view CursorData) {
  bool changed;
  {
    std::lock_guard lock(CS);
    // Kept for the rollback below: if decoding throws, the flags and FHaveScreen return to their
    // former values and the exception goes on to the caller.
    const PaintState before = paint_;
    const bool hadScreen = FHaveScreen;
    try {
      if (Scr.PaintScreen(ScreenData)) {
        paint_.ScreenChanged = true;
        FHaveScreen = true;
        // DrawScreen paints from frame_, not from Scr's image, so the copy must be refreshed
        // whenever the screen changes.
        Scr.Image()->CopyInto(frame_);
      }
      // Pointer data before the first screen is dropped.
      if (FHaveScreen) {
        if (Scr.PaintCursor(CursorData)) paint_.CursorChanged = true;
        // Saved only after both decoders succeeded. It also carries CurPaint and CurPaintRect from
        // the last drawing, which tell the next one where the old pointer must be wiped out.
        stored_ = paint_;
      }
    } catch (...) {
      paint_ = before;
      FHaveScreen = hadScreen;
      throw;
    }
    // Flags that no drawing has cleared yet count too, so an earlier change still waiting to be
    // painted is delivered along with this one.
    changed = paint_.ScreenChanged || paint_.CursorChanged;
  }
  if (changed) DeliverData(Sender, "Data");
}

// ---------------------------------------------------------------- properties

bool TRtcPDesktopControlUI::Active() const {
  std::lock_guard lock(CS);
  return FUserCnt > 0;
}

void TRtcPDesktopControlUI::setActive(bool value) {
  if (value)
    Open(nullptr);
  else
    Close(nullptr);
}

bool TRtcPDesktopControlUI::SmoothScale() const { return ReadLocked(FSmoothScale); }

// The write and the redraw lock CS separately. DeliverData also runs OnData, so that handler fires
// on a settings change as well as on new data.
void TRtcPDesktopControlUI::setSmoothScale(bool value) {
  WriteLocked(FSmoothScale, value);
  DeliverData(nullptr, "Smootscale");
}

bool TRtcPDesktopControlUI::ExactCursor() const { return ReadLocked(FExactCursor); }

void TRtcPDesktopControlUI::setExactCursor(bool value) {
  WriteLocked(FExactCursor, value);
  DeliverData(nullptr, "ExactCursor");
}

TRtcPDesktopControlMode TRtcPDesktopControlUI::ControlMode() const { return ReadLocked(FControlMode); }

void TRtcPDesktopControlUI::setControlMode(TRtcPDesktopControlMode value) {
  WriteLocked(FControlMode, value);
  DeliverData(nullptr, "ControlMode");
}

bool TRtcPDesktopControlUI::AutoScroll() const { return ReadLocked(FAutoScroll); }

// Stored without a redraw, as are the mark and the background colour; the new value shows at the
// next drawing.
void TRtcPDesktopControlUI::setAutoScroll(bool value) { WriteLocked(FAutoScroll, value); }

TRtcRemoteCursorMark TRtcPDesktopControlUI::MarkRemoteCursor() const { return ReadLocked(FMarkRemoteCursor); }

void TRtcPDesktopControlUI::setMarkRemoteCursor(const TRtcRemoteCursorMark& value) { WriteLocked(FMarkRemoteCursor, value); }

TColor TRtcPDesktopControlUI::BackgroundColor() const { return ReadLocked(FBackgroundColor); }

void TRtcPDesktopControlUI::setBackgroundColor(TColor value) { WriteLocked(FBackgroundColor, value); }

TRtcDesktopViewerPort* TRtcPDesktopControlUI::Viewer() const { return ReadLocked(FViewer); }

// FViewer is swapped under CS, but the viewers are told after it is released, so UIChanged may
// read this UI's properties without deadlock. Setting the current viewer again does nothing.
void TRtcPDesktopControlUI::setViewer(TRtcDesktopViewerPort* viewer) {
  TRtcDesktopViewerPort* old;
  {
    std::lock_guard lock(CS);
    old = FViewer;
    if (old == viewer) return;
    FViewer = viewer;
  }
  if (old) {
    old->shownBy_.store(nullptr);
    old->UIChanged(nullptr);
  }
  if (viewer) {
    // A viewer shows one UI: the one it showed before lets it go.
    TRtcPDesktopControlUI* previous = viewer->shownBy_.exchange(this);
    if (previous && previous != this) previous->ForgetViewer(viewer);
    viewer->UIChanged(this);
  }
}

void TRtcPDesktopControlUI::ForgetViewer(TRtcDesktopViewerPort* viewer) {
  std::lock_guard lock(CS);
  // The comparison protects a UI that has meanwhile moved to another viewer: only the viewer being
  // taken away is dropped.
  if (FViewer == viewer) FViewer = nullptr;
}

TRtcDesktopViewerPort::~TRtcDesktopViewerPort() {
  if (TRtcPDesktopControlUI* ui = shownBy_.load()) ui->setViewer(nullptr);
}

bool TRtcPDesktopControlUI::HaveScreen() const { return ReadLocked(FHaveScreen); }

int TRtcPDesktopControlUI::ScreenWidth() const {
  std::lock_guard lock(CS);
  // Depends on Scr having an image, not on FHaveScreen, and gives 0 when there is none.
  return Scr.Image() ? Scr.Image()->Width() : 0;
}

int TRtcPDesktopControlUI::ScreenHeight() const {
  std::lock_guard lock(CS);
  return Scr.Image() ? Scr.Image()->Height() : 0;
}

double TRtcPDesktopControlUI::Scale() const { return ReadLocked(paint_.Scale); }

bool TRtcPDesktopControlUI::ControllingMouse() const { return ReadLocked(ControlMouse); }

bool TRtcPDesktopControlUI::ControllingKeyboard() const { return ReadLocked(ControlKeyboard); }

// ---------------------------------------------------------------- input

int TRtcPDesktopControlUI::ToRemote(int canvasPosition) const {
  // Undoes the drawing scale: at 0.5, canvas position 101 becomes 202; at 0.75, 100 becomes 133.
  // It reads paint_.Scale, so CS must be held.
  return static_cast<int>(std::nearbyint(canvasPosition / paint_.Scale));
}

bool TRtcPDesktopControlUI::StartMouseControlLocked() {
  // False means either that control isn't allowed or that it is already on, so callers look at
  // ControlMouse to decide whether to send.
  if (FControlMode == rtcpNoControl || ControlMouse) return false;
  ControlMouse = true;
  // Pointer and keyboard share one ControlStart: it is due only when the other isn't controlling
  // yet. SendKey applies the same rule the other way round.
  return !ControlKeyboard;
}

namespace {
// Bits let several buttons be held at once: left and right give 3, and releasing left leaves 2.
// DrawScreen doesn't end control while the value is nonzero.
int ButtonBit(TMouseButton button) { return button == mbLeft ? 1 : button == mbRight ? 2 : 4; }
}  // namespace

void TRtcPDesktopControlUI::SendMouseDown(int X, int Y, TShiftState Shift, TMouseButton Button,
                                          TRtcConnection* Sender) {
  bool start, send;
  int x = 0, y = 0;
  {
    std::lock_guard lock(CS);
    if (!FHaveScreen) return;
    start = StartMouseControlLocked();
    send = ControlMouse;
    if (send) {
      // Remembering the press position keeps a following move to the same spot from being sent.
      LastX = X, LastY = Y;
      FMouseDown |= ButtonBit(Button);
      x = ToRemote(X), y = ToRemote(Y);
    }
  }
  // Sent outside CS and ahead of the press, so control is announced before the first input that
  // relies on it.
  if (start) ControlStart(Sender);
  if (send) TRtcAbsPDesktopControlUI::SendMouseDown(x, y, Shift, Button, Sender);
}

void TRtcPDesktopControlUI::SendMouseMove(int X, int Y, TShiftState Shift, TRtcConnection* Sender) {
  bool start = false, send = false;
  int x = 0, y = 0;
  {
    std::lock_guard lock(CS);
    if (!FHaveScreen) return;
    // Only full control starts on a mere move; in the other modes moves are dropped until a press
    // or the wheel has switched pointer control on.
    if (FControlMode == rtcpFullControl && !ControlMouse) {
      start = StartMouseControlLocked();
      // Resets the remembered position so that the first move under new control is sent even if
      // the pointer is where it was last recorded.
      LastX = LastY = -1;
    }
    if (ControlMouse && (X != LastX || Y != LastY)) {
      send = true;
      LastX = X, LastY = Y;
      x = ToRemote(X), y = ToRemote(Y);
    }
  }
  if (start) ControlStart(Sender);
  if (send) TRtcAbsPDesktopControlUI::SendMouseMove(x, y, Shift, Sender);
}

void TRtcPDesktopControlUI::SendMouseUp(int X, int Y, TShiftState Shift, TMouseButton Button,
                                        TRtcConnection* Sender) {
  int x, y;
  {
    std::lock_guard lock(CS);
    // A release never starts control, so one whose press wasn't forwarded is dropped.
    if (!FHaveScreen || !ControlMouse) return;
    LastX = X, LastY = Y;
    FMouseDown &= ~ButtonBit(Button);
    x = ToRemote(X), y = ToRemote(Y);
  }
  TRtcAbsPDesktopControlUI::SendMouseUp(x, y, Shift, Button, Sender);
}

void TRtcPDesktopControlUI::SendMouseWheel(int Wheel, TShiftState Shift, TRtcConnection* Sender) {
  bool start, send;
  {
    std::lock_guard lock(CS);
    if (!FHaveScreen) return;
    start = StartMouseControlLocked();
    send = ControlMouse;
  }
  if (start) ControlStart(Sender);
  if (send) TRtcAbsPDesktopControlUI::SendMouseWheel(Wheel, Shift, Sender);
}

void TRtcPDesktopControlUI::SendKey(bool down, std::uint16_t Key, TShiftState Shift, std::uint32_t ScanCode,
                                    TRtcConnection* Sender) {
  bool start = false, send;
  {
    std::lock_guard lock(CS);
    if (!FHaveScreen) return;
    // Any key event, a release included, switches keyboard control on unless the mode forbids
    // control.
    if (FControlMode != rtcpNoControl && !ControlKeyboard) {
      ControlKeyboard = true;
      start = !ControlMouse;
    }
    send = ControlKeyboard;
    if (send) {
      // Modifier states are tracked so that Deactivated can release those the host still believes
      // to be held.
      switch (Key) {
        case vk::kShift: FShiftDown = down; break;
        case vk::kControl: FCtrlDown = down; break;
        case vk::kMenu: FAltDown = down; break;
        case vk::kLWin: FLWinDown = down; break;
        case vk::kRWin: FRWinDown = down; break;
        default: break;
      }
    }
  }
  if (start) ControlStart(Sender);
  if (!send) return;
  if (down) {
    TRtcAbsPDesktopControlUI::SendKeyDown(Key, Shift, ScanCode, Sender);
  } else {
    // The Tab key's press never reaches the viewer unless Control is held.
    if (Key == vk::kTab && !(Shift & ssCtrl)) TRtcAbsPDesktopControlUI::SendKeyDown(Key, Shift, ScanCode, Sender);
    TRtcAbsPDesktopControlUI::SendKeyUp(Key, Shift, ScanCode, Sender);
  }
}

void TRtcPDesktopControlUI::SendKeyDown(std::uint16_t Key, TShiftState Shift, std::uint32_t ScanCode,
                                        TRtcConnection* Sender) {
  SendKey(true, Key, Shift, ScanCode, Sender);
}

void TRtcPDesktopControlUI::SendKeyUp(std::uint16_t Key, TShiftState Shift, std::uint32_t ScanCode,
                                      TRtcConnection* Sender) {
  SendKey(false, Key, Shift, ScanCode, Sender);
}

// Decides everything under CS, then sends. With Shift and Alt held, the host gets Shift up, Alt
// up, Alt down, Alt up, and then ControlStop. Without control in force it only clears the local
// button and modifier states.
void TRtcPDesktopControlUI::Deactivated(TRtcConnection* Sender) {
  struct KeyEvent {
    bool down;
    std::uint16_t key;
  };
  std::vector<KeyEvent> release;
  bool stop = false;
  {
    std::lock_guard lock(CS);
    if (ControlMouse || ControlKeyboard) {
      stop = true;
      ControlMouse = false;
      FMouseDown = 0;
      if (ControlKeyboard) {
        ControlKeyboard = false;
        if (FLWinDown) release.push_back({false, vk::kLWin});
        if (FRWinDown) release.push_back({false, vk::kRWin});
        if (FShiftDown) release.push_back({false, vk::kShift});
        if (FCtrlDown) release.push_back({false, vk::kControl});
        // Alt released, pressed and released again, so that the host opens no menu.
        if (FAltDown) release.insert(release.end(), {{false, vk::kMenu}, {true, vk::kMenu}, {false, vk::kMenu}});
      }
    } else {
      FMouseDown = 0;
    }
    FShiftDown = FCtrlDown = FAltDown = FLWinDown = FRWinDown = false;
  }
  // Goes straight to the base class, because this class's SendKey would find keyboard control off
  // and switch it on again. ControlStop follows last, while the releases still belong to the
  // controlled session.
  for (const KeyEvent& e : release) {
    if (e.down)
      TRtcAbsPDesktopControlUI::SendKeyDown(e.key, 0, 0, Sender);
    else
      TRtcAbsPDesktopControlUI::SendKeyUp(e.key, 0, 0, Sender);
  }
  if (stop) ControlStop(Sender);
}

// ---------------------------------------------------------------- commands

void TRtcPDesktopControlUI::BringToFront() {
  if (TRtcDesktopViewerPort* viewer = Viewer()) viewer->BringToFront();
}

void TRtcPDesktopControlUI::Send_HideDesktop(TRtcConnection* Sender) {
  std::string name;
  if (TRtcPDesktopControl* m = LinkedModule(name)) m->Send_HideDesktop(name, Sender);
}

void TRtcPDesktopControlUI::Send_ShowDesktop(TRtcConnection* Sender) {
  std::string name;
  if (TRtcPDesktopControl* m = LinkedModule(name)) m->Send_ShowDesktop(name, Sender);
}

void TRtcPDesktopControlUI::ChgDesktop_Begin() {
  std::lock_guard lock(CS);
  // Only the outermost Begin creates the message; nested ones add to it.
  if (FChg_DeskCnt++ == 0) FChg_Desktop.emplace(std::string(msg::kChangeDesk));
}

void TRtcPDesktopControlUI::ChgDesktop_End(TRtcConnection* Sender) {
  std::optional<TRtcFunctionInfo> message;
  {
    std::lock_guard lock(CS);
    // An End without a Begin is ignored, and an inner End only lowers the count. Begin,
    // ChgDesktop_ColorLimit, End counts 1, 2, 1, 0 and sends a single message.
    if (FChg_DeskCnt == 0 || --FChg_DeskCnt > 0) return;
    message = std::move(FChg_Desktop);
    // Moving from an optional leaves it engaged, so it is emptied explicitly.
    FChg_Desktop.reset();
  }
  std::string name;
  TRtcPDesktopControl* module = LinkedModule(name);
  if (message && module) module->SendTo(Sender, name, std::move(*message));
}

void TRtcPDesktopControlUI::ChgDesktop_ColorLimit(TrdColorLimit Value, TRtcConnection* Sender) {
  // The own Begin and End pair guarantees that FChg_Desktop holds a message here. Called alone,
  // the change is sent at once; inside an outer pair it waits for that End.
  ChgDesktop_Begin();
  {
    std::lock_guard lock(CS);
    FChg_Desktop->setInteger(param::kColor, Value);
  }
  ChgDesktop_End(Sender);
}

void TRtcPDesktopControlUI::DoCommand(unsigned code) {
  switch (code) {
    case 0: case 1: setSmoothScale(code == 1); break;
    case 10: case 11: setExactCursor(code == 11); break;
    case 20: case 21: case 22: case 23: case 24:
      // The offset follows the enum's order: 20 is rtcpNoControl, 22 rtcpAutoControl and 24
      // rtcpTotalControl. Reordering the enum would change what the codes select.
      setControlMode(static_cast<TRtcPDesktopControlMode>(code - 20));
      break;
    case 30: case 31: setMapKeys(code == 31); break;
    case 40: Send_HideDesktop(); break;
    case 41: Send_ShowDesktop(); break;
    case 50: ChgDesktop_ColorLimit(fOldColLimit); break;
    case 51:
      if (TRtcPDesktopControl* module = Module()) {
        TrdColorLimit current = module->HostColorLimit();
        // The limit is saved only when it isn't already 8-bit, so repeating code 51 can't
        // overwrite the value that code 50 restores.
        if (current != rdColor8bit) {
          fOldColLimit = current;
          ChgDesktop_ColorLimit(rdColor8bit);
        }
      }
      break;
    default: break;
  }
}

}  // namespace konvero

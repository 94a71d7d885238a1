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
#include <string>

#include "desktop/viewer/rtcDesktopCanvas.h"
#include "desktop/viewer/rtcScrPlayback.h"
#include "desktop/viewer/rtcpDesktopControl.h"

namespace konvero {

// Colours as 0x00BBGGRR.
using TColor = std::uint32_t;

enum TRtcRemoteCursorMarkStyle { rcm_None, rcm_Circle, rcm_Square, rcm_Cross };

// The mark painted at the remote pointer when another user moved it.
struct TRtcRemoteCursorMark {
  TRtcRemoteCursorMarkStyle Style = rcm_Circle;
  int Size = 3;
  TColor Color1 = 0x000080;  // fill, dark red
  TColor Color2 = 0x0000FF;  // outline, red
};

enum TRtcPDesktopControlMode { rtcpNoControl, rtcpManualControl, rtcpAutoControl, rtcpFullControl, rtcpTotalControl };

class TRtcPDesktopControlUI;
using TRtcPDesktopControlUIEvent = std::function<void(TRtcPDesktopControlUI& Sender)>;

class TRtcPDesktopControlUI final : public TRtcAbsPDesktopControlUI {
 public:
  TRtcPDesktopControlUI() = default;
  ~TRtcPDesktopControlUI() override;

  // ---- events, delivered through the module's event delivery
  TRtcPDesktopControlUIEvent OnOpen, OnClose, OnData, OnError, OnLogOut;

  // ---- properties
  bool Active() const;
  void setActive(bool value);
  bool SmoothScale() const;
  void setSmoothScale(bool value);
  bool ExactCursor() const;
  void setExactCursor(bool value);
  TRtcPDesktopControlMode ControlMode() const;
  void setControlMode(TRtcPDesktopControlMode value);
  bool AutoScroll() const;
  void setAutoScroll(bool value);
  TRtcRemoteCursorMark MarkRemoteCursor() const;
  void setMarkRemoteCursor(const TRtcRemoteCursorMark& value);
  TColor BackgroundColor() const;
  void setBackgroundColor(TColor value);
  TRtcDesktopViewerPort* Viewer() const;
  // Detaches from the old viewer and attaches to the new one. A viewer shows
  // one UI: a UI that showed on it before lets it go, and a viewer that is
  // destroyed detaches itself.
  void setViewer(TRtcDesktopViewerPort* viewer);

  bool HaveScreen() const;
  int ScreenWidth() const;
  int ScreenHeight() const;
  double Scale() const;
  bool ControllingMouse() const;
  bool ControllingKeyboard() const;

  // Paints the picture and the pointer onto `Image` (ImageWidth x ImageHeight
  // canvas pixels). `Container` is the viewer the canvas belongs to, if any.
  void DrawScreen(TRtcDesktopCanvas& Image, int ImageWidth, int ImageHeight, TRtcDesktopViewerPort* Container,
                  bool FullRepaint);

  // ---- input, positions in canvas pixels
  void SendMouseDown(int X, int Y, TShiftState Shift, TMouseButton Button, TRtcConnection* Sender = nullptr) override;
  void SendMouseUp(int X, int Y, TShiftState Shift, TMouseButton Button, TRtcConnection* Sender = nullptr) override;
  void SendMouseMove(int X, int Y, TShiftState Shift, TRtcConnection* Sender = nullptr) override;
  void SendMouseWheel(int Wheel, TShiftState Shift, TRtcConnection* Sender = nullptr) override;
  void SendKeyDown(std::uint16_t Key, TShiftState Shift, std::uint32_t ScanCode,
                   TRtcConnection* Sender = nullptr) override;
  void SendKeyUp(std::uint16_t Key, TShiftState Shift, std::uint32_t ScanCode,
                 TRtcConnection* Sender = nullptr) override;
  // Ends pointer and keyboard control, releasing modifiers still down on the host.
  void Deactivated(TRtcConnection* Sender = nullptr);

  void BringToFront() override;
  void Send_HideDesktop(TRtcConnection* Sender = nullptr);
  void Send_ShowDesktop(TRtcConnection* Sender = nullptr);
  void ChgDesktop_Begin();
  void ChgDesktop_End(TRtcConnection* Sender = nullptr);
  void ChgDesktop_ColorLimit(desktop::TrdColorLimit Value, TRtcConnection* Sender = nullptr);

  // ---- notifications from the module
  void DoLogOut(TRtcConnection* Sender) override;
  void DoError(TRtcConnection* Sender) override;
  void DoOpen(TRtcConnection* Sender) override;
  void DoClose(TRtcConnection* Sender) override;
  void DoData(TRtcConnection* Sender, std::string_view ScreenData, std::string_view CursorData) override;
  void DoCommand(unsigned code) override;

 private:
  void ForgetViewer(TRtcDesktopViewerPort* viewer);
  // The paint state that each data arrival snapshots and each drawing starts from.
  struct PaintState {
    bool CurPaint = false;
    QRect CurPaintRect;  // canvas pixels the pointer (and its mark) covered
    bool ScreenChanged = false, CursorChanged = false;
    double Scale = 1.0;
  };
  // The pointer as it is to be painted this time.
  struct PointerPlacement {
    bool valid = false;
    QPoint origin;  // top-left of the pointer bitmap, canvas pixels
    QRect area;     // what it covers on the picture
  };
  enum class ControlChange { None, Start };

  void ResetLocked();
  void RaiseEvent(TRtcConnection* Sender, const char* name, const TRtcPDesktopControlUIEvent& handler);
  // Delivers OnData and the viewer's redraw; only with a screen and a viewer or OnData.
  void DeliverData(TRtcConnection* Sender, const char* name);
  // One field read or written under CS.
  template <class T>
  T ReadLocked(const T& field) const {
    std::lock_guard lock(CS);
    return field;
  }
  template <class T>
  void WriteLocked(T& field, const T& value) {
    std::lock_guard lock(CS);
    field = value;
  }
  std::string ViewerLoginName() const;

  // ---- drawing, with CS held
  bool ControlUpkeepLocked(TRtcDesktopViewerPort& Container);
  void DrawPictureLocked(TRtcDesktopCanvas& Image, bool FullRepaint);
  PointerPlacement PlacePointerLocked(TRtcDesktopViewerPort* Container);
  void FillBackgroundLocked(TRtcDesktopCanvas& Image, int ImageWidth, int ImageHeight);
  bool PointerLocked(TRtcDesktopCanvas& Image, TRtcDesktopViewerPort* Container, const std::string& me);
  void PaintPointerLocked(TRtcDesktopCanvas& Image, bool withMark);
  int ToRemote(int canvasPosition) const;
  // Switches control on for a press (or, in full control, a move); true when ControlStart is due.
  bool StartMouseControlLocked();
  void SendKey(bool down, std::uint16_t Key, TShiftState Shift, std::uint32_t ScanCode, TRtcConnection* Sender);

  mutable std::mutex CS;  // guards everything below
  int FUserCnt = 0;
  TRtcDesktopViewerPort* FViewer = nullptr;
  TRtcScreenPlayback Scr;
  QImage frame_;       // the decoded screen as a 32-bit picture
  QImage DestBitmap;   // work picture for smooth down-scaling
  bool FHaveScreen = false;
  PaintState paint_, stored_;
  PointerPlacement pointer_;
  int FMouseDown = 0;  // 1 left, 2 right, 4 middle
  int LastX = 0, LastY = 0;
  bool ControlMouse = false, ControlKeyboard = false;
  bool FShiftDown = false, FCtrlDown = false, FAltDown = false, FLWinDown = false, FRWinDown = false;
  bool FAutoScroll = false, FSmoothScale = false, FExactCursor = false;
  TRtcPDesktopControlMode FControlMode = rtcpNoControl;
  desktop::TrdColorLimit fOldColLimit = desktop::rdColor8bit;
  TRtcRemoteCursorMark FMarkRemoteCursor;
  TColor FBackgroundColor = 0;
  int FChg_DeskCnt = 0;
  std::optional<TRtcFunctionInfo> FChg_Desktop;
};

}  // namespace konvero

// The desktop viewer's copy of one remote screen and of the remote pointer.
//
// ScreenPlayback owns the screen decoder (screen_decoder.h, shared with the web viewer) with the
// zlib inflater, and the pointer's state (pointer_state.h); it keeps the pointer's shape as the
// images the desktop paints with: the host's bitmaps, or the viewer's own drawing of a standard
// cursor. Nothing here locks: the UI that owns it calls it under its own lock.
#pragma once

#include <QImage>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/viewer/pointer_state.h"
#include "desktop/viewer/screen_decoder.h"

namespace konvero::desktop::viewer {

class ScreenPlayback {
 public:
  ScreenPlayback();

  // False for an empty payload; else what the decoder's SetScreenData answers.
  bool PaintScreen(std::string_view s);
  // True when position, user, visibility or shape changed.
  bool PaintCursor(std::string_view s);

  const ScreenImage* Image() const { return scr_out_.Image(); }
  ScreenDecoder& Decoder() { return scr_out_; }
  const ScreenDecoder& Decoder() const { return scr_out_; }

  bool CursorVisible() const { return pointer_.Visible(); }
  int CursorX() const { return pointer_.X(); }
  int CursorY() const { return pointer_.Y(); }
  int CursorOldX() const { return pointer_.OldX(); }
  int CursorOldY() const { return pointer_.OldY(); }
  int CursorHotX() const { return cursor_hot_x_; }
  int CursorHotY() const { return cursor_hot_y_; }
  int CursorShape() const { return pointer_.Shape(); }
  bool CursorStd() const { return pointer_.Standard(); }
  const QImage& CursorImage() const { return cursor_image_; }
  const QImage& CursorMask() const { return cursor_mask_; }
  const std::string& CursorUser() const { return pointer_.User(); }

 private:
  void TakeShape();

  ScreenDecoder scr_out_;
  PointerState pointer_;
  std::uint64_t shape_serial_ = 0;
  int cursor_hot_x_ = 0, cursor_hot_y_ = 0;
  QImage cursor_image_, cursor_mask_;  // null when absent
};

}  // namespace konvero::desktop::viewer

// Opens the pieces of the local desktop that the host needs. Each piece is used by one thread and
// gets its own connection to the display. The X11 implementation opens the display named in its
// constructor (empty: $DISPLAY) and raises DisplayError "cannot open display ..." when it cannot.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/change_watcher.h"
#include "platform/damage_source.h"
#include "platform/input_injector.h"
#include "platform/pointer_source.h"
#include "platform/screen_source.h"

namespace konvero::platform {

// The root window's background picture, which the host can hide while viewers watch.
class DesktopBackground {
 public:
  virtual ~DesktopBackground() = default;
  // False when the background cannot be changed here (a desktop program draws its own).
  virtual bool Available() = 0;
  // Replaces the picture by a plain colour, keeping it where Restore can find it again;
  // false when there was no picture.
  virtual bool Hide() = 0;
  // Puts the kept picture back; false when none was kept.
  virtual bool Restore() = 0;
};

class DesktopDevices {
 public:
  virtual ~DesktopDevices() = default;
  virtual std::unique_ptr<ScreenSource> OpenScreen() = 0;
  virtual std::unique_ptr<InputInjector> OpenInput() = 0;
  virtual std::unique_ptr<PointerSource> OpenPointer() = 0;
  virtual std::unique_ptr<DesktopBackground> OpenBackground() = 0;
  // The screen's change reports and surface; null where the desktop cannot report changes.
  virtual std::unique_ptr<DamageSource> OpenDamage() { return nullptr; }
  // A watcher that calls `listener` after each change of the screen or the pointer; null where
  // the desktop cannot tell (senders then look for changes on their own pace).
  virtual std::unique_ptr<ChangeWatcher> OpenChangeWatcher(ChangeWatcher::Listener /*listener*/) {
    return nullptr;
  }
};

// The X11 desktop of one display. When the X server goes away, the pieces fail instead of ending
// the process, and `on_display_lost` is told once per connection, on the thread that found out
// (it must not touch the devices).
std::unique_ptr<DesktopDevices> MakeX11Devices(std::string display_name = {},
                                               std::function<void(const std::string&)> on_display_lost = {});

}  // namespace konvero::platform

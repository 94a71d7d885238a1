// The root window's size and the primary monitor, as the X11 screen and damage sources report them.
// Internal to the X11 sources: it takes Xlib's headers, which no other folder sees.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <string>

#include "platform/rect.h"
#include "platform/screen_source.h"
#include "platform/x11_display.h"

namespace konvero::platform {

// The primary monitor (the first when none is marked), or the whole desktop without RandR.
inline Rect X11PrimaryMonitor(const X11Display& display, Window root, bool randr_available,
                              const Rect& desktop) {
  if (!randr_available) return desktop;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display.Native(), root, True, &count);
  if (monitors == nullptr) return desktop;
  Rect primary = desktop;
  for (int n = count - 1; n >= 0; --n)
    if (monitors[n].primary || n == 0)
      primary = {monitors[n].x, monitors[n].y, monitors[n].width, monitors[n].height};
  XRRFreeMonitors(monitors);
  return primary.empty() ? desktop : primary;
}

// Reads the root window's size into `info`; the monitors are asked again only when it changed.
inline void X11UpdateScreenGeometry(const X11Display& display, Window root, bool randr_available,
                                    ScreenInfo& info) {
  Window unused_root = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (XGetGeometry(display.Native(), root, &unused_root, &x, &y, &width, &height, &border, &depth) == 0)
    throw DisplayError("cannot read the screen of display \"" + display.Name() + "\"");
  const Rect desktop{0, 0, static_cast<int>(width), static_cast<int>(height)};
  if (desktop == info.virtual_desktop) return;
  info.virtual_desktop = desktop;
  info.primary = X11PrimaryMonitor(display, root, randr_available, desktop);
}

}  // namespace konvero::platform

// The X11 pieces of the desktop, each over its own display connection.
#pragma once

#include <memory>
#include <vector>

#include "platform/change_watcher.h"
#include "platform/damage_source.h"
#include "platform/desktop_devices.h"
#include "platform/x11_display.h"

namespace konvero::platform {

std::unique_ptr<ScreenSource> MakeX11ScreenSource(std::unique_ptr<X11Display> display);
std::unique_ptr<PointerSource> MakeX11PointerSource(std::unique_ptr<X11Display> display);
std::unique_ptr<InputInjector> MakeX11InputInjector(std::unique_ptr<X11Display> display);
std::unique_ptr<DesktopBackground> MakeX11DesktopBackground(std::unique_ptr<X11Display> display);
std::unique_ptr<DamageSource> MakeX11DamageSource(std::unique_ptr<X11Display> display);
// Null when the display cannot report drawings.
std::unique_ptr<ChangeWatcher> MakeX11ChangeWatcher(std::unique_ptr<X11Display> display,
                                                    ChangeWatcher::Listener listener);

}  // namespace konvero::platform

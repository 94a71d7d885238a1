// Screen and desktop helpers of the host: the desktop picture, the logon hot key, cursor information, desktop
// composition and the secure attention library. Facilities this system lacks answer "not available" (false,
// empty, nullopt); none of them raises for that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_devices.h"
#include "platform/pointer_source.h"

namespace konvero::pack {
class LogWriter;
}  // namespace konvero::pack

namespace konvero::desktop::host {

// Hides the desktop picture (only while it is shown) and shows it again. Both answer whether
// they changed something. The shown flag is process-wide.
bool HideWallpaper(platform::DesktopBackground& background);
bool ShowWallpaper(platform::DesktopBackground& background);
bool WallpaperShown();

// Posts Ctrl+Alt+Del to the logon desktop; false: not available here.
bool LogonHotKey(bool force);

// The pointer as the system reports it: shown flag 1 when visible, a handle for its shape, the
// position. nullopt when this system cannot report it.
struct CursorInfo {
  std::uint32_t flags = 0;  // 1: showing
  std::uint64_t handle = 0;
  int x = 0, y = 0;
};
inline constexpr std::uint32_t kCursorShowing = 1;
std::optional<CursorInfo> CursorInformation(platform::PointerSource& pointer);

// Switches desktop composition over; false when there is no composition to switch.
bool ToggleComposition(pack::LogWriter* log);

// The secure attention library: its result code, or the failure text when the library or its
// function is missing ("Loading aw_sas32.dll failed", "Loading function sendCtrlAltDel failed").
struct SecureAttentionResult {
  int code = 0;
  std::string failure;  // empty when the function was called
};
SecureAttentionResult CallSecureAttention();

}  // namespace konvero::desktop::host

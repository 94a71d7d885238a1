/*
 * Wraps a few desktop facilities so that an absent one shows up in the result. The desktop picture
 * is hidden and restored through the caller's background object, with one flag shared by the whole
 * process. Composition and the secure attention sequence go through libraries opened at run time,
 * with their functions looked up by name.
 */
#include "desktop/host/screen_utils.h"

#include <atomic>
#include <cctype>
#include <memory>

#include "desktop/protocol/desktop_constants.h"
#include "pack/log_writer.h"
#include "pack/packed_form.h"
#include "platform/system_library.h"

namespace konvero::desktop::host {
namespace {

std::atomic<bool> wallpaper_shown{true};

}  // namespace

bool HideWallpaper(platform::DesktopBackground& background) {
  bool shown = true;
  // The flag is claimed before the work, so of two simultaneous callers only one reaches Hide.
  if (!wallpaper_shown.compare_exchange_strong(shown, false)) return false;
  if (background.Hide()) return true;
  wallpaper_shown = true;  // nothing was hidden: a later hide may try again
  return false;
}

bool ShowWallpaper(platform::DesktopBackground& background) {
  // A failed restore leaves the flag alone: a picture hidden earlier still counts as hidden.
  if (!background.Restore()) return false;
  wallpaper_shown = true;
  return true;
}

bool WallpaperShown() {
  return wallpaper_shown;
}

bool LogonHotKey(bool) {
  return false;
}

std::optional<CursorInfo> CursorInformation(platform::PointerSource& pointer) {
  const std::optional<platform::PointerState> state = pointer.Read();
  if (!state) return std::nullopt;
  CursorInfo info;
  info.flags = state->visible ? kCursorShowing : 0;
  info.handle = state->shape_serial;
  info.x = state->x;
  info.y = state->y;
  return info;
}

bool ToggleComposition(pack::LogWriter* log) {
  using EnableFunction = long(unsigned);
  using QueryFunction = long(int*);
  // Opened on the first call and kept; a failed opening is remembered too, so later calls return
  // false at once.
  static const std::unique_ptr<platform::SystemLibrary> kLibrary =
      platform::SystemLibrary::Open("DWMAPI.dll");
  if (kLibrary == nullptr) return false;
  auto* enable = kLibrary->Find<EnableFunction>("DwmEnableComposition");
  if (enable == nullptr) return false;
  // Without the query function this stays 0, and the call below then asks for composition to be
  // switched on.
  int on = 0;
  if (auto* query = kLibrary->Find<QueryFunction>("DwmIsCompositionEnabled")) query(&on);
  const long result = enable(on != 0 ? 0 : 1);
  if (result != 0 && log != nullptr)
    log->Write("Screen", "DwmEnableComposition failed with \"" + std::to_string(result) + "\"");
  return result == 0;
}

SecureAttentionResult CallSecureAttention() {
  using SendFunction = int(int, int);
  const std::unique_ptr<platform::SystemLibrary> library = platform::SystemLibrary::Open("aw_sas32.dll");
  if (library == nullptr) return {0, "Loading aw_sas32.dll failed"};
  auto* send = library->Find<SendFunction>("sendCtrlAltDel");
  if (send == nullptr) return {0, "Loading function sendCtrlAltDel failed"};
  return {send(0, -1), {}};
}

}  // namespace konvero::desktop::host

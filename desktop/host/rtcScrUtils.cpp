/*
 * Moves clipboard contents in and out of a packed value and wraps a few desktop facilities, some
 * of which are looked up by library name at run time. Packing and unpacking share one row layout,
 * so a value made by one can be read by the other. The wallpaper functions share an atomic flag,
 * which lets a hide take effect once until a restore succeeds or the hide itself fails. Missing
 * facilities are reported through return values, while a malformed packed value raises an
 * exception.
 */
#include "desktop/host/rtcScrUtils.h"

#include <atomic>
#include <cctype>
#include <memory>

#include "desktop/host/rtcpDesktopConst.h"
#include "pack/log_writer.h"
#include "pack/packed_form.h"
#include "platform/system_library.h"

namespace konvero::desktop {
namespace {

std::atomic<bool> wallpaperShown{true};

constexpr std::string_view kUriList = "text/uri-list";

// Answers -1 for a character that is no hex digit, which the caller uses to tell an escape from a
// plain percent sign. 'b' gives 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path of a "file:" URI, or empty.
std::string PathOfFileUri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.substr(0, kScheme.size()) != kScheme) return {};
  uri.remove_prefix(kScheme.size());
  const std::size_t slash = uri.find('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view host = uri.substr(0, slash);
  // A URI naming another host does not refer to a file on this machine.
  if (!host.empty() && host != "localhost") return {};
  std::string path;
  for (std::size_t i = slash; i < uri.size(); ++i) {
    // Both digits must lie within the string and be valid; otherwise the percent sign is copied as
    // it stands. "%41" becomes 'A', while "%4" stays "%4".
    if (uri[i] == '%' && i + 2 < uri.size() && HexValue(uri[i + 1]) >= 0 && HexValue(uri[i + 2]) >= 0) {
      path.push_back(static_cast<char>(HexValue(uri[i + 1]) * 16 + HexValue(uri[i + 2])));
      i += 2;
    } else {
      path.push_back(uri[i]);
    }
  }
  // A decoded "%00" would end the path early in functions that take C strings, so such a path is
  // rejected whole.
  if (path.find('\0') != std::string::npos) return {};
  return path;
}

}  // namespace

std::string PackClipboard(platform::Clipboard& clipboard) {
  TRtcValue value;
  TRtcDataSet& rows = value.newDataSet();
  for (platform::ClipboardEntry& entry : clipboard.Read()) {
    if (entry.data.empty()) continue;
    TRtcRecord& row = rows.Append();
    row.setText(clipboard_field::kForm, std::move(entry.format));
    row.setString(clipboard_field::kData, std::move(entry.data));
  }
  // Without a row the result is the empty string that UnpackToClipboard takes as "empty the
  // clipboard".
  if (rows.empty()) return {};
  return Pack(value);
}

void UnpackToClipboard(platform::Clipboard& clipboard, std::string_view packed) {
  // Rows are collected first and written in one call at the end, so a value that fails to unpack
  // raises before the clipboard is touched.
  std::vector<platform::ClipboardEntry> entries;
  if (!packed.empty()) {
    const TRtcValue value = Unpack(packed);
    if (!value.isType(ValueKind::DataSet)) throw PackedValueError("Invalid packed value: not a clipboard data set");
    const TRtcDataSet& rows = value.asDataSet();
    for (std::size_t i = 0; i < rows.RowCount(); ++i) {
      const TRtcRecord& row = rows.row(i);
      const TRtcValue& form = row[clipboard_field::kForm];
      const TRtcValue& data = row[clipboard_field::kData];
      // PackClipboard writes the format as Text, but a byte string is accepted as well. A row that
      // fails either check is skipped and the remaining rows still count.
      if (!(form.isType(ValueKind::Text) || form.isType(ValueKind::String)) || form.bytes().empty()) continue;
      if (!data.isType(ValueKind::String)) continue;
      entries.push_back({form.bytes(), data.bytes()});
    }
  }
  clipboard.Write(std::move(entries));
}

std::vector<std::string> ClipboardFileNames(platform::Clipboard& clipboard) {
  for (const platform::ClipboardEntry& entry : clipboard.Read()) {
    if (entry.format != kUriList) continue;
    std::string_view rest = entry.data;
    // Takes one line at a time from the front of the view. Lines may end in CR LF or LF, and the
    // last one may have no line end, in which case find gives npos and substr takes the whole
    // rest.
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // In a URI list, lines starting with '#' are comments.
      if (line.empty() || line.front() == '#') continue;
      std::string path = PathOfFileUri(line);
      if (!path.empty()) return {std::move(path)};
    }
  }
  return {};
}

bool HideWallpaper(platform::DesktopBackground& background) {
  bool shown = true;
  // The exchange claims the hide before the background is called, so of two simultaneous callers
  // just one goes on to Hide and the other gets false.
  if (!wallpaperShown.compare_exchange_strong(shown, false)) return false;
  if (background.Hide()) return true;
  wallpaperShown = true;  // nothing was hidden: a later hide may try again
  return false;
}

bool ShowWallpaper(platform::DesktopBackground& background) {
  // Restore is tried whatever the flag says, and the flag changes only after it succeeds. After a
  // failed restore HideWallpaper therefore keeps answering false.
  if (!background.Restore()) return false;
  wallpaperShown = true;
  return true;
}

bool WallpaperShown() {
  return wallpaperShown;
}

bool LogonHotKey(bool) {
  return false;
}

std::optional<TCursorInfo> CursorInformation(platform::PointerSource& pointer) {
  const std::optional<platform::PointerState> state = pointer.Read();
  if (!state) return std::nullopt;
  TCursorInfo info;
  info.flags = state->visible ? kCursorShowing : 0;
  // The handle carries the shape serial of the pointer source, not a system cursor handle.
  info.handle = state->shapeSerial;
  info.x = state->x;
  info.y = state->y;
  return info;
}

bool ToggleComposition(LogWriter* log) {
  using EnableFunction = long(unsigned);
  using QueryFunction = long(int*);
  // Opened on the first call and held in a static for the rest of the process, so a library that
  // was missing then is not looked for again.
  static const std::unique_ptr<platform::SystemLibrary> library = platform::SystemLibrary::Open("DWMAPI.dll");
  if (library == nullptr) return false;
  auto* enable = library->Find<EnableFunction>("DwmEnableComposition");
  if (enable == nullptr) return false;
  int on = 0;
  // When the query function is missing, `on` stays 0 and the call below asks for composition to be
  // enabled.
  if (auto* query = library->Find<QueryFunction>("DwmIsCompositionEnabled")) query(&on);
  const long result = enable(on != 0 ? 0 : 1);
  if (result != 0 && log != nullptr)
    log->Write("Screen", "DwmEnableComposition failed with \"" + std::to_string(result) + "\"");
  return result == 0;
}

TSecureAttentionResult CallSecureAttention() {
  using SendFunction = int(int, int);
  // Opened anew on each call and held until the function returns, so the library is still open
  // while `send` runs.
  const std::unique_ptr<platform::SystemLibrary> library = platform::SystemLibrary::Open("aw_sas32.dll");
  if (library == nullptr) return {0, "Loading aw_sas32.dll failed"};
  auto* send = library->Find<SendFunction>("sendCtrlAltDel");
  if (send == nullptr) return {0, "Loading function sendCtrlAltDel failed"};
  return {send(0, -1), {}};
}

}  // namespace konvero::desktop

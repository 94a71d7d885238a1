/*
 * Carries the clipboard between the platform and its packed form, and finds a local file on it.
 * Packing and unpacking mirror each other, and unpacking builds the full list of entries before it
 * writes, so a value that fails to unpack leaves the clipboard as it was. The file lookup reads
 * the clipboard directly, walks its URI list line by line and decodes the first usable line into a
 * path.
 */
#include "desktop/protocol/clipboard_rows.h"

#include "desktop/protocol/desktop_constants.h"
#include "pack/packed_form.h"

namespace konvero::desktop {
namespace {

constexpr std::string_view kUriList = "text/uri-list";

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
  if (!host.empty() && host != "localhost") return {};
  std::string path;
  for (std::size_t i = slash; i < uri.size(); ++i) {
    if (uri[i] == '%' && i + 2 < uri.size() && HexValue(uri[i + 1]) >= 0 && HexValue(uri[i + 2]) >= 0) {
      // For %20 this is 2 * 16 + 0 = 32, a space. A percent sign without two hex digits after it
      // is kept as it stands.
      path.push_back(static_cast<char>(HexValue(uri[i + 1]) * 16 + HexValue(uri[i + 2])));
      i += 2;
    } else {
      path.push_back(uri[i]);
    }
  }
  // A decoded %00 would end the path early for any function that takes a C string.
  if (path.find('\0') != std::string::npos) return {};
  return path;
}

}  // namespace

std::string PackClipboard(platform::Clipboard& clipboard) {
  pack::Value value;
  pack::DataSet& rows = value.NewDataSet();
  for (platform::ClipboardEntry& entry : clipboard.Read()) {
    if (entry.data.empty()) continue;
    pack::Record& row = rows.Append();
    row.SetText(clipboard_field::kForm, std::move(entry.format));
    row.SetString(clipboard_field::kData, std::move(entry.data));
  }
  if (rows.empty()) return {};
  return pack::Pack(value);
}

void UnpackToClipboard(platform::Clipboard& clipboard, std::string_view packed) {
  std::vector<platform::ClipboardEntry> entries;
  if (!packed.empty()) {
    const pack::Value value = pack::Unpack(packed);
    if (!value.IsType(pack::ValueKind::kDataSet))
      throw pack::PackedValueError("Invalid packed value: not a clipboard data set");
    const pack::DataSet& rows = value.AsDataSet();
    for (std::size_t i = 0; i < rows.RowCount(); ++i) {
      const pack::Record& row = rows.Row(i);
      const pack::Value& form = row[clipboard_field::kForm];
      const pack::Value& data = row[clipboard_field::kData];
      if (!(form.IsType(pack::ValueKind::kText) || form.IsType(pack::ValueKind::kString)) ||
          form.Bytes().empty())
        continue;
      if (!data.IsType(pack::ValueKind::kString)) continue;
      entries.push_back({form.Bytes(), data.Bytes()});
    }
  }
  // When no row was usable this writes an empty list, just as for an empty value.
  clipboard.Write(std::move(entries));
}

std::vector<std::string> ClipboardFileNames(platform::Clipboard& clipboard) {
  for (const platform::ClipboardEntry& entry : clipboard.Read()) {
    if (entry.format != kUriList) continue;
    std::string_view rest = entry.data;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // A last line without a newline is still taken; rest then becomes empty and ends the loop.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty() || line.front() == '#') continue;
      std::string path = PathOfFileUri(line);
      if (!path.empty()) return {std::move(path)};
    }
  }
  return {};
}

}  // namespace konvero::desktop

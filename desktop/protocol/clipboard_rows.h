// The clipboard as it travels between host and viewer: a packed data set with one row per format.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.h"

namespace konvero::desktop {

// The clipboard as a packed data set: one row per format with data, "form" = the MIME type and
// "data" = the bytes (a byte string). An empty clipboard packs to an empty string.
std::string PackClipboard(platform::Clipboard& clipboard);
// Replaces the clipboard with a packed value; an empty value empties it. Rows whose format has no
// name ("fmt" only) or whose data is not a byte string are left out. Raises PackedValueError for
// a value that is not a packed data set, and the clipboard's own errors.
void UnpackToClipboard(platform::Clipboard& clipboard, std::string_view packed);

// The file the clipboard holds (the first entry of its "text/uri-list" that is a local file), as
// the one entry of the list; empty when there is none.
std::vector<std::string> ClipboardFileNames(platform::Clipboard& clipboard);

}  // namespace konvero::desktop

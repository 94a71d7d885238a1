// The desktop viewer's inflater of "zip" bands: the pack's bounded readers of zlib streams and of
// zstd frames (told apart by the frame's magic).
#pragma once

#include "desktop/viewer/screen_decoder.h"

namespace konvero::desktop::viewer {

Inflater ZlibInflater();

}  // namespace konvero::desktop::viewer

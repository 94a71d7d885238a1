// The desktop viewer's inflater of "zip" bands: the pack's bounded zlib reader.
#pragma once

#include "desktop/viewer/screen_decoder.h"

namespace konvero::desktop::viewer {

Inflater ZlibInflater();

}  // namespace konvero::desktop::viewer

// The decoded screen as a 32-bit QImage, for painting and snapshots.
#pragma once

#include <QImage>
#include <vector>

#include "desktop/viewer/screen_image.h"

namespace konvero::desktop::viewer {

// A 32-bit copy of the whole screen.
QImage ToQImage(const ScreenImage& image);

// Brings `out` up to date for `rects` of `image`. When `out` has another size or format it is
// made anew and converted whole; answers true then.
bool CopyRectsInto(const ScreenImage& image, const std::vector<ScreenRect>& rects, QImage& out);

}  // namespace konvero::desktop::viewer

// The browser viewer's page, scripts, styles and WebAssembly decoder (web/dist),
// built into the program so that the presenter's gateway serves them with
// nothing to deploy. Empty in a build without the browser viewer.
#pragma once

#include <span>

#include "pack/static_file_provider.h"

namespace konvero::web {

std::span<const pack::StaticFile> WebViewerFiles();

}  // namespace konvero::web

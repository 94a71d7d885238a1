#include "desktop/viewer/zlib_inflater.h"

#include "pack/zlib_stream.h"

namespace konvero::desktop::viewer {

Inflater ZlibInflater() {
  return [](std::string_view stream, std::size_t max_output, std::string& out) {
    try {
      pack::ZDecompressInto(stream, max_output, out);
      return true;
    } catch (const pack::ZlibError&) {
      return false;
    }
  };
}

}  // namespace konvero::desktop::viewer

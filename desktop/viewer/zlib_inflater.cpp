#include "desktop/viewer/zlib_inflater.h"

#include <memory>

#include "pack/zlib_stream.h"
#include "pack/zstd_stream.h"

namespace konvero::desktop::viewer {

Inflater ZlibInflater() {
  // The zstd context is kept from band to band; the decoder that owns this inflater runs it on
  // one thread at a time.
  auto zstd = std::make_shared<pack::ZstdDecompressor>();
  return [zstd](std::string_view stream, std::size_t max_output, std::string& out) {
    try {
      if (pack::IsZstdFrame(stream))
        zstd->DecompressInto(stream, max_output, out);
      else
        pack::ZDecompressInto(stream, max_output, out);
      return true;
    } catch (const pack::ZlibError&) {
      return false;
    } catch (const pack::ZstdError&) {
      return false;
    }
  };
}

}  // namespace konvero::desktop::viewer

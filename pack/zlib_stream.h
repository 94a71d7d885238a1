// zlib streams: compression at a level, and inflation with a cap on the
// output so that a hostile stream cannot exhaust memory.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace konvero::pack {

class ZlibError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// zlib levels as the portal uses them; 0 still produces a zlib stream.
inline constexpr int kZlibDefaultLevel = -1;
inline constexpr int kZlibBestLevel = 9;
inline constexpr int kZlibFastLevel = 1;
inline constexpr int kZlibStoreLevel = 0;

std::string ZCompress(std::string_view data, int level = kZlibDefaultLevel);
// Replaces the contents of `out`, reusing its capacity.
void ZCompressInto(std::string_view data, int level, std::string& out);

// Inflates a whole zlib stream. Raises ZlibError when the stream is damaged,
// incomplete, followed by other bytes, or would inflate beyond max_output bytes.
std::string ZDecompress(std::string_view stream, size_t max_output);
void ZDecompressInto(std::string_view stream, size_t max_output, std::string& out);

}  // namespace konvero::pack

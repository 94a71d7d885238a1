// The Adler-32 checksum of zlib streams, computed with vector instructions
// where the processor has them (the plain loop otherwise). The same values as
// zlib's adler32(); rows of screen data pass through it on both ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace konvero::pack {

inline constexpr std::uint32_t kAdler32Start = 1;

// Continues `adler` over `size` bytes at `data`.
std::uint32_t Adler32(std::uint32_t adler, const void* data, std::size_t size);

// The plain loop, for comparison in tests and where no vector unit is there.
std::uint32_t Adler32Plain(std::uint32_t adler, const void* data, std::size_t size);

}  // namespace konvero::pack

// zstd frames: what the compressor writes comes back exactly, and every frame the decoder cannot
// hold within its limit, or cannot trust, is refused with an error before anything is written
// past the declared size.
#include "pack/zstd_stream.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <random>

#include "pack/zlib_stream.h"

namespace konvero::pack {
namespace {

std::string ScreenLikeBytes(std::size_t size) {
  std::string s(size, '\0');
  std::mt19937 gen(7);
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 97 < 60 ? 'a' + i % 5 : gen());
  return s;
}

// A frame whose header says nothing of its content size, as another producer might write it.
std::string FrameWithoutSize(std::string_view data) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer i{data.data(), data.size(), 0};
  ZSTD_compressStream2(c, &o, &i, ZSTD_e_end);
  ZSTD_freeCCtx(c);
  out.resize(o.pos);
  return out;
}

TEST(ZstdTest, EveryLevelRoundTripsAndIsToldFromZlib) {
  ZstdCompressor compressor;
  ZstdDecompressor decompressor;
  std::string frame, back;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5000}, std::size_t{300000}}) {
    const std::string data = ScreenLikeBytes(size);
    for (int level : {1, 3, 9}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", level " + std::to_string(level));
      compressor.CompressInto(data, level, frame);
      EXPECT_TRUE(IsZstdFrame(frame));
      decompressor.DecompressInto(frame, data.size(), back);
      EXPECT_TRUE(back == data);
    }
  }
  EXPECT_FALSE(IsZstdFrame(ZCompress("some bytes")));
  EXPECT_FALSE(IsZstdFrame("\x28\xB5\x2F"));
  EXPECT_THROW(compressor.CompressInto("x", 0, frame), ZstdError);
}

TEST(ZstdTest, HostileFramesAreRefused) {
  ZstdCompressor compressor;
  std::string good;
  const std::string data = ScreenLikeBytes(5000);
  compressor.CompressInto(data, 3, good);
  // One RLE block of `run` bytes under a header that declares `declared` (at least 256) bytes.
  const auto rle = [](std::uint32_t declared, std::uint32_t run) {
    std::string f = {'\x28', '\xB5', '\x2F', '\xFD', '\x60'};
    f += static_cast<char>((declared - 256) & 0xFF);
    f += static_cast<char>((declared - 256) >> 8);
    const std::uint32_t header = (run << 3) | (1u << 1) | 1u;
    f += {static_cast<char>(header & 0xFF), static_cast<char>((header >> 8) & 0xFF),
          static_cast<char>(header >> 16), '\x42'};
    return f;
  };
  struct Case {
    const char* name;
    std::string frame;
    std::size_t limit;
  };
  const Case cases[] = {
      {"over the limit", good, data.size() - 1},
      {"declared size over the limit, tiny frame", rle(60000, 60000), 4096},
      {"block larger than the declared size", rle(300, 4000), 1 << 20},
      {"block smaller than the declared size", rle(4000, 300), 1 << 20},
      {"cut short", good.substr(0, good.size() - 3), 1 << 20},
      {"header only", good.substr(0, 6), 1 << 20},
      {"bytes after the frame", good + "x", 1 << 20},
      {"two frames", good + good, 1 << 20},
      {"no content size", FrameWithoutSize(data), 1 << 20},
      {"damaged block",
       [&] {
         std::string f = good;
         for (std::size_t i = 12; i < f.size(); i += 7) f[i] = static_cast<char>(f[i] ^ 0x5A);
         return f;
       }(),
       1 << 20},
      {"zlib stream", ZCompress(data), 1 << 20},
  };
  ZstdDecompressor decompressor;
  std::string out = "kept";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(decompressor.DecompressInto(c.frame, c.limit, out), ZstdError);
  }
  // The limit is inclusive, and the decompressor still works after all of that.
  decompressor.DecompressInto(good, data.size(), out);
  EXPECT_TRUE(out == data);
}

}  // namespace
}  // namespace konvero::pack

/*
 * Checks compression against known bytes and against zlib itself: the checksum must equal zlib's
 * adler32, and streams must inflate back to their input. Inflating takes a cap from the caller,
 * and a stream that would go past it, is damaged or has bytes after its end throws ZlibError. The
 * inputs are constant fills or come from generators with fixed seeds, so a failure repeats.
 */
#include "pack/zlib_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "pack/adler32.h"

namespace konvero::pack {
namespace {

// Alternates 64-byte runs: bytes 0 to 63 are 'a', 64 to 127 random and so on, so the compressor
// meets both data that shrinks and data that does not.
std::string Mixed(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = (i / 64) % 2 ? static_cast<char>(rng()) : 'a';
  return s;
}

TEST(Adler32Test, MatchesZlibForEverySizeAndContent) {
  std::mt19937 rng(11);
  std::string random(300000, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  std::string ones(300000, '\xff');  // the largest sums: overflow shows here
  // Sizes around the vector width and the reduction run, and a seed carried on.
  for (const std::string* data : {&random, &ones}) {
    for (size_t size : std::initializer_list<size_t>{0, 1, 31, 32, 33, 63, 64, 5535, 5536, 5552, 5553, 11104,
                                                     65536, 65537, 300000}) {
      SCOPED_TRACE(size);
      for (size_t offset : std::initializer_list<size_t>{0, 1, 7}) {  // unaligned starts
        // Keeps the range inside the buffer: at offset 7 the size 300000 becomes 299993.
        size_t n = std::min(size, data->size() - offset);
        const auto* bytes = reinterpret_cast<const Bytef*>(data->data() + offset);
        uLong expected = adler32(1, bytes, static_cast<uInt>(n));
        EXPECT_EQ(Adler32(kAdler32Start, bytes, n), expected);
        EXPECT_EQ(Adler32Plain(kAdler32Start, bytes, n), expected);
        uint32_t half = Adler32(kAdler32Start, bytes, n / 2);
        EXPECT_EQ(Adler32(half, bytes + n / 2, n - n / 2), expected);
      }
    }
  }
}

TEST(ZlibTest, EveryLevelRoundTripsAsAZlibStream) {
  std::string data = Mixed(300000);
  for (int level : {kZlibDefaultLevel, kZlibBestLevel, kZlibFastLevel, kZlibStoreLevel}) {
    SCOPED_TRACE(level);
    std::string z = ZCompress(data, level);
    EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x78);  // zlib header, also when stored
    EXPECT_EQ(ZDecompress(z, data.size()), data);
  }
  // Stored blocks only add headers and a checksum, so the stream outgrows its input.
  EXPECT_GT(ZCompress(data, kZlibStoreLevel).size(), data.size());
  EXPECT_EQ(ZDecompress(ZCompress("", 6), 0), "");
  EXPECT_THROW(ZCompress("x", 10), ZlibError);
}

TEST(ZlibTest, InflateStopsAtItsCap) {
  // 50 << 20 is 52428800 bytes, far above the cap of 1048576, yet they pack into less than 100000:
  // a small stream says nothing about the size it inflates to.
  std::string bomb = ZCompress(std::string(50 << 20, '\0'), kZlibBestLevel);
  ASSERT_LT(bomb.size(), 100000u);
  try {
    ZDecompress(bomb, 1 << 20);
    FAIL() << "inflated past the cap";
  } catch (const ZlibError& e) {
    EXPECT_STREQ(e.what(), "Inflated data exceeds the limit of 1048576 bytes");
  }
  std::string exact(4096, 'q');
  EXPECT_EQ(ZDecompress(ZCompress(exact), 4096), exact);
  EXPECT_THROW(ZDecompress(ZCompress(exact), 4095), ZlibError);
}

TEST(ZlibTest, DamagedStreamsAreRejected) {
  std::string good = ZCompress(Mixed(10000));
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x55;
  std::string trailing = good + "x";
  struct Case {
    const char* name;
    std::string stream;
  };
  // Cutting 5 bytes removes the 4-byte checksum and the last byte of the data before it.
  Case cases[] = {{"empty", ""},
                  {"not zlib", "hello world"},
                  {"truncated", good.substr(0, good.size() - 5)},
                  {"flipped", flipped},
                  {"trailing bytes", trailing}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(ZDecompress(c.stream, 1 << 20), ZlibError);
  }
}

TEST(ZlibTest, IntoVariantsReuseTheBuffer) {
  std::string data = Mixed(100000), z, out;
  ZCompressInto(data, kZlibFastLevel, z);
  ZDecompressInto(z, data.size(), out);
  EXPECT_EQ(out, data);
  // The string already has the capacity, so a second inflation must not reallocate; the unchanged
  // address shows it.
  const char* buffer = out.data();
  ZDecompressInto(z, data.size(), out);
  EXPECT_EQ(out.data(), buffer);
}

}  // namespace
}  // namespace konvero::pack

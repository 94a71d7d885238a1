// Encode then decode gives the input back exactly, for every encoder and a table of inputs
// chosen at the format's boundaries; and no encoding outgrows the capacity the codec asks for.
#include <gtest/gtest.h>

#include <functional>

#include "codec_test_support.h"

namespace konvero::codec::test {
namespace {

// Encodes an image, decodes the result and compares it with the input. Inputs pairs a current
// image with a previous one so that one table serves full and delta encoders; BlockInputs narrows
// it to sizes a block can carry. The two suites share a fixture and differ in which table they run
// on. Full streams are decoded over a filler pattern, deltas over the previous image, because
// words a delta skips must come from there.
struct Input {
  const char* name;
  ByteVector previous;
  ByteVector current;
};

void PrintTo(const Input& c, std::ostream* os) {
  *os << c.name;
}

// A changed copy: a few scattered words, one changed stretch, a changed last byte.
ByteVector Changed(ByteVector v, std::uint32_t seed) {
  std::mt19937 engine(seed);
  // An empty image has no byte to change, and the modulo below would divide by zero.
  if (v.empty()) return v;
  for (int i = 0; i < 5; ++i) v[engine() % v.size()] ^= 0x5A;
  const std::size_t at = engine() % v.size();
  // Clipped at the end of the image. The value i / 8 is constant for eight bytes, which gives
  // short runs of equal words.
  for (std::size_t i = at; i < std::min(v.size(), at + 300); ++i) v[i] = static_cast<std::uint8_t>(i / 8);
  // Changes the tail when the length is not a multiple of four, and the last word otherwise.
  v.back() ^= 0x01;
  return v;
}

// Alternating literal-of-one and fill-of-two words, the densest code stream a full encoding makes.
ByteVector LiteralFillPairs(std::size_t words) {
  ByteVector v;
  // One round adds three words, a lone one and an equal pair. The two bases keep them apart, so
  // runs never join across rounds.
  for (std::uint32_t i = 0; v.size() < words * 4; ++i) {
    AppendWord(v, 0x10000000u + 2 * i);
    AppendWord(v, 0x20000000u + i);
    AppendWord(v, 0x20000000u + i);
  }
  // Trims a last round that went too far: 3001 words are 1000 rounds and one word.
  v.resize(words * 4);
  return v;
}

// Every other word changed: skip-of-one and literal-of-one alternate, the densest delta.
ByteVector EveryOtherWord(const ByteVector& v) {
  ByteVector out = v;
  // A step of 8 bytes hits the first byte of words 0, 2, 4 and so on. The bound admits whole words
  // only, so a tail is left as it is.
  for (std::size_t i = 0; i + 4 <= out.size(); i += 8) out[i] ^= 0xFF;
  return out;
}

std::vector<Input> Inputs() {
  std::vector<Input> in;
  const auto add = [&](const char* name, ByteVector current, std::uint32_t seed) {
    // Members in braces are initialised left to right, so Changed takes its copy before current is
    // moved from.
    in.push_back({name, Changed(current, seed), std::move(current)});
  };
  add("Empty", {}, 1);
  add("OneByte", {0x42}, 2);
  add("ThreeBytes", {1, 2, 3}, 3);
  add("OneWord", Words({0xDEADBEEF}), 4);
  add("AllEqualByteForm", Repeat(0x37373737, 1000), 5);
  // 999 words and a 2-byte tail, so a fill is followed by raw bytes.
  add("AllEqualWordForm", Concat({Repeat(0x00123456, 999), ByteVector{1, 2}}), 6);
  add(
      "Alternating",
      [] {
        ByteVector v;
        for (int i = 0; i < 777; ++i) AppendWord(v, i % 2 ? 0xFFFFFFFFu : 0x0000FFFFu);
        return v;
      }(),
      7);
  add("Random", Noise(4096, 8), 8);
  add("RandomTail1", Noise(4097, 9), 9);
  add("RandomTail2", Noise(4098, 10), 10);
  add("RandomTail3", Noise(4099, 11), 11);
  // Run lengths around the points where the count no longer fits in the code byte: after 241 for
  // skips, after 244 for word fills in the full table.
  add("Runs241To245", Concat({Repeat(1, 241), Repeat(2, 242), Repeat(3, 244), Repeat(4, 245), Words({5})}),
      12);
  add("ScreenLike", ScreenLike(7680, 13), 13);
  add("LiteralFillPairs", LiteralFillPairs(3001), 14);
  add("BlockMaxRandom", Noise(kMaxBlockInput, 15), 15);
  add("BlockMaxScreenLike", ScreenLike(kMaxBlockInput, 16), 16);
  // Both runs exceed 65535 words and need four-byte counts. The image is too large for a block, so
  // the run streams alone see it.
  add("LongRunsPast65535Words", Concat({Repeat(9, 70000), Noise(1000, 17), Repeat(0x01020102, 66000)}), 17);
  in.push_back({"DensestDelta", LiteralFillPairs(2000), EveryOtherWord(LiteralFillPairs(2000))});
  in.push_back({"SkipsPast65535Words", Repeat(3, 140000), [] {
                  ByteVector v = Repeat(3, 140000);
                  // Byte 556000 begins word 139000, so the delta is a four-byte-count skip and one
                  // literal; the 999 equal words after it are not coded.
                  v[4 * 139000] = 7;
                  return v;
                }()});
  return in;
}

// Split streams and blocks carry at most 65535 bytes; an empty input makes a header-only block.
std::vector<Input> BlockInputs() {
  std::vector<Input> in;
  for (Input& i : Inputs()) {
    // Moving out of the element is fine because the vector from Inputs is a temporary that lives
    // until the loop ends.
    if (!i.current.empty() && i.current.size() <= kMaxBlockInput) in.push_back(std::move(i));
  }
  return in;
}

class CodecRoundTrip : public ::testing::TestWithParam<Input> {
 protected:
  const ByteVector& Previous() const { return GetParam().previous; }
  const ByteVector& Current() const { return GetParam().current; }
};

using CodecBlockRoundTrip = CodecRoundTrip;

TEST_P(CodecRoundTrip, RunStreams) {
  const ByteVector full = RunsFull(Current());
  EXPECT_LE(full.size(), RunsBound(Current().size()));
  // Filler, so that bytes the decoder fails to write show up as differences.
  ByteVector image(Current().size(), 0xCC);
  EXPECT_EQ(DecodeRuns(full, image, 0, image.size()), image.size());
  EXPECT_TRUE(image == Current());

  const ByteVector delta = RunsDelta(Previous(), Current());
  // Holds in both directions: no bytes for equal images, and at least one for differing ones.
  EXPECT_EQ(delta.empty(), Previous() == Current());
  image = Previous();
  // The returned position is not checked, because unchanged words at the end are not coded and
  // decoding may stop before the image's end.
  DecodeRuns(delta, image, 0, image.size());
  EXPECT_TRUE(image == Current());
}

TEST_P(CodecBlockRoundTrip, SplitStreams) {
  const SplitResult full = SplitFull(Current());
  ByteVector image(Current().size(), 0xCC);
  EXPECT_EQ(SplitDecodeFull(full.data, full.codes, image, 0, image.size()), image.size());
  EXPECT_TRUE(image == Current());

  const SplitResult delta = SplitDelta(Previous(), Current());
  image = Previous();
  SplitDecodeDelta(delta.data, delta.codes, image, 0, image.size());
  EXPECT_TRUE(image == Current());
}

TEST_P(CodecBlockRoundTrip, Blocks) {
  // Large enough for the sub-image of a block of at most 65535 bytes.
  ByteVector scratch(65536);
  ByteVector reference = Previous();
  bool reduced = false;
  const ByteVector delta = BlockDelta(reference, Current(), reduced);
  EXPECT_TRUE(reference == Current()) << "the reference follows the receiver";
  EXPECT_LE(delta.size(), BlockBound(Current().size()));
  ByteVector image = Previous();
  // No block means no change, so image has to equal Current without any decoding.
  if (!delta.empty()) {
    EXPECT_TRUE(DecodeBlock(delta, image, scratch, 0, image.size()));
  }
  EXPECT_TRUE(image == Current());

  ByteVector full_reference(Current().size());
  const ByteVector full = BlockFull(full_reference, Current(), reduced);
  EXPECT_TRUE(full_reference == Current());
  image.assign(Current().size(), 0xCC);
  EXPECT_TRUE(DecodeBlock(full, image, scratch, 0, image.size()));
  EXPECT_TRUE(image == Current());
}

INSTANTIATE_TEST_SUITE_P(Inputs, CodecRoundTrip, ::testing::ValuesIn(Inputs()),
                         [](const auto& info) { return std::string(info.param.name); });
// The alias gives the same fixture a second suite name, which lets the block tests run on the
// filtered table.
INSTANTIATE_TEST_SUITE_P(Inputs, CodecBlockRoundTrip, ::testing::ValuesIn(BlockInputs()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CodecRoundTrip, DecodesAtAnOffsetInsideALargerImage) {
  const ByteVector strip = ScreenLike(803, 21);
  ByteVector image(2000, 0xEE);
  const ByteVector stream = RunsFull(strip);
  // The limit counts from the start offset: 1900 bytes remain, and the strip uses 803 of them.
  DecodeRuns(stream, image, 100, image.size() - 100);
  EXPECT_TRUE(std::equal(strip.begin(), strip.end(), image.begin() + 100));
  EXPECT_EQ(image[99], 0xEE);
  // Together with byte 99 this guards both neighbours; the strip ends at byte 902.
  EXPECT_EQ(image[100 + strip.size()], 0xEE);
}

}  // namespace
}  // namespace konvero::codec::test

// Colour reduction in the block encoders: the mask operations, the three paths of
// EncodeBlockDelta and EncodeBlockFull, and the promise that the sender's reference always equals
// what the receiver holds after decoding the block.
#include <gtest/gtest.h>

#include "codec_test_support.h"

namespace konvero::codec::test {
namespace {

// Checks what the lossy block encodings send and what they leave in the reference. The first tests
// pin the two mask operations. The next ones drive BlockDelta and BlockFull with a mask that is
// applied unconditionally, weighed by percent or not used. A final simulation encodes a changing
// frame step by step, decodes into a receiver's copy and requires that copy to equal the
// reference, and also the frame when the reduced flag is false.
constexpr std::uint32_t kColourMask = 0xFFF0F0F0;
// Unlike the colour mask it has a zero top byte, so words that differ only there or in the low
// nibbles count as near.
constexpr std::uint32_t kNearMask = 0x00F0F0F0;

TEST(CodecReduce, MaskWordsKeepsTheTail) {
  ByteVector v = Words({0x12345678, 0xFFFFFFFF}, {0xFF, 0xFF});
  // Masking works on whole words: 0x12345678 becomes 0x12305070, while the two FF tail bytes are
  // not touched.
  MaskWords(v, kColourMask);
  EXPECT_EQ(v, Words({0x12305070, 0xFFF0F0F0}, {0xFF, 0xFF}));
}

TEST(CodecReduce, MergeNearWordsGivesARunItsFirstWord) {
  struct Case {
    ByteVector in, out;
  };
  const Case cases[] = {
      // Agreement is with the run's first word, not with the predecessor.
      {Words({0x101010, 0x10101F, 0x10101E, 0x202020, 0x20202F}),
       Words({0x101010, 0x101010, 0x101010, 0x202020, 0x202020})},
      {Words({0x101010, 0x202020, 0x10101F}), Words({0x101010, 0x202020, 0x10101F})},
      {Words({0x10101F}, {0x10}), Words({0x10101F}, {0x10})},  // one word: nothing to merge
  };
  for (const Case& c : cases) {
    ByteVector v = c.in;
    // A run takes its first word as it stands, not masked, and must be contiguous: in the second
    // case 0x10101F after 0x202020 stays, although it is near the word before that.
    MergeNearWords(v, kNearMask);
    EXPECT_EQ(ToHex(v), ToHex(c.out));
  }
}

struct VanishCase {
  const char* name;
  ReduceSettings settings;
};

void PrintTo(const VanishCase& c, std::ostream* os) {
  *os << c.name;
}

class CodecVanishingChange : public ::testing::TestWithParam<VanishCase> {};

TEST_P(CodecVanishingChange, SendsNothingAndKeepsTheReference) {
  const ByteVector before = Repeat(0x00102030, 16);
  ByteVector current = before;
  // Word 3 goes from 0x00102030 to 0x00102035, and both masks clear the low nibble.
  current[12] = 0x35;  // only bits below both masks change
  ByteVector reference = before;
  bool reduced = true;
  EXPECT_TRUE(BlockDelta(reference, current, reduced, GetParam().settings).empty());
  // An empty block with the flag still set says that the receiver lacks some low bits, so an exact
  // pass is still owed.
  EXPECT_TRUE(reduced);
  // Had the reference moved to current, a later exact delta would find no difference and the lost
  // bits would never be sent.
  EXPECT_EQ(reference, before);
}

INSTANTIATE_TEST_SUITE_P(Paths, CodecVanishingChange,
                         ::testing::Values(VanishCase{"AlwaysReduceColourMask", {kColourMask, 0, 0}},
                                           VanishCase{"WeighedColourMask", {kColourMask, 0, 40}},
                                           VanishCase{"AlwaysReduceNearMask", {0, kNearMask, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A bright area with noise in the low bits (which the mask removes) over a dark one.
ByteVector NoisyBright(std::size_t words, std::uint32_t seed) {
  std::mt19937 engine(seed);
  ByteVector v;
  // The noise lies wholly under the zero bits of both masks, so a masked word is always
  // 0x00C0C0C0.
  for (std::size_t i = 0; i < words; ++i) AppendWord(v, 0x00C0C0C0u | (engine() & 0x000F0F0Fu));
  return v;
}

TEST(CodecReduce, WeighedDeltaTakesTheReducedEncodingWhenMuchSmaller) {
  ByteVector reference = Repeat(0x00808080, 64);
  bool reduced = true;
  const ByteVector block = BlockDelta(reference, NoisyBright(64, 1), reduced, {kColourMask, 0, 50});
  EXPECT_TRUE(reduced);
  // The delta encoder can answer with a full block: here type 0, one code byte 40 for 64 words and
  // a four-byte value. As a delta the same fill needs F6 40, one byte more.
  EXPECT_EQ(ToHex(block), "00 01 00 04 00 40 C0 C0 C0 00") << "one fill of the masked colour";
  EXPECT_EQ(reference, Repeat(0x00C0C0C0, 64));
}

TEST(CodecReduce, WeighedDeltaFallsBackToExactWhenReductionGainsLittle) {
  ByteVector reference = Repeat(0x00808080, 64);
  // Already flat and unchanged by the mask, so the reduced encoding cannot be smaller than the
  // exact one.
  const ByteVector current = Repeat(0x00C0C0C0, 64);
  bool reduced = true;
  // The plain encoding gets its own reference, because the call would otherwise update the one
  // used below.
  ByteVector plain_reference = reference;
  bool plain_flag = false;
  const ByteVector expected = BlockDelta(plain_reference, current, plain_flag);
  EXPECT_EQ(BlockDelta(reference, current, reduced, {kColourMask, 0, 50}), expected);
  EXPECT_FALSE(reduced);
  EXPECT_EQ(reference, current);
}

TEST(CodecReduce, ReducedDeltaBlockKeepsUnchangedReferenceWordsExact) {
  ByteVector reference = Repeat(0x00123456, 10);
  ByteVector current = reference;
  // Words are little-endian, so word 5 starts at byte 20 with its lowest byte.
  current[20] = 0xEF, current[21] = 0xCD, current[22] = 0xAB;  // word 5 becomes 0x00ABCDEF
  bool reduced = true;
  const ByteVector block = BlockDelta(reference, current, reduced, {kColourMask, 0, 0});
  EXPECT_TRUE(reduced);
  // The codes skip five words and send one literal: 0x00ABCDEF under the mask is 0x00A0C0E0,
  // stored as E0 C0 A0 00.
  EXPECT_EQ(ToHex(block), "03 03 00 04 00 05 FD 01 E0 C0 A0 00");
  // Unchanged words keep 0x00123456. Masking the whole reference would store 0x00103050, which the
  // receiver does not hold.
  ByteVector expected = Repeat(0x00123456, 10);
  expected[20] = 0xE0, expected[21] = 0xC0, expected[22] = 0xA0;
  EXPECT_EQ(reference, expected);
}

TEST(CodecReduce, BlockFullReducesOnlyWhenItPays) {
  struct Case {
    const char* name;
    bool reduced_in;
    ReduceSettings settings;
    ByteVector current;
    bool reduced_out;
    bool sends_masked;
  };
  const ByteVector noisy = NoisyBright(64, 2);
  // The mask turns this into 0x00C0C0C0, still a single fill, so reduction saves nothing. The
  // weighed case then stays exact, while percent 0 reduces all the same.
  const ByteVector flat = Repeat(0x00C0C0C5, 64);
  const Case cases[] = {
      {"WeighedWins", true, {kColourMask, 0, 50}, noisy, true, true},
      {"WeighedLoses", true, {kColourMask, 0, 50}, flat, false, false},
      {"AlwaysReduce", true, {kColourMask, 0, 0}, flat, true, true},
      {"NotReduced", false, {kColourMask, 0, 0}, noisy, false, false},
      {"NoMask", true, {0, 0, 50}, noisy, false, false},
  };
  ByteVector scratch(65536);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteVector reference(c.current.size());
    // In and out: a false on entry forbids reduction even with a mask set, as NotReduced shows.
    bool reduced = c.reduced_in;
    const ByteVector block = BlockFull(reference, c.current, reduced, c.settings);
    EXPECT_EQ(reduced, c.reduced_out);
    ByteVector expected = c.current;
    if (c.sends_masked) MaskWords(expected, kColourMask);
    EXPECT_EQ(reference, expected);
    // Starts as zeros, which is enough because a full block describes the whole image.
    ByteVector received(c.current.size());
    ASSERT_TRUE(DecodeBlock(block, received, scratch, 0, received.size()));
    EXPECT_EQ(received, expected);
  }
}

// Whatever the path, decoding each block into the receiver's copy gives the sender's reference,
// and a cleared flag means that copy is exact.
TEST(CodecReduce, ReferenceFollowsTheReceiverOnEveryPath) {
  // No mask, then each mask unconditional and weighed, then both masks together.
  const ReduceSettings settings_table[] = {
      {},
      {kColourMask, 0, 0},
      {kColourMask, 0, 30},
      {0, kNearMask, 0},
      {0, kNearMask, 90},
      {kColourMask, kNearMask, 20},
  };
  for (const ReduceSettings& settings : settings_table) {
    SCOPED_TRACE(testing::Message() << std::hex << settings.colour_mask << "/" << settings.near_colour_mask
                                    << "/" << std::dec << settings.percent);
    std::mt19937 engine(settings.percent + settings.colour_mask);
    // 320 words and a 3-byte tail, so the tail takes part in the deltas.
    ByteVector frame = ScreenLike(1283, 40);
    ByteVector reference = frame;
    ByteVector received = frame;
    ByteVector scratch(65536);
    bool reduced = true;
    for (int step = 0; step < 40; ++step) {
      // Alternate new content with quiet steps, so refine passes happen too.
      if (step % 3 != 2) {
        // Both sources give 160 bytes: 40 noisy words or a strip of that length.
        const ByteVector fresh = step % 2 ? NoisyBright(40, step) : ScreenLike(160, step);
        // The offset is below 1283 - 160 = 1123, so the copy fits. It need not be a multiple of
        // four, so new content can straddle words.
        std::copy(fresh.begin(), fresh.end(), frame.begin() + engine() % (frame.size() - fresh.size()));
      }
      // Clearing the flag forces an exact encoding, which sends the low bits that earlier reduced
      // steps left out.
      if (step % 3 == 2) reduced = false;  // the host's refine pass
      const ByteVector block = BlockDelta(reference, frame, reduced, settings);
      if (!block.empty()) {
        // An empty block is not decoded; the receiver's copy must then already match the
        // reference.
        ASSERT_TRUE(DecodeBlock(block, received, scratch, 0, received.size()));
      }
      ASSERT_EQ(received, reference) << "step " << step;
      if (!reduced) {
        ASSERT_EQ(received, frame) << "step " << step;
      }
      // Steps with new content allow reduction again for the next one. After a refine pass the
      // flag stays as the encoder returned it.
      if (step % 3 != 2) reduced = true;
    }
  }
}

}  // namespace
}  // namespace konvero::codec::test

// The codec's bytes on the wire: hand-checked encodings of the cases where the format has a
// choice to make (value forms, count widths, segment boundaries, tails), and golden vectors that
// freeze the output of every encoder for a larger synthetic strip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "codec_test_support.h"

namespace konvero::codec::test {
namespace {

// An encoding as hex; split encodings as "codes | data".
using Encoded = std::string;

// Pins the encoders' exact output in two ways. FormatCases holds small inputs with hand-written
// hex; Of and Expect bring both sides to the same spacing, so WritesExactBytes compares plain
// strings. GoldenOutputs runs the encoders over one larger synthetic strip, and
// EncodersMatchFrozenVectors compares the results with files on disk or, when the environment asks
// for it, rewrites those files.
Encoded Of(const ByteVector& bytes) {
  return ToHex(bytes);
}
Encoded Of(const SplitResult& r) {
  return ToHex(r.codes) + " | " + ToHex(r.data);
}

// Expected bytes as written in the cases, with any spacing.
Encoded Expect(std::string_view text) {
  const std::size_t bar = text.find('|');
  // Without a bar the text is one stream. With one, the halves are parsed apart and joined exactly
  // as Of joins a split result.
  if (bar == std::string_view::npos) return ToHex(Hex(text));
  return ToHex(Hex(text.substr(0, bar))) + " | " + ToHex(Hex(text.substr(bar + 1)));
}

struct FormatCase {
  const char* name;
  // Stored as a call, so the encoder runs inside its own test and not while the table is being
  // built.
  std::function<Encoded()> encode;
  Encoded expected;
};

void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<FormatCase> FormatCases() {
  const ByteVector sevens = Words({7, 7, 7, 7});
  const ByteVector changed = Words({7, 9, 9, 7});
  // 256 words with no two alike, so no fill can interrupt the literal.
  const ByteVector long_literal = [] {
    ByteVector v;
    for (std::uint32_t i = 0; i < 256; ++i) AppendWord(v, 0x01000000u + i);
    return v;
  }();
  // Cases that use the locals above capture by value, since those locals are gone when encode
  // runs.
  return {
      {"RunsFullValueForms",
       [] {
         // The value takes its shortest form: 0x00FF00FF has equal halves, so F5 carries two
         // bytes, while 2 has unequal halves and needs the four-byte F6.
         return Of(RunsFull(Words({0x00FF00FF, 0x00FF00FF, 1, 2, 2})));
       },
       Expect("F5 02 FF 00  FD 01 01 00 00 00  F6 02 02 00 00 00")},
      {"RunsDeltaLeavesTrailingSameWordsUncoded", [=] { return Of(RunsDelta(sevens, changed)); },
       Expect("01 F6 02 09 00 00 00")},
      {"BlockDeltaPrefersSmallerDelta",
       [=] {
         // A copy, because the encoder updates the reference and the captured one is const.
         ByteVector reference = sevens;
         bool reduced = false;
         // The delta takes 5 header, 3 code and 4 data bytes, 12 in total. The same image as a
         // full block, in the next case, takes 22.
         return Of(BlockDelta(reference, changed, reduced));
       },
       Expect("03 03 00 04 00  01 F6 02  09 00 00 00")},
      {"BlockFull",
       [=] {
         // In the full table a small code is a word fill, so 02 here means two words of 9; in a
         // delta the same code skips two words.
         ByteVector reference(changed.size());
         bool reduced = false;
         return Of(BlockFull(reference, changed, reduced));
       },
       Expect("00 05 00 0C 00  FD 01 02 FD 01  07 00 00 00 09 00 00 00 07 00 00 00")},
      {"SkipOf241IsOneByte",
       [] {
         // 241 is F1, the longest one-byte skip, because F2 and F3 announce wider counts.
         return Of(RunsDelta(Repeat(1, 242), Concat({Repeat(1, 241), Words({2})})));
       },
       Expect("F1 FD 01 02 00 00 00")},
      {"SkipOf242HasTwoByteCount",
       [] {
         // F2 is followed by the count 242 as the two bytes F2 00.
         return Of(RunsDelta(Repeat(1, 243), Concat({Repeat(1, 242), Words({2})})));
       },
       Expect("F2 F2 00 FD 01 02 00 00 00")},
      {"SkipPast65535HasFourByteCount",
       [] {
         // 65536 no longer fits in two bytes, so F3 carries 00 00 01 00.
         return Of(RunsDelta(Repeat(1, 65537), Concat({Repeat(1, 65536), Words({2})})));
       },
       Expect("F3 00 00 01 00 FD 01 02 00 00 00")},
      {"FullTable244WordFillIsCountCode", [] { return Of(SplitFull(Repeat(0x01020304, 244))); },
       Expect("F4 | 04 03 02 01")},
      {"FullTable245WordFillHasTwoByteCount", [] { return Of(SplitFull(Repeat(0x01020304, 245))); },
       Expect("F5 F5 00 | 04 03 02 01")},
      {"FullTableHalfAndByteForms",
       [] {
         // Fills of 3 and 300 words put their counts in the codes, 03 and 2C 01, and their
         // shortened values in the data: 34 12 for the half form, 55 for the byte form.
         return Of(SplitFull(Concat({Repeat(0x12341234, 3), Repeat(0x55555555, 300)})));
       },
       Expect("F7 03 FB 2C 01 | 34 12 55")},
      {"ChangeTableFillWidths",
       [] {
         // Count width and value form vary independently: 255 fits one byte, 256 needs two and
         // 65536 needs four, giving F4, F8 and FA.
         return Of(RunsFull(Concat({Repeat(0xABABABAB, 255), Repeat(0x12341234, 256), Repeat(0, 65536)})));
       },
       Expect("F4 FF AB  F8 00 01 34 12  FA 00 00 01 00 00")},
      {"LiteralOf256WordsHasTwoByteCount",
       [=] {
         // Seven bytes are enough to show the choice: the code, the two-byte count 256 and the
         // first word.
         const ByteVector stream = RunsFull(long_literal);
         return Of(ByteVector(stream.begin(), stream.begin() + 7));
       },
       Expect("FE 00 01 00 00 00 01")},
      {"LiteralStopsBeforeTheRepeatedPair",
       [] {
         // The first 3 must go into the fill. Taken into the literal, it would cost four more
         // bytes there without shortening the fill.
         return Of(RunsFull(Words({1, 2, 3, 3, 3, 4})));
       },
       Expect("FD 02 01 00 00 00 02 00 00 00  F6 03 03 00 00 00  FD 01 04 00 00 00")},
      {"UnchangedWordInsideChangeCostsOneSkip",
       [] {
         // The literal is split around the equal word, which costs 01 and a new FD 01, three bytes
         // instead of the word's four.
         return Of(RunsDelta(Words({1, 1, 1}), Words({5, 1, 6})));
       },
       Expect("FD 01 05 00 00 00  01  FD 01 06 00 00 00")},
      {"ChangedTailBehindUnchangedWords",
       [] {
         // One differing tail byte sends the whole 3-byte tail raw, and the skip of two words has
         // to come first to place it.
         return Of(RunsDelta(Words({1, 2}, {7, 8, 9}), Words({1, 2}, {7, 8, 0})));
       },
       Expect("02 00 03 07 08 00")},
      {"UnchangedTailWritesNothing",
       [] {
         return Of(RunsDelta(Words({1, 2}, {7, 8, 9}), Words({1, 5}, {7, 8, 9})));
       },
       Expect("01 FD 01 05 00 00 00")},
      {"SplitDeltaTail",
       [] {
         // The raw marker and its count go to the codes, the tail byte itself to the data.
         return Of(SplitDelta(Words({1, 2}, {7}), Words({1, 2}, {8})));
       },
       Expect("02 00 01 | 08")},
      {"RunsFullOfTailOnly",
       [] {
         return Of(RunsFull(ByteVector{1, 2, 3}));
       },
       Expect("00 03 01 02 03")},
      {"SplitFullOfTailOnly", [] { return Of(SplitFull(ByteVector{9})); }, Expect("00 01 | 09")},
      {"BlockFullOfTailOnly",
       [] {
         // With no whole word in the input, the block is still a 5-byte header, 00 02 in the codes
         // and two data bytes.
         ByteVector reference(2);
         bool reduced = false;
         return Of(BlockFull(reference, ByteVector{1, 2}, reduced));
       },
       Expect("00 02 00 02 00 00 02 01 02")},
  };
}

class CodecFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(CodecFormat, WritesExactBytes) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(c.encode(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CodecFormat, ::testing::ValuesIn(FormatCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CodecFormat, NothingChangedGivesNothing) {
  const ByteVector image = Words({3, 3, 4}, {1, 2});
  EXPECT_TRUE(RunsDelta(image, image).empty());
  EXPECT_EQ(SplitDelta(image, image).data.size(), 0u);
  for (ReduceSettings settings : {ReduceSettings{}, ReduceSettings{0xF0F0F0F0, 0, 30}}) {
    ByteVector reference = image;
    // Starts true so that the check below can see the encoder clear it.
    bool reduced = true;
    EXPECT_TRUE(BlockDelta(reference, image, reduced, settings).empty());
    EXPECT_FALSE(reduced) << "plain and weighed paths clear the flag";
  }
}

// Golden vectors: every encoder over one synthetic strip with a tail and over a change of it.
// KONVERO_REGENERATE_GOLDEN=1 rewrites them; review the diff before committing new ones.
std::vector<std::pair<std::string, ByteVector>> GoldenOutputs() {
  const ByteVector previous = ScreenLike(4003, 11);
  ByteVector current = previous;
  // A step of 3 bytes touches each word in this range at least once, which breaks up its runs.
  for (std::size_t i = 400; i < 1400; i += 3) current[i] ^= 0x40;
  // 600 equal bytes form a run of 150 words that differs from its surroundings.
  std::fill(current.begin() + 2000, current.begin() + 2600, 0x7F);
  // The length of 4003 leaves a 3-byte tail, and this flip makes the delta encoders send it.
  current.back() ^= 1;

  const SplitResult split_full = SplitFull(current);
  const SplitResult split_delta = SplitDelta(previous, current);
  ByteVector reference = previous;
  bool reduced = false;
  const ByteVector block_delta = BlockDelta(reference, current, reduced);
  // A fresh copy of the old image, as the call above has already moved reference on to current.
  ByteVector reduced_reference = previous;
  bool reduced_flag = true;
  const ByteVector block_reduced = BlockDelta(reduced_reference, current, reduced_flag, {0xFFE0E0E0, 0, 0});
  // The flag is also an output, so it is set again before the next call that may reduce.
  reduced_flag = true;
  const ByteVector block_full_reduced = BlockFull(reference, current, reduced_flag, {0, 0x00F0F0F0, 0});
  return {
      {"runs_full.bin", RunsFull(current)},
      {"runs_delta.bin", RunsDelta(previous, current)},
      {"split_full.bin", Concat({split_full.codes, split_full.data})},
      {"split_delta.bin", Concat({split_delta.codes, split_delta.data})},
      {"block_delta.bin", block_delta},
      {"block_delta_reduced.bin", block_reduced},
      {"block_full_reduced.bin", block_full_reduced},
  };
}

TEST(CodecGolden, EncodersMatchFrozenVectors) {
  const std::filesystem::path dir = std::filesystem::path(KONVERO_CODEC_GOLDEN_DIR);
  // Being set is enough: an empty value or 0 also rewrites the files.
  const bool regenerate = std::getenv("KONVERO_REGENERATE_GOLDEN") != nullptr;
  for (const auto& [name, bytes] : GoldenOutputs()) {
    const std::filesystem::path file = dir / name;
    if (regenerate) {
      std::filesystem::create_directories(dir);
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      // A regenerating run compares nothing, so it passes whatever the encoders wrote.
      continue;
    }
    std::ifstream in(file, std::ios::binary);
    // A missing file ends the test here, while a mismatch below is reported and the loop goes on.
    ASSERT_TRUE(in) << "missing " << file << " (run with KONVERO_REGENERATE_GOLDEN=1)";
    const ByteVector frozen{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Compared as a bool so that a failure does not dump thousands of bytes.
    EXPECT_TRUE(frozen == bytes) << name << " differs from the frozen vector";
  }
}

}  // namespace
}  // namespace konvero::codec::test

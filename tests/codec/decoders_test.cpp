// The decoders against bytes from another machine: the toggle table and type-2 blocks, limits
// and offsets, and the rejection of every stream that would read or write outside its buffers.
#include <gtest/gtest.h>

#include <functional>

#include "codec_test_support.h"

namespace konvero::codec::test {
namespace {

// Decodes hand-written streams and compares the image byte for byte, with 0xEE marking places the
// decoder must leave alone. The first tests cover accepted streams, the returned end position and
// the false result for an unknown block type. The rest is table driven: Runs, Split and Block turn
// hex into stored decode calls, Rejections names them, and CodecRejects runs each on a fresh image
// and scratch buffer and expects CodecError.
TEST(CodecDecode, RunStreamFillStopsAtTheLimit) {
  const ByteVector stream = Hex("F6 02 05 00 00 00");
  ByteVector image(16, 0xEE);
  // The stream fills two words, 8 bytes, so a limit of 7 must reject it and a limit of 8 just
  // fits.
  EXPECT_THROW(DecodeRuns(stream, image, 0, 7), CodecError);
  EXPECT_EQ(DecodeRuns(stream, image, 0, 8), 8u);
  EXPECT_EQ(image, Concat({Words({5, 5}), ByteVector(8, 0xEE)}));
}

TEST(CodecDecode, WhatWasWrittenBeforeAnErrorStays) {
  ByteVector image(8, 0);
  // F4 01 AB fills one word; F4 05 CD then asks for 20 bytes where 4 are left. The second fill is
  // refused whole, and the first is not rolled back.
  EXPECT_THROW(DecodeRuns(Hex("F4 01 AB F4 05 CD"), image, 0, image.size()), CodecError);
  EXPECT_EQ(image, Words({0xABABABAB, 0}));
}

TEST(CodecDecode, ToggleRunsAlternateAndFourByteCountKeepsThePhase) {
  // FE 1: skip one word, still skipping; 01: skip one more, now copying; 02: copy two words,
  // now skipping; FF 02: two raw bytes from the data stream; 00: switch only; 01: copy one word.
  const ByteVector codes = Hex("FE 01 00 00 00  01  02  FF 02  00  01");
  const ByteVector data = Concat({Words({0xA, 0xB}), ByteVector{0x11, 0x22}, Words({0xC})});
  ByteVector image(28, 0xEE);
  // The result counts skipped bytes too: 8 skipped, 8 copied, 2 raw and 4 copied make 22, which
  // leaves the last 6 of 28 bytes alone.
  EXPECT_EQ(SplitDecodeToggle(data, codes, image, 0, image.size()), 22u);
  EXPECT_EQ(ToHex(image), ToHex(Concat({ByteVector(8, 0xEE), Words({0xA, 0xB}), ByteVector{0x11, 0x22},
                                        Words({0xC}), ByteVector(6, 0xEE)})));
}

TEST(CodecDecode, TypeTwoBlockPlacesTheSubImageWords) {
  // Sub-image: literal X, Y then a fill of two Z; toggles: skip 1, copy 2, skip 1, copy 2.
  const ByteVector toggles = Hex("01 02 01 02");
  const ByteVector sub_codes = Hex("FD 02 02");
  const ByteVector sub_data = Words({0x1111, 0x2222, 0x3333});
  // The header is the type, then three little-endian 16-bit lengths: 4 toggle bytes, 3 sub-image
  // codes, 12 data bytes.
  const ByteVector block = Concat({ByteVector{2, 4, 0, 3, 0, 12, 0}, toggles, sub_codes, sub_data});
  ByteVector image = Repeat(0xEEEEEEEE, 7);
  ByteVector scratch(64);
  // Toggles count from the start offset. With offset 4 the first skip covers word 1, and word 0
  // lies outside the decoded range.
  EXPECT_TRUE(DecodeBlock(block, image, scratch, 4, image.size() - 4));
  EXPECT_EQ(image, Words({0xEEEEEEEE, 0xEEEEEEEE, 0x1111, 0x2222, 0xEEEEEEEE, 0x3333, 0x3333}));
}

TEST(CodecDecode, TypeOneBlockCopiesFromItsDataStream) {
  // Type 1 has two lengths, here 2 code bytes and 4 data bytes. The codes skip one word and copy
  // one.
  const ByteVector block = Concat({Hex("01 02 00 04 00  01 01"), Words({0x77})});
  ByteVector image = Repeat(0, 3);
  ByteVector scratch(16);
  EXPECT_TRUE(DecodeBlock(block, image, scratch, 0, image.size()));
  EXPECT_EQ(image, Words({0, 0x77, 0}));
}

TEST(CodecDecode, UnknownBlockTypeIsFalse) {
  ByteVector image(16), scratch(16);
  // Seven bytes of unknown type give false, while the six-byte ShortBlockOfUnknownType below must
  // throw, so the length check comes before the type check.
  EXPECT_FALSE(DecodeBlock(Hex("09 00 00 00 00 00 00"), image, scratch, 0, image.size()));
}

// Each stream below is malformed or too big for its output; decoding must throw CodecError and
// write nothing outside the image (the sanitizer build and the fuzzer watch the second part).
struct Rejection {
  const char* name;
  std::function<void(ByteVector& image, ByteVector& scratch)> decode;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Rejection's namespace.
// Failures then print the name instead of raw object bytes.
void PrintTo(const Rejection& c, std::ostream* os) {
  *os << c.name;
}

std::function<void(ByteVector&, ByteVector&)> Runs(std::string_view hex, std::size_t start = 0,
                                                   std::size_t limit = SIZE_MAX) {
  // Parsed now and captured by value, because the call runs long after the table is built. The
  // default limit leaves the image size as the bound that has to reject.
  const ByteVector stream = Hex(hex);
  return [=](ByteVector& image, ByteVector&) { DecodeRuns(stream, image, start, limit); };
}

using SplitDecoder = std::size_t (*)(Bytes, Bytes, MutableBytes, std::size_t, std::size_t);

std::function<void(ByteVector&, ByteVector&)> Split(SplitDecoder decoder, std::string_view codes,
                                                    std::string_view data) {
  const ByteVector c = Hex(codes), d = Hex(data);
  // Codes come first in the table, but the decoders take data first.
  return [=](ByteVector& image, ByteVector&) { decoder(d, c, image, 0, image.size()); };
}

std::function<void(ByteVector&, ByteVector&)> Block(std::string_view hex) {
  const ByteVector block = Hex(hex);
  // The result is dropped on purpose: a block that merely returns false does not throw, so its
  // case fails.
  return [=](ByteVector& image, ByteVector& scratch) { DecodeBlock(block, image, scratch, 0, image.size()); };
}

std::vector<Rejection> Rejections() {
  // Sizes here rest on a 64-byte image and 32-byte scratch. F1 skips 241 words, 964 bytes; F4 11
  // 00 fills 17 words, 68 bytes, inside its limit of 1000 but past the image. RunsHugeLiteral asks
  // for 0x3FFFFFFF words, 0xFFFFFFFC bytes, to catch size sums that wrap. BlockLongerThanHeader
  // declares 5 + 1 + 1 = 7 bytes and has 8.
  return {
      {"RunsTruncatedCount", Runs("F2 01")},
      {"RunsTruncatedValue", Runs("F6 02 05 00")},
      {"RunsTruncatedLiteral", Runs("FD 02 01 02 03 04 05")},
      {"RunsTruncatedRaw", Runs("00 03 AA BB")},
      {"RunsMissingRawCount", Runs("00")},
      {"RunsSkipPastImage", Runs("F3 FF FF FF FF")},
      {"RunsHugeFill", Runs("FC FF FF FF FF 00")},
      {"RunsHugeLiteral", Runs("FF FF FF FF 3F 00 00 00 00")},
      {"RunsShortSkipPastImage", Runs("F1")},
      {"RunsRawPastImage", Runs("F3 10 00 00 00 00 02 AA BB")},
      {"RunsStartOutsideImage", Runs("", 65)},
      {"RunsLimitLargerThanImage", Runs("F4 11 00", 0, 1000)},
      {"RunsLimitFromStart", Runs("F4 04 00", 60, 4)},
      {"DeltaCodeOperandPastCodes", Split(SplitDecodeDelta, "F9 01", "")},
      {"DeltaValuePastData", Split(SplitDecodeDelta, "F6 02", "01 02 03")},
      {"DeltaLiteralPastData", Split(SplitDecodeDelta, "FD 01", "01 02")},
      {"DeltaRawPastData", Split(SplitDecodeDelta, "00 02", "01")},
      {"FullWordFillPastData", Split(SplitDecodeFull, "02", "01 02 03")},
      {"FullCountPastCodes", Split(SplitDecodeFull, "F6 01 00", "00 00 00 00")},
      {"FullFillPastImage", Split(SplitDecodeFull, "F4", "01 02 03 04")},
      {"ToggleCopyPastData", Split(SplitDecodeToggle, "00 02", "01 02 03 04")},
      {"ToggleRawPastData", Split(SplitDecodeToggle, "FF 01", "")},
      {"ToggleCountPastCodes", Split(SplitDecodeToggle, "FD 01", "")},
      {"ToggleSkipPastImage", Split(SplitDecodeToggle, "FE 00 00 01 00", "")},
      {"BlockOfSixBytes", Block("00 01 00 00 00 01")},
      {"ShortBlockOfUnknownType", Block("09 00 00 00 00 00")},
      {"BlockLongerThanHeader", Block("00 01 00 01 00 02 07 00")},
      {"BlockShorterThanHeader", Block("03 02 00 05 00 01 F4 02")},
      {"TypeTwoLengthMismatch", Block("02 01 00 01 00 01 00 01 02")},
      {"TypeTwoSubImageLargerThanScratch", Block("02 00 00 02 00 01 00 FA FF AA")},
      {"TypeTwoToggleCopiesPastSubImage", Block("02 02 00 02 00 01 00 00 03 FA 02 AA")},
      {"BlockFillPastImage", Block("00 01 00 04 00 F4 01 02 03 04")},
  };
}

class CodecRejects : public ::testing::TestWithParam<Rejection> {};

TEST_P(CodecRejects, WithCodecError) {
  ByteVector image(64, 0xEE);
  // Less than the 1020 bytes that the 255-word fill in TypeTwoSubImageLargerThanScratch needs, but
  // enough for the two-word sub-image of the toggle case.
  ByteVector scratch(32);
  EXPECT_THROW(GetParam().decode(image, scratch), CodecError);
}

// The names become parts of test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Streams, CodecRejects, ::testing::ValuesIn(Rejections()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace konvero::codec::test

// The GUI-free parts of the viewer's decoding: the changed rectangles the decoder reports, the
// conversion to 32-bit pixels, the bitmap-file reader and the pointer picture for blending, and
// the history of changes a viewer redraws from.
#include <gtest/gtest.h>

#include <QRegion>
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codec/image_codec.h"
#include "desktop/viewer/bitmap_file.h"
#include "desktop/viewer/pointer_picture.h"
#include "desktop/viewer/screen_changes.h"
#include "desktop/viewer/screen_decoder.h"
#include "desktop/viewer/zlib_inflater.h"
#include "pack/value.h"

namespace konvero::desktop::viewer {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The buffer starts at the encoder's worst-case size and is then cut to the length it returns;
// otherwise the zero bytes left over would travel as part of the stream.
std::string RunsFull(const Bytes& pixels) {
  std::string out(codec::RunsBound(pixels.size()), '\0');
  out.resize(codec::EncodeRunsFull(pixels, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()}));
  return out;
}

// The last argument is a pixel code, not a byte count: 0 means 4 bits a pixel, and 1 to 4 mean 8,
// 16, 24 and 32 bits.
pack::Record WithRes(int width, int height, int code) {
  pack::Record r;
  pack::Record& res = r.NewRecord("res");
  res.SetInteger("Width", width);
  res.SetInteger("Height", height);
  res.SetInteger("Bytes", code);
  return r;
}

// Lines travel as two parallel arrays, where entry i of `name` is written at byte offset i of
// "at". Both are appended together so that the indexes keep matching.
void AddLine(pack::Record& r, const char* name, std::size_t at, std::string bytes) {
  if (!r.Contains(name)) r.NewArray(name);
  if (!r.Contains("at")) r.NewArray("at");
  r.Field(name).AsArray().Append(pack::Value::String(std::move(bytes)));
  r.Field("at").AsArray().Append(pack::Value::LargeInt(static_cast<std::int64_t>(at)));
}

// ---------------------------------------------------------------- changed rectangles

// A 100 x 10 screen at 32 bits (400 bytes a row); each case writes some runs and expects rects.
TEST(ScreenDecoderRects, EntriesBecomeRectangles) {
  constexpr std::size_t kRow = 400;
  struct Entry {
    std::size_t at, bytes;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::vector<ScreenRect> rects;
  };
  // Offsets turn into rows and columns by dividing by 400 and then by 4: 1240 is row 3, column 10,
  // and 80 bytes are 20 pixels. The stretch of 408 bytes at 1196 covers the last pixel of row 2,
  // all of row 3 and the first of row 4, hence three full rows. Joined rows get their bounding
  // box: columns 10 to 29 and 12 to 31 give 22 columns from 10.
  const Case cases[] = {
      {"part of one row", {{3 * kRow + 40, 80}}, {{10, 3, 20, 1}}},
      {"a stretch over three rows is their full width", {{2 * kRow + 396, kRow + 8}}, {{0, 2, 100, 3}}},
      {"the same columns on rows below join",
       {{kRow + 40, 80}, {2 * kRow + 40, 80}, {3 * kRow + 48, 80}},
       {{10, 1, 22, 3}}},
      {"side by side on the same rows stay apart",
       {{kRow, 40}, {kRow + 300, 40}, {2 * kRow, 40}, {2 * kRow + 300, 40}},
       {{0, 1, 10, 2}, {75, 1, 10, 2}}},
      {"a gap of a row keeps them apart", {{kRow, 40}, {3 * kRow, 40}}, {{0, 1, 10, 1}, {0, 3, 10, 1}}},
      {"out of order entries are sorted", {{5 * kRow, 4}, {kRow, 4}}, {{0, 1, 1, 1}, {0, 5, 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenDecoder d(ZlibInflater());
    d.SetScreenData(WithRes(100, 10, 4));
    EXPECT_EQ(d.ChangedRects(), (std::vector<ScreenRect>{{0, 0, 100, 10}})) << "a new geometry is all new";
    pack::Record next;
    // The entries of a case go into one record, because the rectangles describe the latest
    // SetScreenData call and are sorted and joined within it.
    for (const Entry& e : c.entries) AddLine(next, "put", e.at, RunsFull(Bytes(e.bytes, 0x42)));
    ASSERT_TRUE(d.SetScreenData(next));
    EXPECT_EQ(d.ChangedRects(), c.rects);
  }
}

TEST(ScreenDecoderRects, PixelCodesMapBytesToColumns) {
  // Bytes [6, 10) of row 1: 4-bit pixels 12..19, 16-bit 3..4, 24-bit 2..3.
  for (auto [code, rect] :
       {std::pair{0, ScreenRect{12, 1, 8, 1}}, {2, ScreenRect{3, 1, 2, 1}}, {3, ScreenRect{2, 1, 2, 1}}}) {
    SCOPED_TRACE(code);
    ScreenDecoder d(ZlibInflater());
    d.SetScreenData(WithRes(40, 4, code));
    // Row length depends on the pixel code, so the offset is built from it: row + 6 is byte 6 of
    // row 1 in all three cases. Pixels that are partly written count as changed: at 24 bits, byte
    // 9 is the first byte of pixel 3, so that pixel is included.
    const std::size_t row = BytesPerRowFor(40, code);
    pack::Record next;
    // A full run stream writes whole words: 4 bytes, the last word reaching byte 9.
    AddLine(next, "put", row + 6, RunsFull(Bytes(4, 0x11)));
    d.SetScreenData(next);
    EXPECT_EQ(d.ChangedRects(), std::vector<ScreenRect>{rect});
  }
}

TEST(ScreenDecoderRects, PaletteIsWholeScreenAndFailuresReportWhatTheyWrote) {
  ScreenDecoder d(ZlibInflater());
  d.SetScreenData(WithRes(16, 4, 1));
  pack::Record pal;
  // The explicit length is needed because the data contains zero bytes, which would otherwise end
  // the string. Eight bytes are a 4-byte header and one 4-byte entry.
  pal.SetString("pal", std::string("\x00\x03\x01\x00\x10\x20\x30\x00", 8));
  d.SetScreenData(pal);
  // New colours can alter the look of any pixel without touching the pixel bytes, so the whole 16
  // x 4 screen is reported.
  EXPECT_EQ(d.ChangedRects(), (std::vector<ScreenRect>{{0, 0, 16, 4}}));

  // A good row, then a stream that runs past the end: the good row is reported with the rest
  // of the screen from where the bad one started (it may have written there before failing).
  pack::Record bad;
  AddLine(bad, "put", 0, RunsFull(Bytes(16, 1)));
  // Byte 48 starts row 3, the last of four 16-byte rows, so 32 bytes run 16 past the end of the
  // image.
  AddLine(bad, "put", 48, RunsFull(Bytes(32, 2)));
  EXPECT_ANY_THROW(d.SetScreenData(bad));
  EXPECT_EQ(d.ChangedRects(), (std::vector<ScreenRect>{{0, 0, 16, 1}, {0, 3, 16, 1}}));

  pack::Record nothing;
  nothing.SetInteger("other", 1);
  // A record with nothing to draw must also clear the rectangles left by the failed call before
  // it.
  d.SetScreenData(nothing);
  EXPECT_TRUE(d.ChangedRects().empty());
}

// Rows are 16 bytes here and the image 48, so a block of 32 bytes at offset 16 would fit the image
// exactly. It is refused purely because it crosses from row 1 into row 2.
TEST(ScreenDecoderRects, LineBlockMayNotLeaveItsRow) {
  ScreenDecoder d(ZlibInflater());
  d.SetScreenData(WithRes(4, 3, 4));
  // A full block of 32 bytes (two rows) starting on row 1.
  const Bytes two_rows(32, 0x7E);
  Bytes reference(32), masked(32), data_a(codec::SplitDataBound(32)), codes_a(codec::SplitCodeBound(32)),
      data_b(codec::SplitDataBound(32)), codes_b(codec::SplitCodeBound(32));
  std::string block(codec::BlockBound(32), '\0');
  bool reduced = false;
  // The encoder works in buffers supplied by the caller, each split buffer sized by its own bound
  // function, and returns the length to which the block is cut.
  block.resize(codec::EncodeBlockFull(reference, two_rows,
                                      {reinterpret_cast<std::uint8_t*>(block.data()), block.size()}, masked,
                                      data_a, codes_a, data_b, codes_b, 0, 0, reduced, 0, false));
  pack::Record next;
  AddLine(next, "di", 16, block);
  EXPECT_ANY_THROW(d.SetScreenData(next));
  const Bytes& pixels = d.Image()->Pixels();
  // Row 2 starts at byte 32 and was zero before the call. Row 1 is not checked, as the decoder may
  // have written there before it failed.
  EXPECT_TRUE(std::all_of(pixels.begin() + 32, pixels.end(), [](std::uint8_t b) { return b == 0; }))
      << "row 2 untouched";
}

// ---------------------------------------------------------------- conversion

TEST(ConvertArea, BothOrdersOfEveryPixelCode) {
  struct Case {
    int code;
    Bytes row;           // the first pixels of a row in the wire's layout
    std::uint32_t argb;  // the first pixel's colour
  };
  // Wire bytes run blue, green, red, so 10 20 30 becomes 0xFF302010. The 16-bit pixel is low byte
  // first: 1F F8 is 0xF81F. At 4 bits the high half of the byte is the left pixel, so 0x20 selects
  // palette entry 2, the one entry that the test colours.
  const Case cases[] = {
      {4, {0x10, 0x20, 0x30, 0xFF}, 0xFF302010},
      {3, {0x10, 0x20, 0x30}, 0xFF302010},
      {2, {0x1F, 0xF8}, 0xFFFF00FF},  // red 31, green 0, blue 31
      {1, {0x02}, 0xFF123456},
      {0, {0x20}, 0xFF123456},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ScreenImage image(3, 2, c.code);
    std::array<std::uint32_t, 256> palette{};
    palette[2] = 0xFF123456;
    image.SetPalette(palette);
    // The pixels go into row 1, so a conversion that ignored the area's top edge would read the
    // zeros of row 0 instead.
    std::copy(c.row.begin(), c.row.end(),
              image.Pixels().begin() + static_cast<std::ptrdiff_t>(image.BytesPerRow()));
    std::vector<std::uint32_t> xrgb(6, 0xDEADBEEF);
    // Both outputs are filled with marker values, so a write outside the requested area shows up.
    Bytes rgba(24, 0xAB);
    // Clipped to the image; written at the same place.
    ConvertArea(image, {0, 1, 1, 5}, reinterpret_cast<std::uint8_t*>(xrgb.data()), 12, PixelOrder::kXrgb32);
    // The area covers columns -2 to 0, of which column 0 is inside the image. The pixel must still
    // land at column 0 of the output, not shifted by the part cut off.
    ConvertArea(image, {-2, 1, 3, 1}, rgba.data(), 12, PixelOrder::kRgba8);
    EXPECT_EQ(xrgb[3], c.argb);
    EXPECT_EQ(xrgb[0], 0xDEADBEEFu) << "row 0 was not asked for";
    EXPECT_EQ(xrgb[4], 0xDEADBEEFu) << "column 1 was not asked for";
    // Bytes 12 to 15 are row 1, column 0, as each output row is 3 pixels of 4 bytes. This order
    // stores red first and an alpha of 255.
    EXPECT_EQ(Bytes(rgba.begin() + 12, rgba.begin() + 16),
              (Bytes{static_cast<std::uint8_t>(c.argb >> 16), static_cast<std::uint8_t>(c.argb >> 8),
                     static_cast<std::uint8_t>(c.argb), 255}));
  }
}

// ---------------------------------------------------------------- bitmap files

void PutLE(std::string& out, std::uint32_t v, int bytes) {
  // Writes the low byte first whatever the byte order of the machine, as bitmap files require.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A bitmap file with a 40-byte header; `rows` are the file's rows as stored (bottom-up when the
// height is positive), each already padded.
std::string BitmapFile(int width, int height, int bits, const std::vector<std::uint32_t>& palette,
                       const std::string& rows) {
  // The pixels follow a 14-byte file header, the 40-byte picture header and 4 bytes for each
  // palette colour; a two-colour palette puts them at 62.
  const std::size_t offset = 14 + 40 + 4 * palette.size();
  std::string out = "BM";
  PutLE(out, static_cast<std::uint32_t>(offset + rows.size()), 4);
  PutLE(out, 0, 4);
  PutLE(out, static_cast<std::uint32_t>(offset), 4);
  PutLE(out, 40, 4);
  PutLE(out, static_cast<std::uint32_t>(width), 4);
  // A negative height becomes its two's complement pattern, which is how the format marks rows
  // stored top-down.
  PutLE(out, static_cast<std::uint32_t>(height), 4);
  PutLE(out, 1, 2);
  PutLE(out, static_cast<std::uint32_t>(bits), 2);
  for (std::uint32_t v :
       {0u, static_cast<std::uint32_t>(rows.size()), 0u, 0u, static_cast<std::uint32_t>(palette.size()), 0u})
    PutLE(out, v, 4);
  for (std::uint32_t c : palette) PutLE(out, c, 4);
  return out + rows;
}

TEST(BitmapFile, ReadsEveryDepthBothWaysUp) {
  struct Case {
    int bits, height;
    std::vector<std::uint32_t> palette;
    std::string rows;
    std::uint32_t top_left, bottom_right;
  };
  // Stored rows are padded to 4 bytes, so the 24-bit rows carry 6 bytes of pixels and 2 of
  // padding. With a positive height the second stored row is the top one: at 16 bits its first
  // pixel is 0x7C00, red in the 5-5-5 layout, while the bottom right pixel is 0x001F, blue. The
  // 8-bit case has height -2, so its first stored row is already the top.
  const Case cases[] = {
      {1, 2, {0x000000, 0xFFFFFF}, std::string("\x00\0\0\0\x80\0\0\0", 8), 0xFFFFFFFF, 0xFF000000},
      {4, 2, {0x000000, 0x0000FF, 0x00FF00}, std::string("\x01\0\0\0\x20\0\0\0", 8), 0xFF00FF00, 0xFF0000FF},
      {8, -2, {0x000000, 0x112233}, std::string("\x01\x00\0\0\x00\x01\0\0", 8), 0xFF112233, 0xFF112233},
      {16, 2, {}, std::string("\x00\x00\x1F\x00\x00\x7C\x00\x00", 8), 0xFFFF0000, 0xFF0000FF},
      {24,
       2,
       {},
       std::string("\x01\x02\x03\x04\x05\x06\0\0\x07\x08\x09\x0A\x0B\x0C\0\0", 16),
       0xFF090807,
       0xFF060504},
      {32,
       2,
       {},
       std::string("\x01\x02\x03\xFF\x04\x05\x06\xFF\x07\x08\x09\xFF\x0A\x0B\x0C\xFF", 16),
       0xFF090807,
       0xFF060504},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    const std::optional<Bitmap> b = ReadBitmapFile(BitmapFile(2, c.height, c.bits, c.palette, c.rows));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->width, 2);
    // The height comes out positive even for the file that stores -2; the sign affects row order
    // and nothing else.
    EXPECT_EQ(b->height, 2);
    EXPECT_EQ(b->pixels[0], c.top_left);
    // Index 3 is row 1, column 1 of a 2 x 2 picture, so the result runs top-down however the file
    // was stored.
    EXPECT_EQ(b->pixels[3], c.bottom_right);
  }
}

TEST(BitmapFile, RefusesWhatItCannotReadSafely) {
  const std::string good = BitmapFile(2, 2, 32, {}, std::string(16, '\x10'));
  // The unpatched file has to be readable, or the refusals below would prove nothing about the
  // patched field.
  ASSERT_TRUE(ReadBitmapFile(good));
  const auto patched = [&](std::size_t at, std::uint32_t v, int bytes) {
    std::string f = good;
    for (int i = 0; i < bytes; ++i) f[at + i] = static_cast<char>(v >> (8 * i));
    return f;
  };
  // Offsets into the file are 10 for the pixel start, 14 header size, 18 width, 22 height, 28
  // depth, 30 compression and 46 colours used. The good file has 54 + 16 = 70 bytes, so pixels
  // starting at 60 would end at 76. A height of 0x80000000 has no positive counterpart in 32 bits.
  // The palette case claims 255 colours in a file of 58 bytes.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"not a bitmap", "XY" + good.substr(2)},
      {"header larger than the file", patched(14, 4000, 4)},
      {"pixels past the end", patched(10, 60, 4)},
      {"too wide", patched(18, 5000, 4)},
      {"no width", patched(18, 0, 4)},
      {"lowest height", patched(22, 0x80000000u, 4)},
      {"compressed", patched(30, 1, 4)},
      {"odd depth", patched(28, 12, 2)},
      {"palette past the end", BitmapFile(2, 1, 8, {}, std::string(4, '\0')).replace(46, 4, "\xFF\0\0\0", 4)},
  };
  for (const auto& [name, file] : cases) EXPECT_FALSE(ReadBitmapFile(file)) << name;
}

// ---------------------------------------------------------------- pointer picture

TEST(PointerPicture, MaskAndColourBecomeAlpha) {
  // 2 x 1: covered red | light mask over black (screen shows through).
  const Bitmap colour{2, 1, {0xFFFF0000, 0xFF000000}};
  // Black in the mask means the pointer covers the screen, white lets the screen through. The
  // second pixel, black colour under white, therefore becomes fully transparent.
  const Bitmap mask{2, 1, {0xFF000000, 0xFFFFFFFF}};
  PointerPicture p = ComposePointer(colour, mask);
  EXPECT_EQ(p.rgba, (Bytes{255, 0, 0, 255, 0, 0, 0, 0}));

  // A colour under a light mask is ORed onto the screen: shown opaque.
  p = ComposePointer(Bitmap{1, 1, {0xFF00FF00}}, Bitmap{1, 1, {0xFFFFFFFF}});
  EXPECT_EQ(p.rgba, (Bytes{0, 255, 0, 255}));

  // Monochrome: AND half above XOR half. 0/0 black, 0/1 white, 1/0 clear, 1/1 inverted (black).
  const Bitmap mono{
      4, 2, {0xFF000000, 0xFF000000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF000000, 0xFFFFFFFF, 0xFF000000, 0xFFFFFFFF}};
  p = ComposePointer(std::nullopt, mono);
  EXPECT_EQ(p.width, 4);
  // The two mask rows are the halves of one pointer row, so the height is halved from 2 to 1.
  EXPECT_EQ(p.height, 1);
  EXPECT_EQ(p.rgba, (Bytes{0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 255}));

  EXPECT_TRUE(ComposePointer(std::nullopt, std::nullopt).rgba.empty());
  EXPECT_TRUE(ComposePointer(std::nullopt, Bitmap{1, 1, {0}}).rgba.empty()) << "a one-row mask has no halves";
}

// ---------------------------------------------------------------- history

TEST(ScreenChanges, WhatChangedSinceAState) {
  ScreenChanges changes;
  EXPECT_FALSE(changes.Since(0)) << "nothing shown yet";
  changes.Add(QRect(0, 0, 10, 10));
  changes.Add(QRect(20, 0, 5, 5));
  // The number is the state a viewer last painted. After two additions the serial is 2, so a
  // viewer at 1 lacks the second rectangle alone.
  EXPECT_EQ(*changes.Since(1), QRegion(QRect(20, 0, 5, 5)));
  EXPECT_TRUE(changes.Since(2)->isEmpty()) << "up to date";
  EXPECT_FALSE(changes.Since(3)) << "a state that never was";
  // The serial is now 2 + kKept. Getting there from state 1 takes kKept + 1 changes, one more than
  // are remembered, so no answer can be given.
  for (std::size_t i = 0; i < ScreenChanges::kKept; ++i) changes.Add(QRect(0, 0, 1, 1));
  EXPECT_FALSE(changes.Since(1)) << "too long ago";
  // From this state exactly kKept changes are needed, the oldest point for which the history is
  // still complete.
  EXPECT_TRUE(changes.Since(changes.Serial() - ScreenChanges::kKept));
}

}  // namespace
}  // namespace konvero::desktop::viewer

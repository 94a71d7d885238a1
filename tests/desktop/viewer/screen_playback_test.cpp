/*
 * Checks how recorded screen and pointer payloads become pictures, going from encoded bytes
 * through the decoder to pixels and a QImage. The helpers encode pixels with the real codec and
 * pack them into records, so expectations compare decoded bytes with the source pixels. Geometry
 * has to reach a decoder before picture data has any effect, and later records change the image
 * that earlier ones left. Pointer state likewise carries over from one payload to the next, so the
 * order of calls within a test matters.
 */
#include "desktop/viewer/screen_playback.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <random>

#include "codec/image_codec.h"
#include "desktop/viewer/screen_qimage.h"
#include "desktop/viewer/standard_cursors.h"
#include "desktop/viewer/zlib_inflater.h"
#include "pack/packed_form.h"
#include "pack/zlib_stream.h"

namespace konvero::desktop::viewer {
namespace {

using Bytes = std::vector<uint8_t>;

// Encodes pixels so that they can be decoded without a previous picture. The output is allocated
// at the worst-case size and cut to the length actually used.
std::string RunsFull(const Bytes& pixels) {
  std::string out(codec::RunsBound(pixels.size()), '\0');
  size_t n = codec::EncodeRunsFull(pixels, {reinterpret_cast<uint8_t*>(out.data()), out.size()});
  out.resize(n);
  return out;
}

// Encodes the step from `before` to `after`, two buffers of equal length. The result decodes
// correctly just where the image still holds `before`.
std::string RunsDelta(const Bytes& before, const Bytes& after) {
  std::string out(codec::RunsBound(after.size()), '\0');
  size_t n = codec::EncodeRunsDelta(before, after, {reinterpret_cast<uint8_t*>(out.data()), out.size()});
  out.resize(n);
  return out;
}

// The block encoder needs a reference, a mask buffer and two pairs of split buffers as working
// space. They live for this one call, and the encoded bytes alone are returned.
std::string BlockFull(const Bytes& pixels) {
  size_t n = pixels.size();
  Bytes reference(n), masked(n), data_a(codec::SplitDataBound(n)), codes_a(codec::SplitCodeBound(n)),
      data_b(codec::SplitDataBound(n)), codes_b(codec::SplitCodeBound(n));
  std::string out(codec::BlockBound(n), '\0');
  bool reduced = false;
  size_t len = codec::EncodeBlockFull(reference, pixels, {reinterpret_cast<uint8_t*>(out.data()), out.size()},
                                      masked, data_a, codes_a, data_b, codes_b, 0, 0, reduced, 0, false);
  out.resize(len);
  return out;
}

// Mixes 37 bytes of noise with 74 slowly changing bytes in turn, so the encoders meet data that
// doesn't compress as well as long runs. The fixed seed makes the bytes the same on each run.
Bytes Pattern(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = (i / 37) % 3 == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(i / 512);
  return b;
}

// `bytes` is the pixel code, which equals the bytes per pixel from 1 to 4. Code 0 means 4 bits a
// pixel, and "Bits" then comes out as 0.
pack::Record Res(int width, int height, int bytes) {
  pack::Record res;
  res.SetInteger("Width", width);
  res.SetInteger("Height", height);
  res.SetInteger("Bits", bytes * 8);
  res.SetInteger("Bytes", bytes);
  return res;
}

pack::Record WithRes(int width, int height, int bytes) {
  pack::Record r;
  r.Set("res", pack::Value::FromRecord(Res(width, height, bytes)));
  return r;
}

// Appends a band whose pixel data sits under `kind`: "img" for a plain run stream, "zip" for one
// compressed with zlib.
void AddBand(pack::Record& payload, int at, std::string img, const char* kind = "img") {
  pack::Value band;
  band.NewRecord().SetInteger("at", at);
  band.AsRecord().SetString(kind, std::move(img));
  pack::Value* scr = payload.Find("scr");
  // The array is created by the first band; later bands must append to it, because creating it
  // again would lose the earlier ones.
  if (!scr) scr = &payload.Field("scr"), scr->NewArray();
  scr->AsArray().Append(std::move(band));
}

// Appends to two arrays that are matched by index. The offset is a signed integer so that a test
// can also send a negative one.
void AddLine(pack::Record& payload, const char* name, int at, std::string bytes) {
  if (!payload.Contains(name)) payload.NewArray(name);
  if (!payload.Contains("at")) payload.NewArray("at");
  payload.Field(name).AsArray().Append(pack::Value::String(std::move(bytes)));
  payload.Field("at").AsArray().Append(pack::Value::Integer(at));
}

// Returns a copy, which stays as it was when the decoder changes its image. The decoder must
// already have geometry, since Image() is null before that.
Bytes PixelsOf(const ScreenDecoder& d) {
  return d.Image()->Pixels();
}

TEST(ScreenDecoderTest, GeometryFollowsRes) {
  struct Case {
    int width, height, bytes;
    int bpp_width;
    size_t block_size;
  };
  // Bytes per row follow from width and code, without padding: 7 pixels at 24 bits are 21 bytes.
  // An odd width at 4 bits rounds down, 801 / 2 = 400, and two such rows make 800.
  Case cases[] = {{1024, 768, 4, 4096, 3145728},
                  {801, 2, 0, 400, 800},
                  {16, 4, 1, 16, 64},
                  {10, 3, 2, 20, 60},
                  {7, 1, 3, 21, 21}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    ScreenDecoder d(ZlibInflater());
    EXPECT_TRUE(d.SetScreenData(WithRes(c.width, c.height, c.bytes)));
    EXPECT_EQ(d.BPPWidth(), c.bpp_width);
    EXPECT_EQ(d.BlockSize(), c.block_size);
    ASSERT_NE(d.Image(), nullptr);
    EXPECT_EQ(d.Image()->Pixels().size(), c.block_size);
    // The picture keeps the full width even where the row length was rounded down, as for 801.
    EXPECT_EQ(ToQImage(*d.Image()).size(), QSize(c.width, c.height));
  }
}

// The sizes have a zero, a negative and a huge side, an unknown pixel code, and a product of 16384
// x 16385 bytes, one row above 256 MiB. After each refusal the 16 x 16 image must remain: 16 * 16
// * 4 = 1024 bytes.
TEST(ScreenDecoderTest, UnusableGeometryIsRefusedAndTheOldImageKept) {
  ScreenDecoder d(ZlibInflater());
  d.SetScreenData(WithRes(16, 16, 4));
  for (auto [w, h, b] :
       {std::tuple{0, 10, 4}, {10, -1, 4}, {100000, 10, 4}, {10, 10, 5}, {16384, 16385, 1}}) {
    EXPECT_THROW(d.SetScreenData(WithRes(w, h, b)), ScreenDecodeError) << w << "x" << h << " code " << b;
    EXPECT_EQ(d.ScreenWidth(), 16);
    EXPECT_EQ(d.BlockSize(), 1024u);
  }
}

// Sends three records to one decoder and follows them with a plain byte copy, so each comparison
// also proves that bytes outside the changed row were left alone. The image has 2048 bytes in rows
// of 256.
TEST(ScreenDecoderTest, BandsLinesAndBlocksDecodeExactly) {
  const int w = 64, h = 8;
  Bytes screen = Pattern(w * h * 4, 1);
  ScreenDecoder d(ZlibInflater());

  // A full picture in two bands, the second one compressed with zlib.
  pack::Record init = WithRes(w, h, 4);
  size_t half = screen.size() / 2;
  AddBand(init, 0, RunsFull(Bytes(screen.begin(), screen.begin() + half)));
  // Offsets count bytes of the decoded image, not of the stream: the second band starts at 1024,
  // the first byte of row 4. The pixels are run-encoded first and compressed afterwards, so the
  // decoder has to undo zlib first.
  AddBand(init, static_cast<int>(half), pack::ZCompress(RunsFull(Bytes(screen.begin() + half, screen.end()))),
          "zip");
  init.Field("scr").AsArray().Append(pack::Value::Integer(5));  // not a record: skipped
  ASSERT_TRUE(d.SetScreenData(init));
  EXPECT_EQ(PixelsOf(d), screen);

  // Row 3 changes: sent as a run-stream delta ("diff") ...
  Bytes changed = screen;
  // XOR with a nonzero value alters each byte of the row, so a delta that skipped some of them
  // would be noticed.
  for (int i = 0; i < w * 4; ++i) changed[3 * w * 4 + i] ^= 0x5A;
  size_t row_at = 3 * w * 4;
  pack::Record next;
  // The delta is made from row 3 alone, and the offset 768 tells the decoder where the old bytes
  // lie.
  AddLine(next, "diff", static_cast<int>(row_at),
          RunsDelta(Bytes(screen.begin() + row_at, screen.begin() + row_at + w * 4),
                    Bytes(changed.begin() + row_at, changed.begin() + row_at + w * 4)));
  ASSERT_TRUE(d.SetScreenData(next));
  EXPECT_EQ(PixelsOf(d), changed);

  // ... and row 5 as a block ("di"); "scr" in the same record is not looked at.
  Bytes row5(changed.begin() + 5 * w * 4, changed.begin() + 6 * w * 4);
  for (auto& b : row5) b = static_cast<uint8_t>(~b);
  pack::Record block;
  AddLine(block, "di", 5 * w * 4, BlockFull(row5));
  // This band would turn the whole image to zero if it were decoded, which makes its being ignored
  // visible in the comparison.
  AddBand(block, 0, RunsFull(Bytes(screen.size(), 0)));
  ASSERT_TRUE(d.SetScreenData(block));
  // The expected image is updated with the row that was sent; the decoder's image comes from the
  // block.
  std::copy(row5.begin(), row5.end(), changed.begin() + 5 * w * 4);
  EXPECT_EQ(PixelsOf(d), changed);
}

TEST(ScreenDecoderTest, WhichRecordsChangeSomething) {
  ScreenDecoder d(ZlibInflater());
  pack::Record early;
  AddBand(early, 0, RunsFull(Bytes(64, 7)));
  EXPECT_FALSE(d.SetScreenData(early));  // no geometry yet: nothing happens
  EXPECT_EQ(d.Image(), nullptr);

  d.SetScreenData(WithRes(16, 1, 4));
  pack::Record empty_scr;
  empty_scr.NewArray("scr");
  // An empty array is no change by itself. With "res" in the same record, as further down, the
  // result is true because the geometry was applied, even though the size is the same.
  EXPECT_FALSE(d.SetScreenData(empty_scr));
  pack::Record empty_di;
  empty_di.NewArray("di");
  EXPECT_FALSE(d.SetScreenData(empty_di));
  pack::Record empty_di_with_res = WithRes(16, 1, 4);
  empty_di_with_res.NewArray("di");
  EXPECT_TRUE(d.SetScreenData(empty_di_with_res));
  pack::Record unknown;
  // A known name with the wrong type is passed over rather than treated as an error.
  unknown.SetText("scr", "not an array");
  unknown.SetInteger("other", 1);
  EXPECT_FALSE(d.SetScreenData(unknown));
}

TEST(ScreenDecoderTest, FailingEntryKeepsEarlierEntriesAndTouchesNothingOutside) {
  ScreenDecoder d(ZlibInflater());
  d.SetScreenData(WithRes(16, 2, 4));
  Bytes row(64, 0xAB);
  struct Case {
    const char* name;
    int at;
    std::string bytes;
  };
  std::string good_row = RunsFull(row);
  // The image is 2 rows of 64 bytes, 128 in all. Offset 129 is past its end, and 128 bytes from
  // offset 68 would run to 196. The last two cases have offsets inside the image and damaged data
  // instead.
  Case cases[] = {
      {"offset past the image", 129, good_row},
      {"negative offset", -4, good_row},
      {"run longer than the rest", 64 + 4, RunsFull(Bytes(128, 1))},
      {"garbage", 0, std::string("\xFF\xFF\xFF\xFF\xFF\xFF", 6)},
      {"bad block", 64, std::string("\x09\x00\x00\x00\x00\x00\x00", 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d.SetScreenData(WithRes(16, 2, 4));
    pack::Record rec;
    const char* path = std::string(c.name) == "bad block" ? "di" : "diff";
    // The first entry is good and the second is the bad one, so the check after the catch can tell
    // whether work done before the failure is kept.
    AddLine(rec, path, 0, path == std::string("di") ? BlockFull(row) : good_row);
    AddLine(rec, path, c.at, c.bytes);
    try {
      d.SetScreenData(rec);
      ADD_FAILURE() << "accepted";
    } catch (const ScreenDecodeError& e) {
      // Either exception type counts as a refusal. The decoder's own error must carry this exact
      // text, while errors raised by the codec pass with any message.
      EXPECT_STREQ(e.what(), "Error decompressing image");
    } catch (const codec::CodecError&) {
    }
    EXPECT_TRUE(std::equal(row.begin(), row.end(), PixelsOf(d).begin())) << "first entry stays applied";
  }
  pack::Record zip;
  AddBand(zip, 0, "not zlib", "zip");
  EXPECT_THROW(d.SetScreenData(zip), ScreenDecodeError);
}

TEST(ScreenDecoderTest, PaletteColoursIndexedPictures) {
  ScreenDecoder d(ZlibInflater());
  pack::Record rec = WithRes(4, 1, 1);
  // A full palette is a 4-byte header and 256 entries of 4 bytes, 1028 in all. Entry 2 starts at 4
  // + 8 = 12 with its red byte, and the blue byte of entry 3 is at 4 + 12 + 2 = 18.
  std::string pal(1028, '\0');
  pal[0] = 0, pal[1] = 3, pal[2] = 0, pal[3] = 1;  // version 0x300, 256 entries
  pal[4 + 4 * 2] = static_cast<char>(200);         // entry 2: red 200
  pal[4 + 4 * 3 + 2] = static_cast<char>(100);     // entry 3: blue 100
  rec.SetString("pal", pal);
  AddBand(rec, 0, RunsFull(Bytes{2, 3, 2, 0}));
  ASSERT_TRUE(d.SetScreenData(rec));
  QImage img = ToQImage(*d.Image());
  EXPECT_EQ(img.pixel(0, 0), qRgb(200, 0, 0));
  EXPECT_EQ(img.pixel(1, 0), qRgb(0, 0, 100));
  EXPECT_EQ(img.pixel(3, 0), qRgb(0, 0, 0));

  pack::Record short_pal;
  // The header announces 256 entries but none follow, so reading them would run past the string;
  // it has to be refused.
  short_pal.SetString("pal", std::string("\x00\x03\x00\x01", 4));
  EXPECT_THROW(d.SetScreenData(short_pal), ScreenDecodeError);
}

// Packs just the listed fields, so a test can leave some out and see how their absence is read.
// Elements of an initializer list are const and can't be moved from, hence the explicit copy.
std::string CursorPayload(std::initializer_list<std::pair<const char*, pack::Value>> fields) {
  pack::Record r;
  for (auto& [name, value] : fields) r.Set(name, value.Copy());
  return pack::Pack(r);
}

// Every RGB565 value and a spread of 32-bit ones, in both pixel orders, against the channels
// widened by repeating their top bits.
TEST(ScreenImageTest, ConversionOfEveryRgb565ValueAnd32BitPixels) {
  // 256 x 256 gives one pixel for each 16-bit value, and value v sits at index v, so input and
  // output can be compared by the same number.
  ScreenImage rgb565(256, 256, kPixelCode16Bit);
  for (uint32_t v = 0; v < 65536; ++v) {
    rgb565.Pixels()[2 * v] = static_cast<uint8_t>(v);
    rgb565.Pixels()[2 * v + 1] = static_cast<uint8_t>(v >> 8);
  }
  ScreenImage rgbx(61, 3, kPixelCode32Bit);
  // The fourth byte of each pixel gets varied values too, which shows that it is ignored and the
  // output alpha is set to 255.
  for (size_t i = 0; i < rgbx.Pixels().size(); ++i) rgbx.Pixels()[i] = static_cast<uint8_t>(i * 37 + 11);
  // Builds the expected pixel as a number. In kRgba8 red is the first byte in memory, so on a
  // little-endian machine it is the lowest byte of the word.
  auto word = [](PixelOrder order, uint32_t r, uint32_t g, uint32_t b) {
    return order == PixelOrder::kXrgb32 ? 0xFF000000u | r << 16 | g << 8 | b
                                        : 0xFF000000u | b << 16 | g << 8 | r;
  };
  for (PixelOrder order : {PixelOrder::kXrgb32, PixelOrder::kRgba8}) {
    std::vector<uint32_t> out(65536);
    ConvertArea(rgb565, {0, 0, 256, 256}, reinterpret_cast<uint8_t*>(out.data()), 256 * 4, order);
    int wrong = 0;
    for (uint32_t v = 0; v < 65536; ++v) {
      const uint32_t r = v >> 11, g = (v >> 5) & 0x3F, b = v & 0x1F;
      // Repeating the top bits makes full intensity reach 255: 31 becomes 248 | 7 = 255. A middle
      // value of 16 becomes 128 | 4 = 132, and 0 stays 0.
      const uint32_t want = word(order, (r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2));
      // Mismatches are all counted but just the first three are printed, so a broken conversion
      // doesn't flood the log with 65536 messages.
      if (out[v] != want && ++wrong < 4) ADD_FAILURE() << std::hex << v << ": " << out[v] << " != " << want;
    }
    EXPECT_EQ(wrong, 0);

    // Columns 5..49 of the middle row only: nothing else is written.
    std::vector<uint32_t> area(61 * 3, 0);
    ConvertArea(rgbx, {5, 1, 45, 1}, reinterpret_cast<uint8_t*>(area.data()), 61 * 4, order);
    for (int i = 0; i < 61 * 3; ++i) {
      const int x = i % 61;
      const uint8_t* p = rgbx.Pixels().data() + 4 * i;
      // Index i splits into row i / 61 and column i % 61. Outside row 1, columns 5 to 49, the
      // expected value is the 0 that the buffer was filled with.
      const uint32_t want = i / 61 == 1 && x >= 5 && x < 50 ? word(order, p[2], p[1], p[0]) : 0;
      EXPECT_EQ(area[i], want) << i;
    }
  }
}

TEST(ScreenPlaybackTest, PointerPositionVisibilityAndUser) {
  ScreenPlayback p;
  // An empty payload means no news, so both calls report that nothing has to be repainted.
  EXPECT_FALSE(p.PaintCursor(""));
  EXPECT_FALSE(p.PaintScreen(""));
  // Hidden pointer: the old position follows the new one, so only the user counts.
  EXPECT_FALSE(
      p.PaintCursor(CursorPayload({{"X", pack::Value::Integer(10)}, {"Y", pack::Value::Integer(20)}})));
  EXPECT_EQ(p.CursorOldX(), 10);
  EXPECT_TRUE(
      p.PaintCursor(CursorPayload({{"X", pack::Value::Integer(10)}, {"U", pack::Value::Text("ann")}})));
  EXPECT_EQ(p.CursorY(), 0);  // a missing coordinate reads as 0
  EXPECT_EQ(p.CursorUser(), "ann");
  // Carries visibility alone. That counts as a change the first time, and repeating the same
  // payload does not.
  EXPECT_TRUE(p.PaintCursor(CursorPayload({{"V", pack::Value::Boolean(true)}})));
  EXPECT_FALSE(p.PaintCursor(CursorPayload({{"V", pack::Value::Boolean(true)}})));
  // Visible pointer: the old position is the previous one.
  EXPECT_TRUE(
      p.PaintCursor(CursorPayload({{"X", pack::Value::Integer(30)}, {"Y", pack::Value::Integer(40)}})));
  // The payload with just "V" left the position at 10, so 10 is the previous X here. Missing
  // coordinates are read as 0 when the other one is present, not when both are absent. Visibility
  // was also kept, although this payload has no "V".
  EXPECT_EQ(p.CursorOldX(), 10);
  EXPECT_EQ(p.CursorX(), 30);
  // The user goes with the position: a move that names nobody clears the earlier "ann".
  EXPECT_EQ(p.CursorUser(), "");
}

TEST(ScreenPlaybackTest, StandardAndBitmapShapes) {
  ScreenPlayback p;
  EXPECT_TRUE(p.PaintCursor(CursorPayload({{"C", pack::Value::Integer(4)}})));
  EXPECT_TRUE(p.CursorStd());
  // Standard shapes are held as negative numbers, as the later check with 99 and -99 shows, which
  // keeps them apart from the 0 used for pointers sent as bitmaps.
  EXPECT_EQ(p.CursorShape(), kCursorIBeam);
  EXPECT_FALSE(p.CursorImage().isNull());
  EXPECT_EQ(p.CursorHotX(), 15);
  EXPECT_FALSE(p.PaintCursor(CursorPayload({{"C", pack::Value::Integer(4)}})));  // same shape again

  QImage colour(8, 4, QImage::Format_RGB32);
  colour.fill(qRgb(10, 200, 30));
  QImage mask(8, 4, QImage::Format_RGB32);
  mask.fill(Qt::white);
  // One black pixel in a white mask is enough to show that the mask arrives with its positions
  // intact.
  mask.setPixel(1, 1, qRgb(0, 0, 0));
  // Writes the picture as a bitmap file in memory, the form in which pointer images travel.
  // Opening the buffer first is required, or the save would have nowhere to write.
  auto bmp = [](const QImage& img) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "BMP");
    return pack::Value::ByteStream(bytes.toStdString());
  };
  EXPECT_TRUE(p.PaintCursor(CursorPayload({{"HX", pack::Value::Integer(2)},
                                           {"HY", pack::Value::Integer(3)},
                                           {"I", bmp(colour)},
                                           {"M", bmp(mask)}})));
  EXPECT_FALSE(p.CursorStd());
  // Sending bitmaps replaces the standard shape, so the number falls back to 0 and CursorStd()
  // turns false.
  EXPECT_EQ(p.CursorShape(), 0);
  EXPECT_EQ(p.CursorHotY(), 3);
  EXPECT_EQ(p.CursorImage().pixel(5, 2), qRgb(10, 200, 30));
  EXPECT_EQ(p.CursorMask().pixel(1, 1), qRgb(0, 0, 0));

  // A damaged bitmap leaves no image rather than failing; an unknown standard
  // number still counts as a change and keeps the bitmaps.
  EXPECT_TRUE(p.PaintCursor(
      CursorPayload({{"HX", pack::Value::Integer(0)}, {"I", pack::Value::ByteStream("BMxx")}})));
  EXPECT_TRUE(p.CursorImage().isNull());
  EXPECT_TRUE(p.PaintCursor(CursorPayload({{"C", pack::Value::Integer(99)}})));
  EXPECT_EQ(p.CursorShape(), -99);
  // The lowest 32-bit integer has no positive counterpart in 32 bits, so turning the number's sign
  // round is an edge case; the payload must still be accepted as a change.
  EXPECT_TRUE(p.PaintCursor(CursorPayload({{"C", pack::Value::Integer(INT32_MIN)}})));
}

TEST(StandardCursorsTest, EveryIndexHasAShape) {
  // Indexes run downward from 0 to kLowestStandardCursor, inclusive. The checks after the loop
  // take 1 and -23, which lie outside that range and have no bitmaps.
  for (int i = 0; i >= kLowestStandardCursor; --i) {
    std::optional<CursorBitmaps> c = StandardCursorBitmaps(i);
    ASSERT_TRUE(c) << i;
    EXPECT_EQ(c->image.size(), c->mask.size());
    bool covers = false;
    for (int y = 0; y < c->mask.height(); ++y)
      for (int x = 0; x < c->mask.width(); ++x) covers |= c->mask.pixel(x, y) == qRgb(0, 0, 0);
    // Black in the mask marks pixels that the pointer covers. Each shape needs at least one,
    // except kCursorNone, which must have none so that nothing is drawn.
    EXPECT_EQ(covers, i != kCursorNone) << i;
  }
  EXPECT_FALSE(StandardCursorBitmaps(1));
  EXPECT_FALSE(StandardCursorBitmaps(-23));
  EXPECT_EQ(QtCursorShapeFor(kCursorIBeam), Qt::IBeamCursor);
}

}  // namespace
}  // namespace konvero::desktop::viewer

// Band encoder over a fake screen: geometry, pixel codes, update sizes, job hand-over, list.
#include "desktop/host/screen_encoder.h"
#include "desktop/host/mirror_encoder.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/desktop/host/host_test_support.h"

namespace konvero::desktop::host {
namespace {

using konvero::testing::DecodedScreen;
using konvero::testing::ExpectedPixels;
using konvero::testing::FakeDevices;
using platform::PixelCode;

// Runs the band encoder over in-memory fake devices and checks what a viewer ends up with. Most
// tests paint the fake screen, call Grab, which captures and then fetches the packed update, and
// hand that to a DecodedScreen whose pixels are compared with ExpectedPixels of the screen. Apply
// also returns the byte offsets at which the update changed the picture, and dividing an offset by
// the bytes per band gives the band number. The viewer builds on what it already holds, so updates
// have to be applied in the order they were grabbed.
struct Encoder {
  // Declared before the encoder, so it is destroyed after it and outlives the devices handed over.
  FakeDevices devices;
  std::unique_ptr<BandEncoder> encoder;

  Encoder(int width, int height, EncoderSettings settings = {}) : devices(width, height) {
    EncoderDevices d;
    d.screen = devices.OpenScreen();
    d.input = devices.OpenInput();
    encoder = std::make_unique<BandEncoder>(std::move(d));
    encoder->Setup(settings);
  }
  // The string is empty when the capture found nothing to send, which many tests use as the sign
  // of an unchanged screen.
  std::string Grab() {
    encoder->GrabScreen();
    return encoder->GetScreenDelta();
  }
};

// Random noise that no run encoding shrinks.
void Noise(platform::FakeScreenSource& s, const platform::Rect& r, unsigned seed) {
  // A fixed seed makes the picture repeatable, and the mask keeps the top byte of the pixel zero.
  std::mt19937 random(seed);
  for (int y = r.top; y < r.Bottom(); ++y)
    for (int x = r.left; x < r.Right(); ++x) s.Pixel(x, y) = random() & 0xFFFFFF;
}

// Row by row from the top, so pixel (x, y) lands at index y * Width + x.
std::vector<std::uint32_t> Pixels(const platform::FakeScreenSource& s) {
  std::vector<std::uint32_t> out;
  for (int y = 0; y < s.Height(); ++y)
    for (int x = 0; x < s.Width(); ++x) out.push_back(s.Pixel(x, y));
  return out;
}

TEST(BandGeometry, WidthRoundsUpTo16AndBandsFollowTheSettings) {
  struct Case {
    int width, height, max_block_count, max_total_size, bpp;
    int capture_width, bands, band_height, last_height;
  };
  // 1366 rounds up to 86 * 16 = 1376. The block count sets the band height rather than capping the
  // number of bands: 10 lines with a count of 4 give 2-line bands, and therefore 5 of them. Every
  // case divides evenly, so the last band is as high as the others.
  const Case cases[] = {
      {1366, 768, 1, 0, 4, 1376, 1, 768, 768}, {1366, 768, 3, 0, 4, 1376, 3, 256, 256},
      {100, 10, 4, 0, 4, 112, 5, 2, 2},        // 10 / 4 = 2 lines
      {16, 45, 1, 1000, 4, 16, 3, 15, 15},     // 1000 bytes / 64 per line = 15 lines
      {16, 40, 1, 10, 4, 16, 20, 2, 2},        // never fewer than 2 lines
      {32, 10, 1, 1 << 20, 2, 32, 1, 10, 10},  // the limit holds the whole screen
  };
  for (const Case& c : cases) {
    EncoderSettings s;
    s.max_block_count = c.max_block_count;
    s.max_total_size = c.max_total_size;
    s.bpp_limit = c.bpp;
    Encoder e(c.width, c.height, s);
    e.Grab();
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " blocks " << c.max_block_count);
    EXPECT_EQ(e.encoder->CaptureWidth(), c.capture_width);
    EXPECT_EQ(e.encoder->BlockCount(), c.bands);
    EXPECT_EQ(e.encoder->BlockHeight(), c.band_height);
    EXPECT_EQ(e.encoder->LastBlockHeight(), c.last_height);
  }
}

// The first picture carries the geometry and (for palette codes) the palette; decoding it gives
// the screen reduced to the band's pixel code, with black beyond the screen's right edge.
TEST(BandEncoder, FirstPictureDecodesToTheReducedScreenForEveryPixelCode) {
  struct Case {
    // The display's own depth matters besides the limit: a limit of 4 gives 32-bit pixels on a
    // 32-bit display but 16-bit pixels on a 24-bit one.
    int bpp_limit, display_bits;
    std::uint32_t mask32, mask16;
    PixelCode code;
    bool palette;
  };
  // On a 32-bit display the limits 4, 2, 1 and 0 lead to 32-, 16-, 8- and 4-bit pixels.
  const Case cases[] = {
      {4, 32, 0, 0, PixelCode::k32bit, false},
      {4, 32, 0x00E0E0E0, 0, PixelCode::k32bit, false},
      {2, 32, 0, 0xCF38CF38, PixelCode::k16bit, false},
      {4, 24, 0, 0, PixelCode::k16bit, false},  // 24-bit displays go as 16-bit pixels
      {1, 32, 0, 0, PixelCode::k8bit, true},
      {0, 32, 0, 0, PixelCode::k4bit, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.bpp_limit << " display " << c.display_bits);
    EncoderSettings s;
    s.bpp_limit = c.bpp_limit;
    s.reduce32bit = c.mask32;
    s.reduce16bit = c.mask16;
    s.max_block_count = 3;
    // With a limit of 0 the first picture would stop after one band. This one is far larger than
    // the screen, so a single Grab brings all three bands.
    s.max_total_size = 1 << 30;
    Encoder e(70, 30, s);
    // Sets the colour depth before the first capture, since the constructor passes only a size.
    e.devices.screen->Resize(70, 30, c.display_bits);
    // The largest values are 69 * 3 = 207, 29 * 8 = 232 and 98 * 2 = 196, so no channel spills
    // into its neighbour.
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 70; ++x)
        e.devices.screen->Pixel(x, y) = (x * 3) << 16 | (y * 8) << 8 | ((x + y) * 2);
    e.devices.screen->Fill({5, 5, 20, 10}, 0x00FFFFFF);

    DecodedScreen viewer;
    viewer.Apply(e.Grab());
    // 70 columns round up to 80, and the ten extra ones have to decode as black.
    EXPECT_EQ(viewer.width, 80);
    EXPECT_EQ(viewer.height, 30);
    EXPECT_EQ(viewer.bytes, static_cast<int>(c.code));
    EXPECT_EQ(viewer.palette.size(), c.palette ? platform::kLogicalPaletteSize : 0u);
    // Just the mask that belongs to the pixel code in use applies; palette codes are compared
    // without one.
    const std::uint32_t mask = c.code == PixelCode::k32bit   ? c.mask32
                               : c.code == PixelCode::k16bit ? c.mask16
                                                             : 0;
    EXPECT_EQ(viewer.pixels, ExpectedPixels(Pixels(*e.devices.screen), 70, 30, c.code, 80, mask));

    // The full picture decodes the same, and the packed bytes are the pack's own form.
    DecodedScreen late;
    // A new viewer is used because GetScreen has to be enough on its own, without an earlier
    // update.
    late.Apply(e.encoder->GetScreen());
    EXPECT_EQ(late.pixels, viewer.pixels);
    EXPECT_EQ(pack::Pack(pack::UnpackRecord(e.encoder->GetScreen())), e.encoder->GetScreen());
    // The unpacked and the packed getter have to describe the same update.
    EXPECT_EQ(pack::Pack(e.encoder->GetScreenData()), e.encoder->GetScreenDelta());
  }
}

TEST(BandEncoder, PalettesFollowTheirDefinition) {
  // The colour cube starts at index 6 and has 5 blue, 6 red and 7 green levels: index = 6 + 42 *
  // blue + 7 * red + green. White is therefore 6 + 42 * 4 + 7 * 5 + 6 = 215, and the greys follow
  // from 216.
  const auto& p = platform::BandPalette256();
  EXPECT_EQ(p[0], (platform::PaletteEntry{0, 0, 128, 0}));
  EXPECT_EQ(p[6 + 42 * 1].blue, 64);   // 63.75
  EXPECT_EQ(p[6 + 42 * 2].blue, 128);  // 127.5, to even
  EXPECT_EQ(p[6 + 1].green, 42);       // 42.5, to even
  EXPECT_EQ(p[6 + 5].green, 212);      // 212.5, to even
  EXPECT_EQ(p[6 + 7 * 5].red, 255);
  EXPECT_EQ(p[216], (platform::PaletteEntry{6, 6, 6, 0}));
  EXPECT_EQ(p[255], (platform::PaletteEntry{249, 249, 249, 0}));
  // Four header bytes come first, with the entry count in byte 2, then four bytes per entry. Entry
  // 15 starts at byte 64, and entry 16 is the first one past the count.
  const auto bytes = platform::LogicalPalette(PixelCode::k4bit);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 0x03);
  EXPECT_EQ(bytes[2], 16);
  EXPECT_EQ(bytes[4 + 4 * 15], 255);  // white
  EXPECT_EQ(bytes[4 + 4 * 16], 0);    // past the count
  EXPECT_EQ(platform::ToPaletteIndex256(0xFFFFFF), 215);
  EXPECT_EQ(platform::ToSystemIndex16(0xFF0000), 9);
}

TEST(BandEncoder, UnchangedScreenGivesNothingAndAChangeGivesOnlyItsBand) {
  EncoderSettings s;
  s.max_block_count = 4;
  s.max_total_size = 1 << 30;
  Encoder e(64, 40, s);
  DecodedScreen viewer;
  viewer.Apply(e.Grab());
  EXPECT_TRUE(e.Grab().empty());
  EXPECT_TRUE(e.encoder->GetScreenData().empty());

  e.devices.screen->Fill({3, 22, 10, 3}, 0x123456);  // inside band 2 (lines 20 to 29)
  const std::string update = e.Grab();
  const pack::Record rec = pack::UnpackRecord(update);
  // The geometry record belongs to a first picture, so a plain update has to come without it.
  EXPECT_FALSE(rec.Contains("res"));
  // 40 lines in 4 bands make 10 lines of 64 * 4 bytes each, which puts band 2 at offset 5120.
  EXPECT_EQ(viewer.Apply(update), std::vector<std::size_t>{2u * 10 * 64 * 4});
  EXPECT_EQ(viewer.pixels, ExpectedPixels(Pixels(*e.devices.screen), 64, 40, PixelCode::k32bit, 64));
}

TEST(BandEncoder, WithoutSizeLimitEachUpdateCarriesOneChangedBandRoundRobin) {
  EncoderSettings s;
  s.max_block_count = 4;
  Encoder e(16, 40, s);
  e.devices.screen->Fill({0, 0, 16, 40}, 0x445566);
  DecodedScreen viewer;
  // The first picture also stops after one band; the others follow as updates against a
  // black picture.
  EXPECT_EQ(viewer.Apply(e.Grab()), std::vector<std::size_t>{0});
  // A band is 10 lines of 16 * 4 bytes, that is 640 bytes.
  for (std::size_t band : {1u, 2u, 3u})
    EXPECT_EQ(viewer.Apply(e.Grab()), std::vector<std::size_t>{band * 640});
  EXPECT_TRUE(e.Grab().empty());

  e.devices.screen->Fill({0, 0, 16, 40}, 0xABCDEF);
  std::vector<std::size_t> order;
  // The last band sent was band 3, so the search for changes wraps to band 0. Four grabs use up
  // the four changed bands and a fifth finds nothing.
  for (int n = 0; n < 4; ++n) {
    const auto offsets = viewer.Apply(e.Grab());
    ASSERT_EQ(offsets.size(), 1u);
    order.push_back(offsets[0] / 640);
  }
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_TRUE(e.Grab().empty());
  EXPECT_EQ(viewer.pixels, ExpectedPixels(Pixels(*e.devices.screen), 16, 40, PixelCode::k32bit, 16));
}

TEST(BandEncoder, SizeLimitCutsAnUpdateAfterTheBandThatPassesItAndResumesAfterIt) {
  EncoderSettings s;
  s.max_total_size = 1000;  // 15-line bands of 960 bytes
  Encoder e(16, 45, s);
  DecodedScreen viewer;
  EXPECT_EQ(viewer.Apply(e.Grab()).size(), 3u);  // a first picture is not cut
  // About 600 compressed bytes in each band.
  for (int band = 0; band < 3; ++band) Noise(*e.devices.screen, {0, band * 15, 16, 9}, band + 1);
  const std::string first = e.Grab();
  EXPECT_EQ(viewer.Apply(first), (std::vector<std::size_t>{0, 960}));
  EXPECT_EQ(viewer.Apply(e.Grab()), (std::vector<std::size_t>{1920}));
  EXPECT_TRUE(e.Grab().empty());
  EXPECT_EQ(viewer.pixels, ExpectedPixels(Pixels(*e.devices.screen), 16, 45, PixelCode::k32bit, 16));
}

TEST(BandEncoder, FailedCopyEndsTheCaptureAndTheChangeComesNextTime) {
  EncoderSettings s;
  s.max_block_count = 2;
  s.max_total_size = 1 << 30;
  Encoder e(16, 20, s);
  DecodedScreen viewer;
  viewer.Apply(e.Grab());
  e.devices.screen->Fill({0, 0, 16, 20}, 0x00FF00);
  // One failing copy has to empty the whole update without marking a band as sent; otherwise the
  // next grab would bring fewer than two.
  e.devices.screen->FailCopies(1);
  EXPECT_TRUE(e.Grab().empty());
  EXPECT_EQ(viewer.Apply(e.Grab()).size(), 2u);
  EXPECT_EQ(viewer.pixels, ExpectedPixels(Pixels(*e.devices.screen), 16, 20, PixelCode::k32bit, 16));
}

TEST(BandEncoder, GeometryChangeStartsAFirstPictureAgain) {
  Encoder e(32, 8);
  // Uses up the first picture, so that a "res" in the next update can come only from the resize.
  e.Grab();
  e.devices.screen->Resize(48, 10);
  const pack::Record rec = pack::UnpackRecord(e.Grab());
  ASSERT_TRUE(rec.Contains("res"));
  EXPECT_EQ(rec["res"].AsRecord().AsInteger("Width"), 48);
  EXPECT_EQ(rec["res"].AsRecord().AsInteger("Height"), 10);
}

TEST(EncoderWorker, AFailingJobReachesItsRequesterAndTheWorkerGoesOn) {
  Encoder e(16, 4);
  e.devices.fail_screen = true;
  // The error has to come out of the call that asked for the capture, and the Grab below shows
  // that one failure does not end the encoder.
  EXPECT_THROW(e.encoder->GrabScreen(), std::runtime_error);
  e.devices.fail_screen = false;
  EXPECT_FALSE(e.Grab().empty());
  e.encoder->KeybdEvent(65, 0, 0, 0);
  // Absolute positions run from 0 to 65535 across the screen, so 65535 means the last of 16
  // columns, x = 15.
  e.encoder->MouseEvent(mouse_flag::kMove | mouse_flag::kAbsolute, 65535, 0, 0, 0);
  // A wheel step is 120 units, so -240 is recorded as -2.
  e.encoder->MouseEvent(mouse_flag::kWheel, 0, 0, -240, 0);
  e.encoder->Cad();
  // Cad leaves no entry among the recorded events.
  EXPECT_EQ(*e.devices.events, (std::vector<std::string>{"down 65", "move 15 0", "wheel -2"}));
  e.encoder->Stop();
  // After Stop a request has to fail at once instead of waiting for an answer.
  EXPECT_THROW(e.encoder->GrabScreen(), std::runtime_error);
}

TEST(EncoderList, NamesAreFoundWithoutRegardToCaseAndListedOnce) {
  EXPECT_EQ(ScreenEncoder::FindEncoderClass("default (gdi)"), &BandEncoder::Make);
  EXPECT_EQ(ScreenEncoder::FindEncoderClass("mirror driver"), &MirrorEncoder::Make);
  // A name that differs just in case counts as taken, and the refused call must leave the list as
  // it was.
  EXPECT_THROW(ScreenEncoder::RegisterEncoderClass("DEFAULT (GDI)", &BandEncoder::Make),
               std::invalid_argument);
  EXPECT_EQ(ScreenEncoder::EncoderNames(), (std::vector<std::string>{"Default (GDI)", "Mirror Driver"}));
}

}  // namespace
}  // namespace konvero::desktop::host

// Session utilities: clipboard packing, file names, and what this system reports as missing.
#include "desktop/host/rtcScrUtils.h"

#include <gtest/gtest.h>

#include "desktop/host/MouseAInf.h"
#include "desktop/host/rtcTSCli.h"
#include "desktop/host/rtcWinLogon.h"
#include "pack/packed_form.h"

namespace konvero::desktop {
namespace {

TEST(ClipboardPacking, RoundTripKeepsEveryFormatInOrder) {
  platform::MemoryClipboard host, viewer;
  // The explicit length 5 keeps the PNG bytes whole: without it the string would end at its
  // leading zero byte and be empty.
  host.Write({{"text/plain", "hello"}, {"text/html", "<b>hello</b>"}, {"image/png", std::string("\0\x89PNG", 5)},
              {"text/empty", ""}});
  const std::string packed = PackClipboard(host);
  const TRtcValue value = Unpack(packed);
  ASSERT_TRUE(value.isType(ValueKind::DataSet));
  // Four entries go in and three rows come out, because an entry with no data is not packed.
  EXPECT_EQ(value.asDataSet().RowCount(), 3u);
  EXPECT_TRUE(value.asDataSet().row(0)["form"].isType(ValueKind::Text));
  EXPECT_TRUE(value.asDataSet().row(0)["data"].isType(ValueKind::String));
  UnpackToClipboard(viewer, packed);
  std::vector<platform::ClipboardEntry> expected = host.Read();
  expected.pop_back();
  EXPECT_EQ(viewer.Read(), expected);

  // An empty packed string means an empty clipboard, so unpacking it clears what the viewer held.
  // Packing that clipboard gives the empty string back.
  UnpackToClipboard(viewer, "");
  EXPECT_TRUE(viewer.Read().empty());
  EXPECT_TRUE(PackClipboard(viewer).empty());
}

TEST(ClipboardPacking, RowsWithoutANameOrWithForeignKindsAreLeftOutAndGarbageIsRefused) {
  TRtcValue value;
  TRtcDataSet& rows = value.newDataSet();
  // Append starts a row and current() goes on filling it. The first row has no "form", the second
  // has an integer where bytes are expected, and the third is complete.
  rows.Append().setInteger("fmt", 13);
  rows.current().setString("data", "numbered");
  rows.Append().setText("form", "text/plain");
  rows.current().setInteger("data", 5);
  rows.Append().setText("form", "text/plain");
  rows.current().setString("data", "kept");
  platform::MemoryClipboard clipboard;
  UnpackToClipboard(clipboard, Pack(value));
  EXPECT_EQ(clipboard.Read(), (std::vector<platform::ClipboardEntry>{{"text/plain", "kept"}}));
  EXPECT_THROW(UnpackToClipboard(clipboard, "\xff\x01"), PackedValueError);
  // A value that unpacks well but is not a data set is refused just like broken bytes.
  EXPECT_THROW(UnpackToClipboard(clipboard, Pack(TRtcValue::Integer(3))), PackedValueError);
}

TEST(ClipboardFiles, OnlyTheFirstLocalFileIsNamed) {
  platform::MemoryClipboard clipboard;
  EXPECT_TRUE(ClipboardFileNames(clipboard).empty());
  // The comment and the http entry are passed over, then the first file entry is taken with %20
  // decoded to a space. The second file is left out.
  clipboard.Write({{"text/uri-list", "# comment\r\nhttp://example.org/x\r\nfile:///tmp/a%20b.txt\r\nfile:///tmp/c\r\n"}});
  EXPECT_EQ(ClipboardFileNames(clipboard), std::vector<std::string>{"/tmp/a b.txt"});
  // Neither entry gives a name: one is on another host, the other has an encoded zero byte in its
  // path.
  clipboard.Write({{"text/uri-list", "file://otherhost/tmp/x\nfile:///tmp/%00evil\n"}});
  EXPECT_TRUE(ClipboardFileNames(clipboard).empty());
}

TEST(MissingFacilities, AreReportedAsNotAvailableWithoutErrors) {
  EXPECT_EQ(OwnSessionId(), 0);
  EXPECT_TRUE(IsConsoleSession());
  EXPECT_FALSE(ConnectToConsole(-1));
  EXPECT_FALSE(TerminalServicesAvailable());
  EXPECT_FALSE(SendSessionMessage("t", "m", 10).has_value());
  EXPECT_FALSE(LogonHotKey(true));
  EXPECT_FALSE(ToggleComposition(nullptr));
  EXPECT_FALSE(TMouseDriver::Acquire());
  EXPECT_FALSE(TMouseDriver::Active());
  EXPECT_EQ(CallSecureAttention().failure, "Loading aw_sas32.dll failed");
  EXPECT_FALSE(ProcessUserName().empty());
  EXPECT_EQ(FindProcess("no-such-program-here", false), 0u);
}

// A background whose first Hide fails.
struct FlakyBackground : platform::DesktopBackground {
  int hides = 0, restores = 0;
  bool Available() override { return true; }
  // The count is raised before the comparison: the first call gives 1 > 1, false, and the second 2
  // > 1, true.
  bool Hide() override { return ++hides > 1; }
  bool Restore() override { return ++restores > 0; }
};

TEST(Wallpaper, AFailedHideLeavesItShownSoThatTheNextHideTries) {
  FlakyBackground background;
  EXPECT_FALSE(HideWallpaper(background));
  EXPECT_TRUE(WallpaperShown());
  EXPECT_TRUE(HideWallpaper(background));
  EXPECT_FALSE(WallpaperShown());
  EXPECT_FALSE(HideWallpaper(background));  // already hidden
  // The third HideWallpaper returned without reaching the background, so the count stays at 2.
  EXPECT_EQ(background.hides, 2);
  EXPECT_TRUE(ShowWallpaper(background));
  EXPECT_TRUE(WallpaperShown());
}

}  // namespace
}  // namespace konvero::desktop

// Session utilities: clipboard packing, file names, and what this system reports as missing.
#include "desktop/host/screen_utils.h"

#include <gtest/gtest.h>

#include "desktop/host/mouse_driver.h"
#include "desktop/host/process_info.h"
#include "desktop/host/terminal_sessions.h"
#include "desktop/protocol/clipboard_rows.h"
#include "pack/packed_form.h"
#include "platform/local_machine.h"

namespace konvero::desktop::host {
namespace {

// Checks the clipboard's packed form, the choice of a file name from a URI list, the answers for
// facilities this system lacks, and the wallpaper switch. Packing writes one row per format, with
// the name in "form" and the bytes in "data"; unpacking replaces what the target clipboard held.
// Two in-memory clipboards stand for the two ends of a session.
TEST(ClipboardPacking, RoundTripKeepsEveryFormatInOrder) {
  platform::MemoryClipboard host, viewer;
  // The image bytes need their explicit length, because they begin with a zero byte at which a
  // plain literal would end.
  host.Write({{"text/plain", "hello"},
              {"text/html", "<b>hello</b>"},
              {"image/png", std::string("\0\x89PNG", 5)},
              {"text/empty", ""}});
  const std::string packed = PackClipboard(host);
  const pack::Value value = pack::Unpack(packed);
  ASSERT_TRUE(value.IsType(pack::ValueKind::kDataSet));
  // Four entries were written, but the one without data makes no row.
  EXPECT_EQ(value.AsDataSet().RowCount(), 3u);
  EXPECT_TRUE(value.AsDataSet().Row(0)["form"].IsType(pack::ValueKind::kText));
  EXPECT_TRUE(value.AsDataSet().Row(0)["data"].IsType(pack::ValueKind::kString));
  UnpackToClipboard(viewer, packed);
  std::vector<platform::ClipboardEntry> expected = host.Read();
  // Takes off "text/empty", the last entry, which was not packed.
  expected.pop_back();
  EXPECT_EQ(viewer.Read(), expected);

  // An empty string stands for an empty clipboard in both directions, so unpacking it clears the
  // target.
  UnpackToClipboard(viewer, "");
  EXPECT_TRUE(viewer.Read().empty());
  EXPECT_TRUE(PackClipboard(viewer).empty());
}

TEST(ClipboardPacking, RowsWithoutANameOrWithForeignKindsAreLeftOutAndGarbageIsRefused) {
  pack::Value value;
  pack::DataSet& rows = value.NewDataSet();
  // The first row has no "form", the second has an integer where bytes belong, and the third is
  // well formed. Bad rows are skipped without losing the good one.
  rows.Append().SetInteger("fmt", 13);
  rows.Current().SetString("data", "numbered");
  rows.Append().SetText("form", "text/plain");
  rows.Current().SetInteger("data", 5);
  rows.Append().SetText("form", "text/plain");
  rows.Current().SetString("data", "kept");
  platform::MemoryClipboard clipboard;
  UnpackToClipboard(clipboard, pack::Pack(value));
  EXPECT_EQ(clipboard.Read(), (std::vector<platform::ClipboardEntry>{{"text/plain", "kept"}}));
  EXPECT_THROW(UnpackToClipboard(clipboard, "\xff\x01"), pack::PackedValueError);
  // Correctly packed data is refused too when it is not a data set.
  EXPECT_THROW(UnpackToClipboard(clipboard, pack::Pack(pack::Value::Integer(3))), pack::PackedValueError);
}

TEST(ClipboardFiles, OnlyTheFirstLocalFileIsNamed) {
  platform::MemoryClipboard clipboard;
  EXPECT_TRUE(ClipboardFileNames(clipboard).empty());
  // The comment and the web address are passed over, %20 becomes a space, and the second file is
  // not reported.
  clipboard.Write(
      {{"text/uri-list", "# comment\r\nhttp://example.org/x\r\nfile:///tmp/a%20b.txt\r\nfile:///tmp/c\r\n"}});
  EXPECT_EQ(ClipboardFileNames(clipboard), std::vector<std::string>{"/tmp/a b.txt"});
  // A file on another host and a path with an encoded zero byte both yield no name.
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
  EXPECT_FALSE(MouseDriver::Acquire());
  EXPECT_FALSE(MouseDriver::Active());
  EXPECT_EQ(CallSecureAttention().failure, "Loading aw_sas32.dll failed");
  EXPECT_FALSE(platform::ProcessUserName().empty());
  EXPECT_EQ(FindProcess("no-such-program-here", false), 0u);
}

// A background whose first Hide fails.
struct FlakyBackground : platform::DesktopBackground {
  int hides = 0, restores = 0;
  bool Available() override { return true; }
  // The first call counts to 1 and fails; from the second on it succeeds.
  bool Hide() override { return ++hides > 1; }
  bool Restore() override { return ++restores > 0; }
};

TEST(Wallpaper, AFailedHideLeavesItShownSoThatTheNextHideTries) {
  FlakyBackground background;
  EXPECT_FALSE(HideWallpaper(background));
  EXPECT_TRUE(WallpaperShown());
  EXPECT_TRUE(HideWallpaper(background));
  EXPECT_FALSE(WallpaperShown());
  // Returns false without reaching the background, which is why the count below stays at 2.
  EXPECT_FALSE(HideWallpaper(background));  // already hidden
  EXPECT_EQ(background.hides, 2);
  // The shown state is kept outside the background object, so this also puts it back for tests
  // that run later in the same process.
  EXPECT_TRUE(ShowWallpaper(background));
  EXPECT_TRUE(WallpaperShown());
}

}  // namespace
}  // namespace konvero::desktop::host

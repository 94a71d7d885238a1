// The changed-line bookkeeping of the change-driven encoder, with a compressor that only notes
// which line spans it was asked for (times are passed in, so nothing here waits).
#include "desktop/host/update_region.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace konvero::desktop::host {
namespace {

// Feeds changed rectangles to the update region and compares the line spans it then asks the
// compressor for. A changed span is first requested as a first pass; if the compressor reports it
// as reduced, the region keeps it and requests it again as a refine once the line has been still
// for the delay. NotingCompressor records the requests as Call values, and Delta plays one update
// at a given time. Spans are half-open and count from the region's left edge and top line.
struct Call {
  int y, x1, x2;
  bool first_pass;
  friend bool operator==(const Call&, const Call&) = default;
};

// Lets the test library print a call in a failure message, for example "{3, 4..12, first}".
std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << "{" << c.y << ", " << c.x1 << ".." << c.x2 << (c.first_pass ? ", first}" : ", refine}");
}

// Every span compresses to one byte; first-pass spans come back reduced when `reducing`.
class NotingCompressor final : public LineCompressor {
 public:
  explicit NotingCompressor(bool reducing) : reducing_(reducing) {}
  CompressedLine DeltaCompressLine(int y, int x1, int x2, bool first_pass) override {
    calls.push_back({y, x1, x2, first_pass});
    return {byte_, static_cast<std::size_t>(y) * 1000 + x1, reducing_ && first_pass};
  }
  // -1 in both ends marks a request for a whole line, which no delta span can be confused with.
  CompressedLine NormalCompressLine(int y, bool first_pass) override {
    calls.push_back({y, -1, -1, first_pass});
    return {byte_, static_cast<std::size_t>(y) * 1000, reducing_ && first_pass};
  }
  CompressedLine OldCompressLine(int y) override { return NormalCompressLine(y, false); }
  // Hands over the record and empties it, so a result holds just the calls since the previous
  // Take.
  std::vector<Call> Take() { return std::exchange(calls, {}); }
  std::vector<Call> calls;

 private:
  bool reducing_;
  std::uint8_t one_ = 0;
  // Points at the member above, so the returned spans are valid as long as this object lives.
  std::span<const std::uint8_t> byte_{&one_, 1};
};

// One update: opens the adding, adds the changes, then captures. Without changes it still sends
// what earlier updates left waiting. The payload is dropped, since the requested spans are what
// the tests look at.
std::vector<Call> Delta(GridUpdateRegion& region, NotingCompressor& lines, std::int64_t now,
                        std::vector<Rect> changes = {}) {
  region.StartAdd();
  for (const Rect& r : changes) region.AddRect(r);
  LinePayload out;
  out.Begin();
  region.CaptureRgnDelta(lines, out, now);
  return lines.Take();
}

TEST(GridUpdateRegion, ChangedRectanglesBecomeFourPixelAlignedLineRanges) {
  struct Case {
    const char* what;
    Rect region, change;
    int line;
    GridUpdateRegion::Range expected;
  };
  // In the offset case 105..110 becomes 5..10 inside the region and widens to 4..12. A change from
  // 90 to 103 is cut at the region's edge to 0..3 and widens to 0..4. 1366 would widen to 1368,
  // which lies past the last pixel, so it stays.
  const Case cases[] = {
      {"5..10 widens to 4..12", {0, 0, 64, 4}, Rect::FromEdges(5, 1, 10, 2), 1, {4, 12}},
      {"offset region", {100, 50, 64, 4}, Rect::FromEdges(105, 50, 110, 51), 0, {4, 12}},
      {"starts left of the region", {100, 0, 64, 4}, Rect::FromEdges(90, 0, 103, 1), 0, {0, 4}},
      {"never past the last pixel", {0, 0, 1366, 2}, Rect::FromEdges(1361, 0, 1366, 1), 0, {1360, 1366}},
      {"rows clipped to the region", {0, 10, 64, 4}, Rect::FromEdges(0, 0, 8, 11), 0, {0, 8}},
  };
  for (const Case& c : cases) {
    GridUpdateRegion region(c.region);
    region.AddRect(c.change);
    EXPECT_EQ(region.first_pass(c.line), c.expected) << c.what;
  }
  GridUpdateRegion region({0, 0, 64, 4});
  region.AddRect(Rect::FromEdges(64, 0, 80, 4));  // wholly to the right
  region.AddRect(Rect::FromEdges(0, 4, 8, 9));    // wholly below
  EXPECT_FALSE(region.have_lines());
}

TEST(GridUpdateRegion, InterleavedPassesSpreadTheLinesOverUpdates) {
  GridUpdateRegion region({0, 0, 16, 8});
  region.set_scan_step(4);
  NotingCompressor lines(false);
  std::vector<std::vector<int>> visited;
  // Added once, before the loop. The lines that a pass skips have to survive the StartAdd of the
  // following updates.
  region.AddRect({0, 0, 16, 8});
  for (int update = 0; update < 5; ++update) {
    std::vector<int> ys;
    for (const Call& c : Delta(region, lines, 0)) ys.push_back(c.y);
    visited.push_back(ys);
  }
  EXPECT_EQ(visited, (std::vector<std::vector<int>>{{0, 4}, {2, 6}, {1, 5}, {3, 7}, {}}));
  // Begin and end come from separate calls, which works only while both refer to the same stored
  // table.
  EXPECT_EQ(std::vector<std::uint8_t>(GridUpdateRegion::InterleaveOrder(12).begin(),
                                      GridUpdateRegion::InterleaveOrder(12).end()),
            (std::vector<std::uint8_t>{0, 6, 9, 3, 11, 5, 8, 2, 7, 1, 10, 4}));
}

class RefineTest : public ::testing::Test {
 protected:
  RefineTest() : region_({0, 0, 64, 16}), lines_(true) { region_.set_scan2_delay(1000); }
  GridUpdateRegion region_;
  NotingCompressor lines_;
};

TEST_F(RefineTest, ALineGoesOutReducedAtOnceAndExactOnceStillForTheDelay) {
  // The changed 5..10 goes out widened to 4..12, and the refine later asks for the same widened
  // span.
  EXPECT_EQ(Delta(region_, lines_, 0, {Rect::FromEdges(5, 3, 10, 4)}), (std::vector<Call>{{3, 4, 12, true}}));
  EXPECT_TRUE(Delta(region_, lines_, 999).empty());
  EXPECT_EQ(Delta(region_, lines_, 1001), (std::vector<Call>{{3, 4, 12, false}}));
  EXPECT_FALSE(region_.have_lines2());
  EXPECT_TRUE(Delta(region_, lines_, 5000).empty());
}

TEST_F(RefineTest, WhileTheScreenKeepsChangingTheRefineWaitsTwiceAsLong) {
  Delta(region_, lines_, 0, {Rect::FromEdges(0, 3, 8, 4)});
  // Stays negative if no refine is seen, so the check at the end fails in that case too.
  std::int64_t refined_at = -1;
  for (std::int64_t t = 100; t <= 2500 && refined_at < 0; t += 100) {
    // Another line changes on every update.
    for (const Call& c : Delta(region_, lines_, t, {Rect::FromEdges(0, 10, 8, 11)}))
      if (!c.first_pass && c.y == 3) refined_at = t;
  }
  // Twice the delay of 1000.
  EXPECT_GT(refined_at, 2000);
}

TEST_F(RefineTest, ANewChangeDecidesWhatIsLeftToRefine) {
  struct Case {
    const char* what;
    Rect second_change;
    std::vector<Call> refines;
  };
  // The old range is 0..16. A change of 0..32 leaves nothing of it, 8..12 leaves 0..8 and 12..16,
  // and 40..48 leaves it whole.
  const Case cases[] = {
      {"covered: no separate refine", Rect::FromEdges(0, 3, 32, 4), {}},
      {"inside: the parts left and right",
       Rect::FromEdges(8, 3, 12, 4),
       {{3, 0, 8, false}, {3, 12, 16, false}}},
      {"apart: the whole old range", Rect::FromEdges(40, 3, 48, 4), {{3, 0, 16, false}}},
  };
  for (const Case& c : cases) {
    GridUpdateRegion region({0, 0, 64, 16});
    region.set_scan2_delay(500);
    NotingCompressor lines(true);
    Delta(region, lines, 0, {Rect::FromEdges(0, 3, 16, 4)});
    // The line changes again once its refine is due: the refine of this update sends what the
    // new change leaves out.
    std::vector<Call> refines;
    // 1200 is past even the doubled delay of 500, so the refine is due although the line changes
    // in this same update.
    for (const Call& call : Delta(region, lines, 1200, {c.second_change}))
      if (!call.first_pass) refines.push_back(call);
    EXPECT_EQ(refines, c.refines) << c.what;
  }
}

TEST(GridUpdateRegion, FirstPictureSendsEveryLineAndQueuesTheReducedOnes) {
  GridUpdateRegion region({0, 0, 8, 3});
  region.set_scan2_delay(100);
  NotingCompressor lines(true);
  region.AddRect({0, 0, 8, 3});
  LinePayload out;
  out.Begin();
  EXPECT_TRUE(region.CaptureRgnNormal(lines, out, 0));
  EXPECT_EQ(out.count(), 3u);
  EXPECT_EQ(lines.Take().size(), 3u);
  EXPECT_FALSE(region.have_lines());
  EXPECT_TRUE(region.have_lines2());
  // The lines first went out whole, and their refines now come as delta requests over the full
  // width of 8.
  EXPECT_EQ(Delta(region, lines, 200),
            (std::vector<Call>{{0, 0, 8, false}, {1, 0, 8, false}, {2, 0, 8, false}}));
}

}  // namespace
}  // namespace konvero::desktop::host

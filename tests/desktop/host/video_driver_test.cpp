// Reading the change ring: only drawing records count, the reader follows the writer round the
// end of the ring, and a writer that went a whole ring past the reader makes everything changed.
#include "desktop/host/video_driver.h"

#include <gtest/gtest.h>

#include <vector>

namespace konvero::desktop::host {
namespace {

class RingOnlySource final : public platform::DamageSource {
 public:
  bool Attach() override { return true; }
  void Detach() override {}
  bool attached() const override { return true; }
  platform::ScreenInfo Info() override { return {}; }
  std::string DesktopName() const override { return "ring"; }
  void Collect() override {}
  const platform::ChangeRing& ring() const override { return records; }
  bool Read(const Rect&, std::span<std::uint8_t>, std::size_t) override { return true; }
  platform::ChangeRing records;
};

class NotingRegion final : public UpdateRegion {
 public:
  void AddRect(const Rect& rn) override { rects.push_back(rn); }
  std::vector<Rect> rects;
};

class VideoDriverRingTest : public ::testing::Test {
 protected:
  VideoDriverRingTest() {
    auto source = std::make_unique<RingOnlySource>();
    // The raw pointer is taken before ownership moves to the driver; it stays valid while vd_
    // lives.
    source_ = source.get();
    vd_ = std::make_unique<VideoDriver>(std::move(source), nullptr);
    // An EXPECT is used because the test library's ASSERT macros cannot be used in a constructor.
    EXPECT_TRUE(vd_->MapSharedBuffers());
    // 100 lines of 400 bytes fill the 40000 bytes of back_, which is declared before vd_ and so
    // outlives the driver.
    vd_->SetRegion({0, 0, 100, 100}, back_, 400);
  }
  void Put(std::uint32_t type, int y) { source_->records.Put({type, {0, y, 4, 1}}); }
  std::vector<int> Read() {
    NotingRegion region;
    vd_->UpdateIncremental(region);
    std::vector<int> ys;
    for (const Rect& r : region.rects) ys.push_back(r.top);
    return ys;
  }

  std::vector<std::uint8_t> back_ = std::vector<std::uint8_t>(40000);
  RingOnlySource* source_ = nullptr;
  std::unique_ptr<VideoDriver> vd_;
};

TEST_F(VideoDriverRingTest, OnlyDrawingRecordsAddTheirRectangles) {
  // The type doubles as the line number, so the result lists the types that were let through.
  for (const std::uint32_t type : {10u, 11u, 14u, 18u, 19u, 0u, 30u}) Put(type, static_cast<int>(type));
  EXPECT_EQ(Read(), (std::vector<int>{11, 14, 18}));
  EXPECT_TRUE(Read().empty());
}

TEST_F(VideoDriverRingTest, TheReaderFollowsTheWriterRoundTheEndOfTheRing) {
  // Moves writer and reader to three records before the end; what this first Read returns does not
  // matter.
  for (std::uint32_t i = 0; i < platform::ChangeRing::kCapacity - 3; ++i) Put(1, 0);
  Read();
  for (int y = 1; y <= 6; ++y) Put(platform::change_op::kDraw, y);  // indexes 19997..19999, 0..2
  // The counter is an index that starts again at 0, so three records before the end and three
  // after it leave it at 3.
  EXPECT_EQ(source_->records.counter(), 3u);
  EXPECT_EQ(Read(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(VideoDriverRingTest, AWriterAWholeRingAheadMakesTheWholeRegionChanged) {
  // Exactly one full ring brings the writer's index back to where the reader stands. The index
  // alone would look like no change, yet the region has to be reported as changed in full.
  for (std::uint32_t i = 0; i < platform::ChangeRing::kCapacity; ++i) Put(platform::change_op::kDraw, 7);
  NotingRegion region;
  vd_->UpdateIncremental(region);
  EXPECT_EQ(region.rects, (std::vector<Rect>{{0, 0, 100, 100}}));
}

}  // namespace
}  // namespace konvero::desktop::host

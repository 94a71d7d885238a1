// A display that goes away while it is in use: the X11 pieces fail and say so, the process lives.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/damage_source.h"
#include "platform/desktop_devices.h"
#include "platform/x11_display.h"
#include "tests/platform/x11/xvfb_display.h"

namespace konvero::platform {
namespace {

TEST(X11DisplayLoss, KilledServerFailsTheCallsAndTellsEachConnectionOnce) {
  testing::XvfbDisplay xvfb("320x200x24");
  std::mutex told_lock;
  std::vector<std::string> told;
  auto devices = MakeX11Devices(xvfb.Name(), [&](const std::string& name) {
    std::lock_guard lock(told_lock);
    told.push_back(name);
  });
  std::unique_ptr<ScreenSource> screen = devices->OpenScreen();
  std::unique_ptr<PointerSource> pointer = devices->OpenPointer();
  const ScreenInfo info = screen->Info();
  std::vector<std::uint8_t> band(static_cast<std::size_t>(info.primary.width) * 4 * 10);
  ASSERT_TRUE(screen->CopyBand({0, 0, info.primary.width, 10}, PixelCode::k32bit, band));

  ASSERT_EQ(kill(xvfb.pid(), SIGKILL), 0);
  // Without a handler of our own Xlib would end the process inside these calls.
  EXPECT_FALSE(screen->CopyBand({0, 0, info.primary.width, 10}, PixelCode::k32bit, band));
  EXPECT_FALSE(screen->CopyBand({0, 0, info.primary.width, 10}, PixelCode::k32bit, band));
  pointer->Read();
  {
    std::lock_guard lock(told_lock);
    EXPECT_EQ(told, (std::vector<std::string>{xvfb.Name(), xvfb.Name()}));
  }
  screen.reset();  // closing a lost connection is quiet too
  pointer.reset();
}

TEST(X11DisplayLoss, AttachedDamageSourceCollectsDetachesAndClosesAfterTheServerDied) {
  testing::XvfbDisplay xvfb("320x200x24");
  std::atomic<int> told{0};
  auto devices = MakeX11Devices(xvfb.Name(), [&](const std::string&) { ++told; });
  std::unique_ptr<DamageSource> damage = devices->OpenDamage();
  ASSERT_NE(damage, nullptr);
  ASSERT_TRUE(damage->Attach());
  damage->Collect();
  ASSERT_EQ(kill(xvfb.pid(), SIGKILL), 0);
  // The capture thread finds the break, then the owner shuts down: collecting, reading, detaching
  // and closing must all return (they once waited for ever in a round trip on the dead connection).
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> returned = done->get_future();
  std::thread([done, owned = std::move(damage)]() mutable {
    std::vector<std::uint8_t> pixels(16 * 16 * 4);
    owned->Collect();
    const bool read = owned->Read({0, 0, 16, 16}, pixels, 16 * 4);
    owned->Collect();
    owned->Detach();
    const bool still_attached = owned->attached();
    owned.reset();
    done->set_value(read || still_attached);
  }).detach();
  ASSERT_EQ(returned.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "a call on the lost display never returned";
  EXPECT_FALSE(returned.get()) << "a read succeeded or the source stayed attached after the loss";
  EXPECT_EQ(told.load(), 1);
}

TEST(X11DisplayLoss, LostConnectionAnswersLostAndItsRequestsReturnOnEveryThread) {
  testing::XvfbDisplay xvfb("320x200x24");
  std::atomic<int> told{0};
  auto display = X11Display::Open(xvfb.Name(), [&](const std::string&) { ++told; });
  EXPECT_FALSE(display->Lost());
  EXPECT_EQ(display->Checked([] {}), 0);
  ASSERT_EQ(kill(xvfb.pid(), SIGKILL), 0);
  // One thread finds the break (a capture thread), then others use and close the connection (the
  // owner shutting down): none of them may wait for ever.
  std::thread([&] { display->Checked([] {}); }).join();
  EXPECT_TRUE(display->Lost());
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> returned = done->get_future();
  std::thread([done, owned = std::move(display)]() mutable {
    owned->Checked([] {});
    owned->Checked([] {});
    owned.reset();
    done->set_value();
  }).detach();
  ASSERT_EQ(returned.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "a call on the lost display never returned";
  EXPECT_EQ(told.load(), 1);
}

}  // namespace
}  // namespace konvero::platform

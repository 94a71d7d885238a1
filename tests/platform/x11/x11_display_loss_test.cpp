// A display that goes away while it is in use: the X11 pieces fail and say so, the process lives.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <vector>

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
  EXPECT_THROW(devices->OpenScreen(), DisplayError);
  screen.reset();  // closing a lost connection is quiet too
  pointer.reset();
}

TEST(X11DisplayLoss, LostConnectionAnswersLostAndItsRequestsReturn) {
  testing::XvfbDisplay xvfb("320x200x24");
  std::atomic<int> told{0};
  auto display = X11Display::Open(xvfb.Name(), [&](const std::string&) { ++told; });
  EXPECT_FALSE(display->Lost());
  EXPECT_EQ(display->Checked([] {}), 0);
  ASSERT_EQ(kill(xvfb.pid(), SIGKILL), 0);
  display->Checked([] {});
  display->Checked([] {});
  EXPECT_TRUE(display->Lost());
  EXPECT_EQ(told.load(), 1);
}

}  // namespace
}  // namespace konvero::platform
